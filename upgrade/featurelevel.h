#pragma once

#include <cstdint>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

// The feature levels of this node: the level it runs at ("current") and the
// level the whole cluster has committed ("cluster current"). Components that
// change their stored formats with the level subscribe to the changes.

// What a change of level tells its subscribers: both levels before and after.
struct FeatureLevelChangeEvent {
  std::uint32_t oldCurrent = 0;
  std::uint32_t newCurrent = 0;
  std::uint32_t oldClusterCurrent = 0;
  std::uint32_t newClusterCurrent = 0;
};

// The process-wide feature levels, reached through
// SingletonWrapper<FeatureLevel const>. Both levels start at kDefaultLevel.
// A change is published synchronously, on the changing thread, after the
// levels were updated and the lock released.
//
// Thread-safety: any thread.
class FeatureLevel : public Singleton<FeatureLevel>,
                     public EventPublisher<FeatureLevelChangeEvent> {
 public:
  static constexpr std::uint32_t kDefaultLevel = 1252;

  FeatureLevel() = default;

  std::uint32_t current() const EXCLUDES(mutex_);
  std::uint32_t clusterCurrent() const EXCLUDES(mutex_);

  // The subscription point of a const handle: subscribing changes nothing of
  // the levels.
  EventPublisher<FeatureLevelChangeEvent>& publisher() const {
    return const_cast<FeatureLevel&>(*this);
  }

  // For tests: sets both levels and, when either changed, publishes the
  // change. What a subscriber throws propagates to the caller.
  void setForTesting(std::uint32_t current, std::uint32_t clusterCurrent) EXCLUDES(mutex_);

 private:
  mutable kelda::Mutex mutex_;
  std::uint32_t current_ GUARDED_BY(mutex_) = kDefaultLevel;
  std::uint32_t clusterCurrent_ GUARDED_BY(mutex_) = kDefaultLevel;
};
