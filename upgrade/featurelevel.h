#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "common/classlib/eventpublisher.h"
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
// SingletonWrapper<FeatureLevel const>. The two committed levels live in the
// JSON file "feature" of the instance's non-static configuration directory,
// {"current":"<n>","cluster_current":"<n>"}, so that they survive restarts.
// A change is published synchronously, on the changing thread.
//
// Thread-safety: current(), clusterCurrent() and softwareLevel() from any
// thread without a lock (each level is one atomic word); setForTesting() from
// one thread at a time.
class FeatureLevel : public Singleton<FeatureLevel>,
                     public EventPublisher<FeatureLevelChangeEvent> {
 public:
  static constexpr std::uint32_t kSoftwareLevel = 1252;
  // Kept for callers that name the level a new node starts at.
  static constexpr std::uint32_t kDefaultLevel = kSoftwareLevel;

  // Loads the "feature" file; when there is none, both levels become the
  // software level and the file is written (through an atomic replace).
  // A "cluster_current" that is missing or not an integer reads as the
  // current level. Throws std::logic_error when the global instance id is not
  // set, KeldaConfig::StatusEx when the installation directory is unknown,
  // boost::property_tree::ptree_error for a file that is not JSON or whose
  // "current" is missing or not an integer, std::filesystem::filesystem_error
  // or std::system_error when the file cannot be queried, read or written.
  FeatureLevel();

  std::uint32_t current() const { return current_.load(std::memory_order_acquire); }
  std::uint32_t clusterCurrent() const { return clusterCurrent_.load(std::memory_order_acquire); }
  // The highest level this software supports.
  virtual std::uint32_t softwareLevel() const { return kSoftwareLevel; }

  // The file the levels are kept in.
  static std::filesystem::path filePath();

  // The subscription point of a const handle: subscribing changes nothing of
  // the levels.
  EventPublisher<FeatureLevelChangeEvent>& publisher() const {
    return const_cast<FeatureLevel&>(*this);
  }

  // For tests: sets both levels in memory (the file is not written) and, when
  // either changed, publishes the change. What a subscriber throws propagates
  // to the caller.
  void setForTesting(std::uint32_t current, std::uint32_t clusterCurrent);

 private:
  void save() const;

  std::atomic<std::uint32_t> current_{0};
  std::atomic<std::uint32_t> clusterCurrent_{0};
};
