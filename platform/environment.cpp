/*
 * Wraps the C library's environment calls and the /proc link to the running program, handing
 * results back as owned strings and failures as an empty optional or an error code.
 */
#include "platform/environment.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace platform {

std::optional<std::string> getEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::error_code setEnvironment(const std::string& name, const std::string& value) {
  // An empty name, or one holding '=', fails here with EINVAL.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return {errno, std::generic_category()};
  return {};
}

std::optional<std::string> installDirFromEnvironment() {
  auto value = getEnvironment(kInstallDirVariable);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string programPath(std::error_code& ec) {
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

}  // namespace platform
