#include "arbiter/rizirov.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <boost/asio/ip/address.hpp>
#include <boost/exception/errinfo_errno.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/format.hpp>
#include <boost/system/system_error.hpp>

#include "arbiter/arbitercontrolhandler.h"
#include "arbiter/configupgrader.h"
#include "arbiter/descriptorfit.h"
#include "arbiter/settingscheck.h"
#include "arbiter/statemachinefit.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "common/classlib/opensslinit.h"
#include "common/classlib/settings.h"
#include "common/sqlite/opendatabase.h"
#include "common/sqlite/sqliteconfig.h"
#include "common/sqlite/sqlitelogbridge.h"
#include "common/sqlite/sqlitememorymonitor.h"
#include "net/grpc/grouprpcservice.h"
#include "net/messaging/tlsfiles.h"
#include "net/proto/managedmessageservice.h"
#include "platform/descriptor_limit.h"
#include "platform/interfaces.h"
#include "raru/paxos/roles/storageerror.h"
#include "raru/service/raruserviceprovider.h"
#include "upgrade/productversion.h"
#include "upgrade/staticconfigupgradeadapter.h"

namespace arbiter {

const char* const kArbiterControlServiceName = "ArbiterControl";

namespace {

// The memory monitor samples SQLite's statistics every 5 seconds.
constexpr std::int64_t kMemoryMonitorPeriodMicros = 5000000;

// IPv6 text first, else IPv4; throws boost::system::system_error for neither,
// whose text names `where` (the setting the text came from) and the text.
net::messaging::ListenEndpoint endpointOf(const std::string& text, unsigned short port,
                                          const std::string& where) {
  boost::system::error_code error;
  const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(text, error);
  boost::asio::ip::address address = v6;
  if (error) {
    const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(text, error);
    if (error) {
      throw boost::system::system_error(error, where + ": " + KeldaConfig::quoteText(text) +
                                                   " is not a valid IPv4 or IPv6 address");
    }
    address = v4;
  }
  // Every endpoint the arbiter has is one its peers may use alike.
  return {boost::asio::ip::tcp::endpoint(address, port), true};
}

// Why no node can connect to `address`, or empty when one may: a multicast
// address, or the limited broadcast one, binds like a local address and
// then never receives a connection. (The unspecified address, which listens
// on every interface, keeps its meaning.)
std::string unreachableReason(const boost::asio::ip::address& address) {
  if (address.is_multicast()) return "a multicast address";
  boost::asio::ip::address_v4 v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  } else {
    return {};
  }
  if (v4.is_multicast()) return "a multicast address";
  if (v4 == boost::asio::ip::address_v4::broadcast()) return "the broadcast address";
  return {};
}

// An entry of "/Rizirov/Addresses" as written and as parsed.
struct ListedAddress {
  std::string where;  // "/Rizirov/Addresses/[<i>]"
  std::string text;
  net::messaging::ListenEndpoint listen;
  // The interface its scope names, where the machine has none of that name.
  std::string missingInterface;

