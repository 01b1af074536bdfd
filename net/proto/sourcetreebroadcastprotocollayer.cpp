/*
 * Sends a broadcast along a tree rooted at the sender and relays received broadcasts further down
 * that tree. Going down, a message gets a header with the whole tree and is sent to the root's
 * direct children, either nodes or failure domains; the failure-domain form also sends it to the
 * local domain's peers. Coming up, the header is taken off and checked, its tag selects the relay
 * path, and the body is delivered with member 0 as its sender. Relays are deferred rather than
 * sent inside the receive call, and their failures show up in logs and counters.
 */
#include "net/proto/sourcetreebroadcastprotocollayer.h"

#include <utility>
#include <vector>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/perfstats.h"
#include "net/messaging/messagingerror.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/sourcetreebroadcastheader.h"

namespace net::proto {
namespace {

using net::messaging::BufferVector;
using net::messaging::isNoPathError;
using net::messaging::makeErrorCode;
using net::messaging::SendOptions;
using Header = SourceTreeBroadcastHeaderBuffer;
using HeaderPtr = boost::intrusive_ptr<SourceTreeBroadcastHeaderBuffer>;

constexpr int kGroup = 12;

// Each value is passed as the counter index in record(), so renumbering changes which counter an
// event lands in.
enum Stat : int {
  kShortHeaders = 0,
  kMalformed = 1,
  kExpired = 2,
  kUnsupported = 3,
  kReceived = 4,
  kSent = 5,
  kRelayed = 6,
  kFailedSends = 7,
  kFailedDistributionSends = 8,
};

void record(Stat stat) {
  kelda::PerfStatsStub::record(kelda::perfStatsGroupName(), 0, kGroup, 0, stat, 1);
}

// One limiter is shared by all layers in the process, so a noisy neighbour on one session also
// uses up the allowance of the others.
net::messaging::LogRateLimiter& faultLimiter() {
  static net::messaging::LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// Lines about what a neighbour sent: rate-limited.
bool allowFaultLine(const boost::shared_ptr<KeldaLogger>& logger) {
  std::uint64_t now = 0;
  kelda::now(now);
  return faultLimiter().allowLine(logger, LogLevel::warn, now, "broadcast headers");
}

bool isQueueFull(const boost::system::error_code& error) {
  return error == makeErrorCode(net::messaging::queue_full);
}

HeaderPtr makeHeader(std::uint8_t tag, const boost::shared_ptr<std::vector<Guid>>& members,
                     const boost::shared_ptr<std::vector<std::uint8_t>>& parents,
                     const SendOptions& options) {
  // The default TTL is the member count, which is enough for any tree: a chain of n members has n
  // - 1 hops, and the last member still receives a TTL of 2 or more when n is at least 2.
  const std::uint8_t ttl = options.ttl ? *options.ttl : static_cast<std::uint8_t>(members->size());
  const std::uint8_t priority =
      options.priority ? static_cast<std::uint8_t>(*options.priority & 0xFF) : 2;
  const auto compositeId = static_cast<std::uint16_t>(options.compositeSessionId.value_or(0));
  static const std::vector<std::uint8_t> none;
  // Without parents the list is empty, which the header constructor accepts for a single member;
  // with more members it ends the process.
  return new Header(tag, ttl, priority, compositeId, *members, parents ? *parents : none);
}

// A new list: the header, then the caller's buffers (shared, not copied).
boost::intrusive_ptr<BufferVector> withHeader(const MessagePtr& message, const HeaderPtr& header) {
  // The caller's list must stay as it is: the node tree path may still send it without a header to
  // some children, and the failure-domain path wraps it twice with different tags.
  boost::intrusive_ptr<BufferVector> list(new BufferVector(*message));
  list->prepend(header);
  return list;
}

}  // namespace

SourceTreeBroadcastProtocolLayer::SourceTreeBroadcastProtocolLayer(
    const Guid& localNodeId, SourceTreeBroadcastProtocolConfigurator* configurator,
    kelda::EventLoop* eventLoop, boost::shared_ptr<ProtocolLayer> layerBelow)
    : ProtocolLayer("STBCAST", eventLoop, std::move(layerBelow)),
      logger_(getLogger(__FILE__)),
      localNodeId_(localNodeId),
      configurator_(configurator),
      statistics_(kelda::perfStatsGroupName()) {
  static const kelda::PerfStatsStub::Handle handle = kelda::PerfStatsStub::handle(statistics_);
  (void)handle;
}

SourceTreeBroadcastProtocolLayer::~SourceTreeBroadcastProtocolLayer() = default;

// A missing tree type is accepted, because sendDownCall falls back to the failure-domain tree. The
// composite id must be present and the broadcast flag nonzero.
boost::system::error_code SourceTreeBroadcastProtocolLayer::validateOptions(
    const SendOptions& options) {
  const bool knownTree = !options.treeType ||
                         *options.treeType == net::messaging::NodeDistributionTree ||
                         *options.treeType == net::messaging::FailureDomainDistributionTree;
  if (!options.compositeSessionId || options.broadcast == 0 || !knownTree) {
    return makeErrorCode(net::messaging::required_parameter_missing);
  }
  return {};
}

// A full queue outranks the other outcomes, even when some sends succeeded. Otherwise, one failure
// among three sends gives partial_broadcast_failure and three out of three give
// full_broadcast_failure.
boost::system::error_code SourceTreeBroadcastProtocolLayer::combineResults(bool queueFull,
                                                                           bool anyFailed,
                                                                           bool someSucceeded) {
  if (queueFull) return makeErrorCode(net::messaging::queue_full);
  if (!anyFailed) return {};
  return makeErrorCode(someSucceeded ? net::messaging::partial_broadcast_failure
                                     : net::messaging::full_broadcast_failure);
}

// Checks the options, then picks one of the two tree forms. A false return comes with `error` set;
// if the options are bad or no provider is set, nothing has been sent.
bool SourceTreeBroadcastProtocolLayer::sendDownCall(const MessagePtr& message,
                                                    const Guid& destination, std::uint32_t mflags,
                                                    const SendOptions& options,
                                                    boost::system::error_code& error) {
  error = validateOptions(options);
  if (error) return false;
  const auto provider = configurator_->getBroadcastTreeProvider();
  if (!provider) {
    KELDA_LOG(logger_, LogLevel::info,
              "request to broadcast received but broadcast tree provider is not established");
    error = makeErrorCode(net::messaging::full_broadcast_failure);
    return false;
  }
  if (options.treeType.value_or(net::messaging::FailureDomainDistributionTree) ==
      net::messaging::NodeDistributionTree) {
    return sendViaNodeDistributionTree(provider, message, destination, mflags, options, error);
  }
  return sendViaFailureDomainDistributionTree(provider, message, destination, mflags, options,
                                              error);
}

bool SourceTreeBroadcastProtocolLayer::sendViaNodeDistributionTree(
    const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
    const Guid&, std::uint32_t mflags, const SendOptions& options,
    boost::system::error_code& error) {
  const auto tree = provider->getNodeDistributionTree();
  const auto members = tree->getMembers();
  if (!members || members->empty()) {
    abortWithContext(__LINE__, __FILE__,
                     "net::proto::SourceTreeBroadcastProtocolLayer::sendViaNodeDistributionTree",
                     "BroadcastTree members vector must contain at least one member");
  }
  // Receivers report member 0 as the sender and compare the sending node with their parent in the
  // tree, so a tree rooted elsewhere would have its copies dropped or credited to another node.
  if ((*members)[0] != localNodeId_) {
    KELDA_LOG(logger_, LogLevel::error, "expected root of distribution tree to be %1% found %2%",
              localNodeId_, (*members)[0]);
    record(kMalformed);
    error = boost::system::error_code(134, boost::system::system_category());
    return false;
  }
  const auto parents = tree->getParents();
  // A tree of the root alone has nobody to send to. That is a success, and it is not counted as a
  // send.
  if (!parents || parents->empty()) return true;
  const HeaderPtr header = makeHeader(NODE_TREE, members, parents, options);
  const MessagePtr withTree = withHeader(message, header);
  PeerCapabilitiesProviderInterface* capabilities = configurator_->getPeerCapabilitiesProvider();
  record(kSent);
  SendOptions plainOptions(options);
  // The low byte of a composite id is the session number, so 0x4005 becomes 0x05 and the bare body
  // travels on the ordinary session instead of a protocol stack.
  plainOptions.compositeSessionId = options.compositeSessionId.value_or(0) & 0xFF;
  int failures = 0;
  int attempts = 0;
  bool queueFull = false;
  // The loop ends at the first parent entry other than 0, so the provider must list the root's
  // children first. Parents {0, 0, 2} give sends to members 1 and 2; member 3 is left for member 2
  // to relay to.
  for (std::size_t p = 0; p < parents->size() && (*parents)[p] == 0; ++p) {
    const Guid& child = (*members)[p + 1];
    boost::system::error_code childError;
    // A child that does not speak the stacks gets the body as an ordinary
    // message of the session.
    const bool capable = capabilities && capabilities->supportsSourceTreeBroadcast(child);
    KELDA_LOG(logger_, LogLevel::trace, "sending to %1%", child);
    // The qualified calls bypass this class's own sendDownCall, which would build a second tree
    // around the message.
    const bool sent =
        capable ? ProtocolLayer::sendDownCall(withTree, child, mflags, options, childError)
                : ProtocolLayer::sendDownCall(message, child, mflags, plainOptions, childError);
    if (!sent) {
      KELDA_LOG(logger_, LogLevel::warn, "send to %1% failed with %2%", child, childError);
      ++failures;
      if (isQueueFull(childError)) queueFull = true;
    }
    ++attempts;
    // No-path errors are passed on to the provider; other failures are just logged and counted
    // here.
    if (isNoPathError(childError)) provider->reportUnreachable(child);
  }
  error = combineResults(queueFull, failures != 0, failures < attempts);
  if (error) record(kFailedSends);
  return failures == 0;
}

// Covers the local failure domain first and the root's child domains second, then merges both
// outcomes into one error. The tree's members are failure domains here, not nodes, so a child
// domain is reached through one of its messenger candidates.
bool SourceTreeBroadcastProtocolLayer::sendViaFailureDomainDistributionTree(
    const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
    const Guid& destination, std::uint32_t mflags, const SendOptions& options,
    boost::system::error_code& error) {
  boost::shared_ptr<BroadcastTree> tree = options.broadcastTree;
  // A tree supplied in the options wins. Otherwise the destination decides: allFdGuid selects the
  // tree for all domains, and any other destination the default one.
  if (!tree) {
    tree = destination == allFdGuid ? provider->getFailureDomainDistributionTreeForAll()
                                    : provider->getFailureDomainDistributionTree();
  }
  const auto members = tree->getMembers();
  if (!members || members->empty()) {
    abortWithContext(
        __LINE__, __FILE__,
        "net::proto::SourceTreeBroadcastProtocolLayer::sendViaFailureDomainDistributionTree",
        "BroadcastTree members vector must contain at least one member");
  }
  const auto parents = tree->getParents();
  record(kSent);
  // The peers' copy carries the same tree under the local tag, which tells receivers to deliver it
  // without relaying.
  const HeaderPtr localHeader = makeHeader(FAILURE_DOMAIN_LOCAL, members, parents, options);
  const boost::system::error_code local =
      sendToPeers(provider, withHeader(message, localHeader), mflags, options);
  bool queueFull = isQueueFull(local);
  const bool localFailed = static_cast<bool>(local);
  const bool localAllFailed = local == makeErrorCode(net::messaging::full_broadcast_failure);
  int failures = 0;
  int attempts = 0;
  if (parents && !parents->empty()) {
    const HeaderPtr treeHeader = makeHeader(FAILURE_DOMAIN_TREE, members, parents, options);
    const MessagePtr withTree = withHeader(message, treeHeader);
    // As in the node tree, the root's children must form the leading run of zero parent entries.
    for (std::size_t p = 0; p < parents->size() && (*parents)[p] == 0; ++p) {
      const Guid& domain = (*members)[p + 1];
      const boost::system::error_code result =
          sendToFailureDomain(provider, withTree, domain, mflags, options);
      if (result) {
        KELDA_LOG(logger_, LogLevel::warn, "send to failure domain %1% failed with %2%", domain,
                  result);
        ++failures;
        if (isQueueFull(result)) queueFull = true;
      }
      ++attempts;
    }
  }
  // Total failure needs both halves to fail completely. Without child domains, 0 == 0 holds and
  // the local result decides alone; if one of two peers accepted the message, the result is
  // partial even when every child domain failed.
  const bool someSucceeded = !(localAllFailed && failures == attempts);
  error = combineResults(queueFull, localFailed || failures != 0, someSucceeded);
  if (error) record(kFailedSends);
  return !error;
}

// Sends one shared message to each peer of the local domain and keeps going after a failure. A
// null or empty peer list gives success, since nothing failed.
boost::system::error_code SourceTreeBroadcastProtocolLayer::sendToPeers(
    const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
    std::uint32_t mflags, const SendOptions& options) {
  const auto peers = provider->getLocalFailureDomainPeers();
  int failures = 0;
  int attempts = 0;
  bool queueFull = false;
  if (peers) {
    for (const Guid& peer : *peers) {
      KELDA_LOG(logger_, LogLevel::trace, "sending to peer: %1%", peer);
      boost::system::error_code peerError;
      if (!ProtocolLayer::sendDownCall(message, peer, mflags, options, peerError)) {
        KELDA_LOG(logger_, LogLevel::warn, "send to peer %1% failed with %2%", peer, peerError);
        ++failures;
        if (isQueueFull(peerError)) queueFull = true;
      }
      ++attempts;
      if (isNoPathError(peerError)) provider->reportUnreachable(peer);
    }
  }
  return combineResults(queueFull, failures != 0, failures < attempts);
}

// Tries the domain's messenger candidates in order until one accepts the message; that node is
// then responsible for spreading it inside its domain and further down the tree.
boost::system::error_code SourceTreeBroadcastProtocolLayer::sendToFailureDomain(
    const boost::shared_ptr<BroadcastTreeProviderInterface>& provider, const MessagePtr& message,
    const Guid& domain, std::uint32_t mflags, const SendOptions& options) {
  const auto candidates = provider->getMessengerCandidates(domain);
  if (!candidates) {
    KELDA_LOG(logger_, LogLevel::warn, "No messenger candidates for failure domain messenger %1%",
              domain);
    provider->reportMessengerFailure();
    return makeErrorCode(net::messaging::no_channel);
  }
  int failures = 0;
  int attempts = 0;
  bool queueFull = false;
  for (const Guid& candidate : *candidates) {
    KELDA_LOG(logger_, LogLevel::trace, "sending to messenger: %1%", candidate);
    boost::system::error_code candidateError;
    // Counted before the send so that the accepting candidate is included when the loop breaks.
    ++attempts;
    if (ProtocolLayer::sendDownCall(message, candidate, mflags, options, candidateError)) break;
    KELDA_LOG(logger_, LogLevel::warn, "send to failure domain messenger %1% failed with %2%",
              candidate, candidateError);
    ++failures;
    if (isQueueFull(candidateError)) queueFull = true;
  }
  // An empty candidate list is handled like a null one. Without this exit, zero failures would
  // equal zero attempts and be reported as a full broadcast failure instead of no_channel.
  if (attempts == 0) {
    KELDA_LOG(logger_, LogLevel::warn,
              "send to failure domain %1% failed, no messenger candidates.", domain);
    provider->reportMessengerFailure();
    return makeErrorCode(net::messaging::no_channel);
  }
  // Reported once per call, even when a later candidate accepted the message, so the provider
  // still learns that an earlier choice did not work.
  if (failures != 0) provider->reportMessengerFailure();
  // Falling back is not a failure: if two candidates have no path and the third accepts, failures
  // is 2 and attempts is 3, and the result is success.
  return combineResults(queueFull, failures == attempts, failures < attempts);
}

// Puts a header buffer at the front of the incoming message and asks the layers above to allocate
// the rest. A request for 1500 bytes leaves 402 for them, and one for exactly 1098 leaves 0. A
// shorter request is refused, because the subtraction would wrap.
bool SourceTreeBroadcastProtocolLayer::allocateUpCall(std::uint32_t mflags, std::uint64_t size,
                                                      MessagePtr& message) {
  if (size < SourceTreeBroadcastHeaderV0::kSize) {
    if (allowFaultLine(logger_)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "expected allocation request of at least %1% bytes, got request for %2% bytes "
                "instead",
                SourceTreeBroadcastHeaderV0::kSize, size);
    }
    record(kShortHeaders);
    return false;
  }
  message->append(new Header);
  return ProtocolLayer::allocateUpCall(mflags, size - SourceTreeBroadcastHeaderV0::kSize, message);
}

// The counter goes up even when the limiter suppresses the log line, so the counters show the real
// number of drops.
void SourceTreeBroadcastProtocolLayer::dropMalformed(const Guid& from, const char* why) {
  if (allowFaultLine(logger_)) {
    KELDA_LOG(logger_, LogLevel::warn, "dropping broadcast from %1%: %2%", from, why);
  }
  record(kMalformed);
}

// Takes the header off, checks it and lets the relay method for its tag decide whether the body
// goes up. The size and member-count checks must stay ahead of any use of the tree.
void SourceTreeBroadcastProtocolLayer::receiveUpCall(const MessagePtr& message, const Guid& from,
                                                     std::uint32_t mflags) {
  record(kReceived);
  // Removing the header leaves just the body for the layers above. A message without buffers
  // yields null and falls into the size check with size 0.
  const boost::intrusive_ptr<net::messaging::Buffer> first = message->popFront();
  const std::uint64_t size = first ? first->size() : 0;
  if (size != SourceTreeBroadcastHeaderV0::kSize) {
    if (allowFaultLine(logger_)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "expected header with buffer size %1%, got %2% instead, dropping message",
                SourceTreeBroadcastHeaderV0::kSize, size);
    }
    record(kShortHeaders);
    return;
  }
  // A buffer made by allocateUpCall already has the header type and is used in place; any other
  // buffer of the right size is copied into a new header.
  HeaderPtr header(dynamic_cast<Header*>(first.get()));
  if (!header) header = Header::decode(first->data(), size);
  const unsigned numMembers = header->numMembers();
  // Later code relies on this range: the relay loops compute numMembers - 1, which wraps at 0, and
  // read member slots that end at 64.
  if (numMembers > SourceTreeBroadcastHeaderV0::kMaxMembers || numMembers == 0) {
    if (allowFaultLine(logger_)) {
      KELDA_LOG(logger_, LogLevel::warn,
                numMembers == 0
                    ? "received invalid header from %1%: numMembers field value (%2%) is zero"
                    : "received invalid header from %1%: numMembers field value (%2%) exceeds "
                      "maximum",
                from, numMembers);
    }
    record(kMalformed);
    return;
  }
  // Member 0 goes up as the sender. A failure-domain tree names a domain
  // there, which nothing on this path can check against a peer; but a copy
  // naming no root or this node itself comes from no honest sender.
  const bool domainTree =
      header->tag() == FAILURE_DOMAIN_TREE || header->tag() == FAILURE_DOMAIN_LOCAL;
  if (domainTree && (header->member(0).isNil() || header->member(0) == localNodeId_)) {
    dropMalformed(from, "broadcast names no root or this node as its root");
    return;
  }
  bool deliver = false;
  switch (header->tag()) {
    case NODE_TREE:
      deliver = relayNodeTreeMessage(header, message, from, mflags);
      break;
    case FAILURE_DOMAIN_TREE:
      deliver = relayFailureDomainTreeMessage(header, message, from, mflags);
      break;
    case FAILURE_DOMAIN_LOCAL:
      // Peers of a domain are the end of the line: they deliver the message and pass it to nobody.
      deliver = true;
      break;
    default:
      if (allowFaultLine(logger_)) {
        KELDA_LOG(logger_, LogLevel::warn,
                  "received unsupported message from %1% with tag %2%, dropping message", from,
                  static_cast<unsigned>(header->tag()));
      }
      record(kUnsupported);
      return;
  }
  // Delivery comes after the relay methods have cloned the message, so the relayed copies are
  // taken from the body before the layers above receive it.
  if (deliver) ProtocolLayer::receiveUpCall(message, header->member(0), mflags);
}

