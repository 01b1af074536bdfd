#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include <boost/exception/info.hpp>

namespace raru::paxos {

// A durable write that the node cannot go on without failed for a reason of
// its environment (a full disk, an I/O error): the commit of a perform, or a
// database connection that refuses every later call. What is stored stays
// consistent (the failed write is rolled back), but the part of the node
// that wrote it is stopped for good: a replica that stopped after a failed
// commit never votes or performs again in this process. Any other failure
// of the node's own in a perform or in the handling of a peer's message
// (its store, its memory, a fault of its code: see statemachine.h) is
// reported as one too (reportOwnFailure).
struct FatalStorageFailure {
  // What failed: "vault <id>", "state machine <id>", or a database named by
  // its path.
  std::string subject;
  // The slot whose perform failed; 0 when the failure belongs to no slot.
  std::int64_t slot = 0;
  // SQLite's account of the failure, or the exception's own.
  std::string reason;
};

// Carried by the exception of a perform that failed so (a vault's
// StateMachineError), which the replica reports once it has logged its own
// line.
using errinfo_fatal_storage_failure =
    boost::error_info<struct tag_fatal_storage_failure, FatalStorageFailure>;

// The process's answer to such a failure. The default does nothing: the
// caller goes on as before (the replica stays stopped), which is what the
// unit tests rely on. The programs that run a node (quorumd; testnode, so
// that tests across processes see what production does) install
// exitAfterStorageFailure; the simulator, while it steps a node, one that
// crashes that node there (tools/paxossim/simstep.h).
using FatalStorageFailureHandler = void (*)(const FatalStorageFailure& failure);

// The exit status of a process that exitAfterStorageFailure ended.
constexpr int kStorageFailureExitStatus = 244;

// Installs `handler` for the whole process (null: the default) and returns
// the one it replaces. Any thread; programs call it in main() before their
// threads start, tests in their set-up and tear-down.
FatalStorageFailureHandler setFatalStorageFailureHandler(FatalStorageFailureHandler handler);

// Hands `failure` to the installed handler; returns when the handler
// returns (the default at once). Called on the thread whose write failed,
// after its own error lines and before anything else is written. Never
// throws.
void reportFatalStorageFailure(const FatalStorageFailure& failure) noexcept;

// The handler of the programs that run a node: writes one line naming the
// subject, the slot and the reason, and saying that the process exits so
// that it restarts from what is stored (fatalStorageFailureLine), first to
// standard error, without allocating and without a buffer, then to the log
// at fatal level (when logging cannot be had, a second line on standard
// error says why); then ends the process with kStorageFailureExitStatus
// through flushLogAndExit. Never returns.
[[noreturn]] void exitAfterStorageFailure(const FatalStorageFailure& failure);

// The details of `failure` (the storage's SQLite code and message, as a
// StorageError carries them) on one line. Never throws.
std::string storageFailureText(const std::exception& failure) noexcept;

// The exception being handled, on one line: a boost::exception's details
// (storageFailureText), another std::exception's what(), and "an exception
// of unknown type" for anything else. Call only from a handler (a catch
// block). Never throws.
std::string currentFailureText() noexcept;

// Reports the exception being handled as this node's own failure, where
// it is no failure of a command or a peer: the FatalStorageFailure it
// carries (errinfo_fatal_storage_failure), else one of `subject` and `slot`
// told its currentFailureText(). Call only from a handler, on the thread
// that failed; returns when the handler returns (reportFatalStorageFailure).
// Never throws.
void reportOwnFailure(const std::string& subject, std::int64_t slot) noexcept;

// The fatal line of exitAfterStorageFailure, for `failure`.
std::string fatalStorageFailureLine(const FatalStorageFailure& failure);

}  // namespace raru::paxos
