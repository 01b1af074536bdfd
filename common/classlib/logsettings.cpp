#include "common/classlib/logsettings.h"

#include "common/classlib/keldaconfig.h"
#include "common/classlib/singleton.h"

LoggingSettings readLoggingSettings() {
  return LoggingSettings();
}

std::filesystem::path loggingInstanceDir() {
  return KeldaConfig::instanceDir(getGlobalInstanceId());
}
