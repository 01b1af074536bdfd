#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "net/messaging/channelfactory.h"
#include "upgrade/featurelevel.h"

class KeldaLogger;
class StaticConfigUpgradeAdapter;

namespace net::grpc {
class GroupRpcService;
}
namespace platform {
struct Ipv4InterfaceAddress;
}
namespace net::messaging {
class ManagedMessageService;
}
namespace raru {
class Raru;
class RaruServiceProvider;
}  // namespace raru
namespace sqlite {
class SqliteConfig;
class SqliteLogBridge;
class SqliteMemoryMonitor;
}  // namespace sqlite
namespace RPC::Rizirov {
class ArbiterControlHandler;
}

namespace arbiter {

// The service name of the control processor in group RPC.
extern const char* const kArbiterControlServiceName;

// Whether starting again may mend a failed start.
enum class StartFailure {
  none,
  // A fault of the configuration or the installation itself: a setting that
  // does not convert or is out of its range, an address that does not parse,
  // a newer schema (of the configuration or of "paxos.db"), a broken version
  // or "feature" file, the installation directory unknown or its instance
  // folder missing, a missing or nil node id, TLS files that do not load,
  // FIPS requested where it is not available, a file or folder of the
  // installation that the process may not read or write (whichever it is:
  // the instance folder's lock, "feature", the vault directory and its
  // databases, ...), a listen port it may not bind (below 1024 without the
  // power to). Every start fails the same way until an operator mends it.
  configuration,
  // Anything else: the disk (full, an I/O error), an address not yet on any
  // interface or scoped to an interface that does not exist yet, a failed
  // interface scan, a port or the instance folder held by another process, a
  // database file that SQLite cannot use for another reason. A later start
  // may succeed.
  mayPass,
};

// A failed start's reason, with whether a restart may mend it. what() is
// the reason as the caller reports it.
class StartFault : public std::runtime_error {
 public:
  StartFault(StartFailure kind, const std::string& reason)
      : std::runtime_error(reason), kind_(kind) {}
  StartFailure kind() const noexcept { return kind_; }

 private:
  StartFailure kind_;
};

// Whether a restart may mend the failure that `failure` ended a start with,
// by its cause, whichever step and file it came from. An exception nested in
// it (std::nested_exception) is asked first: the cause below a text decides.
//   - configuration: a StartFault of that kind; a path or a port that the
//     process may not use (EACCES, EPERM or EROFS from the system, carried by
//     a std::system_error or boost::system::system_error, a
//     sqlite::OpenError or a Paxos storage error); a request the system
//     refuses at every try (EINVAL, carried alike: an address that no socket
//     can bind); a database written by newer software
//     (raru::paxos::NewerSchema);
//   - mayPass: a StartFault of that kind; any other failure of the system
//     (a full disk, an I/O error, an address in use) or of a database file;
//   - nullopt: neither (a file that does not parse, an unknown exception).
// Pure.
std::optional<StartFailure> causeOfStartFailure(const std::exception& failure);
std::optional<StartFailure> causeOfStartFailure(const std::exception_ptr& failure);

// How the program classes an exception that ended a start before Rizirov
// had started anything (building Rizirov, its banner, the instance folder's
// lock): by causeOfStartFailure, and as configuration when that says nothing
// (a configuration or version file that does not load). Pure.
StartFailure classifyStartException(const std::exception& failure);

// The one object that owns the process's services and starts and stops them
// in a fixed order: SQLite's heap configuration, log bridge and memory
// monitor, the message service (accept-only), group RPC over it, the vault
// service provider and its vault service, and the ArbiterControl handler,
// registered with group RPC under "ArbiterControl". It also holds the
// process's uses of the static configuration and the feature levels, and
// the adapter that keeps the configuration's schema current.
//
// Thread-safety: construction, start(), stop() and destruction on one
// thread (the program's main thread), never at the same time. The services
// run their own threads.
class Rizirov : private boost::noncopyable {
 public:
  // Loads the static configuration and the feature levels (when not loaded
  // yet), makes the logger and the upgrade adapter, which upgrades the
  // configuration in memory. REQUIRES: the global instance id is set, a
  // SingletonMgr is active and StaticConfig::fileName is set. Throws what
  // loading throws: KeldaConfig::StatusEx (installation directory unknown,
  // a file that does not parse), the upgrader's std::runtime_error for a
  // newer schema, the feature level's error for a "feature" file it cannot
  // read; an exception after the logger exists is logged at fatal level as
  // "Failed to start Rizirov: %1%" first.
  Rizirov();
  // Releases what is still held, without stopping it: stop() first.
  virtual ~Rizirov();

  // Logs the banner, checks the settings the services read as numbers and
  // booleans (checkSettings()), fits the bounds on what connects in to the
  // process's descriptor limit (fitToDescriptorLimit(): a limit that holds
  // not even one peer fails the start as a fault of the configuration), then
  // builds and starts every service. 0 when started (or started already); 1
  // when any step failed (among them a nil node id and TLS files that do not
  // load or a key that does not match its certificate, each naming the
  // file): the failure is logged at fatal level
  // ("Failed to start Rizirov: %1%"), kept for failureReason() and
  // failureKind(), and everything started is stopped again. Throws what
  // reading the version file throws (before anything is built), after
  // logging it the same way.
  int start();

  // Stops and releases the services in the reverse order. Safe when nothing,
  // or only part, was started.
  void stop();

  // The text of the last failure of start(); empty when none.
  const std::string& failureReason() const { return failureReason_; }
  // Whether a restart may mend the last failure of start(): configuration
  // for the settings, FIPS, the node id, the TLS files and the listen port
  // and listed addresses (but for an interface not there yet, mayPass); for
  // the rest (the interface scan, the listeners, the vault service and its
  // databases, ...) by its cause (causeOfStartFailure), mayPass when that
  // says nothing. none when start() did not fail.
  StartFailure failureKind() const { return failureKind_; }

