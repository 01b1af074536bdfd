/*
 * Puts a layer around a core message service: a join whose flags ask for it gets extra protocol
 * stacks, and most other calls go straight to the core. The constructor builds the parts without
 * running them; start() brings up the core, the event loop and the relay session in that order,
 * and stop() takes them down from the other end. joinSession() picks the stacks from the flags,
 * and addStack() builds one stack between a callback, which the core calls for arriving frames,
 * and a session, where sends enter. The relay session is joined through the same joinSession() as
 * the callers' sessions, so it passes the same steps.
 */
#include "net/proto/layeredprotocolmessageservice.h"

#include <exception>
#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/settings.h"
#include "net/proto/layeredprotocolsession.h"
#include "net/proto/multistacksession.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/protocolstackfactory.h"

namespace net::messaging {
namespace {

// The two bits are independent and are tested one by one: flags 0x18 (0x08 | 0x10) get the
// forwarding stack and both broadcast stacks on one session.
constexpr std::uint32_t kForwardingFlag = 0x08;
constexpr std::uint32_t kBroadcastFlag = 0x10;

}  // namespace

// Both broadcast factories share one configurator and differ in their label and last argument. The
// fan-out factor is read once here, so a later change of the setting does not reach this object.
LayeredProtocolMessageServiceImpl::LayeredProtocolMessageServiceImpl(
    const Guid& localNodeId, net::proto::ForwardingProtocolConfigurator* forwarding,
    net::proto::SourceTreeBroadcastProtocolConfigurator* broadcast,
    boost::shared_ptr<MessageServiceInterface> core)
    : logger_(getLogger(__FILE__)),
      localNodeId_(localNodeId),
      core_(std::move(core)),
      eventLoop_("msgprot", 10, 11),
      forwardingConfigurator_(forwarding),
      forwardingFactory_(
          boost::make_shared<net::proto::ForwardingProtocolStackFactory>(forwarding)),
      broadcastFactory_(boost::make_shared<net::proto::SourceTreeBroadcastProtocolStackFactory>(
          broadcast, "[STBCAST]", 64)),
      distributionFactory_(boost::make_shared<net::proto::SourceTreeBroadcastProtocolStackFactory>(
          broadcast, "[STBDIST]", 32)),
      relayCallback_(boost::make_shared<net::proto::RelaySessionCallback>()),
      broadcastFanoutFactor_(settings::kBroadcastFanoutFactor.get()) {}

LayeredProtocolMessageServiceImpl::~LayeredProtocolMessageServiceImpl() {
  // A failed start() has already undone its own steps and left started_ false, so there is nothing
  // to stop in that case.
  if (started_) stop();
}

int LayeredProtocolMessageServiceImpl::start() {
  // Cleared first, so that a successful retry does not still report the reason of an earlier
  // failure.
  startFailure_.clear();
  startFailureCause_ = nullptr;
  // Nothing but the core has been touched at this point, so this exit needs no undoStart().
  if (core_->start() != 0) {
    startFailure_ = core_->startFailure();
    startFailureCause_ = core_->startFailureCause();
    return 1;
  }
  // Tells undoStart() whether there is a thread to stop and join. It stays false when setting the
  // peer table or starting the thread throws.
  bool loopStarted = false;
  try {
    forwardingConfigurator_->getPeerCapabilitiesProvider()->setPeerTable(core_->getPeerTable());
    kelda::startEventLoopThread(eventLoop_, eventLoopThread_);
    loopStarted = true;
    SessionOptions relayOptions;
    relayOptions.flags = kForwardingFlag;
    // Joined last, because its forwarding stack is given the event loop started above. Only the
    // flags are set, so the size limit comes from kDefaultMaxMessageSize.
    relaySession_ = joinSession(kRelaySession, relayCallback_, relayOptions);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::fatal, "Exception during startup: %1%", e.what());
    startFailure_ = e.what();
    // Keeps the exception object itself, so that a caller can rethrow it with its own type;
    // startFailure_ holds just the text.
    startFailureCause_ = std::current_exception();
    undoStart(loopStarted);
    return 1;
  }
  // Set after the last step that can throw, so the destructor does not stop a service that
  // undoStart() has already taken down.
  started_ = true;
  return 0;
}

// The text stays until the next start(); stop() does not clear it.
std::string LayeredProtocolMessageServiceImpl::startFailure() {
  return startFailure_;
}

std::exception_ptr LayeredProtocolMessageServiceImpl::startFailureCause() {
  return startFailureCause_;
}

// Runs inside the catch block of start(). The reset does nothing when the relay join itself threw,
// as relaySession_ was not assigned then.
void LayeredProtocolMessageServiceImpl::undoStart(bool loopStarted) {
  // Reverse order of start: what runs must not outlive a start reported as
  // failed, or the next start would find the core and "msgprot" running.
  relaySession_.reset();
  if (loopStarted) {
    eventLoop_.stop();
    eventLoopThread_.join();
  }
  forwardingConfigurator_->getPeerCapabilitiesProvider()->clearPeerTable();
  core_->stop();
}

void LayeredProtocolMessageServiceImpl::stop() {
  // The relay stack shuts down while "msgprot" still runs its jobs.
  relaySession_.reset();
  eventLoop_.stop();
  // The loop is told to stop before the join, which would otherwise wait for a thread that keeps
  // running. The joinable() test covers a stop() without a running thread.
  if (eventLoopThread_.joinable()) eventLoopThread_.join();
  forwardingConfigurator_->getPeerCapabilitiesProvider()->clearPeerTable();
  core_->stop();
  started_ = false;
}

