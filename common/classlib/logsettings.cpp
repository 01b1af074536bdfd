/*
 * Fills a LoggingSettings from the static configuration and passes on the instance directory that
 * KeldaConfig gives.
 */
#include "common/classlib/logsettings.h"

#include "common/classlib/keldaconfig.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"

LoggingSettings readLoggingSettings() {
  SingletonWrapper<StaticConfig const> config;
  LoggingSettings settings;
  // The member already holds its default, so handing it in as the fallback leaves it unchanged
  // when the key is absent. The other text keys below work the same way.
  settings.fileName = config->getValue<std::string>("/Logging/LogFileName", settings.fileName);
  // A present text that does not convert throws, naming the key and the text.
  settings.fileSize = settings::kLogFileSize.readFrom(*config);
  settings.fileCount = settings::kNumLogFiles.readFrom(*config);
  settings.level = config->getValue<std::string>("/Logging/LogLevel", settings.level);
  settings.layout = config->getValue<std::string>("/Logging/LogLayout", settings.layout);
  settings.bufferSize = settings::kLogBufferSize.readFrom(*config);
  settings.blocksOnFullBuffer = settings::kLoggingBlocksOnFullBuffer.readFrom(*config);
  return settings;
}

std::filesystem::path loggingInstanceDir() {
  return KeldaConfig::instanceDir();
}