// Carries over the priority and leaves the other options at their defaults, since the header
// already holds the session id and TTL. A priority of 3 is kept, while 7 is above the range and
// becomes 0.
SendOptions SourceTreeBroadcastProtocolLayer::relayOptions(const Header& header) const {
  SendOptions options;
  const std::uint8_t priority = header.priority();
  options.priority = static_cast<net::messaging::ChannelPriority>(priority <= 3 ? priority : 0);
  return options;
}

// Returns whether the body may be delivered here. A message that fails a check is neither
// delivered nor relayed, while an expired TTL or a node without children merely ends the relaying.
bool SourceTreeBroadcastProtocolLayer::relayNodeTreeMessage(const HeaderPtr& header,
                                                            const MessagePtr& message,
                                                            const Guid& from,
                                                            std::uint32_t mflags) {
  const auto index = header->findMember(localNodeId_);
  if (!index) {
    if (allowFaultLine(logger_)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "did not find local node %1% in distribution tree header, dropping message from "
                "%2%",
                localNodeId_, from);
    }
    record(kMalformed);
    return false;
  }
  // The root is what the session above sees as the sender, and this node
  // relays to its children: both only for a tree that came down its own
  // branch from a root it knows.
  if (*index == 0 || !header->hasSoundShape(*index)) {
    dropMalformed(from, "distribution tree is not a tree");
    return false;
  }
  // The parent of member i is entry i - 1. With parents {0, 0, 2}, a node at index 3 reads entry 2
  // and accepts the message from member 2 alone.
  if (header->member(header->parent(*index - 1)) != from) {
    dropMalformed(from, "sender is not this node's parent in the tree");
    return false;
  }
  PeerCapabilitiesProviderInterface* peers = configurator_->getPeerCapabilitiesProvider();
  // Without a capabilities provider the root cannot be confirmed, so the message is dropped.
  if (peers == nullptr || !peers->isKnownPeer(header->member(0))) {
    dropMalformed(from, "root of the tree is not a known peer");
    return false;
  }
  // Tested before the decrement below, which would turn 0 into 255. The node still delivers the
  // message it received.
  if (header->ttl() == 0) {
    KELDA_LOG(logger_, LogLevel::debug, "not distributing message from %1% due to TTL expiry",
              from);
    record(kExpired);
    return true;
  }
  const auto first = header->findChild(*index);
  if (!first) return true;
  record(kRelayed);
  const SendOptions options = relayOptions(*header);
  // The TTL is changed before the header is put on the relay list, because that one list is shared
  // by the sends to all children.
  header->setTtl(static_cast<std::uint8_t>(header->ttl() - 1));
  const MessagePtr relay = message->clone();
  relay->prepend(header);
  const std::size_t positions = header->numMembers() - 1u;
  // Siblings must be adjacent in the parent table. With parents {0, 0, 1, 1, 2}, member 1 starts
  // at p = 2, sends to members 3 and 4, and stops at p = 4.
  for (std::size_t p = *first; p < positions && header->parent(p) == *index; ++p) {
    const Guid child = header->member(p + 1);
    KELDA_LOG(logger_, LogLevel::trace, "defer send to: %1%", child);
    asyncSendDownCall(relay, child, mflags, options);
  }
  return true;
}

