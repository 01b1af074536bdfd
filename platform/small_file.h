#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// Reads the whole of the file at `path` into `content`, for files that are
// small by nature (keys, certificates). Returns the system's error of open or
// read (for example no_such_file_or_directory, permission_denied,
// is_a_directory), or std::errc::file_too_large when the file holds more than
// `limit` bytes; `content` is then empty. Any thread.
std::error_code readSmallFile(const std::filesystem::path& path, std::size_t limit,
                              std::string& content);

}  // namespace platform
