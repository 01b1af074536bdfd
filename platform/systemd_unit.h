#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

// Installing the arbiter as a systemd service: the unit file
// "brakkar-rizirov.service", which runs the program with no argument (the
// service run) in the foreground and stops it with SIGTERM. The unit starts it
// once the network is up, in the installation directory (where the relative
// log path lands), with an owner-only umask, again 5 s after any failure but
// a start that failed for a fault of the configuration
// (kConfigurationFaultExitStatus), as the user who owns the installation
// directory, and sandboxed so that it can write nothing outside its
// installation directory, neither itself nor by asking another program: the
// rest of the file system is read-only, it has no local (AF_UNIX) socket to
// reach the service manager, the bus or anything else that trusts its user,
// a /dev of its own without the host's /dev/shm, terminals or huge pages,
// and an IPC namespace of its own. The users' home folders (/home, /root,
// /run/user) are hidden from it, but for the program and the installation
// directory when they lie there. Only root and that user may be able to
// replace the program or the installation (unitTrustProblem): otherwise
// another user's code would run as the service's user, root included.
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

// The unit's limit on open descriptors (LimitNOFILE=, soft and hard). Every
// connection quorumd lets in holds one: its default bounds (1024 pending
// negotiations, 1024 accepted peers of two sockets each) with its own files
// and listeners need about 3,200, which systemd's default of 1024 cannot
// hold. Twice that and more, so that bounds raised in the configuration
// still fit; quorumd lowers bounds that do not, and says so.
inline constexpr int kServiceDescriptorLimit = 8192;

// Whom the service runs as: User= and Group= as the unit names them (a name,
// or the number where the system has no plain name for it).
struct ServiceAccount {
  uid_t uid = 0;
  std::string user = "root";
  std::string group = "root";
};

// The unit's text for the program at `programPath` (absolute) with the
// installation directory `installDir` in its environment, as its working
// directory and as the one place it may write, run as `account`. Root keeps
// only the power to listen on a port below 1024; any other user runs with no
// capability at all. Each value is quoted and escaped for systemd:
// backslash, double quote and control characters as C escapes, "%" doubled
// (a specifier otherwise) and in a bound path ":" escaped (a separator
// otherwise); the working directory, which systemd takes as it stands, only
// has "%" doubled. Both paths are taken as they are written: one that lies
// under a home folder (protectedHomeOf) is bound into the sandbox where it
// is, so a link on the way must already be resolved. Throws
// std::invalid_argument, naming the path and the reason, when
// `installDir` cannot be written into a unit (unitDirectoryProblem), systemd
// would not run `programPath` (programPathProblem) or the unit could not run
// the program or the installation from where they are
// (unitPlacementProblem). Pure.
std::string systemdUnitText(const std::string& programPath, const std::string& installDir,
                            const ServiceAccount& account = ServiceAccount());

// Why `installDir` cannot stand in a unit, or an empty text when it can: it
// must be absolute with no ".." component, as systemd requires of a working
// directory, be valid UTF-8 (systemd ignores the working directory and the
// environment otherwise) and hold no control character, nor end in a blank
// or a backslash (systemd's unit parser strips the first and continues the
// line after the second). Pure.
std::string unitDirectoryProblem(const std::string& installDir);

// Why systemd would not run a program at `programPath` from a unit, or an
// empty text when it would: a quote, a backslash or a control character in
// the path makes systemd refuse the unit ("Executable name contains special
// characters"), however it is escaped, and so does a path that is not valid
// UTF-8 ("String is not UTF-8 clean"). Pure.
std::string programPathProblem(const std::string& programPath);

// The home folder that systemd's ProtectHome= covers and that `path`
// (absolute) lies in or is: "/home", "/root" or "/run/user"; empty when it
// lies in none of them. Pure: links are not followed.
std::string protectedHomeOf(const std::string& path);

// The folder that systemd's PrivateTmp= replaces for the service with an
// empty one of its own and that `path` (absolute) lies in or is: "/tmp" or
// "/var/tmp"; empty when it lies in neither. Pure: links are not followed.
std::string privateTmpOf(const std::string& path);

