#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>

#include <boost/shared_ptr.hpp>

#include "common/classlib/singleton.h"

class KeldaLogger;

// The installed product's version numbers and build identification, read once
// per process from "version.yaml" in the installation's "etc" folder:
//
//   version: {major: 4, minor: 2, patch: 0, build: 118}
//   git: {commit: <text>, branch: <text>}
//   build: {timestamp: <text>}
//
// Every key is required; other keys and further YAML documents are ignored.
// Reached through SingletonWrapper<ProductVersion const>; the first wrapper
// reads the file, and a construction that throws leaves no instance, so the
// next wrapper reads it again.
//
// Thread-safety: the object never changes after construction; any thread may
// read it. setVersionFilePath() only before the first instance is made.
class ProductVersion : public Singleton<ProductVersion> {
 public:
  // Reads the version file. Throws std::runtime_error "<reason>: file
  // "<path>"" (logged at fatal level first) when the file cannot be read or
  // lacks a value, and passes KeldaConfig::StatusEx through unlogged when the
  // installation folder is unknown.
  ProductVersion();
  // From the given values; reads no file.
  ProductVersion(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t build,
                 std::string commit, std::string branch, std::string timestamp);
  ~ProductVersion() override;

  std::int32_t major() const { return major_; }
  std::int32_t minor() const { return minor_; }
  std::int32_t patch() const { return patch_; }
  std::int32_t build() const { return build_; }
  // "Release 4.2.0.118".
  std::string name() const { return name_; }
  // "4.2.0.118".
  std::string versionString() const { return versionString_; }
  std::string commit() const { return commit_; }
  std::string branch() const { return branch_; }
  std::string timestamp() const { return timestamp_; }

  // "release": the build type that `name` starts with (upper-cased).
  static const std::string& buildType();

  // The override when one is set, else installDir()/"etc"/"version.yaml"
  // (which throws KeldaConfig::StatusEx when the installation folder is
  // unknown).
  static std::filesystem::path versionFilePath();
  // Sets the path the next instance reads; empty restores the default. Only
  // before the instance is made, while no other thread runs.
  static void setVersionFilePath(const std::filesystem::path& path);

  // Logs the version banner at info level, a line at a time: `heading`, then
  // "version.name    : ", "feature.version : " (the software feature level),
  // "build.timestamp : ", "git.branch      : " and "git.commit      : ".
  void logVersion(boost::shared_ptr<KeldaLogger> logger, const std::string& heading) const;

  // Writes the banner for a person: `heading`, "Product Version : ",
  // "Feature Level   : ", "Build Timestamp : ", "Git Branch      : ",
  // "Git Commit      : ", each on its own line, and an empty line.
  void print(std::ostream& out, const std::string& heading) const;

 private:
  void compose();

  std::int32_t major_ = 0;
  std::int32_t minor_ = 0;
  std::int32_t patch_ = 0;
  std::int32_t build_ = 0;
  std::string name_;
  std::string versionString_;
  std::string commit_;
  std::string branch_;
  std::string timestamp_;
  boost::shared_ptr<KeldaLogger> logger_;
};
