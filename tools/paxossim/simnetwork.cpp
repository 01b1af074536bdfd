/*
 * Simulates the links between the nodes of a schedule. A node's Session passes each message to
 * SimNetwork::send(), which draws its fate and copies the bytes; enqueue() then gives it a due
 * time and files it in packets_, ordered by that time. Nothing moves by itself: the scheduler
 * reads nextDue(), advances the clock and calls deliverNext(), which checks the link again and
 * hands the bytes to the receiver's callback. Sessions and providers hold only the network and a
 * node index, so all state lives in SimNetwork.
 */
#include "tools/paxossim/simnetwork.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "common/thriftio/buffer.h"
#include "net/messaging/messagingerror.h"
#include "raru/paxos/roles/messagetype.h"

namespace raru {
namespace paxos {
namespace sim {

namespace {

// One millisecond in flight without reordering: later sends fall due later.
constexpr std::uint64_t kBaseDelayMicros = 1000;
// With reordering, anything up to a tenth of a second.
constexpr std::uint64_t kMaxDelayMicros = 100000;

}  // namespace

class SimNetwork::Session : public net::messaging::Session {
 public:
  Session(SimNetwork& network, int node)
      : net::messaging::Session(64 * 1024 * 1024), network_(network), node_(node) {}

  using net::messaging::Session::send;
  // True means the network took the message, not that it will arrive: a lost message and one from
  // a down node also return true. Only an id that was never added gives unknown_peer.
  bool send(const boost::intrusive_ptr<net::messaging::BufferVector>& message,
            const Guid& destination, std::uint32_t mflags, const net::messaging::SendOptions&,
            boost::system::error_code& error) override {
    error = {};
    if (network_.send(node_, destination, mflags, message)) return true;
    error = net::messaging::makeErrorCode(net::messaging::unknown_peer);
    return false;
  }

 private:
  SimNetwork& network_;
  const int node_;
};

class SimNetwork::Provider : public SessionProvider {
 public:
  Provider(SimNetwork& network, int node) : network_(network), node_(node) {}

  boost::shared_ptr<net::messaging::Session> joinSession(
      std::uint32_t, const boost::shared_ptr<net::messaging::SessionCallback>& callback,
      const net::messaging::SessionOptions&) override {
    // Replaces the callback of an earlier join. As setUp(node, false) drops the callback, a node
    // that comes back must join again before it can receive.
    network_.nodes_[static_cast<std::size_t>(node_)].callback = callback;
    return boost::make_shared<Session>(network_, node_);
  }

  bool isPeerConnected(const Guid& node) override {
    const auto found = network_.by_guid_.find(node);
    return found != network_.by_guid_.end() && network_.connected(node_, found->second);
  }