// Returns true on every path, so a problem with the tree stops the relaying but not the local
// delivery. Peers of the domain are served first, and the TTL and tree checks apply to the hop to
// child domains.
bool SourceTreeBroadcastProtocolLayer::relayFailureDomainTreeMessage(const HeaderPtr& header,
                                                                     const MessagePtr& message,
                                                                     const Guid& from,
                                                                     std::uint32_t mflags) {
  const auto provider = configurator_->getBroadcastTreeProvider();
  if (!provider) {
    KELDA_LOG(logger_, LogLevel::warn,
              "request to distribute broadcast received but broadcast tree provider is not "
              "established");
    return true;
  }
  const SendOptions options = relayOptions(*header);
  const MessagePtr local = message->clone();
  // The tag is changed on a separate copy, because `header` must keep the tree tag for the child
  // domains.
  HeaderPtr localHeader(new Header(header->data()));
  localHeader->setTag(FAILURE_DOMAIN_LOCAL);
  local->prepend(localHeader);
  postSendToPeers(local, mflags, options);
  if (header->ttl() == 0) {
    KELDA_LOG(logger_, LogLevel::debug, "not distributing message from %1% due to TTL expiry",
              from);
    record(kExpired);
    return true;
  }
  const Guid domain = provider->getLocalFailureDomain();
  // Members of this tree are failure domains, so the lookup uses the local domain's id rather than
  // the node's.
  const auto index = header->findMember(domain);
  if (!index) {
    if (allowFaultLine(logger_)) {
      KELDA_LOG(logger_, LogLevel::warn,
                "did not find local failure domain %1% in distribution tree header, dropping "
                "message from %2%",
                domain, from);
    }
    record(kMalformed);
    return true;
  }
  if (*index == 0 || !header->hasSoundShape(*index)) {
    dropMalformed(from, "failure-domain tree is not a tree");
    return true;
  }
  const auto first = header->findChild(*index);
  if (!first) return true;
  record(kRelayed);
  // The peers' copy was made earlier and keeps the TTL as received; the lower value goes to the
  // child domains.
  header->setTtl(static_cast<std::uint8_t>(header->ttl() - 1));
  const MessagePtr relay = message->clone();
  relay->prepend(header);
  const std::size_t positions = header->numMembers() - 1u;
  for (std::size_t p = *first; p < positions && header->parent(p) == *index; ++p) {
    postSendToFailureDomain(relay, header->member(p + 1), mflags, options);
  }
  return true;
}

