/*
 * Turns the counter ids of the lightweight vault service into text names and back. Both directions
 * use one table whose positions are the id numbers: writing picks the name by index, reading scans
 * for a name equal to the word. An id or word without an entry ends in std::range_error.
 */
#include "raru/machine/vaultmachinehost.h"

#include <cctype>
#include <istream>
#include <locale>
#include <ostream>
#include <stdexcept>

namespace raru {

namespace {

// The order must follow the enum's numbers: "lwpico-total-cae-calls" stands at index 9, which is
// TotalCaeCalls. A missing name at the end would still compile and leave an empty string there.
const std::string kCounterNames[kLightWeightRaruServiceCounters] = {
    "lwpico-vault-conversion-abort-failed",
    "lwpico-vault-conversion-aborted-async-cae-mismatch",
    "lwpico-vault-conversion-aborted-async-cae-failed",
    "lwpico-vault-conversion-aborted-legacy-readview-failed",
    "lwpico-vault-conversion-aborted-lwpico-cae-failed",
    "lwpico-vault-conversion-aborted-legacy-cae-failed",
    "lwpico-vault-conversion-aborted-timed-out",
    "lwpico-vault-conversion-aborted",
    "lwpico-vault-conversion-success",
    "lwpico-total-cae-calls",
    "lwpico-total-setviewcond-calls",
    "lwpico-total-setview-calls",
    "lwpico-total-readview-calls",
    "lwpico-total-read-calls",
    "lwpico-total-destroyvault-calls",
    "lwpico-recovery-retry-limit-exceeded",
    "lwpico-failed-recoveries",
    "lwpico-non-trivial-recoveries",
    "lwpico-trivial-recoveries",
    "corepico-cae-first-index-mismatches",
    "corepico-cae-failures",
    "corepico-setview-failures",
    "corepico-read-failures",
    "corepico-createvault-failures",
    "lwpico-cae-recovery-retries",
    "lwpico-setviewcond-recovery-retries",
    "lwpico-setview-recovery-retries",
    "lwpico-readview-recovery-retries",
    "lwpico-read-recovery-retries",
    "lwpico-destroyvault-recovery-retries",
    "lwpico-cached-persisted-legacy-vaults",
    "lwpico-destroy-base-vault-failures",
    "lwpico-enumerate-vault-failures",
};

}  // namespace

const std::string& counterName(LightWeightRaruServiceCounter id) {
  const auto index = static_cast<std::int32_t>(id);
  // A cast can give the enum a number it has no name for, and without this check such an id would
  // read outside the table.
  if (index < 0 || index >= kLightWeightRaruServiceCounters)
    throw std::range_error("LightWeightRaruServiceCounter");
  return kCounterNames[index];
}

std::ostream& operator<<(std::ostream& out, LightWeightRaruServiceCounter id) {
  return out << counterName(id);
}

std::istream& operator>>(std::istream& in, LightWeightRaruServiceCounter& id) {
  std::string word;
  in >> word;
  const std::locale locale = in.getloc();
  const auto fold = [&locale](std::string text) {
    // This is the two-argument tolower of <locale>, which takes a char as it is.
    for (char& c : text) c = std::tolower(c, locale);
    return text;
  };
  const std::string folded = fold(word);
  for (std::int32_t index = 0; index < kLightWeightRaruServiceCounters; ++index) {
    if (fold(kCounterNames[index]) == folded) {
      id = static_cast<LightWeightRaruServiceCounter>(index);
      return in;
    }
  }
  // An empty word, as read at the end of the stream, equals no name and lands here too.
  throw std::range_error("LightWeightRaruServiceCounter");
}

}  // namespace raru
