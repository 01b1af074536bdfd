#pragma once

#include <cstdint>
#include <memory>

#include <boost/system/error_code.hpp>

namespace raru {

// A call on a legacy vault held back while the vault is converted (see
// raru/delegate/raruoperation.h); the machine keeps it and later reissues or fails it.
class RaruOperation;
// Published by the vault service delegate when the count of calls in flight
// on a vault under conversion falls to zero.
class OpDrainedEvent;

// The conversion of one legacy vault into a lightweight vault that keeps its
// id. The lightweight vault service makes one through its conversion maker
// (LightWeightRaruService::createConvStateMachine) and enters it in the
// delegate's conversion registry under the delegate's mutex; from then on
// the delegate hands every counted call on the vault to the machine, and the
// machine erases its own registry entry, under the same mutex, when the
// conversion ends.
//
// Contract of every conversion machine:
// - onConversionRequest(), onNodeConversionStarted() and onAbortRequest()
//   post their event to "LWRaruSvc" and return at once; any thread, also
//   while the caller holds the service's or the delegate's mutex (they take
//   neither);
// - onVaultOperation() blocks its caller until the machine's current state
//   has decided, so it is never called on "LWRaruSvc";
// - abandon() answers every held operation and must not wait for the loop.
// The registry entry owns the machine; what a machine posts keeps its own
// reference.
class ConvStateMachine {
 public:
  virtual ~ConvStateMachine() = default;

  // This node starts the conversion (the operator's "legacy vault
  // convert"). Returns at once.
  virtual void onConversionRequest() = 0;

  // Another node started converting the vault: this node follows it until
  // `deadline` (seconds in the clock of the service's getSecondsSinceEpoch).
  // Returns at once.
  virtual void onNodeConversionStarted(std::int64_t deadline) = 0;

  // The conversion that started with `deadline` is to be aborted (a
  // set-view or recovery of the vault runs here, or a start found it
  // unfinished). Returns at once.
  virtual void onAbortRequest(std::int64_t deadline) = 0;

  // A call on the vault diverted by the delegate. Generic EWOULDBLOCK
  // (boost::system::errc::operation_would_block): the machine holds the
  // operation and reissues or fails it when the conversion ends, which
  // answers its callback once. Any other code: what the current state did
  // with it (the operation's own call's result when reissued at once; then
  // the machine keeps nothing). Blocks until decided; never on "LWRaruSvc".
  virtual boost::system::error_code onVaultOperation(
      const std::shared_ptr<RaruOperation>& operation) = 0;

  // The delegate's drain event as the machine receives it once it has
  // subscribed to the delegate (it does so when it starts quiescing). Only
  // events of the machine's own vault count; others are ignored. Runs on
  // the publishing thread, which holds no lock of the delegate's.
  virtual void onOpDrainedEvent(const OpDrainedEvent& event) = 0;

  // Fails every held operation with `error` and ends the conversion here
  // without touching any vault. Called by the service's stop, once
  // "LWRaruSvc" has ended and outside the delegate's mutex, with vault
  // error 4 "Timed out". Must not wait for the loop; a second call does
  // nothing.
  virtual void abandon(const boost::system::error_code& error) = 0;
};

}  // namespace raru
