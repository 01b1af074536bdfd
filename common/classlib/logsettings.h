#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/classlib/settings.h"

// The settings of the built-in logging configuration, as the static
// configuration gives them under "/Logging".

inline constexpr const char* kDefaultLogLayout =
    "%d{yyyy-MM-ddTHH:mm:ss.SSS}{UTC}Z %-5p %t [%X{sid}:%X{txid}] [%c] %m%n";

struct LoggingSettings {
  std::string fileName = "log/keldafs.log";                      // "/Logging/LogFileName"
  std::int32_t fileSize = settings::kLogFileSize.defaultValue;   // "/Logging/LogFileSize", bytes
  std::int32_t fileCount = settings::kNumLogFiles.defaultValue;  // "/Logging/NumLogFiles"
  std::string level = "INFO";                                    // "/Logging/LogLevel"
  std::string layout = kDefaultLogLayout;                        // "/Logging/LogLayout"
  std::int32_t bufferSize =
      settings::kLogBufferSize.defaultValue;  // "/Logging/LogBufferSize", events
  // "/Logging/LoggingBlocksOnFullBuffer"
  bool blocksOnFullBuffer = settings::kLoggingBlocksOnFullBuffer.defaultValue;
};

// Reads the settings from the static configuration (loading it when no handle
// exists); a key that is absent keeps its default.
// Throws KeldaConfig::BadValue (a boost::bad_lexical_cast naming the key and
// the text) for an integer or boolean key whose text is not a number
// (optional sign, decimal digits) or not "0"/"1"; whatever loading the static
// configuration throws. Any thread.
LoggingSettings readLoggingSettings();

// The instance directory, where "log4cxx.xml" may override the built-in
// configuration. Throws what the installation layout throws when the
// installation or the instance id is unknown. Any thread.
std::filesystem::path loggingInstanceDir();
