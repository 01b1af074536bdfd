#include "common/classlib/opensslinit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "platform/environment.h"

namespace kelda {

namespace {

constexpr const char* kConfigPathBelowInstallDir = "var/keldafs/0/myconf/static/quorumd.xml";
constexpr std::string_view kMarker = "<FIPSMode>";
constexpr std::string_view kValue = "true";

// OpenSSL keeps a pointer to this table and stamps the library into it, so it
// lives for the process and is not const.
ERR_STRING_DATA reasonStrings[] = {
    {ERR_PACK(0, 0, kFipsModeNotSupportedReason), "fips mode not supported"},
    {0, nullptr},
};

std::once_flag initOnce;
// Written once inside initOnce; read only after call_once has returned.
FipsModeOutcome recordedOutcome;

void putError(int line) {
  ERR_new();
  ERR_set_debug(__FILE__, line, kFipsSelectionFunction);
  ERR_set_error(ERR_LIB_CRYPTO, kFipsModeNotSupportedReason, nullptr);
}

// Loads the FIPS provider and makes FIPS properties the default. On failure
// nothing stays changed: enabling the properties without the provider would
// leave every algorithm fetch failing, not FIPS mode. The load keeps the
// fallback (default) provider: a plain OSSL_PROVIDER_load that fails would
// disable it and leave the process with no algorithms at all; in FIPS mode the
// properties keep its algorithms out, while its encoders and decoders still
// read keys and certificates.
bool enterFipsMode() {
  OSSL_PROVIDER* fips = OSSL_PROVIDER_try_load(nullptr, "fips", /*retain_fallbacks=*/1);
  if (fips == nullptr) return false;
  if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
    OSSL_PROVIDER_unload(fips);
    return false;
  }
  return true;  // the provider stays loaded for the life of the process
}

// Requests FIPS mode; on failure queues the error with "Failed to enter FIPS mode.".
bool requestFipsMode(int line) {
  if (enterFipsMode()) return true;
  putError(line);
  ERR_add_error_data(1, "Failed to enter FIPS mode.");
  return false;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// The buffer that getline grows with malloc and reuses from line to line.
struct LineBuffer {
  LineBuffer() = default;
  ~LineBuffer() { std::free(data); }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  char* data = nullptr;
  std::size_t capacity = 0;
};

std::vector<OpenSslError> drainErrorQueue() {
  std::vector<OpenSslError> errors;
  const char* file = nullptr;
  const char* function = nullptr;
  const char* data = nullptr;
  int line = 0;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
    OpenSslError error;
    error.code = code;
    error.library = ERR_GET_LIB(code);
    error.reason = ERR_GET_REASON(code);
    if (function != nullptr) error.function = function;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) error.data = data;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    error.text = text;
    if (!error.data.empty()) error.text += ":" + error.data;
    errors.push_back(std::move(error));
  }
  ERR_clear_error();
  return errors;
}

}  // namespace

std::string fipsConfigPath() {
  auto installDir = platform::installDirFromEnvironment();
  if (!installDir) return std::string();
  return *installDir + "/" + kConfigPathBelowInstallDir;
}

FipsModeOutcome init_fips_mode_from_keldacfg() {
  FipsModeOutcome outcome;
  const std::string path = fipsConfigPath();

  if (platform::getEnvironment(kForceFipsModeVariable)) {
    outcome.requested = true;
    outcome.active = requestFipsMode(__LINE__);
    return outcome;
  }

  // An unknown installation directory names no file; opening "" fails the
  // same way a missing file does, without looking anywhere relative.
  std::unique_ptr<std::FILE, FileCloser> file(path.empty() ? nullptr
                                                           : std::fopen(path.c_str(), "re"));
  if (!file) {
    const int error = path.empty() ? ENOENT : errno;
    putError(__LINE__);
    const std::string reason = std::generic_category().message(error);
    ERR_add_error_data(4, "OpenSSL unable to open KELDA configuration: ", path.c_str(),
                       " Error: ", reason.c_str());
  } else {
    bool markerFound = false;
    // Whole lines, however long: a line cut into pieces could split the
    // marker or separate it from its value.
    LineBuffer buffer;
    ssize_t length;
    while ((length = ::getline(&buffer.data, &buffer.capacity, file.get())) >= 0) {
      std::string_view line(buffer.data, static_cast<std::size_t>(length));
      if (line.find(kMarker) == std::string_view::npos) continue;
      markerFound = true;
      if (line.find(kValue) != std::string_view::npos) {
        outcome.requested = true;
        outcome.active = requestFipsMode(__LINE__);
        break;
      }
    }
    if (markerFound) return outcome;
  }
  putError(__LINE__);
  ERR_add_error_data(1, "WARNING: FIPSMode setting not in KELDA config.");
  return outcome;
}

void initOpenSsl() {
  std::call_once(initOnce, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_load_strings(ERR_LIB_CRYPTO, reasonStrings);
    FipsModeOutcome outcome = init_fips_mode_from_keldacfg();
    outcome.errors = drainErrorQueue();
    recordedOutcome = std::move(outcome);
  });
}

FipsModeOutcome fipsModeOutcome() {
  initOpenSsl();
  return recordedOutcome;
}

}  // namespace kelda
