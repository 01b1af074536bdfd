#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// Installing the arbiter as a systemd service: the unit file
// "brakkar-rizirov.service", which runs the program with no argument (the
// service run) in the foreground and stops it with SIGTERM. The unit starts it
// once the network is up, in the installation directory (where the relative
// log path lands), with an owner-only umask, again 5 s after any failure but
// a start that failed for a fault of the configuration
// (kConfigurationFaultExitStatus), and sandboxed as far as a root service
// that writes only under its installation directory allows. The users' home
// folders (/home, /root, /run/user) are hidden from it, but for the program
// and the installation directory when they lie there.
namespace platform {

inline constexpr const char* kUnitFileName = "brakkar-rizirov.service";
// Where install writes the unit unless kUnitDirVariable names another
// directory (tests).
inline constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
inline constexpr const char* kUnitDirVariable = "RIZIROV_UNIT_DIR";
// The exit status of a start that failed for a fault of the configuration
// itself, which no restart mends (sysexits' EX_CONFIG, which systemd names
// "CONFIG"): the unit's RestartPreventExitStatus=.
inline constexpr int kConfigurationFaultExitStatus = 78;

// The unit's text for the program at `programPath` (absolute) with the
// installation directory `installDir` in its environment, as its working
// directory and as the one place it may write. Each value is quoted and
// escaped for systemd: backslash, double quote and control characters as C
// escapes, "%" doubled (a specifier otherwise), in the command line "$"
// doubled (a variable otherwise) and in a bound path ":" escaped (a
// separator otherwise); the working directory, which systemd takes as it
// stands, only has "%" doubled. Both paths are taken as they are written:
// one that lies under a home folder (protectedHomeOf) is bound into the
// sandbox where it is, so a link on the way must already be resolved. Throws
// std::invalid_argument, naming the reason, when `installDir` cannot be
// written into a unit (unitDirectoryProblem) or the unit could not run the
// program or the installation from where they are (unitPlacementProblem).
// Pure.
std::string systemdUnitText(const std::string& programPath, const std::string& installDir);

// Why `installDir` cannot stand in a unit, or an empty text when it can: it
// must be absolute with no ".." component, as systemd requires of a working
// directory, and hold no control character, nor end in a blank or a
// backslash (systemd's unit parser strips the first and continues the line
// after the second). Pure.
std::string unitDirectoryProblem(const std::string& installDir);

// The home folder that systemd's ProtectHome= covers and that `path`
// (absolute) lies in or is: "/home", "/root" or "/run/user"; empty when it
// lies in none of them. Pure: links are not followed.
std::string protectedHomeOf(const std::string& path);

// Why a unit could not run the program at `programPath` on the installation
// directory `installDir` from where they are: a sentence that names the path
// and what to do, or an empty text when it can. A path under /run/user is
// refused (that folder lasts only while its user is logged in, and not at
// boot), and so is an installation directory that is a whole home folder
// (the sandbox shows the service a home folder's content only where it binds
// a folder below it). Pure.
std::string unitPlacementProblem(const std::string& programPath, const std::string& installDir);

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
