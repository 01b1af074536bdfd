/*
 * Loads the product's version details from a YAML file, or takes them from the caller, and turns
 * them into the strings that logs and console output show. Either constructor fills the fields and
 * then calls compose(), which derives the display name and the dotted version from them. When
 * loading, a failure while reading or checking the file is logged as fatal and rethrown as one
 * exception that names the file. The two output methods add the feature level of the software,
 * obtained from FeatureLevel.
 */
#include "upgrade/productversion.h"

#include <cctype>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <boost/format.hpp>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/logger.h"
#include "upgrade/featurelevel.h"

namespace {

// Set before the first instance and read by its construction only.
std::filesystem::path& versionFileOverride() {
  // A local static is built on first use, so callers do not depend on the order in which globals
  // are initialised.
  static std::filesystem::path path;
  return path;
}

// A path as a stream shows it to a person: in double quotes, "&" escaping an
// embedded quote or "&".
std::string quotedPath(const std::filesystem::path& path) {
  // For example, the path a"b&c comes out as "a&"b&&c".
  std::string text = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '&') text += '&';
    text += c;
  }
  return text + "\"";
}

YAML::Node requiredMap(const YAML::Node& root, const char* key) {
  const YAML::Node node = root[key];
  // IsDefined() has to be asked first: a missing key yields a node on which IsMap() throws an
  // error of its own. A key that holds something other than a map gets the same message as a
  // missing one.
  if (!node.IsDefined() || !node.IsMap()) {
    throw std::runtime_error(
        (boost::format("Missing required version map node <%1%>") % key).str());
  }
  return node;
}

template <typename T>
T requiredValue(const YAML::Node& map, const char* key) {
  const YAML::Node node = map[key];
  if (!node.IsDefined()) {
    throw std::runtime_error((boost::format("Missing required version value <%1%>") % key).str());
  }
  // A value that does not convert to T throws here, and the constructor's handler adds the file
  // name to that error too.
  return node.as<T>();
}

}  // namespace

ProductVersion::ProductVersion() : logger_(getLogger(__FILE__)) {
  // Outside the guarded part: an unknown installation folder is the
  // caller's to report.
  const std::filesystem::path path = versionFilePath();
  try {
    // A file that cannot be opened throws inside the guarded part, so it is reported like bad
    // content.
    const std::vector<YAML::Node> documents = YAML::LoadAllFromFile(path.string());
    if (documents.empty()) throw std::runtime_error("No version data");
    // Further documents in the same file are parsed but not used.
    const YAML::Node& root = documents.front();
    if (!root.IsMap()) throw std::runtime_error("No map root node");
    const YAML::Node git = requiredMap(root, "git");
    const YAML::Node build = requiredMap(root, "build");
    const YAML::Node version = requiredMap(root, "version");
    major_ = requiredValue<std::int32_t>(version, "major");
    minor_ = requiredValue<std::int32_t>(version, "minor");
    patch_ = requiredValue<std::int32_t>(version, "patch");
    build_ = requiredValue<std::int32_t>(version, "build");
    commit_ = requiredValue<std::string>(git, "commit");
    branch_ = requiredValue<std::string>(git, "branch");
    timestamp_ = requiredValue<std::string>(build, "timestamp");
  } catch (const std::exception& e) {
    const std::string message =
        (boost::format("%1%: file %2%") % e.what() % quotedPath(path)).str();
    // The message goes in as an argument, not as the format, so a percent sign in the path stays
    // plain text.
    KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
    throw std::runtime_error(message);
  }
  compose();
}

ProductVersion::ProductVersion(std::int32_t major, std::int32_t minor, std::int32_t patch,
                               std::int32_t build, std::string commit, std::string branch,
                               std::string timestamp)
    : major_(major),
      minor_(minor),
      patch_(patch),
      build_(build),
      commit_(std::move(commit)),
      branch_(std::move(branch)),
      timestamp_(std::move(timestamp)),
      logger_(getLogger(__FILE__)) {
  compose();
}

ProductVersion::~ProductVersion() = default;

void ProductVersion::compose() {
  std::string type = buildType();
  // toupper() is undefined for negative values other than EOF, hence the cast through unsigned
  // char. The capital goes into a copy; buildType() keeps its lower case.
  if (!type.empty()) type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
  name_ = (boost::format("%1% %2%.%3%.%4%.%5%") % type % major_ % minor_ % patch_ % build_).str();
  versionString_ = (boost::format("%1%.%2%.%3%.%4%") % major_ % minor_ % patch_ % build_).str();
}

const std::string& ProductVersion::buildType() {
  static const std::string type = "release";
  return type;
}

std::filesystem::path ProductVersion::versionFilePath() {
  const std::filesystem::path& path = versionFileOverride();
  // An empty path means no override, so setting an empty one brings the default back. With an
  // override the installation folder is not asked for.
  if (!path.empty()) return path;
  return KeldaConfig::installDir() / "etc" / "version.yaml";
}

void ProductVersion::setVersionFilePath(const std::filesystem::path& path) {
  versionFileOverride() = path;
}

void ProductVersion::logVersion(boost::shared_ptr<KeldaLogger> logger,
                                const std::string& heading) const {
  // Each line tests the level itself, so a banner cut short by a level
  // change is cut at a line's end.
  KELDA_LOG(logger, LogLevel::info, "%1%", heading);
  KELDA_LOG(logger, LogLevel::info, "version.name    : %1%", name_);
  // Creating the FeatureLevel instance may read or write its file and may throw, so that is
  // avoided when the line would not be logged.
  if (logger->isEnabled(LogLevel::info)) {
    SingletonWrapper<FeatureLevel const> level;
    KELDA_LOG(logger, LogLevel::info, "feature.version : %1%", level->softwareLevel());
  }
  KELDA_LOG(logger, LogLevel::info, "build.timestamp : %1%", timestamp_);
  KELDA_LOG(logger, LogLevel::info, "git.branch      : %1%", branch_);
  KELDA_LOG(logger, LogLevel::info, "git.commit      : %1%", commit_);
}

void ProductVersion::print(std::ostream& out, const std::string& heading) const {
  // Obtained before the first output, so a failure to load the feature levels leaves no
  // half-printed banner.
  SingletonWrapper<FeatureLevel const> level;
  out << heading << std::endl;
  out << "Product Version : " << name_ << std::endl;
  // This is the highest level the software supports; the level the node has committed may differ.
  out << "Feature Level   : " << level->softwareLevel() << std::endl;
  out << "Build Timestamp : " << timestamp_ << std::endl;
  out << "Git Branch      : " << branch_ << std::endl;
  out << "Git Commit      : " << commit_ << std::endl;
  out << std::endl;
}
