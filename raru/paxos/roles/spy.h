#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/quorumtracker.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

class SendStrategy;

// One quorum read: msg_read goes to every replica of the configuration, and
// the read completes with the value of the highest executed slot among the
// answers once a weighted majority of the replicas has answered with the
// local node among them (a node reads its own writes). A time-out completes
// it earlier: with the best value when the local node has answered, else
// with err_timed_out and an empty text.
//
// Only answers of the configuration's replicas count for anything: an
// answer from elsewhere is ignored with a (rate-limited) warning, so no
// outsider decides a read. A counted replica's repeated answer adds no
// weight but may still raise the best value.
//
// Held by the host's spy map. Runs on the state machine's event loop
// ("RaruSvc"): every call and the time-out. No locks.
class Spy : private boost::noncopyable, public DefaultTimerMgmt, public SpyRole {
 public:
  using Callback = std::function<void(const boost::system::error_code&, const std::string&)>;

  // `local` (not owned) outlives the spy; `sender` (which puts the read's
  // spy id in front) must not be empty. Makes the time-out timer; sends
  // nothing.
  Spy(const Address& local, const std::string& request, const Configuration& configuration,
      boost::shared_ptr<SendStrategy> sender, Callback callback,
      boost::posix_time::time_duration timeout);
  // Stops the spy; the callback is not called.
  ~Spy() override;

  // Makes a spy and starts it. What start() throws is passed on.
  static boost::shared_ptr<Spy> create(const Address& local, const std::string& request,
                                       const Configuration& configuration,
                                       boost::shared_ptr<SendStrategy> sender, Callback callback,
                                       boost::posix_time::time_duration timeout);

  // Broadcasts msg_read and arms the time-out.
  void start();
  // msg_read_response, `reader` after the spy id; another type is logged as
  // unexpected.
  void handle_message(const Address& from, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  // Reads one answer (slot, value); a body that cannot be read is dropped
  // with a (rate-limited) warning.
  void handle_response(const Address& from, net::messaging::ThriftDeserializer& reader);
  // Counts one answer and completes on a quorum with the local answer. The
  // callback is the last thing the spy does.
  void count_response(const Address& from, std::int64_t slot, const std::string& value);
  // The time-out's action.
  void on_timeout();
  // Cancels the time-out.
  void stop() override;

  std::int64_t best_slot() const { return best_slot_; }
  const std::string& best_value() const { return best_value_; }

 private:
  void complete(const boost::system::error_code& error, const std::string& value);

  boost::shared_ptr<KeldaLogger> logger_;
  const Address& local_address_;
  std::string request_;
  Configuration configuration_;
  boost::shared_ptr<SendStrategy> sender_;
  Callback callback_;
  QuorumTracker responses_;
  std::string best_value_;
  std::int64_t best_slot_ = -1;
  bool completed_ = false;
  // Lives exactly as long as the spy; the timer's action checks it.
  std::shared_ptr<const void> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> timeout_timer_;
};

}  // namespace paxos
}  // namespace raru