// Where the absolute `path` really leads, as the system walks it: every
// symbolic link on the way followed (a relative target read from the link's
// own folder) and every ".." taken from the folder reached so far. An entry
// that does not exist, or that is no folder where more follows, is taken as
// written, so that a ".." after it goes back to where that folder would be
// and a link after that is still followed ("/srv/missing/../lnk" leads
// where "/srv/lnk" does). A mount point is taken as it stands: a bind mount
// leads where it is mounted. Fails with ELOOP after 40 links, and with the
// errno of lstat or readlink for any failure but a missing entry. Reads the
// file system.
std::filesystem::path whereItLeads(const std::filesystem::path& path, std::error_code& error);

// Why a unit could not run the program at `programPath` on the installation
// directory `installDir` from where they are: a sentence that names the path
// and what to do, or an empty text when it can. A path under /run/user is
// refused (that folder lasts only while its user is logged in, and not at
// boot), and so is one under /tmp or /var/tmp (privateTmpOf: the service
// would see an empty folder there), an installation directory that is a
// whole home folder (the sandbox shows the service a home folder's content
// only where it binds a folder below it), and one that is "/" or a folder
// that the system keeps its own files in (/usr, /etc, /boot, /efi, /var,
// /run, /dev, /proc, /sys, /bin, /sbin, /lib*, /var/lib, /var/log,
// /var/spool, /var/cache, /var/mail, /var/backups, /opt, /srv), since the
// service may write everything below its installation directory; and so is
// any folder below the system's own trees (/usr, /etc, /boot, /efi, /run,
// /dev, /proc, /sys, /bin, /sbin, /lib*), which hold other units, programs,
// libraries and services' runtime files. A folder of its own below the
// others (/var/lib/rizirov, /opt/rizirov, /srv/rizirov) is accepted. Pure:
// links are not followed.
std::string unitPlacementProblem(const std::string& programPath, const std::string& installDir);

// `value` in double quotes with systemd's escapes; `commandLine` also doubles
// "$", as an argument after the program's path needs (systemd expands
// variables there, but not in the program's path itself). Pure.
std::string systemdQuote(const std::string& value, bool commandLine);

// Whom a unit for the installation directory `installDir` runs the service
// as: its owner (following a link), with that user's primary group. A name
// the system has no entry for, or one that a unit would read otherwise, is
// given as its number. Fails with the errno of stat when there is nothing
// there. Reads the user and group databases.
ServiceAccount serviceAccountOf(const std::string& installDir, std::error_code& error);

// Which entry on the way to `path` (absolute) a user other than root and
// `serviceUid` could replace, or an empty text when none: a text such as
// "/home/op/bin is owned by op (uid 1000)" or "/srv is writable by every
// user". Every folder from "/" down and the entry itself count, on the path
// as written and, when a link lies on it, on the path the link leads to: an
// entry owned by another user, or writable by a group, by every user or,
// through its access control list, by another user or a group. A folder
// with the sticky bit counts the same (its text says so): it keeps others
// only from replacing entries that exist, not from making one that is
// missing, as after a reboot that empties it. Fails with the errno of lstat
// when an entry is missing or cannot be read, or of lgetxattr when its
// access control list cannot be read.
std::string replaceableEntry(const std::filesystem::path& path, uid_t serviceUid,
                             std::error_code& error);

// Why the unit would run code that a user other than root and `account`
// could replace, or an empty text when it would not: a sentence that names
// the program or the installation directory, the entry on the way to it
// that the other user could replace (replaceableEntry) and what to do.
// Errors as replaceableEntry's.
std::string unitTrustProblem(const std::string& programPath, const std::string& installDir,
                             const ServiceAccount& account, std::error_code& error);

// Why `installDir` is not recognised as an installation of quorumd, or an
// empty text when it is: a sentence that names the folder, those of `files`
// (relative to it: the files of every installation, which
// scripts/make-instance makes and every start reads) that it lacks (an
// entry that is not a file, after links, counts as lacking) and what to do.
// When an entry cannot be looked at for another reason than its absence,
// sets `error` to the errno of stat and returns a sentence that names the
// entry and the system's reason. Reads the file system.
std::string installationLayoutProblem(const std::string& installDir,
                                      const std::vector<std::string>& files,
                                      std::error_code& error);

// The directory named by kUnitDirVariable, else kDefaultUnitDir.
std::filesystem::path unitDirectory();

// Creates `directory`/kUnitFileName with `text`, mode 0644. The file is
// created exclusively, so an existing unit is never replaced: that fails with
// EEXIST (17). The file is synced before success is returned; a partial file
// is removed on failure. Errors are errno values of the generic category.
std::error_code writeUnitFile(const std::filesystem::path& directory, const std::string& text);

}  // namespace platform
