#include "net/messaging/channelfactory.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/keldapv0channel.h"
#include "net/messaging/streamchannel.h"
#include "net/messaging/tcpsocketdeleter.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace {

using boost::asio::ip::tcp;

const char* const kMultiSocketKey = "Net/PeerMsgMultiSocketSupport/Enable";
const char* const kSecureChannelsKey = "Net/Federation/SecureChannels";

const char* const kTouchedKeys[] = {
    "ControlPlane/Security/Key", "ControlPlane/Security/Certificate",
    "ControlPlane/Security/DhFile", kMultiSocketKey, kSecureChannelsKey};

// A factory over a fresh instance whose static configuration names TLS files
// made for the test, its log captured.
class ChannelFactoryTest : public ::testing::Test {
 protected:
  ChannelFactoryTest()
      : logger_((TestInstance::get(), getLogger("net.messaging.channelfactory"))),
        capture_(log4cxx::Logger::getLogger("net.messaging.channelfactory")),
        pool_(64) {
    for (const char* key : kTouchedKeys) saved_.emplace_back(key, config_->get(key));
    testing::writeTestTlsFiles(TestInstance::get().instanceDir() / "tls");
    set("ControlPlane/Security/Key", "tls/node.key");
    set("ControlPlane/Security/Certificate", "tls/node.crt");
    set("ControlPlane/Security/DhFile", "tls/dh.pem");
    factory_ = boost::make_shared<ChannelFactory>(
        io_, pool_,
        std::vector<ListenEndpoint>{{endpoint("10.0.0.1", 7700), true},
                                    {endpoint("10.0.0.2", 7700), false},
                                    {endpoint("10.0.0.3", 7701), true}});
  }

  ~ChannelFactoryTest() override {
    for (const auto& [key, value] : saved_) set(key, value);
  }

  static tcp::endpoint endpoint(const char* address, unsigned short port) {
    return tcp::endpoint(boost::asio::ip::make_address(address), port);
  }

  // Sets `key` to `value`, or removes it for no value.
  void set(const std::string& key, const std::optional<std::string>& value) {
    if (!value) {
      config_->remove(key);
    } else if (config_->exists(key)) {
      config_->setValue(key, *value);
    } else {
      config_->addValue(key, *value);
    }
  }

  // One end of a fresh loopback connection, the other end already closed:
  // a clear stream's preparation then succeeds, a TLS handshake fails.
  boost::shared_ptr<tcp::socket> connectionToAClosedPeer() {
    tcp::acceptor acceptor(io_, endpoint("127.0.0.1", 0));
    auto socket = makeSharedTcpSocket(io_);
    socket->connect(acceptor.local_endpoint());
    tcp::socket other(io_);
    acceptor.accept(other);
    other.close();
    return socket;
  }

  // Runs the channel's preparation; true when it succeeded.
  bool prepares(Channel& channel) {
    std::optional<boost::system::error_code> result;
    channel.postHandler([&result](const boost::system::error_code& error) { result = error; });
    runUntil([&result] { return result.has_value(); });
    return result && !*result;
  }

  // Runs the I/O service on this thread until `condition` holds or a
  // generous deadline has passed.
  void runUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    io_.restart();
    while (!condition() && std::chrono::steady_clock::now() < end) {
      io_.run_one_for(std::chrono::milliseconds(50));
      if (io_.stopped()) io_.restart();
    }
  }

  int logged(const std::string& text) const { return capture_.count(text); }

  boost::shared_ptr<KeldaLogger> logger_;
  CaptureGuard capture_;
  SingletonWrapper<StaticConfig> config_;
  boost::asio::io_context io_;
  QueueNodePool pool_;
  boost::shared_ptr<ChannelFactory> factory_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ChannelFactoryTest, LocalCapabilities) {
  struct Case {
    std::optional<std::string> multiSocket;
    std::uint32_t sockets;
  };
  const Case cases[] = {{std::nullopt, 3}, {"1", 3}, {"true", 3}, {"0", 1}, {"false", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiSocket.value_or("(unset)"));
    set(kMultiSocketKey, c.multiSocket);
    PeerCapabilities capabilities = factory_->localCapabilities();
    EXPECT_EQ(capabilities.supportedSockets, c.sockets);
    EXPECT_EQ(capabilities.sessionNegotiation, 2u);
    EXPECT_TRUE(capabilities.secureModeSupported);
    EXPECT_FALSE(capabilities.fastPathSupported);
    EXPECT_EQ(capabilities.channelPriority, 0);
    EXPECT_EQ(capabilities.secureMode, 0);
    EXPECT_EQ(capabilities.protocols, std::vector<std::string>{"keldapv0://"});
    EXPECT_EQ(capabilities.preferredEndpoints,
              (EndpointSet{endpoint("10.0.0.1", 7700), endpoint("10.0.0.3", 7701)}));
    EXPECT_EQ(capabilities.nonPreferredEndpoints, EndpointSet{endpoint("10.0.0.2", 7700)});
  }
  // A text that is no boolean throws, naming the key and the text beside the
  // conversion's own words.
  set(kMultiSocketKey, std::string("maybe"));
  try {
    factory_->localCapabilities();
    ADD_FAILURE() << "a non-boolean was taken";
  } catch (const boost::bad_lexical_cast& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string(boost::bad_lexical_cast().what()) +
                  ": Net/PeerMsgMultiSocketSupport/Enable: \"maybe\" is not a valid boolean (0, "
                  "1, true or false)");
  }

  ChannelFactory empty(io_, pool_, {});
  set(kMultiSocketKey, std::nullopt);
  EXPECT_TRUE(empty.localCapabilities().preferredEndpoints.empty());
  EXPECT_TRUE(empty.localCapabilities().nonPreferredEndpoints.empty());
}

