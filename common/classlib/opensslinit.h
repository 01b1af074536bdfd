#pragma once

#include <string>
#include <vector>

// The process's one-time set-up of OpenSSL, including the choice of FIPS mode.
//
// FIPS mode must be chosen before the first cryptographic operation and cannot
// wait for the configuration layer, so it is decided from the environment and a
// plain scan of the default static configuration file. Every user of OpenSSL
// calls initOpenSsl() before its first OpenSSL call.
namespace kelda {

// One entry of OpenSSL's error queue, as FIPS mode selection left it.
struct OpenSslError {
  unsigned long code = 0;  // the packed error code
  int library = 0;         // ERR_GET_LIB of the code
  int reason = 0;          // ERR_GET_REASON of the code
  std::string function;    // the recording function's name, when known
  std::string data;        // the entry's data texts, concatenated
  std::string text;        // OpenSSL's text of the code, then ":" and the data when present
};

// What FIPS mode selection did, for the arbiter's start banner.
struct FipsModeOutcome {
  // KELDA_FORCE_FIPS_MODE was set, or the static configuration has a line
  // with both "<FIPSMode>" and "true".
  bool requested = false;
  // The FIPS provider is loaded and FIPS properties are the default.
  bool active = false;
  // OpenSSL's error queue after the selection, oldest first (the selection's
  // own warnings and failures among them). The queue itself is cleared.
  std::vector<OpenSslError> errors;
};

// The error reason of the selection's queue entries (library ERR_LIB_CRYPTO).
// OpenSSL 3 no longer defines it; its text "fips mode not supported" is
// registered by initOpenSsl().
inline constexpr int kFipsModeNotSupportedReason = 101;
// The function name the selection's queue entries carry.
inline constexpr const char* kFipsSelectionFunction = "INIT_FIPS_MODE_FROM_KELDACFG";
// Setting this variable, to any value, requests FIPS mode without reading the
// configuration.
inline constexpr const char* kForceFipsModeVariable = "KELDA_FORCE_FIPS_MODE";

// Initialises OpenSSL and runs init_fips_mode_from_keldacfg, once per process;
// later calls (from any thread) return at once, after the first has finished.
// Records the outcome for fipsModeOutcome() and clears the calling thread's
// OpenSSL error queue. Never throws for a FIPS problem: those are recorded.
void initOpenSsl();

// The outcome recorded by initOpenSsl(), which it calls first. Any thread.
FipsModeOutcome fipsModeOutcome();

// Chooses FIPS mode: when KELDA_FORCE_FIPS_MODE is set, or else when a line of
// "quorumd.xml" in the static configuration directory of instance 0 under the
// installation directory (RIZIROV_INSTALL_DIR) holds both "<FIPSMode>" and
// "true", it loads OpenSSL's FIPS provider and makes FIPS properties the
// default. Problems become entries of the calling thread's OpenSSL error queue
// (library ERR_LIB_CRYPTO, reason kFipsModeNotSupportedReason) and are not
// reported otherwise. Returns requested/active; `errors` stays empty.
// Call it through initOpenSsl(): it must run once, before any other OpenSSL use.
FipsModeOutcome init_fips_mode_from_keldacfg();

// The file init_fips_mode_from_keldacfg scans; empty when the installation
// directory is unknown.
std::string fipsConfigPath();

}  // namespace kelda
