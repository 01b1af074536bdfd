#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "raru/vault/raruservice.h"

namespace raru {

// A vault call held back while its legacy vault is being converted. The
// delegate wraps each call it diverts in one of these and hands it to the
// vault's conversion machine, which keeps it in arrival order and, once the
// conversion has settled which service owns the vault, either reissues it
// there or fails it with an error code. Either way the call is answered
// once.
//
// Contract for the holder: each object gets exactly one reissue() or one
// fail() and is then released. reissue() passes the stored arguments to the
// same-named operation of the given service and returns that call's
// immediate result; the callback is then answered by that service, as a
// direct call would be. fail() answers the callback on the calling thread
// with the code and empty results.
//
// Threads: no lock; one thread at a time (the delegate builds it on the
// caller's thread and hands it over; then only the holder touches it).
class RaruOperation {
 public:
  explicit RaruOperation(const std::string& vaultId);
  virtual ~RaruOperation();

  RaruOperation(const RaruOperation&) = delete;
  RaruOperation& operator=(const RaruOperation&) = delete;

  virtual const std::string& getVaultId() const;
  // The operation's name as the conversion machine logs it ("ReadView").
  virtual std::string name() const = 0;
  // What `service` answered at once; the holder releases the object next,
  // so the service keeps copies of what it needs later. What the service
  // throws passes through (the call then stays unanswered).
  virtual boost::system::error_code reissue(detail::RaruService& service) = 0;
  // Answers the call with `error`. Throws std::bad_function_call for an
  // empty callback (the delegate never stores one).
  virtual void fail(const boost::system::error_code& error) = 0;

 private:
  const std::string vault_id_;
};

}  // namespace raru
