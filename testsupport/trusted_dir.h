#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

// A fresh directory that nobody but root and this process's user can
// replace, for tests of what "quorumd install" takes: it refuses a program
// or an installation that lies under a folder anyone else may write, sticky
// or not, so neither may lie under $TMPDIR, /tmp or a checkout made there.
namespace testsupport {

class TrustedTempDir {
 public:
  // Made under /var/lib (root) or $HOME (any other user): the first whose
  // folders from "/" down all belong to root or this user and are writable
  // by no group and not by every user. Returns null, with the reason in
  // `whyNot`, when neither is.
  static std::unique_ptr<TrustedTempDir> make(std::string& whyNot) {
    const char* home = ::getenv("HOME");
    const std::string candidates[] = {"/var/lib", home ? std::string(home) : std::string()};
    whyNot.clear();
    for (const std::string& base : candidates) {
      if (base.empty() || base.front() != '/') continue;
      if (const std::string problem = untrustedOnTheWay(base); !problem.empty()) {
        whyNot += problem + "; ";
        continue;
      }
      std::string pattern = base + "/quorumd-test-XXXXXX";
      if (::mkdtemp(pattern.data()) == nullptr) {
        whyNot += "cannot make a folder in " + base + "; ";
        continue;
      }
      return std::unique_ptr<TrustedTempDir>(new TrustedTempDir(pattern));
    }
    whyNot = "no folder that only root and this user can write: " + whyNot;
    return nullptr;
  }

  ~TrustedTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TrustedTempDir(const TrustedTempDir&) = delete;
  TrustedTempDir& operator=(const TrustedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // `program` at `name` in this folder, as a hard link where both lie on one
  // file system and a copy otherwise; its path.
  std::filesystem::path placeProgram(const std::filesystem::path& program,
                                     const std::string& name) const {
    const std::filesystem::path placed = path_ / name;
    std::filesystem::create_directories(placed.parent_path());
    std::error_code error;
    std::filesystem::create_hard_link(program, placed, error);
    if (error) std::filesystem::copy_file(program, placed);
    return placed;
  }

 private:
  explicit TrustedTempDir(std::filesystem::path path) : path_(std::move(path)) {}

  // The first folder on the way to `base` (itself included) that another
  // user or a group could write into, or an empty text.
  static std::string untrustedOnTheWay(const std::filesystem::path& base) {
    std::filesystem::path folder;
    for (const auto& part : base) {
      folder /= part;
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0) return folder.string() + " is missing";
      if ((info.st_uid != 0 && info.st_uid != ::geteuid()) ||
          (info.st_mode & (S_IWGRP | S_IWOTH))) {
        return folder.string() + " may be written by others";
      }
    }
    return {};
  }

  std::filesystem::path path_;
};

}  // namespace testsupport
