#include "net/messaging/tlsfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/classlib/opensslinit.h"
#include "net/messaging/testing/testtls.h"
#include "testsupport/temp_dir.h"

namespace net::messaging {
namespace tlsfiles_test {
namespace {

// A private key of its own, which matches no certificate of the test
// material.
std::string strangerKeyPem() {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot make a stranger key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The test material's three files in a fresh directory.
class NodeTlsFilesCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeTestTlsFiles(dir_.path());
    files_ = {dir_ / "dh.pem", dir_ / "node.crt", dir_ / "node.key"};
  }

  // "ok", or the text of what the check threw.
  std::string outcome() const {
    try {
      checkNodeTlsFiles(files_);
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  testsupport::TempDir dir_;
  NodeTlsFiles files_;
};

TEST_F(NodeTlsFilesCheck, TheGeneratedFilesPass) {
  EXPECT_EQ(outcome(), "ok");
  // Nothing of the check is left on the thread's error queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// Each broken file fails the check with a text that names it (both files
// for a key that belongs to another certificate) and gives the reason: the
// system's for a file that cannot be read, OpenSSL's ("error:<code>:...")
// for one that does not parse.
TEST_F(NodeTlsFilesCheck, EachBrokenFileIsNamedWithItsReason) {
  const testing::TlsMaterial& good = testing::testTlsMaterial();
  const std::string stranger = strangerKeyPem();
  const std::string garbage =
      "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::function<void(const NodeTlsFiles&)> breakIt;
    std::string expected;  // prefix of the text, after the file names are filled in
    std::string reason;    // part of the rest of the text
    bool needsNonRoot = false;
  };
  const auto remove = [](const std::filesystem::path NodeTlsFiles::*which) {
    return [which](const NodeTlsFiles& files) { std::filesystem::remove(files.*which); };
  };
  const auto write = [](const std::filesystem::path NodeTlsFiles::*which, std::string content) {
    return [which, content](const NodeTlsFiles& files) {
      testsupport::writeFile(files.*which, content);
    };
  };
  const std::string noFile = std::make_error_code(std::errc::no_such_file_or_directory).message();
  const Case cases[] = {
      {"DH parameters missing", remove(&NodeTlsFiles::dhParameters),
       "Unable to read the TLS file \"{dh}\": ", noFile},
      {"certificate missing", remove(&NodeTlsFiles::certificate),
       "Unable to read the TLS file \"{cert}\": ", noFile},
      {"key missing", remove(&NodeTlsFiles::key),
       "Unable to read the TLS file \"{key}\": ", noFile},
      {"key is a folder",
       [](const NodeTlsFiles& files) {
         std::filesystem::remove(files.key);
         std::filesystem::create_directory(files.key);
       },
       "Unable to read the TLS file \"{key}\": ",
       std::make_error_code(std::errc::is_a_directory).message()},
      {"key unreadable", [](const NodeTlsFiles& files) { ::chmod(files.key.c_str(), 0); },
       "Unable to read the TLS file \"{key}\": ",
       std::make_error_code(std::errc::permission_denied).message(), true},
      {"key empty", write(&NodeTlsFiles::key, ""),
       "Unable to load the private key \"{key}\": ", "error:"},
      {"key garbage", write(&NodeTlsFiles::key, garbage),
       "Unable to load the private key \"{key}\": ", "error:"},
      {"key file holds the certificate", write(&NodeTlsFiles::key, good.certificatePem),
       "Unable to load the private key \"{key}\": ", "error:"},
      {"key of another certificate", write(&NodeTlsFiles::key, stranger),
       "The private key \"{key}\" does not match the certificate \"{cert}\": ",
       "key values mismatch"},
      {"certificate garbage", write(&NodeTlsFiles::certificate, "not PEM at all\n"),
       "Unable to load the certificate chain \"{cert}\": ", "error:"},
      {"certificate file holds the key", write(&NodeTlsFiles::certificate, good.keyPem),
       "Unable to load the certificate chain \"{cert}\": ", "error:"},
      {"broken second certificate of the chain",
       write(&NodeTlsFiles::certificate,
             good.certificatePem +
                 "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"),
       "Unable to load the certificate chain \"{cert}\": ", "error:"},
      {"DH parameters garbage", write(&NodeTlsFiles::dhParameters, "\x01\x02garbage"),
       "Unable to load the DH parameters \"{dh}\": ", "error:"},
      {"DH file holds the certificate", write(&NodeTlsFiles::dhParameters, good.certificatePem),
       "Unable to load the DH parameters \"{dh}\": ", "error:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root reads any file
    testsupport::TempDir dir;
    testing::writeTestTlsFiles(dir.path());
    files_ = {dir / "dh.pem", dir / "node.crt", dir / "node.key"};
    c.breakIt(files_);
    std::string expected = c.expected;
    for (const auto& [mark, path] :
         {std::pair<std::string, std::filesystem::path>{"{dh}", files_.dhParameters},
          {"{cert}", files_.certificate},
          {"{key}", files_.key}}) {
      const auto at = expected.find(mark);
      if (at != std::string::npos) expected.replace(at, mark.size(), path.string());
    }
    const std::string text = outcome();
    EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason, expected.size()), std::string::npos) << text;
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Leave the folder removable.
    ::chmod(files_.key.c_str(), 0600);
  }
}

TEST(TakeOpenSslErrors, GivesTheFirstCodeThenTheQueueAndEmptiesIt) {
  // The reasons' texts.
  kelda::initOpenSsl();
  EXPECT_EQ(takeOpenSslErrors(), "no reason given by OpenSSL");
  ERR_raise_data(ERR_LIB_SSL, SSL_R_WRONG_CERTIFICATE_TYPE, "the data");
  const std::string text = takeOpenSslErrors(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE));
  EXPECT_NE(text.find("no start line; error:"), std::string::npos) << text;
  EXPECT_NE(text.find("wrong certificate type (the data)"), std::string::npos) << text;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace tlsfiles_test
}  // namespace net::messaging
