#pragma once

#include <array>
#include <memory>

#include <boost/intrusive_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/perfstats.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/buffervector.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class MessageDispatcher;
class StatsCollector;

// Counts each message on the StatsCollector's send points (its type's and
// the total) and on the send counters, records "before send" and "after
// send" trace points, and sends through the dispatcher with nothing in front
// of the body. A type outside 0..19 is refused with
// boost::system::errc::invalid_argument, nothing counted or sent.
class DispatchSendStrategy : public SendStrategy {
 public:
  // `dispatcher` and `stats` (not owned) outlive the strategy.
  DispatchSendStrategy(MessageDispatcher& dispatcher, StatsCollector& stats,
                       std::shared_ptr<kelda::TraceBuffer> trace);

  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override;

 private:
  MessageDispatcher& dispatcher_;
  std::array<kelda::PerfStats::CollectionPoint*, msg_num_msg_types + 1> send_points_{};
  std::shared_ptr<kelda::TraceBuffer> trace_;
};

}  // namespace paxos
}  // namespace raru