void SourceTreeBroadcastProtocolLayer::postSendToPeers(const MessagePtr& message,
                                                       std::uint32_t mflags,
                                                       const SendOptions& options) {
  // Captured so that the layer stays alive until the posted task has run. The raw pointer is
  // captured too because `self` has the base type, which does not give access to this class's
  // methods.
  boost::shared_ptr<ProtocolLayer> self = shared_from_this();
  auto* layer = this;
  post([layer, self, message, mflags, options] {
    layer->deferredSendToPeers(self, message, mflags, options);
  });
}

void SourceTreeBroadcastProtocolLayer::postSendToFailureDomain(const MessagePtr& message,
                                                               const Guid& domain,
                                                               std::uint32_t mflags,
                                                               const SendOptions& options) {
  boost::shared_ptr<ProtocolLayer> self = shared_from_this();
  auto* layer = this;
  // The domain is captured by value, as the caller passes a temporary that is gone before the task
  // runs.
  post([layer, self, message, domain, mflags, options] {
    layer->deferredSendToFailureDomain(self, message, domain, mflags, options);
  });
}

boost::system::error_code SourceTreeBroadcastProtocolLayer::deferredSendToPeers(
    const boost::shared_ptr<ProtocolLayer>&, const MessagePtr& message, std::uint32_t mflags,
    SendOptions options) {
  KELDA_LOG(logger_, LogLevel::trace, "deferred send to peers");
  boost::system::error_code result;
  // Looked up again because the task runs later than the receive call, and the provider may have
  // been removed in between.
  const auto provider = configurator_->getBroadcastTreeProvider();
  if (!provider) {
    KELDA_LOG(logger_, LogLevel::warn,
              "request to distribute broadcast received but broadcast tree provider is not "
              "established");
    result = makeErrorCode(net::messaging::full_broadcast_failure);
  } else {
    result = sendToPeers(provider, message, mflags, options);
  }
  // The posted task ignores the returned code, so this log line and counter are the record of a
  // failed relay.
  if (result) {
    KELDA_LOG(logger_, LogLevel::warn, "deferred send to peers failed with %1%", result);
    record(kFailedDistributionSends);
  }
  return result;
}

