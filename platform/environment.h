#pragma once

#include <optional>
#include <string>
#include <system_error>

// Process environment, and where the installation lives.
//
// All functions may be called from any thread; setEnvironment must not race
// with readers of the same variable (the C library's environment is not
// synchronised), so callers set variables during start-up only.
namespace platform {

// The variable that names the installation directory.
inline constexpr const char* kInstallDirVariable = "RIZIROV_INSTALL_DIR";

// The value of `name`, or nullopt when it is not set.
std::optional<std::string> getEnvironment(const std::string& name);

// Sets `name` to `value`, replacing any earlier value.
std::error_code setEnvironment(const std::string& name, const std::string& value);

// The installation directory named by kInstallDirVariable; nullopt when the
// variable is unset or empty, which callers treat as "not installed".
std::optional<std::string> installDirFromEnvironment();

// Absolute path of the running program file; an error when it cannot be read.
std::string programPath(std::error_code& ec);

}  // namespace platform