 private:
  SimNetwork& network_;
  const int node_;
};

SimNetwork::SimNetwork(SimRandom& random, const kelda::Clock& clock, Faults faults)
    : random_(random), clock_(clock), faults_(faults), latency_micros_(kBaseDelayMicros) {}

// Backlogs in link_free_at_ stay, so with a new rate a message still waits for what the link was
// given under the old one.
void SimNetwork::setLinks(std::uint64_t latencyMicros, std::uint64_t bytesPerSecond) {
  latency_micros_ = latencyMicros;
  bytes_per_second_ = bytesPerSecond;
}

// Defined here because the header only declares Provider, and the unique_ptr in Node needs the
// complete type to delete it.
SimNetwork::~SimNetwork() = default;

// Providers refer to their node by index, so they stay valid when nodes_ grows and moves its
// entries.
int SimNetwork::addNode(const Guid& node) {
  const int index = static_cast<int>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().guid = node;
  nodes_.back().provider = std::make_unique<Provider>(*this, index);
  by_guid_[node] = index;
  return index;
}

SessionProvider& SimNetwork::provider(int node) {
  return *nodes_.at(static_cast<std::size_t>(node)).provider;
}

void SimNetwork::setUp(int node, bool up) {
  auto& entry = nodes_.at(static_cast<std::size_t>(node));
  entry.up = up;
  if (!up) entry.callback.reset();
}

bool SimNetwork::isUp(int node) const {
  return nodes_.at(static_cast<std::size_t>(node)).up;
}

void SimNetwork::partition(const std::vector<int>& groups) {
  // Group numbers are only compared for equality. Nodes beyond the end of a shorter list keep
  // their group.
  for (std::size_t i = 0; i < nodes_.size() && i < groups.size(); ++i) nodes_[i].group = groups[i];
  if (!trace) return;
  std::ostringstream line;
  line << "partition groups";
  for (const auto& node : nodes_) line << ' ' << node.group;
  trace(line.str());
}

void SimNetwork::heal() {
  if (trace) trace("heal");
  for (auto& node : nodes_) node.group = 0;
  // faults_.reorder stays as it was, since enqueue() reads it to go on drawing the jitter; healed_
  // is what cancels its effect.
  faults_.loss = 0;
  faults_.dup = 0;
  healed_ = true;
}

bool SimNetwork::connected(int from, int to) const {
  const auto& a = nodes_[static_cast<std::size_t>(from)];
  const auto& b = nodes_[static_cast<std::size_t>(to)];
  return a.up && b.up && a.group == b.group;
}

void SimNetwork::traceMessage(const char* what, std::uint32_t flags, int from, int to) const {
  if (!trace) return;
  std::ostringstream line;
  line << what << ' ' << static_cast<MessageType>(flags) << ' ' << from << "->" << to;
  trace(line.str());
}

// Messages to the node stay in flight and meet the check in deliverNext().
void SimNetwork::dropFrom(int node) {
  for (auto it = packets_.begin(); it != packets_.end();) {
    if (it->second.from == node) {
      traceMessage("drop (sender gone)", it->second.flags, it->second.from, it->second.to);
      ++lost;
      it = packets_.erase(it);
    } else {
      ++it;
    }
  }
}

bool SimNetwork::send(int from, const Guid& to, std::uint32_t flags,
                      const boost::intrusive_ptr<net::messaging::BufferVector>& message) {
  // An unknown destination leaves before the counts and the draws, so it does not shift the
  // schedule's random stream.
  const auto found = by_guid_.find(to);
  if (found == by_guid_.end()) return false;
  ++sent;
  // A node that is down (crashed in the middle of a step) sends nothing.
  if (!nodes_[static_cast<std::size_t>(from)].up) return true;
  // Joins the message's buffers into one run of bytes; their boundaries are not kept, as the
  // receiver's callback provides buffers of its own. A null message travels as zero bytes.
  std::vector<std::uint8_t> bytes;
  if (message)
    for (const auto& buffer : *message)
      bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
  // Fixed order of draws, whatever the outcome, keeps schedules comparable.
  const bool loseIt = random_.chance(faults_.loss);
  const bool twice = random_.chance(faults_.dup);
  if (loseIt || !connected(from, found->second)) {
    traceMessage(loseIt ? "drop (lost)" : "drop (cut off)", flags, from, found->second);
    ++lost;
    return true;  // the transport took it; the network lost it
  }
  enqueue(from, found->second, flags, bytes);
  // The copy goes through enqueue() separately: it draws its own jitter, takes its own turn on a
  // link with a rate, and may arrive before the first.
  if (twice) {
    traceMessage("duplicate", flags, from, found->second);
    ++duplicated;
    enqueue(from, found->second, flags, bytes);
  }
  return true;
}

void SimNetwork::enqueue(int from, int to, std::uint32_t flags,
                         const std::vector<std::uint8_t>& bytes) {
  // The same draw as ever, so that schedules without a rate replay as they
  // did: the jitter lies between 0 and the reordering window. Once healed
  // it is still drawn (the schedule's later draws stay as they were) but
  // not applied.
  std::uint64_t jitter =
      faults_.reorder ? random_.between(0, kMaxDelayMicros - kBaseDelayMicros) : 0;
  if (healed_) jitter = 0;
  std::uint64_t departure = clock_.nowMicros();
  if (bytes_per_second_ > 0) {
    // The link sends one message after the other: this one goes out once
    // the link is free and its last byte has been sent (rounded up to a
    // whole microsecond).
    std::uint64_t& freeAt = link_free_at_[std::make_pair(from, to)];
    // A link not used before starts at 0, and max() keeps an idle link from saving up unused time.
    const std::uint64_t start = std::max(freeAt, departure);
    const std::uint64_t size = bytes.size();
    // Whole seconds and the rest are computed apart, which keeps the products small for large
    // messages. 7 bytes at 3 per second: 2000000 for the whole part, 1000000 / 3 = 333333 for the
    // rest, plus 1 for the remainder, 2333334 in all.
    const std::uint64_t rest = size % bytes_per_second_ * 1000000;
    const std::uint64_t sending = size / bytes_per_second_ * 1000000 + rest / bytes_per_second_ +
                                  (rest % bytes_per_second_ != 0 ? 1 : 0);
    freeAt = start + sending;
    departure = freeAt;
  }
  // Latency and jitter come after the departure, so they do not occupy the link. The sequence
  // number makes every key unique, so emplace() never drops a packet.
  packets_.emplace(std::make_pair(departure + latency_micros_ + jitter, sequence_++),
                   Packet{from, to, flags, bytes});
}

std::uint64_t SimNetwork::nextDue() const {
  return packets_.empty() ? std::numeric_limits<std::uint64_t>::max()
                          : packets_.begin()->first.first;
}

bool SimNetwork::deliverNext() {
  // False means that nothing is due yet; a dropped packet returns true, so a caller can repeat
  // until false.
  if (packets_.empty() || packets_.begin()->first.first > clock_.nowMicros()) return false;
  // Taken out of the map before any callback runs, because handling a message may send others and
  // so change packets_.
  const Packet packet = std::move(packets_.begin()->second);
  packets_.erase(packets_.begin());
  const auto& to = nodes_[static_cast<std::size_t>(packet.to)];
  if (!connected(packet.from, packet.to) || !to.callback) {
    traceMessage("drop (cut off at delivery)", packet.flags, packet.from, packet.to);
    ++lost;
    return true;
  }
  // As the transport does: the callback allocates, the bytes go in, then
  // the callback takes the message.
  boost::intrusive_ptr<net::messaging::BufferVector> message(new net::messaging::BufferVector);
  // This copy keeps the callback alive if handling the message takes the node down or joins again,
  // either of which resets the one in nodes_.
  const auto callback = to.callback;
  if (!callback->allocate(packet.flags, packet.bytes.size(), message)) {
    traceMessage("drop (refused)", packet.flags, packet.from, packet.to);
    ++lost;
    return true;
  }
  std::size_t offset = 0;
  for (const auto& buffer : *message) {
    // Fills the buffers in order and stops at the end of the bytes: 10 bytes into buffers of 6 and
    // 8 are copied as 6 and 4.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(buffer->size()),
                                                packet.bytes.size() - offset);
    std::copy(packet.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              packet.bytes.begin() + static_cast<std::ptrdiff_t>(offset + n), buffer->data());
    offset += n;
  }
  traceMessage("deliver", packet.flags, packet.from, packet.to);
  ++delivered;
  deliveredBytes += packet.bytes.size();
  callback->handle(message, nodes_[static_cast<std::size_t>(packet.from)].guid, packet.flags);
  return true;
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
