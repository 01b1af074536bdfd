/*
 * Makes one set of TLS material per process with OpenSSL and hands it out in two forms: as PEM
 * files for nodes that read their configuration from disk, and as ready Asio contexts for tests
 * that speak TLS within the process. Both forms draw on testTlsMaterial(), which generates on
 * first use, so certificate, key and parameters match wherever they are used. Failing OpenSSL
 * steps throw and name the step.
 */
#include "net/messaging/testing/testtls.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/classlib/opensslinit.h"

namespace net::messaging::testing {

namespace {

// The deleters let unique_ptr release OpenSSL objects, so a check() that throws halfway through
// generate() leaks nothing made before it.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

void check(bool ok, const char* step) {
  if (!ok) throw std::runtime_error(std::string("test TLS material: ") + step + " failed");
}

// Runs one PEM writer against a memory BIO and returns what it wrote. The writer must return 1 on
// success, as the PEM_write_bio functions do.
template <typename Write>
std::string pem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr, "BIO_new");
  check(write(bio.get()) == 1, "PEM_write");
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied into the string before the
  // BIO is freed on return.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TlsMaterial generate() {
  kelda::initOpenSsl();
  TlsMaterial material;

  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_RSA_gen(2048));
  check(key != nullptr, "EVP_RSA_gen");

  std::unique_ptr<X509, X509Free> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions are encoded from zero, so 2 means version 3.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1, "serial");
  // Valid from an hour ago, which tolerates a small clock difference, until 7 * 24 * 3600 = 604800
  // seconds from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  // This name belongs to the certificate: adding an entry changes the certificate directly, and
  // the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("quorumd-test"), -1, -1,
                                   0) == 1,
        "subject");
  // Issuer and subject are the same name, and the signature is made with the certificate's own
  // key, which makes it self-signed. Signing comes last because the signature covers all the
  // fields set above.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> dhCtx(
      EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  check(dhCtx != nullptr, "EVP_PKEY_CTX_new_from_name");
  check(EVP_PKEY_paramgen_init(dhCtx.get()) == 1, "EVP_PKEY_paramgen_init");
  // Naming a standard group spares the slow search for a fresh prime.
  check(EVP_PKEY_CTX_set_dh_nid(dhCtx.get(), NID_ffdhe2048) == 1, "EVP_PKEY_CTX_set_dh_nid");
  EVP_PKEY* rawParams = nullptr;
  check(EVP_PKEY_paramgen(dhCtx.get(), &rawParams) == 1, "EVP_PKEY_paramgen");
  std::unique_ptr<EVP_PKEY, PkeyFree> params(rawParams);

  material.keyPem = pem([&](BIO* bio) {
    // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
    // without a prompt.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  material.certificatePem = pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
  material.dhParamsPem = pem([&](BIO* bio) { return PEM_write_bio_Parameters(bio, params.get()); });
  return material;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The flush pushes buffered text out, so this one test catches a failed open as well as a failed
  // write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

const TlsMaterial& testTlsMaterial() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one
  // generate(). If it throws, the next call tries again.
  static const TlsMaterial material = generate();
  return material;
}

void writeTestTlsFiles(const std::filesystem::path& directory) {
  const TlsMaterial& material = testTlsMaterial();
  std::filesystem::create_directories(directory);
  writeText(directory / "node.key", material.keyPem);
  ::chmod((directory / "node.key").c_str(), 0600);
  writeText(directory / "node.crt", material.certificatePem);
  writeText(directory / "dh.pem", material.dhParamsPem);
}

std::unique_ptr<boost::asio::ssl::context> makeTestServerContext() {
  const TlsMaterial& material = testTlsMaterial();
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tlsv12);
  context->set_options(boost::asio::ssl::context::default_workarounds |
                       boost::asio::ssl::context::single_dh_use |
                       boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
  context->use_tmp_dh(boost::asio::buffer(material.dhParamsPem));
  context->use_certificate_chain(boost::asio::buffer(material.certificatePem));
  context->use_private_key(boost::asio::buffer(material.keyPem), boost::asio::ssl::context::pem);
  return context;
}

std::unique_ptr<boost::asio::ssl::context> makeTestClientContext() {
  testTlsMaterial();  // initialises OpenSSL first
  auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tlsv12);
  // The test certificate is self-signed and no authority is loaded here, so verifying the server
  // would fail the handshake.
  context->set_verify_mode(boost::asio::ssl::verify_none);
  return context;
}

// The paths must stay in step with the file names in writeTestTlsFiles and with the "tls"
// directory its callers pass.
const char* const kTestSecurityConfig =
    "<ControlPlane><Security><Key>tls/node.key</Key><Certificate>tls/node.crt</Certificate>"
    "<DhFile>tls/dh.pem</DhFile></Security></ControlPlane>";

// The static directory must already exist, since opening the stream creates the file but no
// directories.
void writeTestSecurity(const std::filesystem::path& instanceDir,
                       const std::filesystem::path& staticDir) {
  writeTestTlsFiles(instanceDir / "tls");
  std::ofstream(staticDir / "keldafs.xml")
      << "<?xml version=\"1.0\"?>\n<root>" << kTestSecurityConfig << "</root>\n";
}

}  // namespace net::messaging::testing