// What createChannel builds, by side, request and configuration.
TEST_F(ChannelFactoryTest, ChannelDecisions) {
  enum class Kind { none, clear, tls, fastPath };
  struct Case {
    const char* name;
    bool accepted;
    bool remoteSecureSupported;
    int secureRequested;
    int priority;
    std::optional<std::string> secureChannels;
    Kind kind;
    ChannelMode mode;
  };
  const Case cases[] = {
      {"accepted, secure", true, true, 1, 2, std::nullopt, Kind::tls, kModeSecure},
      {"connecting, secure", false, true, 1, 2, std::nullopt, Kind::tls, kModeSecure},
      {"remote without secure mode", true, false, 1, 2, std::nullopt, Kind::clear, kModeClear},
      {"connecting, remote without secure mode", false, false, 1, 3, std::nullopt, Kind::clear,
       kModeClear},
      {"clear requested", true, true, 0, 3, std::nullopt, Kind::clear, kModeClear},
      {"accepted, FastPath asked secure", true, true, 1, 5, std::nullopt, Kind::fastPath,
       kModeClear},
      {"connecting, FastPath", false, true, 0, 5, std::nullopt, Kind::fastPath, kModeClear},
      {"accepted, secure disabled", true, true, 1, 1, "disabled", Kind::clear, kModeSecure},
      {"connecting, secure disabled", false, true, 1, 1, "disabled", Kind::clear, kModeSecure},
      {"clear request, secure disabled", true, true, 0, 1, "disabled", Kind::clear, kModeClear},
      {"FastPath, secure disabled", true, true, 1, 5, "disabled", Kind::fastPath, kModeClear},
      {"case matters", true, true, 1, 1, "Disabled", Kind::tls, kModeSecure},
      {"whole text only", true, true, 1, 1, "disabled ", Kind::tls, kModeSecure},
      {"empty setting", true, true, 1, 1, "", Kind::tls, kModeSecure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(kSecureChannelsKey, c.secureChannels);
    PeerCapabilities local = factory_->localCapabilities();
    PeerCapabilities remote;
    remote.secureModeSupported = c.remoteSecureSupported;
    // The connecting side's request decides.
    PeerCapabilities& connecting = c.accepted ? remote : local;
    connecting.channelPriority = c.priority;
    connecting.secureMode = c.secureRequested;
    // The other side's request is ignored.
    PeerCapabilities& other = c.accepted ? local : remote;
    other.channelPriority = 3;
    other.secureMode = 1 - c.secureRequested;

    const Guid peer = Guid::generate();
    boost::shared_ptr<Channel> channel =
        factory_->createChannel(peer, connectionToAClosedPeer(), local, remote, c.accepted);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->identity(), peer);
    EXPECT_EQ(channel->mode(), c.mode);
    EXPECT_EQ(channel->priority(), c.priority);
    if (c.kind == Kind::fastPath) {
      EXPECT_TRUE(boost::dynamic_pointer_cast<StreamChannel>(channel));
    } else {
      EXPECT_TRUE(boost::dynamic_pointer_cast<KeldapV0Channel>(channel));
      // A TLS handshake fails against the closed peer; a clear stream has none.
      EXPECT_EQ(prepares(*channel), c.kind == Kind::clear);
    }
    channel->shutdown();
  }
  EXPECT_EQ(logged("Failed to create a secure channel"), 0);
}

TEST_F(ChannelFactoryTest, NoCommonProtocolBuildsNoChannel) {
  PeerCapabilities local = factory_->localCapabilities();
  PeerCapabilities remote;
  remote.protocols = {"other://"};
  remote.channelPriority = 1;
  EXPECT_FALSE(
      factory_->createChannel(Guid::generate(), connectionToAClosedPeer(), local, remote, true));
}

