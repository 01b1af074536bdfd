#include "net/messaging/tlsfiles.h"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ssl/error.hpp>
#include <boost/format.hpp>

#include "common/classlib/opensslinit.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "platform/small_file.h"

namespace net::messaging {

namespace {

// Key, certificate and parameter files are a few KiB; anything far larger
// is not one of them.
constexpr std::size_t kTlsFileLimit = 1024 * 1024;

struct TlsFileBioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TlsFileX509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct TlsFilePkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct TlsFileContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using TlsFileBio = std::unique_ptr<BIO, TlsFileBioFree>;
using TlsFileX509 = std::unique_ptr<X509, TlsFileX509Free>;
using TlsFilePkey = std::unique_ptr<EVP_PKEY, TlsFilePkeyFree>;
using TlsFileContext = std::unique_ptr<SSL_CTX, TlsFileContextFree>;

// A key that asks for a passphrase cannot be used: nobody is there to type
// it, so no prompt is made.
int refusePassphrase(char*, int, int, void*) {
  return -1;
}

[[noreturn]] void throwTlsFileFailure(const char* what, const std::filesystem::path& path) {
  throw std::runtime_error(
      (boost::format("%1% \"%2%\": %3%") % what % path.string() % takeOpenSslErrors()).str());
}

std::string readTlsFile(const std::filesystem::path& path) {
  std::string content;
  if (const std::error_code error = platform::readSmallFile(path, kTlsFileLimit, content)) {
    throw std::runtime_error((boost::format("Unable to read the TLS file \"%1%\": %2%") %
                              path.string() % error.message())
                                 .str());
  }
  return content;
}

TlsFileBio tlsFileMemoryBio(const std::string& content) {
  return TlsFileBio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
}

void loadDhParameters(SSL_CTX* context, const std::filesystem::path& path,
                      const std::string& content) {
  TlsFileBio bio = tlsFileMemoryBio(content);
  TlsFilePkey parameters(bio ? PEM_read_bio_Parameters(bio.get(), nullptr) : nullptr);
  if (parameters && !EVP_PKEY_is_a(parameters.get(), "DH") &&
      !EVP_PKEY_is_a(parameters.get(), "DHX")) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_WRONG_CERTIFICATE_TYPE, "not DH parameters");
    parameters.reset();
  }
  // The context takes the parameters over only when it accepts them.
  if (!parameters || SSL_CTX_set0_tmp_dh_pkey(context, parameters.get()) != 1) {
    throwTlsFileFailure("Unable to load the DH parameters", path);
  }
  (void)parameters.release();
}

TlsFileX509 loadCertificateChain(SSL_CTX* context, const std::filesystem::path& path,
                                 const std::string& content) {
  TlsFileBio bio = tlsFileMemoryBio(content);
  TlsFileX509 certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)
                              : nullptr);
  if (!certificate || SSL_CTX_use_certificate(context, certificate.get()) != 1) {
    throwTlsFileFailure("Unable to load the certificate chain", path);
  }
  // The rest of the chain, up to the end of the file.
  for (;;) {
    TlsFileX509 next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!next) break;
  }
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
  }
  if (ERR_peek_error() != 0) throwTlsFileFailure("Unable to load the certificate chain", path);
  return certificate;
}

void loadPrivateKey(SSL_CTX* context, X509* certificate, const NodeTlsFiles& files,
                    const std::string& content) {
  TlsFileBio bio = tlsFileMemoryBio(content);
  TlsFilePkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr)
                      : nullptr);
  if (!key) throwTlsFileFailure("Unable to load the private key", files.key);
  if (X509_check_private_key(certificate, key.get()) != 1) {
    throw std::runtime_error(
        (boost::format("The private key \"%1%\" does not match the certificate \"%2%\": %3%") %
         files.key.string() % files.certificate.string() % takeOpenSslErrors())
            .str());
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    throwTlsFileFailure("Unable to load the private key", files.key);
  }
}

}  // namespace

NodeTlsFiles configuredNodeTlsFiles() {
  SingletonWrapper<StaticConfig const> config;
  return {config->dhFile(), config->certificateFile(), config->keyFile()};
}

void checkNodeTlsFiles(const NodeTlsFiles& files) {
  kelda::initOpenSsl();
  // Every file is read before any is parsed: a missing or unreadable one is
  // the likelier fault, and its errno the clearer reason.
  const std::string dhParameters = readTlsFile(files.dhParameters);
  const std::string certificate = readTlsFile(files.certificate);
  const std::string key = readTlsFile(files.key);

  ERR_clear_error();
  // A context of its own, made as the channel factory's are, so that its
  // checks (the security level's among them) apply here too.
  TlsFileContext context(SSL_CTX_new(TLS_server_method()));
  if (!context) throw std::runtime_error("Unable to make a TLS context: " + takeOpenSslErrors());
  loadDhParameters(context.get(), files.dhParameters, dhParameters);
  const TlsFileX509 chainHead = loadCertificateChain(context.get(), files.certificate, certificate);
  loadPrivateKey(context.get(), chainHead.get(), files, key);
  ERR_clear_error();
}

std::string takeOpenSslErrors(unsigned long first) {
  std::string text;
  const auto add = [&text](unsigned long code, const char* data, int flags) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
    if (data != nullptr && *data != '\0' && (flags & ERR_TXT_STRING) != 0) {
      text += std::string(" (") + data + ")";
    }
  };
  if (first != 0) add(first, nullptr, 0);
  for (;;) {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (code == 0) break;
    add(code, data, flags);
  }
  if (text.empty()) text = "no reason given by OpenSSL";
  return text;
}

std::string tlsLoadFailureReason(const boost::system::error_code& error) {
  if (error.category() != boost::asio::error::get_ssl_category()) return error.message();
  // The I/O library keeps OpenSSL's first code as an int; the system library's
  // flag is its sign bit.
  return takeOpenSslErrors(static_cast<unsigned long>(static_cast<unsigned int>(error.value())));
}

}  // namespace net::messaging