  // "/Rizirov/Addresses/[<i>]: "<text>"", as a reason names it.
  std::string named() const { return where + ": " + KeldaConfig::quoteText(text); }
};

// `address` as the system binds it: an IPv4-mapped IPv6 address binds the
// IPv4 address it maps.
boost::asio::ip::address boundAddressOf(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Why `first` and `second` cannot both be bound on one port, or empty when
// they can: the same address, or an unspecified address and another of its
// family ("::" takes IPv4 as well when `v6WildcardTakesV4`).
std::string overlapReason(const ListedAddress& first, const ListedAddress& second,
                          bool v6WildcardTakesV4) {
  const boost::asio::ip::address a = boundAddressOf(first.listen.endpoint.address());
  const boost::asio::ip::address b = boundAddressOf(second.listen.endpoint.address());
  if (a == b) return "both are " + a.to_string() + ": list it once";
  // Either may be the unspecified one.
  const struct {
    const ListedAddress& entry;
    boost::asio::ip::address bound;
    boost::asio::ip::address other;
  } sides[] = {{first, a, b}, {second, b, a}};
  for (const auto& side : sides) {
    if (!side.bound.is_unspecified()) continue;
    std::string every;
    if (side.bound.is_v4() && side.other.is_v4()) every = "every IPv4 address";
    if (side.bound.is_v6() && side.other.is_v6()) every = "every IPv6 address";
    if (side.bound.is_v6() && side.other.is_v4() && v6WildcardTakesV4) {
      every = "every IPv6 and IPv4 address";
    }
    if (every.empty()) continue;
    return KeldaConfig::quoteText(side.entry.text) + " listens on " + every +
           ": list only one of them";
  }
  return {};
}

// The interface that the scope of a link-local address `text` (parsed as
// `address`) names, where this machine has none of that name; empty
// otherwise. The parser leaves the scope of such an address at 0, which
// binds nowhere. A number is an interface's index, which the bind judges.
std::string missingInterfaceOf(const std::string& text, const boost::asio::ip::address& address) {
  const auto percent = text.find('%');
  if (percent == std::string::npos || !address.is_v6()) return {};
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (!v6.is_link_local() || v6.scope_id() != 0) return {};
  const std::string scope = text.substr(percent + 1);
  if (scope.empty() || scope.find_first_not_of("0123456789") == std::string::npos) return {};
  return scope;
}

// A link-local IPv6 address without the interface it is on (its scope),
// which no socket can bind.
bool isUnscopedLinkLocal(const boost::asio::ip::address& address) {
  return address.is_v6() && address.to_v6().is_link_local() && address.to_v6().scope_id() == 0;
}

// Peers read the nil id as "no node": an arbiter holding it could never be
// reached, so it must not start.
void refuseNilNodeId(const Guid& id) {
  if (!id.isNil()) return;
  const std::filesystem::path file =
      KeldaConfig::instanceDir(getGlobalInstanceId()) / kNodeIdFileName;
  throw std::runtime_error(
      (boost::format("Node id file \"%1%\" holds the nil id %2%, which no peer can reach") %
       file.string() % id.toString())
          .str());
}

// Runs one step of the start whose failure is the configuration's: what it
// throws is passed on as a StartFault of that kind (a StartFault it throws
// keeps its own kind).
template <typename Step>
auto asConfiguration(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const StartFault&) {
    throw;
  } catch (const std::exception& e) {
    throw StartFault(StartFailure::configuration, e.what());
  }
}

// An errno value that says the process may not use a path or a port: a file
// or folder that is not its user's to read or write, one on a file system
// it may not write, a port below 1024 without the power to bind it.
bool isAccessDenied(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// An errno value that says the system refuses the request itself, as it will
// at every try with the same configuration: an address that no socket can
// bind (an IPv6 link-local one without its interface).
bool isRefusedForGood(int error) {
  return error == EINVAL;
}

// The errno value that `failure` carries, when it is a failure of the
// system: a std::system_error or boost::system::system_error of the generic
// or system category (filesystem errors, socket errors), a
// sqlite::OpenError for which the file system said why, or a Paxos storage
// error with boost::errinfo_errno.
std::optional<int> systemErrorOf(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const std::system_error*>(&failure)) {
    const std::error_category& category = error->code().category();
    if (category == std::generic_category() || category == std::system_category()) {
      return error->code().value();
    }
    return std::nullopt;
  }
  if (const auto* error = dynamic_cast<const boost::system::system_error*>(&failure)) {
    const boost::system::error_category& category = error->code().category();
    if (category == boost::system::generic_category() ||
        category == boost::system::system_category()) {
      return error->code().value();
    }
    return std::nullopt;
  }
  if (const auto* error = dynamic_cast<const sqlite::OpenError*>(&failure)) {
    if (error->systemError() != 0) return error->systemError();
    return std::nullopt;
  }
  if (const auto* error = dynamic_cast<const raru::paxos::StorageError*>(&failure)) {
    if (const int* value = boost::get_error_info<boost::errinfo_errno>(*error)) return *value;
  }
  return std::nullopt;
}

std::optional<int> systemErrorOf(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return systemErrorOf(e);
  } catch (...) {
    return std::nullopt;
  }
}

// A service's failed start, classed by what failed it (`cause`, which may
// be null): a path or port the process may not use, or a newer schema, is
// the configuration's; anything else may pass.
StartFault failedService(const std::string& reason, const std::exception_ptr& cause) {
  return StartFault(causeOfStartFailure(cause).value_or(StartFailure::mayPass), reason);
}

}  // namespace