// The accepting side loads the parameters, then the certificate, then the
// key: the first missing file names the failing step, and no channel is
// built. The connecting side needs none of them.
TEST_F(ChannelFactoryTest, MissingTlsFiles) {
  struct Case {
    std::vector<const char*> missing;
    const char* step;
  };
  const Case cases[] = {
      {{"ControlPlane/Security/DhFile"}, "use_tmp_dh_file"},
      {{"ControlPlane/Security/Key"}, "use_private_key_file"},
      {{"ControlPlane/Security/Certificate"}, "use_certificate_chain_file"},
      {{"ControlPlane/Security/Key", "ControlPlane/Security/Certificate",
        "ControlPlane/Security/DhFile"},
       "use_tmp_dh_file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    for (const char* key : c.missing) set(key, std::string("tls/missing.pem"));
    PeerCapabilities local = factory_->localCapabilities();
    PeerCapabilities remote;
    remote.secureModeSupported = true;
    remote.secureMode = 1;
    remote.channelPriority = 2;
    const std::string failure = std::string("Failed to create a secure channel ") + c.step + ": ";
    // The line also names the file and OpenSSL's reason, the system's error
    // among it.
    const std::string named =
        "\"" + (TestInstance::get().instanceDir() / "tls/missing.pem").string() + "\": error:";
    const int before = logged("Failed to create a secure channel ");
    const int stepBefore = logged(failure);
    const int namedBefore = logged(named);
    const int reasonBefore = logged("No such file or directory");
    EXPECT_FALSE(
        factory_->createChannel(Guid::generate(), connectionToAClosedPeer(), local, remote, true));
    EXPECT_EQ(logged("Failed to create a secure channel ") - before, 1);
    EXPECT_EQ(logged(failure) - stepBefore, 1);
    EXPECT_EQ(logged(named) - namedBefore, 1);
    EXPECT_EQ(logged("No such file or directory") - reasonBefore, 1);

    // The connecting side builds its TLS channel all the same.
    local.secureMode = 1;
    local.channelPriority = 2;
    boost::shared_ptr<Channel> connecting =
        factory_->createChannel(Guid::generate(), connectionToAClosedPeer(), local, remote, false);
    ASSERT_TRUE(connecting);
    EXPECT_EQ(connecting->mode(), kModeSecure);
    connecting->shutdown();

    set("ControlPlane/Security/Key", "tls/node.key");
    set("ControlPlane/Security/Certificate", "tls/node.crt");
    set("ControlPlane/Security/DhFile", "tls/dh.pem");
  }
}

// A key file that does not parse: the accepting side's line names the key
// file and OpenSSL's reason beside the failing step.
TEST_F(ChannelFactoryTest, BrokenKeyFilesAreNamedWithTheirReason) {
  const auto keyFile = TestInstance::get().instanceDir() / "tls" / "broken.key";
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"garbage",
       [&] {
         testsupport::writeFile(keyFile,
                                "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
       }},
      {"certificate in place of the key",
       [&] { testsupport::writeFile(keyFile, testing::testTlsMaterial().certificatePem); }},
  };
  set("ControlPlane/Security/Key", "tls/broken.key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    PeerCapabilities local = factory_->localCapabilities();
    PeerCapabilities remote;
    remote.secureModeSupported = true;
    remote.secureMode = 1;
    remote.channelPriority = 2;
    const std::string named = "Failed to create a secure channel use_private_key_file: ";
    const std::string reason = "\"" + keyFile.string() + "\": error:";
    const int before = logged(named);
    const int reasonBefore = logged(reason);
    EXPECT_FALSE(
        factory_->createChannel(Guid::generate(), connectionToAClosedPeer(), local, remote, true));
    EXPECT_EQ(logged(named) - before, 1);
    EXPECT_EQ(logged(reason) - reasonBefore, 1);
  }
  set("ControlPlane/Security/Key", "tls/node.key");
}

// Channels built by two factories talk TLS to each other: the accepting side
// presents the node's certificate and neither side verifies it.
TEST_F(ChannelFactoryTest, AcceptedAndConnectingChannelsHandshake) {
  tcp::acceptor acceptor(io_, endpoint("127.0.0.1", 0));
  auto connectingSocket = makeSharedTcpSocket(io_);
  connectingSocket->connect(acceptor.local_endpoint());
  auto acceptedSocket = makeSharedTcpSocket(io_);
  acceptor.accept(*acceptedSocket);

  PeerCapabilities connectingSide = factory_->localCapabilities();
  connectingSide.secureMode = 1;
  connectingSide.channelPriority = 2;
  PeerCapabilities acceptingSide = factory_->localCapabilities();
  auto server = factory_->createChannel(Guid::generate(), acceptedSocket, acceptingSide,
                                        connectingSide, true);
  auto client = factory_->createChannel(Guid::generate(), connectingSocket, connectingSide,
                                        acceptingSide, false);
  ASSERT_TRUE(server);
  ASSERT_TRUE(client);
  std::optional<boost::system::error_code> serverResult;
  std::optional<boost::system::error_code> clientResult;
  server->postHandler([&](const boost::system::error_code& error) { serverResult = error; });
  client->postHandler([&](const boost::system::error_code& error) { clientResult = error; });
  runUntil([&] { return serverResult && clientResult; });
  ASSERT_TRUE(serverResult && clientResult);
  EXPECT_FALSE(*serverResult) << serverResult->message();
  EXPECT_FALSE(*clientResult) << clientResult->message();
  server->shutdown();
  client->shutdown();
}

}  // namespace
}  // namespace net::messaging
