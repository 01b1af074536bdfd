/*
 * Runs each declared setting's own check before comparing the event quota with its limit, so the
 * pair is compared only once both have passed alone.
 */
#include "arbiter/settingscheck.h"

#include <string>

#include "common/classlib/keldaconfig.h"
#include "common/classlib/settings.h"

namespace arbiter {

void checkSettings(const KeldaConfig& config) {
  for (const settings::DeclaredSetting& setting : settings::kDeclared) setting.check(config);
  const auto quota = settings::kEventQuota.readFrom(config);
  const auto limit = settings::kEventQuotaLimit.readFrom(config);
  // Defaults take part: a document that sets only the quota, to 60, meets the default limit of 60
  // and is refused, as equality fails.
  if (limit <= quota) {
    throw settings::OutOfRange(std::string(settings::kEventQuotaLimit.key) + " (" +
                               std::to_string(limit) + ") must be above " +
                               settings::kEventQuota.key + " (" + std::to_string(quota) + ")");
  }
}

}  // namespace arbiter
