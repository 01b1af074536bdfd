#include "platform/systemd_unit.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// One entry of an access control list as the kernel stores it in the
// "system.posix_acl_access" attribute (linux/posix_acl_xattr.h), in host order.
struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t permissions = 0;
  std::uint32_t id = 0;
};

// The access control list of `path` (a link is not followed), or none when
// it has none beyond its mode (or its file system keeps none). Sets `error`
// to the errno of lgetxattr when the attribute cannot be read, and
// `malformed` when it does not read as a list.
std::vector<AclEntry> accessAcl(const std::filesystem::path& path, bool& malformed,
                                std::error_code& error) {
  static const char* const kName = "system.posix_acl_access";
  std::vector<char> bytes;
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), kName, nullptr, 0);
    if (size >= 0) {
      bytes.resize(static_cast<std::size_t>(size));
      const ssize_t read = ::lgetxattr(path.c_str(), kName, bytes.data(), bytes.size());
      if (read >= 0) {
        bytes.resize(static_cast<std::size_t>(read));
        break;
      }
    }
    // Grown between the two calls: ask again.
    if (errno == ERANGE) continue;
    if (errno == ENODATA || errno == ENOTSUP) return {};
    error = {errno, std::generic_category()};
    return {};
  }
  posix_acl_xattr_header header{};
  if (bytes.size() < sizeof header ||
      (bytes.size() - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) {
    malformed = true;
    return {};
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) {
    malformed = true;
    return {};
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = sizeof header; at < bytes.size(); at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry raw{};
    std::memcpy(&raw, bytes.data() + at, sizeof raw);
    entries.push_back({le16toh(raw.e_tag), le16toh(raw.e_perm), le32toh(raw.e_id)});
  }
  return entries;
}

// Which user or group other than root and `serviceUid` may write the entry
// at `path` (lstat's `info`) through its owning group or, when it has an
// access control list, through a named user or group of that list, as
// "is writable by ..."; an empty text when none may. With a list, the
// mode's group bits are its mask, the most that any of those entries
// grants: they say nothing of who is granted it.
std::string groupsWriteAccess(const std::filesystem::path& path, const struct stat& info,
                              uid_t serviceUid, std::error_code& error) {
  bool malformed = false;
  const std::vector<AclEntry> acl = accessAcl(path, malformed, error);
  if (error) return {};
  if (malformed) return "has an access control list that cannot be read";
  if (acl.empty()) {
    if (info.st_mode & S_IWGRP) return "is writable by the group " + describedGroup(info.st_gid);
    return {};
  }
  std::uint16_t mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  for (const AclEntry& entry : acl) {
    if (entry.tag == ACL_MASK) mask = entry.permissions;
  }
  static const char* const kThroughList = " through its access control list";
  for (const AclEntry& entry : acl) {
    if (!(entry.permissions & mask & ACL_WRITE)) continue;
    if (entry.tag == ACL_USER && entry.id != 0 && entry.id != serviceUid) {
      return "is writable by " + describedUser(entry.id) + kThroughList;
    }
    if (entry.tag == ACL_GROUP_OBJ)
      return "is writable by the group " + describedGroup(info.st_gid);
    if (entry.tag == ACL_GROUP)
      return "is writable by the group " + describedGroup(entry.id) + kThroughList;
  }
  return {};
}

// What lets a user other than root and `serviceUid` replace the entry at
// `path`, which `info` describes (lstat), or an empty text.
std::string replacementAccess(const std::filesystem::path& path, const struct stat& info,
                              uid_t serviceUid, std::error_code& error) {
  if (info.st_uid != 0 && info.st_uid != serviceUid) {
    return "is owned by " + describedUser(info.st_uid);
  }
  // A link's own mode is meaningless; whoever may write its folder may
  // replace it, and that folder is checked on its own.
  if (S_ISLNK(info.st_mode)) return {};
  std::string access = info.st_mode & S_IWOTH ? std::string("is writable by every user")
                                              : groupsWriteAccess(path, info, serviceUid, error);
  // The sticky bit keeps others from removing or renaming what they do not
  // own, but not from making an entry that is missing: such folders are
  // emptied at boot (/tmp, /dev/shm), and until the owner makes the entry
  // again, anyone who may write there makes it first.
  if (!access.empty() && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
    access +=
        ", and its sticky bit does not keep others from making an entry there that is missing "
        "(as after a reboot that empties it)";
  }
  return access;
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
    const std::string access = replacementAccess(entry, info, serviceUid, error);
    if (error) return {};
    if (!access.empty()) return entry.string() + " " + access;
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

std::string privateTmpOf(const std::string& path) {
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || *part != "/") return {};
  if (++part == normal.end()) return {};
  if (*part == "tmp") return "/tmp";
  if (*part == "var" && ++part != normal.end() && *part == "tmp") return "/var/tmp";
  return {};
}