std::set<boost::asio::ip::tcp::endpoint> LayeredProtocolMessageServiceImpl::getLocalEndpoints() {
  return core_->getLocalEndpoints();
}

bool LayeredProtocolMessageServiceImpl::isPeerConnected(const Guid& node) {
  return core_->isPeerConnected(node);
}

bool LayeredProtocolMessageServiceImpl::isPeerVerified(const Guid& node) {
  return core_->isPeerVerified(node);
}

ConnectionStatus LayeredProtocolMessageServiceImpl::getPeerConnectionStatus(const Guid& node) {
  return core_->getPeerConnectionStatus(node);
}

std::int64_t LayeredProtocolMessageServiceImpl::getPeerLastResponseTime(const Guid& node) {
  return core_->getPeerLastResponseTime(node);
}

// Example with flags 0x10, queue depth 8, no size given and a fan-out factor of 16: the plain
// session gets the options unchanged, the broadcast stack a limit of 1048576 + 1098 = 1049674 and
// depth 8, the distribution stack the same limit and depth 16 * 8 = 128.
boost::shared_ptr<Session> LayeredProtocolMessageServiceImpl::joinSession(
    std::uint32_t number, boost::shared_ptr<SessionCallback> callback,
    const SessionOptions& options) {
  const std::uint32_t flags = options.flags.value_or(0);
  // Joined under the caller's own number whatever the flags are. With neither bit set this session
  // is the whole result.
  boost::shared_ptr<Session> plain = core_->joinSession(number, callback, options);
  if ((flags & (kForwardingFlag | kBroadcastFlag)) == 0) return plain;
  auto session = boost::make_shared<MultiStackSession>(number, flags, plain);
  const std::uint64_t maxSize = options.maxMessageSize.value_or(kDefaultMaxMessageSize);
  if ((flags & kForwardingFlag) != 0) {
    // A fresh copy for this stack, so that its raised limit (1048576 becomes 1048616) does not add
    // up with the one computed for the broadcast stacks below.
    SessionOptions stackOptions(options);
    stackOptions.maxMessageSize = maxSize + 40;
    addStack(*forwardingFactory_, number, stackOptions, callback, *session);
  }
  if ((flags & kBroadcastFlag) != 0) {
    SessionOptions stackOptions(options);
    stackOptions.maxMessageSize = maxSize + 1098;
    addStack(*broadcastFactory_, number, stackOptions, callback, *session);
    const std::uint32_t depth =
        options.queueDepth.value_or(settings::kDefaultBroadcastSessionQueueDepth.get());
    // The distribution stack reuses the broadcast stack's options and replaces just the depth, so
    // this must come after the broadcast stack has been added.
    stackOptions.queueDepth = broadcastFanoutFactor_ * depth;
    addStack(*distributionFactory_, number, stackOptions, callback, *session);
  }
  return session;
}

// The order is fixed by what each step needs: the core join needs the callback, the session needs
// the joined core session, and createStack() needs both ends to put its layers between them.
// Number 18 with the forwarding factory gives the composite id 0x8012.
template <class Factory>
void LayeredProtocolMessageServiceImpl::addStack(Factory& factory, std::uint32_t number,
                                                 const SessionOptions& options,
                                                 const boost::shared_ptr<SessionCallback>& callback,
                                                 MultiStackSession& session) {
  const std::uint32_t stackFlags = options.flags.value_or(0);
  auto layeredCallback = boost::make_shared<LayeredProtocolSessionCallback>(callback);
  const std::uint16_t compositeId = factory.makeCompositeId(number);
  boost::shared_ptr<Session> core = core_->joinSession(compositeId, layeredCallback, options);
  auto layered = boost::make_shared<LayeredProtocolSession>(compositeId, stackFlags, core);
  layered->setStackCallback(layeredCallback);
  // Gives up the local reference, so that from here on, also when createStack() throws, the core
  // session lives no longer than the stack that uses it.
  core.reset();
  factory.createStack(localNodeId_, number, &eventLoop_, layered, layeredCallback);
  session.addStack(compositeId, layered);
}

void LayeredProtocolMessageServiceImpl::addPeer(
    const Guid& node, const std::set<boost::asio::ip::tcp::endpoint>& endpoints, bool initiate) {
  core_->addPeer(node, endpoints, initiate);
}

Guid LayeredProtocolMessageServiceImpl::discoverPeer(const boost::asio::ip::tcp::endpoint& endpoint,
                                                     bool initiate) {
  return core_->discoverPeer(endpoint, initiate);
}

void LayeredProtocolMessageServiceImpl::dropPeer(const Guid& node) {
  core_->dropPeer(node);
}

Guid LayeredProtocolMessageServiceImpl::testPeer(const boost::asio::ip::tcp::endpoint& endpoint) {
  return core_->testPeer(endpoint);
}

boost::shared_ptr<ChannelFactory> LayeredProtocolMessageServiceImpl::getChannelFactory() {
  return core_->getChannelFactory();
}

boost::shared_ptr<PeerTable> LayeredProtocolMessageServiceImpl::getPeerTable() {
  return core_->getPeerTable();
}

boost::shared_ptr<SessionTable> LayeredProtocolMessageServiceImpl::getSessionTable() {
  return core_->getSessionTable();
}

// Appends to the caller's vector, core first. distributionFactory_ is not asked, which keeps the
// result to a single broadcast group.
void LayeredProtocolMessageServiceImpl::collectCounters(std::vector<CounterGroup>& groups) {
  core_->collectCounters(groups);
  forwardingFactory_->collectCounters(groups);
  broadcastFactory_->collectCounters(groups);
}

}  // namespace net::messaging
