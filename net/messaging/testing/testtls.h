#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

// TLS material for tests, made at run time (nothing of it is committed): a
// 2048-bit RSA key, a self-signed certificate for it, and the Diffie-Hellman
// parameters of the standard RFC 7919 group ffdhe2048, all PEM.
namespace net::messaging::testing {

struct TlsMaterial {
  std::string keyPem;
  std::string certificatePem;
  std::string dhParamsPem;
};

// Generated on the first call (initialising OpenSSL), then shared by every
// test of the process. Throws std::runtime_error when OpenSSL fails. Any
// thread.
const TlsMaterial& testTlsMaterial();

// Writes the material as "node.key" (mode 0600), "node.crt" and "dh.pem" into
// `directory`.
void writeTestTlsFiles(const std::filesystem::path& directory);

// The static-configuration element that points a node's secure channels at
// the files writeTestTlsFiles made in its instance directory's "tls".
extern const char* const kTestSecurityConfig;

// Writes the TLS files into `instanceDir`/"tls" and a "keldafs.xml" holding
// only kTestSecurityConfig into `staticDir`.
void writeTestSecurity(const std::filesystem::path& instanceDir,
                       const std::filesystem::path& staticDir);

// TLS 1.2 contexts set up the way the channel factory sets up its own: the
// server one with the workaround options, DH parameters, certificate and key;
// the client one verifying nothing.
std::unique_ptr<boost::asio::ssl::context> makeTestServerContext();
std::unique_ptr<boost::asio::ssl::context> makeTestClientContext();

}  // namespace net::messaging::testing
