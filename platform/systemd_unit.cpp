#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/environment.h"

namespace platform {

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

std::string systemdUnitText(const std::string& programPath, const std::string& installDir) {
  return "[Unit]\n"
         "Description=Ostrel Brakkar Rizirov\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" +
         systemdQuote(programPath, true) +
         "\n"
         "Environment=" +
         systemdQuote(std::string(kInstallDirVariable) + "=" + installDir, false) +
         "\n"
         "KillSignal=SIGTERM\n"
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
