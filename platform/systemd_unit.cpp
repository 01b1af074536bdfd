#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/environment.h"

namespace platform {

namespace {

bool holdsControlCharacter(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// BindPaths= and BindReadOnlyPaths= split each entry at ":" (source,
// destination, options) and read a backslash before it as an escape; they
// do not read C escapes, which is why a bound path with a control character
// is refused.
std::string boundPathQuote(const std::string& path) {
  std::string quoted;
  for (const char c : systemdQuote(path, false)) {
    if (c == ':') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

}  // namespace

std::string systemdQuote(const std::string& value, bool commandLine) {
  std::string quoted = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else if (c == '$' && commandLine) {
      quoted += "$$";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string unitDirectoryProblem(const std::string& installDir) {
  const std::filesystem::path path(installDir);
  if (!path.is_absolute()) return "not an absolute path";
  if (holdsControlCharacter(installDir)) return "holds a control character";
  const char last = installDir.back();
  if (last == ' ') return "ends in a blank";
  if (last == '\\') return "ends in a backslash";
  for (const auto& part : path) {
    if (part == "..") return "holds a \"..\" component";
  }
  return {};
}

std::string protectedHomeOf(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return {};
  if (++part == normal.end()) return {};
  if (*part == "home") return "/home";
  if (*part == "root") return "/root";
  if (*part == "run" && ++part != normal.end() && *part == "user") return "/run/user";
  return {};
}

std::string unitPlacementProblem(const std::string& programPath, const std::string& installDir) {
  static const char* const kRunUserLasts =
      ", which lasts only while its user is logged in and is missing at boot";
  if (protectedHomeOf(programPath) == "/run/user") {
    return "the program " + programPath + " is under /run/user" + kRunUserLasts +
           ": copy it to a folder that lasts (such as /opt/rizirov/bin) and install from there";
  }
  if (!protectedHomeOf(programPath).empty() && holdsControlCharacter(programPath)) {
    return "the program " + programPath +
           " holds a control character, which a unit cannot bind into the service's view of " +
           protectedHomeOf(programPath) +
           ": rename its folder or copy it elsewhere (such as /opt/rizirov/bin) and install from "
           "there";
  }
  const std::string home = protectedHomeOf(installDir);
  if (home == "/run/user") {
    return "the installation directory " + installDir + " is under /run/user" + kRunUserLasts +
           ": move it to a folder that lasts (such as /var/lib/rizirov) and name that in " +
           kInstallDirVariable;
  }
  if (!home.empty() &&
      std::filesystem::path(installDir).lexically_normal().lexically_relative(home) == ".") {
    return "the installation directory " + installDir + " is the whole of " + home +
           ", which the service sees only where a folder below it is bound: give the "
           "installation a folder of its own (such as " +
           home + "/rizirov or /var/lib/rizirov) and name that in " + kInstallDirVariable;
  }
  return {};
}

std::string systemdUnitText(const std::string& programPath, const std::string& installDir) {
  if (const std::string problem = unitDirectoryProblem(installDir); !problem.empty()) {
    throw std::invalid_argument("the installation directory " + installDir + " " + problem);
  }
  if (const std::string problem = unitPlacementProblem(programPath, installDir); !problem.empty()) {
    throw std::invalid_argument(problem);
  }
  // WorkingDirectory= takes the rest of the line as the path: quotes would be
  // part of it. ReadWritePaths= is a list, so its path is quoted.
  std::string workingDirectory;
  for (const char c : installDir) {
    workingDirectory += c;
    if (c == '%') workingDirectory += '%';
  }
  const bool programInHome = !protectedHomeOf(programPath).empty();
  const bool installInHome = !protectedHomeOf(installDir).empty();
  // A home folder is hidden whole unless the program or the installation
  // lies there. Then the three are empty read-only file systems instead, and
  // the program (read-only) and the installation directory are bound into
  // them where they are, so that nothing else of the users' files shows.
  // ReadWritePaths= cannot reach below them (it would name a path the empty
  // file system no longer has). systemd 252 mounts ProtectHome=tmpfs
  // writable, against its manual: TemporaryFileSystem= with ":ro" makes them
  // read-only, and ProtectHome= still says what it protects.
  std::string homeProtection;
  if (programInHome || installInHome) {
    homeProtection =
        "ProtectHome=tmpfs\n"
        "TemporaryFileSystem=/home:ro /root:ro /run/user:ro\n";
    if (installInHome) homeProtection += "BindPaths=" + boundPathQuote(installDir) + "\n";
    if (programInHome) homeProtection += "BindReadOnlyPaths=" + boundPathQuote(programPath) + "\n";
  } else {
    homeProtection = "ProtectHome=yes\n";
  }
  const std::string writablePaths =
      installInHome ? std::string() : "ReadWritePaths=" + systemdQuote(installDir, false) + "\n";
  return "[Unit]\n"
         "Description=Ostrel Brakkar Rizirov\n"
         // Listening on the interfaces' addresses needs them configured.
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemdQuote(programPath, true) +
         "\n"
         "Environment=" +
         systemdQuote(std::string(kInstallDirVariable) + "=" + installDir, false) +
         "\n"
         "WorkingDirectory=" +
         workingDirectory +
         "\n"
         "KillSignal=SIGTERM\n"
         // A storage failure (244), a crash or a failed start that a later
         // try may pass (1: a full disk, an address not yet up) is
         // restarted: the disk may come back, and the node catches up from
         // what is stored. A fault of the configuration itself (78: a
         // setting that does not convert, TLS files that do not load) fails
         // the same way at every try, so the unit stays failed with the
         // reason in the journal rather than start again every 5 s for
         // good. A start limit would not tell the two apart, and would also
         // stop the restarts on a full disk.
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "RestartPreventExitStatus=" +
         std::to_string(kConfigurationFaultExitStatus) +
         "\n"
         "UMask=0077\n"
         // The sandbox: the program runs as root, reads its installation and
         // the system's libraries and certificates, writes only under its
         // installation, and talks IPv4 and IPv6 to the cluster, netlink to
         // list the interfaces' addresses (getifaddrs) and a local socket to
         // syslog.
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n" +
         writablePaths + homeProtection +
         "PrivateTmp=yes\n"
         "PrivateMounts=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         // Root's powers that it uses: a listen port below 1024, and files of
         // its installation that another user owns.
         "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH "
         "CAP_FOWNER CAP_CHOWN\n"
         // Every call it makes is an ordinary service's; any other fails
         // rather than ending the process.
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::filesystem::path unitDirectory() {
  auto dir = getEnvironment(kUnitDirVariable);
  if (!dir || dir->empty()) return kDefaultUnitDir;
  return *dir;
}

std::error_code writeUnitFile(const std::filesystem::path& directory, const std::string& text) {
  const std::filesystem::path path = directory / kUnitFileName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  // systemd reads units as root, but tools run by others (systemctl cat,
  // systemd-analyze) read them too; the program's own umask is owner-only.
  if (::fchmod(fd, 0644) != 0) error = {errno, std::generic_category()};
  std::size_t done = 0;
  while (!error && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = {errno, std::generic_category()};
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  // A half-written unit would be started by systemd as it stands.
  if (error) ::unlink(path.c_str());
  return error;
}

}  // namespace platform