std::optional<StartFailure> causeOfStartFailure(const std::exception& failure) {
  // What failed below the text decides: a vault database that could not be
  // opened because the process may not read it is the installation's fault.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&failure)) {
    if (const std::exception_ptr inner = nested->nested_ptr()) {
      if (const auto kind = causeOfStartFailure(inner)) return kind;
    }
  }
  if (const auto* fault = dynamic_cast<const StartFault*>(&failure)) return fault->kind();
  if (dynamic_cast<const raru::paxos::NewerSchema*>(&failure) != nullptr) {
    return StartFailure::configuration;
  }
  const std::optional<int> error = systemErrorOf(failure);
  if (error && (isAccessDenied(*error) || isRefusedForGood(*error))) {
    return StartFailure::configuration;
  }
  // Any other failure of the system or of a database file: the disk, the
  // network, another process, which a later start may find otherwise.
  if (dynamic_cast<const std::system_error*>(&failure) != nullptr ||
      dynamic_cast<const boost::system::system_error*>(&failure) != nullptr ||
      dynamic_cast<const sqlite::OpenError*>(&failure) != nullptr ||
      dynamic_cast<const raru::paxos::StorageError*>(&failure) != nullptr) {
    return StartFailure::mayPass;
  }
  return std::nullopt;
}

std::optional<StartFailure> causeOfStartFailure(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return causeOfStartFailure(e);
  } catch (...) {
    return std::nullopt;
  }
}

StartFailure classifyStartException(const std::exception& failure) {
  return causeOfStartFailure(failure).value_or(StartFailure::configuration);
}

Rizirov::Rizirov() : logger_(getLogger(__FILE__)) {
  // The members above loaded the static configuration and the feature levels
  // (first uses), and the logger configured logging from the configuration
  // as loaded. The adapter now upgrades that configuration in memory; a
  // schema this software does not know ends the start here.
  try {
    upgradeAdapter_ = std::make_unique<StaticConfigUpgradeAdapter>(
        SingletonWrapper<StaticConfig>(), ConfigUpgrader(), featureLevel_->publisher());
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::fatal, "Failed to start Rizirov: %1%", e.what());
    throw;
  }
}

Rizirov::~Rizirov() {
  sqliteMemoryMonitor_.reset();
  sqliteConfig_.reset();
  sqliteLogBridge_.reset();
  controlHandler_.reset();
  raru_.reset();
  raruServiceProvider_.reset();
  groupRpcService_.reset();
  messageService_.reset();
  upgradeAdapter_.reset();
}

void Rizirov::logBanner() {
  const kelda::FipsModeOutcome fips = kelda::fipsModeOutcome();
  // The first use of the product version reads the version file.
  SingletonWrapper<ProductVersion const> version;
  version->logVersion(logger_, "Rizirov starting...");
  KELDA_LOG(logger_, LogLevel::info,
            "Feature Levels: Cluster Group Current = %1%; Cluster Group Potential = %2%",
            featureLevel_->current(), featureLevel_->softwareLevel());
  KELDA_LOG(logger_, LogLevel::info, "Compiled with: %1%", OPENSSL_VERSION_TEXT);
  KELDA_LOG(logger_, LogLevel::info, "Linked with  : %1%", OpenSSL_version(OPENSSL_VERSION));
  KELDA_LOG(logger_, LogLevel::info, "FIPS mode    : %1%", fips.active ? "on" : "off");
}

int Rizirov::start() {
  if (started_) return 0;
  failureReason_.clear();
  failureKind_ = StartFailure::none;
  descriptorWarning_.clear();
  stateMachineWarning_.clear();
  try {
    logBanner();
  } catch (const std::exception& e) {
    // Nothing is built yet; the caller reports the failure.
    failureReason_ = e.what();
    failureKind_ = classifyStartException(e);
    KELDA_LOG(logger_, LogLevel::fatal, "Failed to start Rizirov: %1%", failureReason_);
    throw;
  }
  started_ = true;
  const char* step = nullptr;
  try {
    buildAndStart(step);
    return 0;
  } catch (const StartFault& e) {
    failureReason_ = e.what();
    failureKind_ = e.kind();
  } catch (const std::exception& e) {
    failureReason_ = e.what();
    failureKind_ = causeOfStartFailure(e).value_or(StartFailure::mayPass);
  } catch (...) {
    // Not a std::exception (a Thrift exception is one): the step names it.
    failureReason_ = std::string("unknown exception in ") + (step ? step : "start");
    failureKind_ = StartFailure::mayPass;
  }
  KELDA_LOG(logger_, LogLevel::fatal, "Failed to start Rizirov: %1%", failureReason_);
  stop();
  return 1;
}

