#include "net/messaging/channelfactory.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/opensslinit.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "net/messaging/clearstream.h"
#include "net/messaging/keldapv0channel.h"
#include "net/messaging/sslstream.h"
#include "net/messaging/streamchannel.h"
#include "net/messaging/tlsfiles.h"

namespace net::messaging {

namespace {

// Makes sure OpenSSL is set up before the TLS contexts are made.
boost::asio::ssl::context makeTlsContext() {
  kelda::initOpenSsl();
  return boost::asio::ssl::context(boost::asio::ssl::context::tlsv12);
}

// The first protocol of `first` that `second` also lists; empty when none.
std::string commonProtocol(const std::vector<std::string>& first,
                           const std::vector<std::string>& second) {
  for (const std::string& protocol : first) {
    if (std::find(second.begin(), second.end(), protocol) != second.end()) return protocol;
  }
  return std::string();
}

}  // namespace

ChannelFactory::ChannelFactory(boost::asio::io_context& io, QueueNodePool& pool,
                               std::vector<ListenEndpoint> endpoints)
    : logger_(getLogger(__FILE__)),
      io_(io),
      pool_(pool),
      endpoints_(std::move(endpoints)),
      serverContext_(makeTlsContext()),
      clientContext_(makeTlsContext()) {}

ChannelFactory::~ChannelFactory() = default;

PeerCapabilities ChannelFactory::localCapabilities() {
  PeerCapabilities capabilities;
  for (const ListenEndpoint& listen : endpoints_) {
    (listen.preferred ? capabilities.preferredEndpoints : capabilities.nonPreferredEndpoints)
        .insert(listen.endpoint);
  }
  // A wrong value must not silently change how many connections peers make:
  // it throws, naming the key and the text.
  const bool multiSocketEnabled = settings::kPeerMsgMultiSocketSupportEnable.getStrict();
  capabilities.supportedSockets = multiSocketEnabled ? 3 : 1;
  capabilities.sessionNegotiation = 2;
  capabilities.secureModeSupported = true;
  return capabilities;
}

boost::shared_ptr<Channel> ChannelFactory::createChannel(
    const Guid& peer, const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
    const PeerCapabilities& local, const PeerCapabilities& remote, bool accepted) {
  // The connecting side asks; the accepting side grants.
  const PeerCapabilities& connecting = accepted ? remote : local;
  const PeerCapabilities& other = accepted ? local : remote;
  // Every channel built here speaks keldapv0, whatever the sides list; a
  // side that shares no protocol with us gets no channel.
  if (commonProtocol(connecting.protocols, other.protocols).empty()) return nullptr;

  const auto priority = static_cast<ChannelPriority>(connecting.channelPriority);
  const bool secure =
      remote.secureModeSupported && priority != kPriorityFastPath && connecting.secureMode == 1;
  if (secure) {
    if (getStaticConfigValue<std::string>("Net/Federation/SecureChannels", "") == "disabled") {
      return boost::make_shared<KeldapV0Channel>(
          io_, pool_, peer, boost::make_shared<ClearStream>(socket), priority, kModeSecure);
    }
    if (accepted) return createAcceptedSecureChannel(peer, socket, priority);
    clientContext_.set_verify_mode(boost::asio::ssl::verify_none);
    return boost::make_shared<KeldapV0Channel>(
        io_, pool_, peer, boost::make_shared<SSLStream>(socket, clientContext_, false), priority,
        kModeSecure);
  }
  if (priority == kPriorityFastPath) {
    return boost::make_shared<StreamChannel>(peer, socket, syscallWrapper_);
  }
  return boost::make_shared<KeldapV0Channel>(
      io_, pool_, peer, boost::make_shared<ClearStream>(socket), priority, kModeClear);
}

boost::shared_ptr<Channel> ChannelFactory::createAcceptedSecureChannel(
    const Guid& peer, const boost::shared_ptr<boost::asio::ip::tcp::socket>& socket,
    ChannelPriority priority) {
  // The file being loaded, for the failure line; empty outside the loads.
  std::filesystem::path loading;
  try {
    serverContext_.set_options(
        boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::single_dh_use |
        boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
    // Read again for every connection, so that new key material takes effect
    // without a restart.
    const NodeTlsFiles files = configuredNodeTlsFiles();
    loading = files.dhParameters;
    serverContext_.use_tmp_dh_file(loading.string());
    loading = files.certificate;
    serverContext_.use_certificate_chain_file(loading.string());
    loading = files.key;
    serverContext_.use_private_key_file(loading.string(), boost::asio::ssl::context::pem);
    loading.clear();
    return boost::make_shared<KeldapV0Channel>(
        io_, pool_, peer, boost::make_shared<SSLStream>(socket, serverContext_, true), priority,
        kModeSecure);
  } catch (const boost::system::system_error& e) {
    if (loading.empty()) {
      KELDA_LOG(logger_, LogLevel::error, "Failed to create a secure channel %1%:", e.what());
    } else {
      KELDA_LOG(logger_, LogLevel::error, "Failed to create a secure channel %1%: \"%2%\": %3%",
                e.what(), loading.string(), tlsLoadFailureReason(e.code()));
    }
    return nullptr;
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "Failed to create a secure channel %1%:", e.what());
    return nullptr;
  }
}

}  // namespace net::messaging
