#pragma once

#include <functional>

#include <boost/system/error_code.hpp>

namespace raru {

// The recovery of one lightweight vault after its base vault changed: it
// moves the vault's records from its old base vault into its new one. The
// lightweight vault service makes one through its recovery maker
// (VaultMachineHost::createRecoverStateMachine) with the vault id, a
// completion and the call id of the operation that needs it.
//
// Contract of every recovery:
// - onRecoverRequest() returns at once and starts the work on "LWRaruSvc";
// - the completion is called exactly once, on "LWRaruSvc", with success,
//   Raru 5 "Not ready" (both: try the operation again) or another code (the
//   operation ends with it);
// - while it runs, its vault is in the service's recovering set; when it
//   ends it takes the vault out and calls the service's resumeOperations for
//   the vault.
// The one who made it owns it; dropping it stops nothing already posted,
// and the completion must then find its receiver gone and do nothing.
class RecoverStateMachine {
 public:
  using Completion = std::function<void(const boost::system::error_code&)>;

  virtual ~RecoverStateMachine() = default;

  // Starts the recovery. Called on "LWRaruSvc"; returns at once.
  virtual void onRecoverRequest() = 0;
};

}  // namespace raru