  // The line of the last start() that lowered the bounds on what connects
  // in to fit the process's descriptor limit (also logged as a warning);
  // empty when they fit.
  const std::string& descriptorWarning() const { return descriptorWarning_; }
  // The line of the last start() that lowered the bound on state machines
  // to what SQLite's heap holds (also logged as a warning); empty when the
  // heap holds it.
  const std::string& stateMachineWarning() const { return stateMachineWarning_; }

  // Where the message service listens. The base form: every address of the
  // list "/Rizirov/Addresses" (IPv6 or IPv4 text) at listenPort(). Throws
  // what listenPort() throws, what listedEndpoints() throws,
  // std::runtime_error "No addresses or interfaces to bind to in the
  // configuration file" for an empty list.
  virtual std::vector<net::messaging::ListenEndpoint> getListenEndpoints();

 protected:
  // The port of "Rizirov/ListenPort" as text, converted; the one reading of
  // the port of both forms. Throws KeldaConfig::StatusEx code 4 for a missing
  // key, KeldaConfig::BadValue (a boost::bad_lexical_cast naming the key and
  // the text) for a text that is not a 32-bit integer, std::runtime_error
  // "Invalid listen port: %1%: Rizirov/ListenPort must be from 1 to 65535"
  // (%1% the text) for a value outside 1..65535.
  unsigned short listenPort() const;

  // The endpoints of the list "/Rizirov/Addresses" at `port`, in list order;
  // empty when the list is missing or empty. Throws, the faults of the
  // configuration first:
  //   - boost::system::system_error "/Rizirov/Addresses/[<i>]: "<text>" is
  //     not a valid IPv4 or IPv6 address: <reason>" for an entry that does
  //     not parse;
  //   - std::runtime_error "/Rizirov/Addresses/[<i>]: "<text>" is a
  //     multicast address, which no node can connect to" (or "is the
  //     broadcast address, ...") for one that binds but never receives a
  //     connection: multicast (IPv4 224.0.0.0/4, IPv6 ff00::/8) and
  //     255.255.255.255, also as IPv4-mapped IPv6 addresses;
  //   - std::runtime_error "/Rizirov/Addresses/[<i>]: "<text>" and
  //     /Rizirov/Addresses/[<j>]: "<text>" overlap on port <port>, ..." for
  //     two entries that no two sockets can bind at once: the same address
  //     (in any spelling), or an unspecified address and another of its
  //     family (of either family for "::" where it takes IPv4 too,
  //     platform::ipv6WildcardTakesIPv4);
  //   - std::runtime_error "/Rizirov/Addresses/[<i>]: "<text>" is the
  //     broadcast address of <interface>, which no node can connect to" for
  //     a broadcast address of one of the machine's interfaces
  //     (interfaceAddresses());
  //   - StartFault mayPass "/Rizirov/Addresses/[<i>]: "<text>" names the
  //     interface <name>, which this machine does not have (yet)" for a
  //     link-local address scoped to an interface that does not exist: one
  //     may come later (a VLAN, a tunnel, a USB device);
  // and what interfaceAddresses() throws.
  std::vector<net::messaging::ListenEndpoint> listedEndpoints(unsigned short port) const;

  // Every IPv4 address of the machine's interfaces, up or not
  // (platform::ipv4InterfaceAddresses), which listedEndpoints() judges a
  // listed address against. Throws StartFault mayPass "Interface scan
  // failed: <reason>". Virtual for tests.
  virtual std::vector<platform::Ipv4InterfaceAddress> interfaceAddresses() const;

  const SingletonWrapper<StaticConfig const>& staticConfig() const { return staticConfig_; }

 private:
  void buildAndStart(const char*& step);
  void logBanner();
  // Loads the node's TLS files as an accepting secure channel would, unless
  // secure channels are disabled; throws std::runtime_error naming the file
  // and the reason. Logs a warning when group or others may read the key.
  void checkTlsFiles();

  SingletonWrapper<StaticConfig const> staticConfig_;
  SingletonWrapper<FeatureLevel const> featureLevel_;
  boost::shared_ptr<KeldaLogger> logger_;
  std::unique_ptr<StaticConfigUpgradeAdapter> upgradeAdapter_;
  bool started_ = false;
  Guid nodeId_;
  std::string failureReason_;
  StartFailure failureKind_ = StartFailure::none;
  std::string descriptorWarning_;
  std::string stateMachineWarning_;
  std::unique_ptr<net::messaging::ManagedMessageService> messageService_;
  std::unique_ptr<net::grpc::GroupRpcService> groupRpcService_;
  std::shared_ptr<raru::RaruServiceProvider> raruServiceProvider_;
  std::shared_ptr<raru::Raru> raru_;
  std::shared_ptr<RPC::Rizirov::ArbiterControlHandler> controlHandler_;
  std::unique_ptr<sqlite::SqliteLogBridge> sqliteLogBridge_;
  std::unique_ptr<sqlite::SqliteConfig> sqliteConfig_;
  std::unique_ptr<sqlite::SqliteMemoryMonitor> sqliteMemoryMonitor_;
};

// The arbiter the program builds. It listens on every IPv4 address of an
// interface that is up, at the configured port, unless "/Rizirov/Addresses"
// lists addresses: those then replace the interface scan.
class InterfaceScanningRizirov : public Rizirov {
 public:
  // Throws what the base form throws, and StartFault mayPass "Interface scan
  // failed: %1%" (errno text) or "No IPv4 addresses found": the network
  // may not be up yet.
  std::vector<net::messaging::ListenEndpoint> getListenEndpoints() override;
};

}  // namespace arbiter
