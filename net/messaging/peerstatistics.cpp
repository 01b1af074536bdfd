#include "net/messaging/peerstatistics.h"

#include <cmath>
#include <string>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/p_square_quantile.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/format.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/settings.h"

namespace net::messaging {

namespace {

namespace acc = boost::accumulators;

boost::intrusive_ptr<Counter> makePeerCounter(int scope, const char* format, const Guid& local,
                                              const Guid& remote) {
  return makeCounter(scope, (boost::format(format) % local.toString() % remote.toString()).str(),
                     0);
}

// Reads an integer setting; a value outside [minimum, maximum] cannot work
// (no estimator to read, a window too short ever to give an estimator five
// samples, a probability beyond 1) and gives way to the default.
int readSetting(const settings::Setting<int>& setting, int minimum, int maximum) {
  const int value = setting.get();
  if (value >= minimum && value <= maximum) return value;
  auto logger = getLogger(__FILE__);
  KELDA_LOG(logger, LogLevel::warn, "Ignoring %1%=%2%: outside %3% to %4%, using %5%", setting.key,
            value, minimum, maximum, setting.defaultValue);
  return setting.defaultValue;
}

}  // namespace

// Boost.Accumulators' P-square quantile statistic: five markers, fixed memory.
class PeerStatistics::Estimator {
 public:
  explicit Estimator(double probability) : set_(acc::quantile_probability = probability) {}

  void add(double sample) { set_(sample); }
  std::size_t count() const { return acc::count(set_); }
  // The middle marker's height. Meaningful once five samples were added.
  double value() const { return acc::p_square_quantile(set_); }

 private:
  acc::accumulator_set<double, acc::stats<acc::tag::p_square_quantile>> set_;
};

PeerStatistics::PeerStatistics(const Guid& localNode, const Guid& remoteNode)
    : msgsSent(makePeerCounter(0, "msg-%1%-to-%2%-msgs-sent", localNode, remoteNode)),
      bytesSent(makePeerCounter(1, "msg-%1%-to-%2%-bytes-sent", localNode, remoteNode)),
      msgsRcvd(makePeerCounter(0, "msg-%1%-from-%2%-msgs-rcvd", localNode, remoteNode)),
      bytesRcvd(makePeerCounter(1, "msg-%1%-from-%2%-bytes-rcvd", localNode, remoteNode)),
      allocateFalse(makePeerCounter(0, "msg-%1%-from-%2%-allocate-false", localNode, remoteNode)),
      badAlloc(makePeerCounter(0, "msg-%1%-from-%2%-bad-alloc", localNode, remoteNode)),
      ctrlMsgsSent(makePeerCounter(0, "msg-%1%-to-%2%-ctrl-msgs-sent", localNode, remoteNode)),
      ctrlBytesSent(makePeerCounter(0, "msg-%1%-to-%2%-ctrl-bytes-sent", localNode, remoteNode)),
      ctrlMsgsRcvd(makePeerCounter(0, "msg-%1%-from-%2%-ctrl-msgs-rcvd", localNode, remoteNode)),
      ctrlBytesRcvd(makePeerCounter(0, "msg-%1%-from-%2%-ctrl-bytes-rcvd", localNode, remoteNode)) {
  intervals_ = static_cast<unsigned>(readSetting(settings::kPeerStatisticsIntervals, 1, 1 << 16));
  samplesPerInterval_ =
      static_cast<unsigned>(readSetting(settings::kPeerStatisticsSamples, 5, 1 << 30));
  confidence_ =
      static_cast<float>(readSetting(settings::kPeerStatisticsConfidence, 0, 100)) / 100.0f;
}

PeerStatistics::~PeerStatistics() = default;

const boost::intrusive_ptr<Counter>& PeerStatistics::counter(unsigned index) const {
  const boost::intrusive_ptr<Counter>* const counters[] = {
      &msgsSent, &bytesSent,    &msgsRcvd,      &bytesRcvd,    &allocateFalse,
      &badAlloc, &ctrlMsgsSent, &ctrlBytesSent, &ctrlMsgsRcvd, &ctrlBytesRcvd};
  if (index >= sizeof counters / sizeof counters[0]) KELDA_ABORT("peer counter index out of range");
  return *counters[index];
}

void PeerStatistics::addRttSample(std::int32_t milliseconds) {
  kelda::WriterLock lock(mutex_);
  // A new estimator starts every samplesPerInterval_ samples and the oldest
  // goes once there are more than intervals_, so the front one follows a
  // sliding window without any sample being stored.
  if (samplesInInterval_ % samplesPerInterval_ == 0) {
    samplesInInterval_ = 0;
    estimators_.push_back(std::make_unique<Estimator>(static_cast<double>(confidence_)));
    if (estimators_.size() > intervals_) estimators_.pop_front();
  }
  ++samplesInInterval_;
  for (auto& estimator : estimators_) estimator->add(static_cast<double>(milliseconds));
}

boost::posix_time::time_duration PeerStatistics::estimate() const {
  kelda::ReaderLock lock(mutex_);
  // The front estimator is the oldest and has seen the most samples; its
  // markers mean nothing before its fifth.
  if (estimators_.empty() || estimators_.front()->count() < 5) {
    return boost::posix_time::time_duration(boost::posix_time::pos_infin);
  }
  const double value = std::trunc(estimators_.front()->value());
  return boost::posix_time::milliseconds(static_cast<std::int64_t>(value));
}

}  // namespace net::messaging
