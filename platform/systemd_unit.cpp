#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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

// Whether `text` is valid UTF-8: no stray or missing continuation byte, no
// form longer than needed, nothing above U+10FFFF and no surrogate.
bool isUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t point = lead;
    if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      point = lead & 0x07;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      point = lead & 0x0f;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      point = lead & 0x1f;
    } else if (lead >= 0x80) {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10ffff ||
        (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

// Whether User= or Group= reads `name` as it stands: a plain name, which
// holds no specifier and is not taken for a number.
bool isPlainAccountName(const std::string& name) {
  if (name.empty() || name.front() == '-') return false;
  if (name.find_first_not_of("0123456789") == std::string::npos) return false;
  return name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") ==
         std::string::npos;
}

// The user database's name of `uid` and its primary group in `gid`, or an
// empty text (and `gid` untouched) when it has none.
std::string userName(uid_t uid, gid_t& gid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  gid = found->pw_gid;
  return found->pw_name;
}

std::string groupName(gid_t gid) {
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  return found->gr_name;
}

// "op (uid 1000)", or "uid 1000" for a number that names no user.
std::string describedUser(uid_t uid) {
  gid_t unused = 0;
  const std::string name = userName(uid, unused);
  const std::string number = "uid " + std::to_string(uid);
  return name.empty() ? number : name + " (" + number + ")";
}

std::string describedGroup(gid_t gid) {
  const std::string name = groupName(gid);
  const std::string number = "gid " + std::to_string(gid);
  return name.empty() ? number : name + " (" + number + ")";
}

// What lets a user other than root and `serviceUid` replace the entry that
// `info` describes (lstat), or an empty text.
std::string replacementAccess(const struct stat& info, uid_t serviceUid) {
  if (info.st_uid != 0 && info.st_uid != serviceUid) {
    return "is owned by " + describedUser(info.st_uid);
  }
  // A link's own mode is meaningless; whoever may write its folder may
  // replace it, and that folder is checked on its own.
  if (S_ISLNK(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return {};
  if (info.st_mode & S_IWOTH) return "is writable by every user";
  if (info.st_mode & S_IWGRP) return "is writable by the group " + describedGroup(info.st_gid);
  return {};
}

// Each entry from "/" down to `path`, as lstat sees it: the first one that
// another user could replace, as "<entry> <access>".
std::string replaceableOnTheWay(const std::filesystem::path& path, uid_t serviceUid,
                                bool& throughLink, std::error_code& error) {
  std::filesystem::path entry;
  for (const auto& part : path) {
    entry /= part;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) {
      error = {errno, std::generic_category()};
      return {};
    }
    if (S_ISLNK(info.st_mode)) throughLink = true;
    if (const std::string access = replacementAccess(info, serviceUid); !access.empty()) {
      return entry.string() + " " + access;
    }
  }
  return {};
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
  if (!isUtf8(installDir)) return "is not valid UTF-8";
  const char last = installDir.back();
  if (last == ' ') return "ends in a blank";
  if (last == '\\') return "ends in a backslash";
  for (const auto& part : path) {
    if (part == "..") return "holds a \"..\" component";
  }
  return {};
}

std::string programPathProblem(const std::string& programPath) {
  if (!std::filesystem::path(programPath).is_absolute()) return "is not an absolute path";
  if (holdsControlCharacter(programPath)) return "holds a control character";
  if (!isUtf8(programPath)) return "is not valid UTF-8";
  if (programPath.find('"') != std::string::npos) return "holds a double quote";
  if (programPath.find('\'') != std::string::npos) return "holds a single quote";
  if (programPath.find('\\') != std::string::npos) return "holds a backslash";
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

std::string systemdUnitText(const std::string& programPath, const std::string& installDir,
                            const ServiceAccount& account) {
  if (const std::string problem = unitDirectoryProblem(installDir); !problem.empty()) {
    throw std::invalid_argument("the installation directory " + installDir + " " + problem);
  }
  if (const std::string problem = programPathProblem(programPath); !problem.empty()) {
    throw std::invalid_argument("the program " + programPath + " " + problem +
                                ", which systemd refuses in the program of a unit: rename its "
                                "folder or copy it elsewhere (such as /opt/rizirov/bin) and "
                                "install from there");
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
  // The files it works on are its user's own, so root needs none of its
  // powers over others' files: only a listen port below 1024. Another user
  // gets no power at all (a drop-in may grant that port).
  const std::string capabilities = account.uid == 0 ? "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
                                                    : "CapabilityBoundingSet=\n";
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
         "User=" +
         account.user +
         "\n"
         "Group=" +
         account.group +
         "\n"
         // systemd expands variables in the arguments, but not in the
         // program's path: a "$" there stands as it is.
         "ExecStart=" +
         systemdQuote(programPath, false) +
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
         // Every connection it lets in holds a descriptor (see
         // kServiceDescriptorLimit).
         "LimitNOFILE=" +
         std::to_string(kServiceDescriptorLimit) +
         "\n"
         "UMask=0077\n"
         // The sandbox: the program reads its installation and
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
         "SystemCallArchitectures=native\n" +
         capabilities +
         // Every call it makes is an ordinary service's; any other fails
         // rather than ending the process.
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

ServiceAccount serviceAccountOf(const std::string& installDir, std::error_code& error) {
  struct stat info {};
  if (::stat(installDir.c_str(), &info) != 0) {
    error = {errno, std::generic_category()};
    return {};
  }
  error.clear();
  ServiceAccount account;
  account.uid = info.st_uid;
  // A uid that names no user keeps the folder's group.
  gid_t gid = info.st_gid;
  const std::string user = userName(info.st_uid, gid);
  const std::string group = groupName(gid);
  account.user = isPlainAccountName(user) ? user : std::to_string(info.st_uid);
  account.group = isPlainAccountName(group) ? group : std::to_string(gid);
  return account;
}

std::string replaceableEntry(const std::filesystem::path& path, uid_t serviceUid,
                             std::error_code& error) {
  error.clear();
  const std::filesystem::path written = path.lexically_normal();
  bool throughLink = false;
  std::string found = replaceableOnTheWay(written, serviceUid, throughLink, error);
  if (error || !found.empty() || !throughLink) return found;
  // The link may lead anywhere: where it leads counts as well.
  const std::filesystem::path resolved = std::filesystem::canonical(written, error);
  if (error) return {};
  return replaceableOnTheWay(resolved, serviceUid, throughLink, error);
}

std::string unitTrustProblem(const std::string& programPath, const std::string& installDir,
                             const ServiceAccount& account, std::error_code& error) {
  const std::string trusted = account.uid == 0 ? "root" : "root and " + account.user;
  const std::string runsAs = account.uid == 0 ? "as root" : "as " + account.user;
  std::string entry = replaceableEntry(programPath, account.uid, error);
  if (error) return {};
  if (!entry.empty()) {
    return "the program " + programPath + " could be replaced by a user other than " + trusted +
           ", and the service would run it " + runsAs + ": " + entry +
           "; copy it to a folder that only " + trusted +
           " can write (such as /opt/rizirov/bin) and install from there";
  }
  entry = replaceableEntry(installDir, account.uid, error);
  if (error) return {};
  if (!entry.empty()) {
    return "the installation directory " + installDir + " could be replaced by a user other than " +
           trusted + ", and the service would run " + runsAs + " on it: " + entry +
           "; move it to a folder that only " + trusted +
           " can write (such as /var/lib/rizirov) and name that in " + kInstallDirVariable;
  }
  return {};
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
