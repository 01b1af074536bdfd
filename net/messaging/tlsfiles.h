#pragma once

#include <filesystem>
#include <string>

#include <boost/system/error_code.hpp>

// The node's TLS files, which the accepting side of a secure channel loads
// (see ChannelFactory): checked once at start, so that broken files stop the
// start instead of every secure connection later, and described when a load
// fails.
namespace net::messaging {

// The three files, in the order the channel factory loads them.
struct NodeTlsFiles {
  std::filesystem::path dhParameters;
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// The files that "ControlPlane/Security/DhFile", "ControlPlane/Security/
// Certificate" and "ControlPlane/Security/Key" of the static configuration
// name. Throws KeldaConfig::StatusEx for a missing key. Any thread.
NodeTlsFiles configuredNodeTlsFiles();

// Reads each file and parses it as the channel factory's loads do (PEM: DH
// parameters, a certificate chain, an unencrypted private key), and checks
// that the key belongs to the certificate. Throws std::runtime_error naming
// the first file that fails and why:
//   "Unable to read the TLS file \"<path>\": <the system's error text>"
//   "Unable to load the DH parameters \"<path>\": <OpenSSL's reasons>"
//   "Unable to load the certificate chain \"<path>\": <OpenSSL's reasons>"
//   "Unable to load the private key \"<path>\": <OpenSSL's reasons>"
//   "The private key \"<path>\" does not match the certificate \"<path>\":
//    <OpenSSL's reasons>"
// Initialises OpenSSL. Any thread; uses and clears that thread's OpenSSL
// error queue.
void checkNodeTlsFiles(const NodeTlsFiles& files);

// OpenSSL's text of `first` (unless 0), then of every error still queued on
// this thread, oldest first, which it takes off the queue; joined by "; ",
// each as ERR_error_string gives it and its data text in parentheses. "no
// reason given by OpenSSL" when there is none. REQUIRES: kelda::initOpenSsl()
// has run (it loads the reasons' texts). Any thread.
std::string takeOpenSslErrors(unsigned long first = 0);

// The reason of a failed TLS load that the I/O library reported as `error`:
// for its TLS category, OpenSSL's text of the code and of the errors still
// queued (takeOpenSslErrors); for any other category, the error's message.
std::string tlsLoadFailureReason(const boost::system::error_code& error);

}  // namespace net::messaging