void Rizirov::buildAndStart(const char*& step) {
  // The settings, FIPS, the node id, the TLS files and the listen port and
  // addresses are what the operator wrote and installed: each fails the same
  // way at every try until that is mended. The other steps meet the disk,
  // the network and other processes, which a later try may find otherwise;
  // so does a failure of unknown kind, since restarting in vain costs a
  // journal line every few seconds, while leaving down a node that could
  // run costs the cluster a member.
  //
  // A setting that does not convert would otherwise fail each connection or
  // vault that reads it, or be replaced by its default without a word.
  step = "settings";
  asConfiguration([&] { checkSettings(*staticConfig_); });

  // A security request that cannot be honoured is a failed start, not a run
  // without it.
  step = "FIPS mode";
  const kelda::FipsModeOutcome fips = kelda::fipsModeOutcome();
  if (fips.requested && !fips.active) {
    throw StartFault(StartFailure::configuration, "FIPS mode requested but not available");
  }

  step = "node id";
  asConfiguration([&] {
    nodeId_ = getNodeId();
    refuseNilNodeId(nodeId_);
  });
  KELDA_LOG(logger_, LogLevel::info, "Node ID is %1%", nodeId_.toString());

  step = "TLS files";
  asConfiguration([&] { checkTlsFiles(); });

  step = "SQLite";
  sqliteConfig_.reset();
  sqliteConfig_ = std::make_unique<sqlite::SqliteConfig>(logger_);
  sqliteLogBridge_.reset();
  sqliteLogBridge_ = std::make_unique<sqlite::SqliteLogBridge>(logger_);
  sqliteMemoryMonitor_.reset();
  sqliteMemoryMonitor_ = std::make_unique<sqlite::SqliteMemoryMonitor>(kMemoryMonitorPeriodMicros);

  // The port and the listed addresses are the configuration's; the
  // interface scan says itself when the network is not up yet.
  step = "listen endpoints";
  const std::vector<net::messaging::ListenEndpoint> endpoints =
      asConfiguration([&] { return getListenEndpoints(); });

  // Every connection let in holds a descriptor: bounds that the process's
  // limit cannot hold would not act (see descriptorfit.h).
  step = "descriptor limit";
  std::optional<net::messaging::AcceptBounds> acceptBounds;
  std::error_code limitError;
  const platform::DescriptorLimit limit = platform::descriptorLimit(limitError);
  if (!limitError) {
    const DescriptorFit fit = fitToDescriptorLimit(net::messaging::configuredAcceptBounds(),
                                                   limit.soft, endpoints.size());
    acceptBounds = fit.bounds;
    descriptorWarning_ = fit.warning;
    if (!fit.warning.empty()) KELDA_LOG(logger_, LogLevel::warn, "%1%", fit.warning);
  }

  // Every state machine holds part of SQLite's heap, and anyone who reaches
  // the port can have one made: a bound that the heap cannot hold would not
  // act (see statemachinefit.h).
  step = "state machine bound";
  const StateMachineFit stateMachines = fitToStoreHeap(
      settings::kMaxStateMachines.get(), static_cast<std::uint64_t>(sqliteConfig_->heapBytes()));
  KELDA_LOG(logger_, stateMachines.lowered ? LogLevel::warn : LogLevel::info, "%1%",
            stateMachines.line);
  if (stateMachines.lowered) stateMachineWarning_ = stateMachines.line;

  step = "services";
  // Not FastPath-capable, accept-only: the cluster's nodes connect to the
  // arbiter, never the other way round.
  messageService_ = std::make_unique<net::messaging::ManagedMessageService>(
      nodeId_, endpoints, false, true, acceptBounds);
  groupRpcService_ =
      std::make_unique<net::grpc::GroupRpcService>(nodeId_, &messageService_->service());
  controlHandler_ = std::make_shared<RPC::Rizirov::ArbiterControlHandler>(&nodeId_);
  if (!raruServiceProvider_) {
    raruServiceProvider_ =
        raru::RaruServiceProvider::create(messageService_.get(), stateMachines.bound);
  }
  if (!raru_) raru_ = raruServiceProvider_->getRaru("");

  step = "Message Service";
  if (messageService_->start() != 0) {
    // Several addresses may be listed: the reason says which failed and why.
    const std::string reason = messageService_->startFailure();
    const std::exception_ptr cause = messageService_->startFailureCause();
    std::string text = reason.empty() ? "Unable to start Message Service"
                                      : "Unable to start Message Service: " + reason;
    // "Permission denied" alone reads like a file's; a user's installation
    // meets it at a privileged port, which no restart opens.
    const std::optional<int> error = systemErrorOf(cause);
    if (error == EACCES && !endpoints.empty() && endpoints.front().endpoint.port() < 1024) {
      text +=
          ": a port below 1024 takes the power to bind it (CAP_NET_BIND_SERVICE), which this "
          "process lacks; listen on a port above 1023, or grant the service that power";
    }
    // "Invalid argument" alone does not say what is wrong with the address.
    const auto unscoped = std::find_if(endpoints.begin(), endpoints.end(),
                                       [](const net::messaging::ListenEndpoint& e) {
                                         return isUnscopedLinkLocal(e.endpoint.address());
                                       });
    if (error == EINVAL && unscoped != endpoints.end()) {
      const std::string address = unscoped->endpoint.address().to_string();
      text += ": " + address +
              " is a link-local address, which is bound only on the interface it is on: name "
              "that interface, as in " +
              address + "%<interface>";
    }
    throw failedService(text, cause);
  }
  step = "Raru Service Provider";
  if (raruServiceProvider_->start() != 0) {
    // The vault service's reason (SQLite's, for its databases): the log may
    // sit on the very disk that failed.
    const std::string reason = raruServiceProvider_->startFailure();
    throw failedService(reason.empty() ? "Unable to start Raru Service Provider"
                                       : "Unable to start Raru Service Provider: " + reason,
                        raruServiceProvider_->startFailureCause());
  }
  step = "Group RPC Service";
  if (groupRpcService_->start() != 0) throw std::runtime_error("Unable to start Group RPC Service");
  step = "Sqlite memory monitor Service";
  if (sqliteMemoryMonitor_->start() != 0) {
    throw std::runtime_error("Unable to start Sqlite memory monitor Service");
  }

  step = "ArbiterControl registration";
  groupRpcService_->registerProcessor(kArbiterControlServiceName,
                                      RPC::Rizirov::makeArbiterControlProcessor(controlHandler_));
}

