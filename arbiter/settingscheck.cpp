#include "arbiter/settingscheck.h"

#include "common/classlib/keldaconfig.h"
#include "common/classlib/settings.h"

namespace arbiter {

void checkSettings(const KeldaConfig& config) {
  for (const settings::DeclaredSetting& setting : settings::kDeclared) setting.check(config);
}

}  // namespace arbiter