namespace {

// The folders that the system keeps its own files in, which the sandbox
// keeps from the service, with what they hold: ReadWritePaths= opens every
// folder below the one it names, so an installation directory that is one
// of them (or "/", which holds them all) would hand the service all of it
// (ProtectSystem=strict undone for it), and a root service could change
// what the system runs as root: its programs, its configuration, other
// services' state (a crontab, a package's scripts) and the users' runtime
// folders that ProtectHome= hides. Below a tree of the system's, every
// folder is the system's as well (another unit's drop-ins in
// /etc/systemd, a library in /usr/lib, a service's runtime files in
// /run/systemd, a device), and /run and /dev are emptied at boot besides.
// Elsewhere a folder of its own below one of them (/var/lib/rizirov,
// /srv/rizirov) opens only itself.
struct SystemFolder {
  const char* folder;
  const char* holds;
  bool tree;  // what lies below it is the system's too
};
constexpr SystemFolder kSystemFolders[] = {
    {"/", "the whole file system", false},
    {"/usr", "the system's programs and libraries", true},
    {"/etc", "the system's configuration", true},
    {"/boot", "the system's boot files", true},
    {"/efi", "the system's boot files", true},
    {"/var", "the state of the system and its other services (their databases, spools and logs)",
     false},
    {"/run",
     "the runtime files of the system and its other services, and the users' own (/run/user)",
     true},
    // Links into /usr where it is merged, folders of their own elsewhere.
    {"/bin", "the system's programs", true},
    {"/sbin", "the system's programs", true},
    {"/lib", "the system's libraries", true},
    {"/lib32", "the system's libraries", true},
    {"/lib64", "the system's libraries", true},
    {"/libx32", "the system's libraries", true},
    {"/dev", "the system's devices, its disks among them", true},
    {"/proc", "the kernel's view of the processes and its settings", true},
    {"/sys", "the kernel's view of the devices and its settings", true},
    {"/var/lib", "the state of the system's other services (their databases)", false},
    {"/var/log", "the logs of the system and its other services", false},
    {"/var/spool", "the spools of the system and its other services (the crontabs among them)",
     false},
    {"/var/cache", "the caches of the system and its other services (the packages' among them)",
     false},
    {"/var/mail", "the users' mail", false},
    {"/var/backups", "the system's copies of its configuration (its password files among them)",
     false},
    {"/opt", "the programs of the other software installed there", false},
    {"/srv", "the data of the system's other services", false},
};

// `path` (absolute) with "." and ".." components, repeated slashes and a
// final slash taken away.
std::string normalFolder(const std::string& path) {
  // lexically_normal keeps a path of slashes alone ("//") as it is.
  std::string normal = !path.empty() && path.find_first_not_of('/') == std::string::npos
                           ? std::string("/")
                           : std::filesystem::path(path).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// The system folder that `path` is, or null when it is none.
const SystemFolder* systemFolderAt(const std::string& path) {
  const std::string normal = normalFolder(path);
  for (const SystemFolder& system : kSystemFolders) {
    if (normal == system.folder) return &system;
  }
  return nullptr;
}

// The tree of the system's that `path` lies below, or null when it lies
// below none.
const SystemFolder* systemTreeAbove(const std::string& path) {
  const std::string normal = normalFolder(path);
  for (const SystemFolder& system : kSystemFolders) {
    if (system.tree && normal.rfind(std::string(system.folder) + "/", 0) == 0) return &system;
  }
  return nullptr;
}

}  // namespace

std::filesystem::path whereItLeads(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // The system's own bound on links in one walk (MAXSYMLINKS).
  constexpr int kMaxLinks = 40;
  // What is left to walk, the next component last; a link's target is
  // walked in its place.
  std::vector<std::filesystem::path> left;
  const auto push = [&left](const std::filesystem::path& components) {
    const std::filesystem::path relative = components.relative_path();
    const std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    left.insert(left.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::filesystem::path reached = "/";
  int links = 0;
  while (!left.empty()) {
    const std::filesystem::path part = left.back();
    left.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      reached = reached.parent_path();
      continue;
    }
    const std::filesystem::path next = reached / part;
    struct stat info {};
    if (::lstat(next.c_str(), &info) != 0) {
      // Missing, or below a file: taken as written.
      if (errno != ENOENT && errno != ENOTDIR) {
        error = {errno, std::generic_category()};
        return {};
      }
      reached = next;
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      reached = next;
      continue;
    }
    if (++links > kMaxLinks) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return {};
    }
    const std::filesystem::path target = std::filesystem::read_symlink(next, error);
    if (error) return {};
    if (target.is_absolute()) reached = "/";
    push(target);
  }
  return reached;
}

std::string unitPlacementProblem(const std::string& programPath, const std::string& installDir) {
  static const char* const kRunUserLasts =
      ", which lasts only while its user is logged in and is missing at boot";
  static const char* const kTmpHidden =
      ", which the service's sandbox replaces with an empty folder of its own (PrivateTmp=)";
  if (protectedHomeOf(programPath) == "/run/user") {
    return "the program " + programPath + " is under /run/user" + kRunUserLasts +
           ": copy it to a folder that lasts (such as /opt/rizirov/bin) and install from there";
  }
  if (const std::string tmp = privateTmpOf(programPath); !tmp.empty()) {
    return "the program " + programPath + " is under " + tmp + kTmpHidden +
           ": copy it elsewhere (such as /opt/rizirov/bin) and install from there";
  }
  const std::string home = protectedHomeOf(installDir);
  if (home == "/run/user") {
    return "the installation directory " + installDir + " is under /run/user" + kRunUserLasts +
           ": move it to a folder that lasts (such as /var/lib/rizirov) and name that in " +
           kInstallDirVariable;
  }
  if (const std::string tmp = privateTmpOf(installDir); !tmp.empty()) {
    return "the installation directory " + installDir + " is under " + tmp + kTmpHidden +
           ": move it elsewhere (such as /var/lib/rizirov) and name that in " + kInstallDirVariable;
  }
  if (!home.empty() &&
      std::filesystem::path(installDir).lexically_normal().lexically_relative(home) == ".") {
    return "the installation directory " + installDir + " is the whole of " + home +
           ", which the service sees only where a folder below it is bound: give the "
           "installation a folder of its own (such as " +
           home + "/rizirov or /var/lib/rizirov) and name that in " + kInstallDirVariable;
  }
  if (const SystemFolder* system = systemFolderAt(installDir)) {
    return "the installation directory " + installDir +
           " holds more than the installation: the service would be allowed to write everything "
           "below "
           "it, " +
           system->holds +
           " included, which its sandbox keeps from it: give the installation a folder of its "
           "own (such as /var/lib/rizirov) and name that in " +
           kInstallDirVariable;
  }
  if (const SystemFolder* tree = systemTreeAbove(installDir)) {
    return "the installation directory " + installDir + " is a folder of the system's own (below " +
           tree->folder + ", which holds " + tree->holds +
           "), which its sandbox keeps from the service: give the installation a folder of its "
           "own (such as /var/lib/rizirov) and name that in " +
           kInstallDirVariable;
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
         // installation, and talks IPv4 and IPv6 to the cluster and netlink
         // to list the interfaces' addresses (getifaddrs).
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n" +
         writablePaths + homeProtection +
         "PrivateTmp=yes\n"
         // ProtectSystem= leaves /dev writable. A /dev of its own holds
         // only the pseudo devices, but systemd binds the host's /dev/shm,
         // /dev/pts (the terminals of the service's user, root's for
         // root) and /dev/hugepages into it: those are hidden. Its own IPC
         // namespace keeps the host's SysV IPC and message queues (and
         // /dev/mqueue) from it as well.
         "PrivateDevices=yes\n"
         "InaccessiblePaths=-/dev/shm -/dev/pts -/dev/hugepages\n"
         "PrivateIPC=yes\n"
         "PrivateMounts=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         // No local socket at all: a read-only file system does not keep
         // a process from connecting to a socket on it, and the service
         // manager, the system bus and others take whatever a process of
         // uid 0 asks (systemd-run writes anywhere); abstract sockets have
         // no path to hide. quorumd needs none: its standard error reaches
         // the journal through the socket systemd hands it, so a failed
         // start's event-log entry is the only line that goes (syslog(3)
         // needs /dev/log).
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK\n"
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

std::string installationLayoutProblem(const std::string& installDir,
                                      const std::vector<std::string>& files,
                                      std::error_code& error) {
  error.clear();
  std::vector<std::string> missing;
  for (const std::string& file : files) {
    const std::filesystem::path path = std::filesystem::path(installDir) / file;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (!S_ISREG(info.st_mode)) missing.emplace_back(file);
      continue;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
      missing.emplace_back(file);
      continue;
    }
    error = {errno, std::generic_category()};
    return "the installation directory " + installDir +
           " cannot be read as a quorumd installation: " + file + ": " + error.message();
  }
  if (missing.empty()) return {};
  std::string lacks;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) lacks += i + 1 == missing.size() ? " and " : ", ";
    lacks += missing[i];
  }
  return "the installation directory " + installDir + " holds no quorumd installation: it lacks " +
         lacks + "; make one there with scripts/make-instance, or name the folder of one in " +
         kInstallDirVariable;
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
