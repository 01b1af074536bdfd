#include "upgrade/featurelevel.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/classlib/keldaconfig.h"
#include "platform/atomic_file.h"

namespace {

std::uint32_t asLevel(std::int32_t value) {
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::filesystem::path FeatureLevel::filePath() {
  return KeldaConfig::nonstaticDir(getGlobalInstanceId()) / "feature";
}

FeatureLevel::FeatureLevel() {
  const std::filesystem::path path = filePath();
  std::error_code error;
  const bool exists = std::filesystem::exists(path, error);
  // Anything but "not there" (a folder we may not search, say) must not be
  // mistaken for a first start: that would reset the committed levels.
  if (error) throw std::filesystem::filesystem_error("feature level file", path, error);
  if (!exists) {
    current_ = softwareLevel();
    clusterCurrent_ = softwareLevel();
    save();
    return;
  }
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(path.string(), tree);
  const std::int32_t current = tree.get<std::int32_t>("current");
  std::int32_t cluster = current;
  try {
    cluster = tree.get<std::int32_t>("cluster_current");
  } catch (const boost::property_tree::ptree_error&) {
    // Files written before the cluster level existed hold only "current".
  }
  current_ = asLevel(current);
  clusterCurrent_ = asLevel(cluster);
}

void FeatureLevel::save() const {
  boost::property_tree::ptree tree;
  tree.put("current", std::to_string(static_cast<std::int32_t>(current())));
  tree.put("cluster_current", std::to_string(static_cast<std::int32_t>(clusterCurrent())));
  std::ostringstream text;
  boost::property_tree::write_json(text, tree, false);
  const std::filesystem::path path = filePath();
  std::filesystem::create_directories(path.parent_path());
  if (const std::error_code error = platform::replaceFileAtomically(path, text.str(), 0644)) {
    throw std::system_error(error, "feature level file " + path.string());
  }
}

void FeatureLevel::setForTesting(std::uint32_t current, std::uint32_t clusterCurrent) {
  FeatureLevelChangeEvent event;
  event.oldCurrent = current_.exchange(current);
  event.oldClusterCurrent = clusterCurrent_.exchange(clusterCurrent);
  event.newCurrent = current;
  event.newClusterCurrent = clusterCurrent;
  if (event.oldCurrent != event.newCurrent || event.oldClusterCurrent != event.newClusterCurrent)
    publish(event);
}
