/*
 * Sends Paxos messages through interchangeable strategies and counts them by type. The base class
 * gives a strategy its named counters and a send for a single buffer, which wraps it in a chain
 * and calls the chain overload of the concrete strategy. DispatchSendStrategy is one of these: it
 * checks the type, counts, traces and hands the chain to the dispatcher. The broadcast functions
 * run one send per destination and fold the results into one error code.
 */
#include "raru/paxos/sendstrategy.h"

#include <stdexcept>
#include <utility>

#include <boost/system/error_code.hpp>

#include "raru/paxos/messagedispatcher.h"
#include "raru/paxos/statscollector.h"

namespace raru {
namespace paxos {

using net::messaging::Buffer;
using net::messaging::BufferVector;

namespace {

// A null body becomes an empty chain, not a null one.
boost::intrusive_ptr<BufferVector> chainOf(const boost::intrusive_ptr<Buffer>& body) {
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  if (body) chain->append(body);
  return chain;
}

}  // namespace

SendStrategy::SendStrategy() : logger_(getLogger(__FILE__)) {
  SendStrategy::makeCounters();
}

SendStrategy::~SendStrategy() = default;

boost::system::error_code SendStrategy::send(const Address& to, MessageType type,
                                             const boost::intrusive_ptr<Buffer>& body) {
  return send(to, type, chainOf(body));
}

// Runs through msg_num_msg_types inclusive: that value, one past the types that can be sent, names
// the counter for the total.
void SendStrategy::makeCounters() {
  for (std::int32_t t = 0; t <= msg_num_msg_types; ++t) {
    const std::string name = sendCounterName(static_cast<MessageType>(t));
    if (counters_.count(name) != 0) continue;
    // The name may be registered already, for instance by an earlier strategy, and that counter is
    // then shared between them.
    boost::intrusive_ptr<Counter> counter = Counter::find(name);
    if (!counter) {
      try {
        counter = makeCounter(0, name, 0);
        KELDA_LOG(logger_, LogLevel::debug, "Made counter for %1%", name);
      } catch (const std::logic_error&) {
        counter = Counter::find(name);  // made meanwhile on another thread
      }
    }
    counters_[name] = counter;
  }
}

// Turns "msg_slot_status" into "paxos-msg-slot-status-send-counter". A type without a name gives
// an empty string, which incrementSendCounter treats as not found.
std::string SendStrategy::sendCounterName(MessageType type) const {
  const char* name = messageTypeName(type);
  if (name == nullptr) return std::string();
  std::string text = std::string(name).substr(4);  // without "msg_"
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return "paxos-msg-" + text + "-send-counter";
}

// Raises the type's counter and then the total, so a type without a counter leaves both untouched.
// Passing msg_num_msg_types itself would count the total twice.
void SendStrategy::incrementSendCounter(MessageType type) {
  const std::string name = sendCounterName(type);
  const auto found = counters_.find(name);
  if (name.empty() || found == counters_.end() || !found->second) {
    KELDA_LOG(logger_, LogLevel::error, "Counter for MessageType %1% not found", type);
    return;
  }
  found->second->increment();
  KELDA_LOG(logger_, LogLevel::trace, "incremented counter for %1%", name);
  const std::string total = sendCounterName(msg_num_msg_types);
  const auto totalCounter = counters_.find(total);
  if (totalCounter != counters_.end() && totalCounter->second) {
    totalCounter->second->increment();
    KELDA_LOG(logger_, LogLevel::trace, "incremented counter for total %1%", total);
  }
}

SendStrategy::Counters& SendStrategy::counters() {
  return counters_;
}

DispatchSendStrategy::DispatchSendStrategy(MessageDispatcher& dispatcher, StatsCollector& stats,
                                           std::shared_ptr<kelda::TraceBuffer> trace)
    : dispatcher_(dispatcher), trace_(std::move(trace)) {
  // The extra last place holds the total that send raises along with the type's own point.
  for (std::int32_t t = 0; t <= msg_num_msg_types; ++t) {
    sendPoints_[static_cast<std::size_t>(t)] = stats.counter(static_cast<MessageType>(t), false);
  }
}

// Counts before handing over, so a send that fails in the dispatcher is counted too, while a
// rejected type leaves neither count nor trace.
boost::system::error_code DispatchSendStrategy::send(
    const Address& to, MessageType type, const boost::intrusive_ptr<BufferVector>& body) {
  // Only the types that travel; the tables have no room for others.
  if (type < 0 || type >= msg_num_msg_types) {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  kelda::PerfStats::CollectionPoint::increment(sendPoints_[msg_num_msg_types]);
  kelda::PerfStats::CollectionPoint::increment(sendPoints_[static_cast<std::size_t>(type)]);
  incrementSendCounter(type);
  if (trace_) trace_->add("before send", trace_->nextId(), type, 0);
  const boost::system::error_code result = dispatcher_.send(to, type, body);
  if (trace_) trace_->add("after send", trace_->nextId(), type, 0);
  return result;
}

boost::intrusive_ptr<net::messaging::ThriftBuffer> makeI64Buffer(std::int64_t value) {
  boost::intrusive_ptr<net::messaging::ThriftBuffer> buffer(new net::messaging::ThriftBuffer);
  buffer->protocol().writeI64(value);
  return buffer;
}

template class PrependDelegatingSender<std::int64_t>;

// Goes on after a failure and returns the last error seen: if the second of three sends fails and
// the third succeeds, the result is the second's error. No replicas gives success. The local
// replica is not skipped if listed, and the sends share one chain, so a strategy must not alter
// it.
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<BufferVector>& body) {
  boost::system::error_code result;
  for (const WeightedReplica& replica : configuration.replicas) {
    const boost::system::error_code error = strategy->send(replica.address, type, body);
    if (error) result = error;
  }
  return result;
}

// Same rules for a list of the caller's choice, which lets StandInReplica::announce leave itself
// out.
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<BufferVector>& body) {
  boost::system::error_code result;
  for (const Address& address : to) {
    const boost::system::error_code error = strategy->send(address, type, body);
    if (error) result = error;
  }
  return result;
}

// Wraps the buffer once, so that the sends do not each build a chain.
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<Buffer>& body) {
  return broadcast(strategy, configuration, type, chainOf(body));
}

boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<Buffer>& body) {
  return broadcast(strategy, to, type, chainOf(body));
}

}  // namespace paxos
}  // namespace raru
