#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/mutex.h"
#include "common/classlib/singleton.h"

namespace platform {
class FileSyscalls;
}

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
// SingletonWrapper<FeatureLevel const> (readers) or
// SingletonWrapper<FeatureLevel> (the control handler, which commits). The two
// committed levels live in the JSON file "feature" of the instance's non-static
// configuration directory,
// {"current":"<n>","cluster_current":"<n>"}, so that they survive restarts.
// Outside tests they change only through commit(), which saves them and then
// publishes the change synchronously, on the committing thread, while it holds
// the commit lock.
//
// Thread-safety: current(), clusterCurrent(), levels() and softwareLevel()
// from any thread without a lock: both levels are kept in one atomic word, so
// levels() returns a pair that one commit wrote. commit() and setForTesting()
// from any thread; they are serialised by the commit lock, which is not
// re-entrant: a subscriber must not call either.
class FeatureLevel : public Singleton<FeatureLevel>,
                     public EventPublisher<FeatureLevelChangeEvent> {
 public:
  static constexpr std::uint32_t kSoftwareLevel = 1252;
  // Kept for callers that name the level a new node starts at.
  static constexpr std::uint32_t kDefaultLevel = kSoftwareLevel;

  // Both committed levels, as one commit left them.
  struct Levels {
    std::uint32_t current = 0;
    std::uint32_t clusterCurrent = 0;
    bool operator==(const Levels& other) const {
      return current == other.current && clusterCurrent == other.clusterCurrent;
    }
  };

  // What commit() found and left (equal when nothing changed).
  struct Transition {
    Levels before;
    Levels after;
  };

  // Loads the "feature" file; when there is none, both levels become the
  // software level and the file is written (through an atomic replace).
  // A "cluster_current" that is missing or not an integer reads as the
  // current level. Throws std::logic_error when the global instance id is not
  // set, KeldaConfig::StatusEx when the installation directory is unknown,
  // boost::property_tree::ptree_error for a file that is not JSON or whose
  // "current" is missing or not an integer, std::filesystem::filesystem_error
  // or std::system_error when the file cannot be queried, read or written.
  FeatureLevel();
  ~FeatureLevel() override;

  std::uint32_t current() const { return unpack(packed_.load(std::memory_order_acquire)).current; }
  std::uint32_t clusterCurrent() const {
    return unpack(packed_.load(std::memory_order_acquire)).clusterCurrent;
  }
  // Both levels from one read, so that they belong together.
  Levels levels() const { return unpack(packed_.load(std::memory_order_acquire)); }

  // The highest level this software supports: the largest value of the
  // feature-level enumeration RPC::Upgrade::FeatureLevelValue (1252).
  virtual std::uint32_t softwareLevel() const;

  // Moves the levels to the software level, up or down: a cluster commit
  // (`clusterCommit` true) the cluster level alone, a local commit both.
  //  - Nothing to change: nothing is saved or published (but see below).
  //  - Otherwise the new pair is saved to the file first; only when the file
  //    holds it do the levels in memory change and the change is published
  //    to every subscriber, in the order they subscribed.
  //  - A save that failed before the file was replaced changes nothing and
  //    throws std::system_error (or std::filesystem::filesystem_error when
  //    the folder cannot be made).
  //  - A save that replaced the file but could not make that durable: the
  //    file holds the new pair, so memory takes it and the subscribers are
  //    told, and then the commit throws std::system_error all the same. The
  //    next commit that finds the levels in place saves them once more.
  //  - A subscriber that throws ends the process: the fatal line "Feature
  //    level commit failed due to exception: %1%: %2%", the log flushed, exit
  //    status 243.
  // Returns the levels before and after.
  virtual Transition commit(bool clusterCommit) EXCLUDES(commitLock_);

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
  void setForTesting(std::uint32_t current, std::uint32_t clusterCurrent) EXCLUDES(commitLock_);

  // For tests: the system calls through which commit() saves (the operating
  // system's unless set); must outlive their use. Null restores the system's.
  void setFileSyscallsForTesting(platform::FileSyscalls* syscalls) EXCLUDES(commitLock_);

 private:
  static std::uint64_t pack(Levels levels) {
    return static_cast<std::uint64_t>(levels.clusterCurrent) << 32 | levels.current;
  }
  static Levels unpack(std::uint64_t word) {
    return Levels{static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32)};
  }

  // Writes `levels` to the file through an atomic replace. Throws as
  // commit() says; `replacedNotDurable` tells the one failure after which
  // the file holds `levels` (then it does not throw).
  static void save(Levels levels, platform::FileSyscalls& syscalls, bool& replacedNotDurable);

  // Publishes `event`; a subscriber's exception ends the process (243).
  void publishOrExit(const FeatureLevelChangeEvent& event) REQUIRES(commitLock_);

  // Held from a commit's first look at the levels to its end, across the
  // save and the publication.
  kelda::Mutex commitLock_;
  // current in the low half, cluster current in the high half; written only
  // under commitLock_ (after construction).
  std::atomic<std::uint64_t> packed_{0};
  platform::FileSyscalls* syscalls_ GUARDED_BY(commitLock_);
  // The last save replaced the file without making it durable.
  bool saveOwed_ GUARDED_BY(commitLock_) = false;
};