// Counterpart of deferredSendToPeers for one child domain. Each child domain has its own task, so
// a failure for one does not keep the others from being tried.
boost::system::error_code SourceTreeBroadcastProtocolLayer::deferredSendToFailureDomain(
    const boost::shared_ptr<ProtocolLayer>&, const MessagePtr& message, const Guid& domain,
    std::uint32_t mflags, SendOptions options) {
  KELDA_LOG(logger_, LogLevel::trace, "deferred send to failure domain %1%", domain);
  boost::system::error_code result;
  const auto provider = configurator_->getBroadcastTreeProvider();
  if (!provider) {
    KELDA_LOG(logger_, LogLevel::warn,
              "request to distribute broadcast received but broadcast tree provider is not "
              "established");
    result = makeErrorCode(net::messaging::full_broadcast_failure);
  } else {
    result = sendToFailureDomain(provider, message, domain, mflags, options);
  }
  if (result) {
    KELDA_LOG(logger_, LogLevel::warn, "deferred send to failure domain %1% failed with %2%",
              domain, result);
    record(kFailedDistributionSends);
  }
  return result;
}

// Wraps the base class's deferred send to log a failure and count it as a failed distribution
// send, like the two deferred methods above.
boost::system::error_code SourceTreeBroadcastProtocolLayer::deferredSendDownCall(
    const boost::shared_ptr<ProtocolLayer>& keepAlive, const MessagePtr& message,
    const Guid& destination, std::uint32_t mflags, SendOptions options) {
  KELDA_LOG(logger_, LogLevel::trace, "deferred send to %1%", destination);
  const boost::system::error_code result =
      ProtocolLayer::deferredSendDownCall(keepAlive, message, destination, mflags, options);
  if (result) {
    KELDA_LOG(logger_, LogLevel::warn, "deferred send to %1% failed with %2%", destination, result);
    record(kFailedDistributionSends);
  }
  return result;
}

}  // namespace net::proto
