#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/guid.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"
#include "raru/paxos/host/sessionprovider.h"
#include "tools/paxossim/simrandom.h"

namespace raru {
namespace paxos {
namespace sim {

// The network of a simulated schedule: every node's Paxos session in one
// thread, messages held as copied bytes until the scheduler delivers them.
// A message between two nodes may be lost, duplicated or delayed (so
// reordered) by chance, and is lost when a partition separates the two at
// sending or at delivery, or when either node is down. Sends to a node's
// own address never come here: the dispatcher posts them to its loop.
//
// Every link (one direction between two nodes) has a latency, 1 ms unless
// set, and may carry a bounded number of bytes per simulated second: a
// message then waits until the link has sent what went before it and takes
// its size over the rate to go out. Messages on a link fall due in sending
// order unless reordering is on (a random extra delay of up to a tenth of a
// second per message).
//
// All chance comes from the schedule's SimRandom, in the order of calls, so
// a schedule replays exactly; the latency and rate draw nothing. Single
// thread: the scheduler's.
class SimNetwork {
 public:
  struct Faults {
    double loss = 0;
    double dup = 0;
    bool reorder = false;
  };

  // `random` and `clock` (not owned) outlive the network.
  SimNetwork(SimRandom& random, const kelda::Clock& clock, Faults faults);
  ~SimNetwork();
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  // Every link from now on: `latencyMicros` in flight after the message has
  // gone out, and at most `bytesPerSecond` bytes sent per simulated second
  // (0: no bound, a message goes out at once). Messages already in flight
  // keep their times.
  void setLinks(std::uint64_t latencyMicros, std::uint64_t bytesPerSecond);

  // Adds a node (down until setUp) and returns its index, 0 first.
  int addNode(const Guid& node);
  // The session provider the node's dispatcher joins through. The node's
  // session callback is the one of its latest join.
  SessionProvider& provider(int node);

  // A down node sends nothing and receives nothing (its callback is
  // forgotten); messages in flight to it are lost when they fall due.
  void setUp(int node, bool up);
  bool isUp(int node) const;
  // Puts each node in the group of `groups` (one entry per node): messages
  // pass only within a group.
  void partition(const std::vector<int>& groups);
  // Ends partitions, loss and duplication, and reordering of what is sent
  // from now on: a healed link delivers in sending order, as the message
  // service's sessions do (messages in flight keep their times).
  void heal();

  // Delivers the message that falls due first, when it is due at the
  // clock's time: returns whether one was delivered or dropped.
  // Loses every message of `node` still in flight (a node that crashed for
  // good before they went out).
  void dropFrom(int node);
  bool deliverNext();
  // The time (clock micros) when the next message falls due; UINT64_MAX
  // when none is in flight.
  std::uint64_t nextDue() const;
  std::size_t inFlight() const { return packets_.size(); }

  // When set, told in one line of text each message dropped (at sending
  // or at delivery), duplicated or delivered, and each partition and heal;
  // for paxossim --trace. Draws nothing and changes nothing.
  std::function<void(const std::string&)> trace;

  // Counts of what happened to messages, for tests.
  std::uint64_t sent = 0, delivered = 0, lost = 0, duplicated = 0;
  // The bytes of the messages delivered.
  std::uint64_t deliveredBytes = 0;

 private:
  class Session;
  class Provider;
  struct Packet {
    int from;
    int to;
    std::uint32_t flags;
    std::vector<std::uint8_t> bytes;
  };
  struct Node {
    Guid guid;
    bool up = false;
    int group = 0;
    boost::shared_ptr<net::messaging::SessionCallback> callback;
    std::unique_ptr<Provider> provider;
  };

  bool send(int from, const Guid& to, std::uint32_t flags,
            const boost::intrusive_ptr<net::messaging::BufferVector>& message);
  void enqueue(int from, int to, std::uint32_t flags, const std::vector<std::uint8_t>& bytes);
  bool connected(int from, int to) const;
  // Tells `trace`, when set: "<what> <type> <from>-><to>".
  void traceMessage(const char* what, std::uint32_t flags, int from, int to) const;

  SimRandom& random_;
  const kelda::Clock& clock_;
  Faults faults_;
  std::vector<Node> nodes_;
  std::map<Guid, int> by_guid_;
  // In flight, by (due time, sequence): equal due times keep sending order.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Packet> packets_;
  std::uint64_t sequence_ = 0;
  bool healed_ = false;  // heal() ran: no more reordering
  std::uint64_t latency_micros_;
  std::uint64_t bytes_per_second_ = 0;
  // With a rate: when each link (from, to) has sent what it was given.
  std::map<std::pair<int, int>, std::uint64_t> link_free_at_;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
