#include "common/classlib/logsettings.h"

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"

namespace {

// A present text converted as the configuration converts it (which refuses
// anything but an optional sign and decimal digits for integers, and anything
// but 0 or 1 with optional sign and leading zeros for booleans, and names the
// key and the text when it refuses); an absent key keeps `value`.
template <typename T>
void readOptional(const KeldaConfig& config, const char* key, T& value) {
  value = config.getValue<T>(key, value);
}

}  // namespace

LoggingSettings readLoggingSettings() {
  SingletonWrapper<StaticConfig const> config;
  LoggingSettings settings;
  settings.fileName = config->getValue<std::string>("/Logging/LogFileName", settings.fileName);
  readOptional(*config, "/Logging/LogFileSize", settings.fileSize);
  readOptional(*config, "/Logging/NumLogFiles", settings.fileCount);
  settings.level = config->getValue<std::string>("/Logging/LogLevel", settings.level);
  settings.layout = config->getValue<std::string>("/Logging/LogLayout", settings.layout);
  readOptional(*config, "/Logging/LogBufferSize", settings.bufferSize);
  readOptional(*config, "/Logging/LoggingBlocksOnFullBuffer", settings.blocksOnFullBuffer);
  return settings;
}

std::filesystem::path loggingInstanceDir() {
  return KeldaConfig::instanceDir();
}