void Rizirov::checkTlsFiles() {
  // Nothing loads the files when every secure request becomes a clear
  // connection.
  if (getStaticConfigValue<std::string>("Net/Federation/SecureChannels", "") == "disabled") return;
  const net::messaging::NodeTlsFiles files = net::messaging::configuredNodeTlsFiles();
  net::messaging::checkNodeTlsFiles(files);
  std::error_code error;
  const std::filesystem::perms mode = std::filesystem::status(files.key, error).permissions();
  using std::filesystem::perms;
  if (!error && (mode & (perms::group_read | perms::others_read)) != perms::none) {
    KELDA_LOG(logger_, LogLevel::warn,
              "The private key file \"%1%\" can be read by group or others (mode %2$04o)",
              files.key.string(), static_cast<unsigned int>(mode & perms::mask));
  }
}

void Rizirov::stop() {
  KELDA_LOG(logger_, LogLevel::info, "Rizirov stopping...");
  if (groupRpcService_) {
    groupRpcService_->unregisterProcessor(kArbiterControlServiceName);
    controlHandler_.reset();
    groupRpcService_->stop();
    groupRpcService_.reset();
  }
  // A start that failed before group RPC existed may still hold the handler.
  controlHandler_.reset();
  raru_.reset();
  if (raruServiceProvider_) {
    raruServiceProvider_->stop();
    raruServiceProvider_.reset();
  }
  if (messageService_) {
    messageService_->stop();
    messageService_.reset();
  }
  if (sqliteMemoryMonitor_) {
    sqliteMemoryMonitor_->stop();
    sqliteMemoryMonitor_.reset();
  }
  sqliteLogBridge_.reset();
  sqliteConfig_.reset();
  nodeId_ = Guid();
  started_ = false;
}

unsigned short Rizirov::listenPort() const {
  static const char* const kKey = "Rizirov/ListenPort";
  const std::optional<std::string> text = staticConfig_->get(kKey);
  if (!text) throw KeldaConfig::StatusEx(KeldaConfig::StatusEx::ElementNotFound, kKey);
  const auto port = KeldaConfig::convertValue<std::int32_t>(kKey, *text);
  // A value cut to 16 bits would listen on some other port without a word.
  if (port < 1 || port > 65535) {
    throw std::runtime_error(
        (boost::format("Invalid listen port: %1%: %2% must be from 1 to 65535") % *text % kKey)
            .str());
  }
  return static_cast<unsigned short>(port);
}

