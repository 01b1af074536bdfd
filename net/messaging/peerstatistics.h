#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/classlib/settings.h"

// What the message service measures about one remote node: ten named counters
// of the messages and bytes exchanged with it, and an estimate of its
// round-trip time (a high quantile, by default the 90th percentile, of the
// recent ping round trips).
//
// One live object per pair of nodes, because the counter names must be unique;
// it is held by boost::shared_ptr by the node's peers and their channels.
namespace net::messaging {

class PeerStatistics {
 public:
  // Defaults of the configuration keys "/Net/PeerStatistics/Intervals",
  // "/Net/PeerStatistics/Samples" and "/Net/PeerStatistics/Confidence".
  static constexpr int kDefaultIntervals = settings::kPeerStatisticsIntervals.defaultValue;
  static constexpr int kDefaultSamples = settings::kPeerStatisticsSamples.defaultValue;
  static constexpr int kDefaultConfidence =
      settings::kPeerStatisticsConfidence.defaultValue;  // percent

  // Creates the ten counters, named from this node's and the remote node's
  // identifiers (see the members), then reads the three configuration keys. A
  // key whose value cannot work (Intervals below 1, Samples below 5, Confidence
  // outside 0 to 100) is replaced by its default and a warning is logged.
  // Throws std::logic_error "counter named ... already exists" while another
  // object for the same pair of nodes is alive (nothing stays registered),
  // and what reading the static configuration throws.
  PeerStatistics(const Guid& localNode, const Guid& remoteNode);
  ~PeerStatistics();

  PeerStatistics(const PeerStatistics&) = delete;
  PeerStatistics& operator=(const PeerStatistics&) = delete;

  // Adds a measured round-trip time in whole milliseconds. Any thread (the
  // message service's I/O thread in practice); takes the lock exclusively.
  void addRttSample(std::int32_t milliseconds);

  // The current round-trip estimate in whole milliseconds (truncated), or
  // positive infinity when fewer than five samples have been seen. Any
  // thread; takes the lock shared.
  boost::posix_time::time_duration estimate() const;

  // The counters, updated by the node's channels without any lock of this
  // object. "%1%" is this node's identifier, "%2%" the remote node's.
  const boost::intrusive_ptr<Counter> msgsSent;       // "msg-%1%-to-%2%-msgs-sent", scope 0
  const boost::intrusive_ptr<Counter> bytesSent;      // "msg-%1%-to-%2%-bytes-sent", scope 1
  const boost::intrusive_ptr<Counter> msgsRcvd;       // "msg-%1%-from-%2%-msgs-rcvd", scope 0
  const boost::intrusive_ptr<Counter> bytesRcvd;      // "msg-%1%-from-%2%-bytes-rcvd", scope 1
  const boost::intrusive_ptr<Counter> allocateFalse;  // "msg-%1%-from-%2%-allocate-false"
  const boost::intrusive_ptr<Counter> badAlloc;       // "msg-%1%-from-%2%-bad-alloc"
  const boost::intrusive_ptr<Counter> ctrlMsgsSent;   // "msg-%1%-to-%2%-ctrl-msgs-sent"
  const boost::intrusive_ptr<Counter> ctrlBytesSent;  // "msg-%1%-to-%2%-ctrl-bytes-sent"
  const boost::intrusive_ptr<Counter> ctrlMsgsRcvd;   // "msg-%1%-from-%2%-ctrl-msgs-rcvd"
  const boost::intrusive_ptr<Counter> ctrlBytesRcvd;  // "msg-%1%-from-%2%-ctrl-bytes-rcvd"

  // The ten counters by index, in the order above (0 msgsSent ... 9
  // ctrlBytesRcvd). REQUIRES: index < 10.
  const boost::intrusive_ptr<Counter>& counter(unsigned index) const;

  unsigned intervals() const { return intervals_; }
  unsigned samplesPerInterval() const { return samplesPerInterval_; }
  float confidence() const { return confidence_; }

 private:
  class Estimator;  // one P-square quantile estimator

  mutable kelda::SharedMutex mutex_;
  // Samples added since the newest estimator was started.
  std::uint32_t samplesInInterval_ GUARDED_BY(mutex_) = 0;
  // Staggered estimators, oldest first, at most intervals_ of them.
  std::deque<std::unique_ptr<Estimator>> estimators_ GUARDED_BY(mutex_);
  float confidence_;  // probability, 0 to 1
  unsigned intervals_;
  unsigned samplesPerInterval_;
};

}  // namespace net::messaging
