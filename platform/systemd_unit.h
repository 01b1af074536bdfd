#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// Installing the arbiter as a systemd service: the unit file
// "brakkar-rizirov.service", which runs the program with no argument (the
// service run) in the foreground and stops it with SIGTERM.
namespace platform {

inline constexpr const char* kUnitFileName = "brakkar-rizirov.service";
// Where install writes the unit unless kUnitDirVariable names another
// directory (tests).
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* kUnitDirVariable = "RIZIROV_UNIT_DIR";

// The unit's text for the program at `programPath` (absolute) with the
// installation directory `installDir` in its environment. Each value is
// quoted and escaped for systemd: backslash, double quote and control
// characters as C escapes, "%" doubled (a specifier otherwise), and in the
// command line "$" doubled (a variable otherwise). Pure.
std::string systemdUnitText(const std::string& programPath, const std::string& installDir);

// `value` in double quotes with systemd's escapes; `commandLine` also doubles
// "$". Pure.
std::string systemdQuote(const std::string& value, bool commandLine);

// The directory named by kUnitDirVariable, else kDefaultUnitDir.
std::filesystem::path unitDirectory();

// Creates `directory`/kUnitFileName with `text`, mode 0644. The file is
// created exclusively, so an existing unit is never replaced: that fails with
// EEXIST (17). The file is synced before success is returned; a partial file
// is removed on failure. Errors are errno values of the generic category.
std::error_code writeUnitFile(const std::filesystem::path& directory, const std::string& text);

}  // namespace platform