std::vector<net::messaging::ListenEndpoint> Rizirov::listedEndpoints(unsigned short port) const {
  const KeldaConfig::Node list = staticConfig_->getNode(staticConfig_->root(), "/Rizirov/Addresses",
                                                        /*required=*/false);
  if (!list.valid()) return {};
  std::vector<ListedAddress> listed;
  const auto count = static_cast<int>(list.size());
  for (int i = 0; i < count; ++i) {
    ListedAddress entry;
    entry.text = staticConfig_->getListValue(list, i);
    entry.where = "/Rizirov/Addresses/[" + std::to_string(i) + "]";
    entry.listen = endpointOf(entry.text, port, entry.where);
    const std::string unreachable = unreachableReason(entry.listen.endpoint.address());
    if (!unreachable.empty()) {
      throw std::runtime_error(entry.named() + " is " + unreachable +
                               ", which no node can connect to");
    }
    entry.missingInterface = missingInterfaceOf(entry.text, entry.listen.endpoint.address());
    listed.push_back(std::move(entry));
  }
  // Faults of the configuration go before what a later start may find
  // otherwise. Two sockets cannot hold one port on overlapping addresses:
  // the second bind would fail at every start, as if the port were taken.
  const bool v6WildcardTakesV4 = platform::ipv6WildcardTakesIPv4();
  for (std::size_t j = 0; j < listed.size(); ++j) {
    for (std::size_t i = 0; i < j; ++i) {
      // Where an interface is missing, so is the address to compare.
      if (!listed[i].missingInterface.empty() || !listed[j].missingInterface.empty()) continue;
      const std::string why = overlapReason(listed[i], listed[j], v6WildcardTakesV4);
      if (why.empty()) continue;
      throw std::runtime_error(listed[i].named() + " and " + listed[j].named() +
                               " overlap on port " + std::to_string(port) + ", since " + why);
    }
  }
  // A broadcast address of an interface binds like its own, and no node can
  // ever connect to it.
  std::optional<std::vector<platform::Ipv4InterfaceAddress>> interfaces;
  for (const ListedAddress& entry : listed) {
    const boost::asio::ip::address bound = boundAddressOf(entry.listen.endpoint.address());
    if (!bound.is_v4() || bound.is_unspecified()) continue;
    if (!interfaces) interfaces = interfaceAddresses();
    const std::string interface =
        platform::interfaceBroadcastingTo(bound.to_v4().to_uint(), *interfaces);
    if (!interface.empty()) {
      throw std::runtime_error(entry.named() + " is the broadcast address of " + interface +
                               ", which no node can connect to");
    }
  }
  // An interface that comes later (a VLAN, a tunnel, a USB device) lets a
  // later start listen there.
  for (const ListedAddress& entry : listed) {
    if (entry.missingInterface.empty()) continue;
    throw StartFault(StartFailure::mayPass, entry.named() + " names the interface " +
                                                entry.missingInterface +
                                                ", which this machine does not have (yet)");
  }
  std::vector<net::messaging::ListenEndpoint> endpoints;
  for (const ListedAddress& entry : listed) endpoints.push_back(entry.listen);
  return endpoints;
}

std::vector<platform::Ipv4InterfaceAddress> Rizirov::interfaceAddresses() const {
  std::error_code error;
  std::vector<platform::Ipv4InterfaceAddress> addresses = platform::ipv4InterfaceAddresses(error);
  if (error) {
    throw StartFault(StartFailure::mayPass,
                     (boost::format("Interface scan failed: %1%") % error.message()).str());
  }
  return addresses;
}

std::vector<net::messaging::ListenEndpoint> Rizirov::getListenEndpoints() {
  auto endpoints = listedEndpoints(listenPort());
  if (endpoints.empty()) {
    throw std::runtime_error("No addresses or interfaces to bind to in the configuration file");
  }
  return endpoints;
}

std::vector<net::messaging::ListenEndpoint> InterfaceScanningRizirov::getListenEndpoints() {
  const unsigned short port = listenPort();
  auto endpoints = listedEndpoints(port);
  if (!endpoints.empty()) return endpoints;
  std::error_code error;
  const std::vector<std::string> addresses = platform::upIPv4Addresses(error);
  // Wants=network-online.target does not promise that an interface has its
  // address yet: a later start may find one.
  if (error) {
    throw StartFault(StartFailure::mayPass,
                     (boost::format("Interface scan failed: %1%") % error.message()).str());
  }
  if (addresses.empty()) throw StartFault(StartFailure::mayPass, "No IPv4 addresses found");
  for (const auto& address : addresses) {
    endpoints.push_back(endpointOf(address, port, "interface address"));
  }
  return endpoints;
}

}  // namespace arbiter
