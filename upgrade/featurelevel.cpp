#include "upgrade/featurelevel.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>
#include <typeinfo>

#include <boost/core/demangle.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "platform/atomic_file.h"
#include "platform/file_modes.h"
#include "platform/file_syscalls.h"
#include "upgrade/upgradetypes.h"

namespace {

// The process status after a subscriber failed to take a committed change:
// the node would otherwise run with components at different levels.
constexpr int kSubscriberFailureExitStatus = 243;

std::uint32_t asLevel(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::filesystem::path FeatureLevel::filePath() {
  return KeldaConfig::nonstaticDir(getGlobalInstanceId()) / "feature";
}

FeatureLevel::FeatureLevel() : syscalls_(&platform::FileSyscalls::system()) {
  const std::filesystem::path path = filePath();
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // Anything but "not there" (a folder we may not search, say) must not be
  // mistaken for a first start: that would reset the committed levels.
  if (error) throw std::filesystem::filesystem_error("feature level file", path, error);
  if (!exists) {
    const Levels levels{softwareLevel(), softwareLevel()};
    bool replacedNotDurable = false;
    save(levels, platform::FileSyscalls::system(), replacedNotDurable);
    if (replacedNotDurable) {
      // Nobody has seen any level yet: refusing to start is the honest
      // answer, and the next start finds the file and reads it.
      throw std::system_error(platform::AtomicFileError::replacedNotDurable,
                              "feature level file " + path.string());
    }
    packed_ = pack(levels);
    return;
  }
  // The parser says only "cannot open file": the operator needs the
  // system's reason (a file that is not the service user's to read).
  const int fd = syscalls_->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("feature level file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  syscalls_->close(fd);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(path.string(), tree);
  const std::int32_t current = tree.get<std::int32_t>("current");
  std::int32_t cluster = current;
  try {
    cluster = tree.get<std::int32_t>("cluster_current");
  } catch (const boost::property_tree::ptree_error&) {
    // Files written before the cluster level existed hold only "current".
  }
  packed_ = pack(Levels{asLevel(current), asLevel(cluster)});
}

FeatureLevel::~FeatureLevel() = default;

std::uint32_t FeatureLevel::softwareLevel() const {
  // The enumeration lists every level this software knows; a level added at
  // its top raises the software's own.
  static const std::uint32_t level =
      static_cast<std::uint32_t>(RPC::Upgrade::largestFeatureLevelValue());
  return level;
}

void FeatureLevel::save(Levels levels, platform::FileSyscalls& syscalls, bool& replacedNotDurable) {
  replacedNotDurable = false;
  boost::property_tree::ptree tree;
  tree.put("current", std::to_string(static_cast<std::int32_t>(levels.current)));
  tree.put("cluster_current", std::to_string(static_cast<std::int32_t>(levels.clusterCurrent)));
  std::ostringstream text;
  boost::property_tree::write_json(text, tree, false);
  const std::filesystem::path path = filePath();
  platform::createPrivateDirectories(path.parent_path());
  platform::AtomicFileWriter writer(path, platform::kPrivateFileMode, syscalls);
  writer.write(text.str());
  const std::error_code error = writer.commit();
  if (error == platform::AtomicFileError::replacedNotDurable) {
    replacedNotDurable = true;
    return;
  }
  if (error) throw std::system_error(error, "feature level file " + path.string());
}

FeatureLevel::Transition FeatureLevel::commit(bool clusterCommit) {
  kelda::MutexLock lock(commitLock_);
  const std::uint32_t software = softwareLevel();
  const Levels before = levels();
  Levels after = before;
  FeatureLevelChangeEvent event;
  if (clusterCommit) {
    after.clusterCurrent = software;
    event.oldCurrent = before.current;
    event.newCurrent = before.current;
    // A cluster level of 0 was never committed: the node's own level stood
    // for it.
    event.oldClusterCurrent = before.clusterCurrent == 0 ? before.current : before.clusterCurrent;
    event.newClusterCurrent = software;
  } else {
    after = Levels{software, software};
    event.oldCurrent = before.current;
    event.newCurrent = software;
    event.oldClusterCurrent = before.current;
    event.newClusterCurrent = software;
  }
  const bool changes =
      clusterCommit ? before.clusterCurrent != software : before.current != software;
  if (!changes && !saveOwed_) return Transition{before, before};

  // The file first: memory and the subscribers must never be ahead of what a
  // restart would read.
  bool replacedNotDurable = false;
  save(changes ? after : before, *syscalls_, replacedNotDurable);
  saveOwed_ = replacedNotDurable;
  if (changes) {
    packed_.store(pack(after), std::memory_order_release);
    publishOrExit(event);
  }
  if (replacedNotDurable) {
    // The levels are in force (the file holds them), but the caller must
    // hear that a crash may undo them, and may retry to make them durable.
    throw std::system_error(platform::AtomicFileError::replacedNotDurable,
                            "feature level file " + filePath().string());
  }
  return Transition{before, changes ? after : before};
}

void FeatureLevel::publishOrExit(const FeatureLevelChangeEvent& event) {
  try {
    publish(event);
  } catch (const std::exception& e) {
    // Some components took the new level and one did not: going on would run
    // the node half at each level.
    auto logger = getLogger(__FILE__);
    KELDA_LOG(logger, LogLevel::fatal, "Feature level commit failed due to exception: %1%: %2%",
              boost::core::demangle(typeid(e).name()), e.what());
    flushLogAndExit(kSubscriberFailureExitStatus);
  }
}

void FeatureLevel::setForTesting(std::uint32_t current, std::uint32_t clusterCurrent) {
  kelda::MutexLock lock(commitLock_);
  const Levels before = unpack(packed_.exchange(pack(Levels{current, clusterCurrent})));
  FeatureLevelChangeEvent event;
  event.oldCurrent = before.current;
  event.oldClusterCurrent = before.clusterCurrent;
  event.newCurrent = current;
  event.newClusterCurrent = clusterCurrent;
  if (event.oldCurrent != event.newCurrent || event.oldClusterCurrent != event.newClusterCurrent)
    publish(event);
}

void FeatureLevel::setFileSyscallsForTesting(platform::FileSyscalls* syscalls) {
  kelda::MutexLock lock(commitLock_);
  syscalls_ = syscalls != nullptr ? syscalls : &platform::FileSyscalls::system();
}
