#include "upgrade/featurelevel.h"

std::uint32_t FeatureLevel::current() const {
  kelda::MutexLock lock(mutex_);
  return current_;
}

std::uint32_t FeatureLevel::clusterCurrent() const {
  kelda::MutexLock lock(mutex_);
  return clusterCurrent_;
}

void FeatureLevel::setForTesting(std::uint32_t current, std::uint32_t clusterCurrent) {
  FeatureLevelChangeEvent event;
  {
    kelda::MutexLock lock(mutex_);
    event.oldCurrent = current_;
    event.oldClusterCurrent = clusterCurrent_;
    current_ = current;
    clusterCurrent_ = clusterCurrent;
  }
  event.newCurrent = current;
  event.newClusterCurrent = clusterCurrent;
  // Subscribers run without our lock: they may read the levels.
  if (event.oldCurrent != event.newCurrent || event.oldClusterCurrent != event.newClusterCurrent)
    publish(event);
}
