/*
 * Stands in for what a protocol stack talks to, so that a test can script the answers and
 * afterwards read back the calls. A test builds payloads with messageOf and ids with node, passes
 * the fakes to the code under test, then compares the recorded bytes, ids and flags. Answers come
 * from public fields, constructor arguments or refuse(). The private lists and counters of calls
 * sit behind a mutex and are read through getters that return copies. The public fields are
 * outside that mutex, so fill them in before other threads start calling.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"
#include "net/proto/protocolconfigurators.h"

// Fakes of the protocol layers' surroundings: the ordinary session under a
// stack, the application's callback, tree providers and the capabilities
// provider. Each records what it was asked; any thread.
namespace net::proto::testing {

using net::messaging::BufferVector;
using net::messaging::SendOptions;

// Joins the buffers in order, so the split between them is lost: buffers "ab" and "c" give "abc",
// just as a single buffer "abc" does.
inline std::string bytesOf(const BufferVector& message) {
  std::string bytes;
  for (const auto& buffer : message) {
    bytes.append(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  }
  return bytes;
}

// Puts all the bytes into one buffer. An empty string still yields a message holding one buffer of
// size zero, not a message without buffers.
inline boost::intrusive_ptr<BufferVector> messageOf(const std::string& bytes) {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  boost::intrusive_ptr<net::messaging::Buffer> buffer(new net::messaging::HeapBuffer(bytes.size()));
  if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), buffer->data());
  message->append(buffer);
  return message;
}

// Equal n gives equal ids and different n different ones. Byte 0 is set as well, so even node(0)
// is not made of zeros alone.
inline Guid node(std::uint8_t n) {
  Guid::Bytes bytes{};
  bytes[15] = n;
  bytes[0] = 0x10;
  return Guid(bytes);
}

// One send that reached a FakeSession.
struct SentMessage {
  std::string bytes;
  // Kept separately because the joined bytes no longer show how the message was split.
  std::size_t bufferCount = 0;
  Guid destination;
  std::uint32_t mflags = 0;
  SendOptions options;
};

// The ordinary session: records each send; refuses those whose destination
// has an error set.
class FakeSession : public net::messaging::Session {
 public:
  FakeSession() : Session(1048576) {}
  using Session::send;
  // The order of the steps decides what a test sees: a send that throws leaves no record, while a
  // refused one is recorded first and then returns false. On success `error` stays as the caller
  // passed it.
  bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
            std::uint32_t mflags, const SendOptions& options,
            boost::system::error_code& error) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    if (throws) throw std::runtime_error("send threw");
    sent_.push_back({bytesOf(*message), message->bufferCount(), destination, mflags, options});
    auto refused = errors_.find(destination);
    if (refused != errors_.end()) {
      error = net::messaging::makeErrorCode(refused->second);
      return false;
    }
    return true;
  }
  // Stays in force for the life of the fake; a second call for the same destination replaces the
  // code. Presence in the map is what counts, so even code 0 makes send return false.
  void refuse(const Guid& destination, int error) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    errors_[destination] = error;
  }
  // A copy taken under the lock, so a test can walk it while other threads go on sending.
  std::vector<SentMessage> sent() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return sent_;
  }
  bool throws = false;

 private:
  kelda::Mutex mutex_;
  std::vector<SentMessage> sent_ GUARDED_BY(mutex_);
  std::map<Guid, int> errors_ GUARDED_BY(mutex_);
};

struct Delivered {
  std::string bytes;
  Guid source;
  std::uint32_t mflags = 0;
};

// The application's callback: records what it is handed; an optional hook
// runs inside handle().
class RecordingCallback : public net::messaging::SessionCallback {
 public:
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& source,
              std::uint32_t mflags) override EXCLUDES(mutex_) {
    // Runs before the lock is taken, so the hook may call delivered(), but does not find this
    // message there yet. If the hook throws, the message is not recorded.
    if (onHandle) onHandle();
    kelda::MutexLock lock(mutex_);
    delivered_.push_back({bytesOf(*message), source, mflags});
  }
  std::string name() const override { return "recording"; }
  std::vector<Delivered> delivered() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return delivered_;
  }
  std::function<void()> onHandle;

 private:
  kelda::Mutex mutex_;
  std::vector<Delivered> delivered_ GUARDED_BY(mutex_);
};

// A selector with a fixed next hop per destination (else the destination).
class TableRouteSelector : public RouteSelectorInterface {
 public:
  // Follows one step only: with routes A to B and B to C, asking for A gives B. The question is
  // counted whether or not a route is found.
  Guid selectNextHop(const Guid& destination) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    ++asked_;
    auto found = routes.find(destination);
    return found == routes.end() ? destination : found->second;
  }
  // Only noted: the hop stays in `routes` and selectNextHop goes on handing it out. Repeated
  // reports are kept, in order.
  void reportUnreachable(const Guid& hop) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    unreachable_.push_back(hop);
  }
  int asked() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return asked_;
  }
  std::vector<Guid> unreachable() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return unreachable_;
  }
  std::map<Guid, Guid> routes;  // set before use

 private:
  kelda::Mutex mutex_;
  int asked_ GUARDED_BY(mutex_) = 0;
  std::vector<Guid> unreachable_ GUARDED_BY(mutex_);
};

// Hands out the same two vectors at every call, so a change made through a returned pointer shows
// up in later calls.
class FixedTree : public BroadcastTree {
 public:
  FixedTree(std::vector<Guid> members, std::vector<std::uint8_t> parents)
      : members_(boost::make_shared<std::vector<Guid>>(std::move(members))),
        parents_(boost::make_shared<std::vector<std::uint8_t>>(std::move(parents))) {}
  boost::shared_ptr<std::vector<Guid>> getMembers() override { return members_; }
  boost::shared_ptr<std::vector<std::uint8_t>> getParents() override { return parents_; }

 private:
  boost::shared_ptr<std::vector<Guid>> members_;
  boost::shared_ptr<std::vector<std::uint8_t>> parents_;
};

// One fixed node tree for every question; no failure domains, no messenger
// candidates, and what it is told is dropped.
class FixedTreeProvider : public BroadcastTreeProviderInterface {
 public:
  explicit FixedTreeProvider(boost::shared_ptr<BroadcastTree> tree) : tree_(std::move(tree)) {}
  boost::shared_ptr<BroadcastTree> getNodeDistributionTree() override { return tree_; }
  boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTree() override { return tree_; }
  boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTreeForAll() override {
    return tree_;
  }
  boost::shared_ptr<std::vector<Guid>> getLocalFailureDomainPeers() override {
    return boost::make_shared<std::vector<Guid>>();
  }
  Guid getLocalFailureDomain() override { return Guid(); }
  // The empty braces make a null pointer, unlike getLocalFailureDomainPeers, which returns an
  // empty vector.
  boost::shared_ptr<std::vector<Guid>> getMessengerCandidates(const Guid&) override { return {}; }
  void reportMessengerFailure() override {}
  void reportUnreachable(const Guid&) override {}

 private:
  const boost::shared_ptr<BroadcastTree> tree_;
};

// A provider with fixed trees, peers and candidates; records what it is told.
class FakeTreeProvider : public BroadcastTreeProviderInterface {
 public:
  boost::shared_ptr<BroadcastTree> getNodeDistributionTree() override { return nodeTree; }
  boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTree() override {
    askedTree = "domain";
    return domainTree;
  }
  boost::shared_ptr<BroadcastTree> getFailureDomainDistributionTreeForAll() override {
    askedTree = "all";
    return domainTreeForAll;
  }
  boost::shared_ptr<std::vector<Guid>> getLocalFailureDomainPeers() override {
    // A fresh copy for each call, so a caller that edits the list does not change `localPeers`.
    return boost::make_shared<std::vector<Guid>>(localPeers);
  }
  Guid getLocalFailureDomain() override { return localDomain; }
  boost::shared_ptr<std::vector<Guid>> getMessengerCandidates(const Guid& domain) override {
    auto found = candidates.find(domain);
    // A domain without an entry gives null, one with an empty entry a non-null empty vector; a
    // test can set up either case.
    if (found == candidates.end()) return {};
    return boost::make_shared<std::vector<Guid>>(found->second);
  }
  void reportMessengerFailure() override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    ++messengerFailures_;
  }
  void reportUnreachable(const Guid& node) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    unreachable_.push_back(node);
  }
  int messengerFailures() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return messengerFailures_;
  }
  std::vector<Guid> unreachable() EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    return unreachable_;
  }

  // Set before use.
  boost::shared_ptr<BroadcastTree> nodeTree;
  boost::shared_ptr<BroadcastTree> domainTree;
  boost::shared_ptr<BroadcastTree> domainTreeForAll;
  std::vector<Guid> localPeers;
  Guid localDomain;
  std::map<Guid, std::vector<Guid>> candidates;
  // The last failure domain tree asked for, "domain" or "all"; getNodeDistributionTree leaves it
  // unchanged.
  std::string askedTree;

 private:
  kelda::Mutex mutex_;
  int messengerFailures_ GUARDED_BY(mutex_) = 0;
  std::vector<Guid> unreachable_ GUARDED_BY(mutex_);
};

// Capabilities from fixed sets.
class FakeCapabilities : public PeerCapabilitiesProviderInterface {
 public:
  // The table is ignored, so the answers depend on the two sets alone.
  void setPeerTable(const boost::shared_ptr<net::messaging::PeerTable>&) override {}
  void clearPeerTable() override {}
  bool supportsProtocolStacks(const Guid& node) override { return capable.count(node) != 0; }
  // Goes through the virtual call, so `capable` decides this too, and a subclass that overrides
  // supportsProtocolStacks changes all three answers.
  bool supportsForwarding(const Guid& node) override { return supportsProtocolStacks(node); }
  bool supportsSourceTreeBroadcast(const Guid& node) override {
    return supportsProtocolStacks(node);
  }
  // Independent of `capable`: a node placed only there supports stacks and yet is not a known
  // peer.
  bool isKnownPeer(const Guid& node) override { return known.count(node) != 0; }
  std::set<Guid> capable;  // set before use
  std::set<Guid> known;
};

}  // namespace net::proto::testing
