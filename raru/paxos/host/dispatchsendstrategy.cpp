/*
 * Puts accounting in front of the dispatcher's send: the constructor looks up the statistics
 * counters once, so that sending only has to index a table by message type.
 */
#include "raru/paxos/host/dispatchsendstrategy.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/host/statscollector.h"

namespace raru {
namespace paxos {

using net::messaging::BufferVector;

DispatchSendStrategy::DispatchSendStrategy(MessageDispatcher& dispatcher, StatsCollector& stats,
                                           std::shared_ptr<kelda::TraceBuffer> trace)
    : dispatcher_(dispatcher), trace_(std::move(trace)) {
  // The bound is inclusive because the slot at msg_num_msg_types, one past the last type that can
  // be sent, holds the total.
  for (std::int32_t t = 0; t <= msg_num_msg_types; ++t) {
    send_points_[static_cast<std::size_t>(t)] = stats.counter(static_cast<MessageType>(t), false);
  }
}

boost::system::error_code DispatchSendStrategy::send(
    const Address& to, MessageType type, const boost::intrusive_ptr<BufferVector>& body) {
  // Only the types that travel; the tables have no room for others.
  if (type < 0 || type >= msg_num_msg_types) {
    return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  }
  // Counting comes before the dispatcher's answer, so messages it then refuses are included.
  kelda::PerfStats::CollectionPoint::increment(send_points_[msg_num_msg_types]);
  kelda::PerfStats::CollectionPoint::increment(send_points_[static_cast<std::size_t>(type)]);
  incrementSendCounter(type);
  if (trace_) trace_->add("before send", trace_->nextId(), type, 0);
  // The result is held back so that the second trace point is recorded for failures too.
  const boost::system::error_code result = dispatcher_.send(to, type, body);
  if (trace_) trace_->add("after send", trace_->nextId(), type, 0);
  return result;
}

}  // namespace paxos
}  // namespace raru
