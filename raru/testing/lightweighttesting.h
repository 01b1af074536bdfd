// Test helpers for the lightweight vault service's tests: a local time zone
// for the life of a scope, and the delegate's conversion registry as a set.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <set>
#include <string>

#include "raru/delegate/picoservicedelegate.h"
#include "raru/service/lightweightraruservice.h"

namespace raru::testing {

// Local time is `zone` (a TZ value, e.g. "UTC") while it lives; the
// previous TZ (or none) comes back after. Test thread only.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* previous = getenv("TZ")) previous_ = previous;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// The vault ids in `service`'s delegate's conversion registry.
inline std::set<std::string> registeredConversionIds(LightWeightRaruService& service) {
  std::set<std::string> ids;
  RaruServiceDelegate& delegate = service.getDelegate();
  kelda::MutexLock lock(delegate.getMutex());
  for (const auto& entry : delegate.getConversions()) ids.insert(entry.first);
  return ids;
}

}  // namespace raru::testing
