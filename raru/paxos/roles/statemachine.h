#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/exception/exception.hpp>
#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/types.h"

// The boundary between the Paxos replication and the application it
// replicates: a deterministic state machine that executes decided commands
// slot by slot. The replication calls every operation here on its event
// loop's thread; an implementation needs no locking of its own for those
// calls. Requests, results and read answers are opaque bytes to the
// replication.
namespace raru {
namespace paxos {

namespace sqlite {
class CommitGroup;
}

// How many slots back a command performed again is recognised and passed
// over (its first outcome stands). A replica prunes its operation log only
// below this many slots before its last executed one, so every replica
// finds the same entries within it, whenever its peers' reports let it
// prune: a repeat found on one replica and not on another would fork their
// states. A repeat from further back is performed again everywhere.
inline constexpr std::int64_t kRepeatedCommandHorizon = 128;

// One stored result of a client command.
struct OperationLogEntry {
  ProposalId id;          // the client's 16-byte client_id and its command id
  std::int64_t slot = 0;  // the slot at which the command was executed
  std::string result;     // what execute() returned
};

// A command that no replica can perform, the same way on every replica:
// what the command itself holds decides it (its bytes do not decode, the
// application's rules refuse what it asks, the configuration it names lies
// past the last slot). Raised where that is decided, by the state machine
// or by the replication's own reading of a command. It is the only failure
// of a perform that the replication takes for the command's: any other
// exception, of whatever type and from wherever, is this node's own.
// A marker; the exceptions raised derive from it and carry their text.
class UnperformableCommand : public virtual boost::exception, public virtual std::exception {};

// Input from a peer that this node refuses for what the input itself holds
// (it does not decode, a length or a count lies out of bounds): the peer's
// fault, never this node's. Raised where that is decided. It is the only
// failure in the handling of a peer's message that the replication takes
// for the peer's (the message is dropped with a warning): any other
// exception, a failure of this node's store first of all, is this node's
// own.
class PeerInputRefused : public std::runtime_error {
 public:
  explicit PeerInputRefused(const std::string& what) : std::runtime_error(what) {}
};

// A reader of a consistent snapshot of one state machine's whole state, for
// a state transfer to a lagging replica.
class StateExporter {
 public:
  virtual ~StateExporter() = default;
  // The last executed slot the snapshot reflects.
  virtual std::int64_t lastExecutedSeqno() = 0;
  // True until every byte of the snapshot has been handed out.
  virtual bool hasMore() = 0;
  // Writes up to `length` next bytes of the snapshot to `buffer` and returns
  // how many; fewer only at the end. Throws on a store error.
  virtual std::uint32_t read(std::uint8_t* buffer, std::uint32_t length) = 0;
};

// A writer that receives an exported snapshot and, on finish(), replaces the
// state machine's whole state with it. The snapshot comes from a peer.
class StateImporter {
 public:
  virtual ~StateImporter() = default;
  // Takes the next `length` bytes of the snapshot, in any split. Throws
  // PeerInputRefused for bytes that are no snapshot (they do not decode, a
  // record is longer than allowed); anything else it throws (a failure of
  // the store) is this node's own.
  virtual void write(const std::uint8_t* data, std::uint32_t length) = 0;
  // Installs the snapshot; true on success, false (nothing installed) when
  // the stream was incomplete. Throws on a store error, which is this
  // node's own. Whatever it returns or throws, the state machine's memory
  // (getLastExecuted()) agrees with its store afterwards, or the failure it
  // throws is one that ends the process.
  virtual bool finish() = 0;
};

// The replicated application. Held through shared pointers by the
// replication, its wrappers and its roles. Operations that fail throw; a
// throwing execute, executeConditionalConfigurationChange or executeNoOps
// leaves the stored state as it was before the call (all or nothing).
//
// What a perform's failure means is told by the exception's type: only an
// UnperformableCommand refuses the command, as on every replica, and stops
// the state machine at its slot (execute raises it where the command's own
// contents refuse it; the replication, where its own reading of a
// reconfiguration does). Every other exception of a perform, of whatever
// type, from whichever call (findPerformed, execute,
// executeConditionalConfigurationChange, executeNoOps, eraseAll, the
// consensus storage's pruning, the commit of the perform's loop turn), is
// this node's own (its disk, files or memory, or a fault of its code):
// reported to the process's handler of fatal storage failures, which ends
// a node's program, and never told to a caller as the command's outcome.
// One that carries errinfo_fatal_storage_failure (fatalstoragefailure.h)
// is reported with that failure's subject and slot.
class StateMachine {
 public:
  virtual ~StateMachine() = default;

  // The highest slot whose outcome is part of the state; 0 before any.
  virtual std::int64_t getLastExecuted() = 0;
  // The id: the state_machine_id of every Address of this state machine.
  virtual std::string getId() = 0;
  // Executes a MODIFY decided for `slot`; the state change, the last
  // executed slot (= slot) and the operation-log entry (id, slot, result)
  // are stored together. Returns the result for the proposer. Throws
  // UnperformableCommand for a command that no replica can perform.
  virtual std::string execute(const ProposalId& id, std::int64_t slot,
                              const std::string& request) = 0;
  // Executes a configuration change decided for `slot`: accepted (true) when
  // `maxConfigurationId` is not below the first_slot of the youngest stored
  // configuration, and `configuration` is then stored. Either way `result`
  // receives the application's encoded outcome, and the slot and the
  // operation-log entry are stored, in one step.
  virtual bool executeConditionalConfigurationChange(const ProposalId& id, std::int64_t slot,
                                                     std::int64_t maxConfigurationId,
                                                     const Configuration& configuration,
                                                     std::string& result) = 0;
  // Makes `slot` the last executed slot without a command.
  virtual void executeNoOps(std::int64_t slot) = 0;
  // Answers a read from the current state without changing it; sets
  // `lastExecuted` to the slot the answer reflects.
  virtual std::string executeRead(const std::string& request, std::int64_t& lastExecuted) const = 0;
  // Appends the operation-log entries of client `clientId` with fromSlot <=
  // slot <= toSlot, in ascending slot order.
  virtual void getOperationResult(const std::string& clientId, std::int64_t fromSlot,
                                  std::int64_t toSlot, std::vector<OperationLogEntry>& entries) = 0;
  // The operation-log entry of command `id` when one is stored with a slot
  // at or above `fromSlot`. Called while performing: it sees what the
  // performs before it wrote, committed or not. Throws the store's
  // failures, each the node's own; none refuses the command.
  virtual std::optional<OperationLogEntry> findPerformed(const ProposalId& id,
                                                         std::int64_t fromSlot) = 0;
  // Drops that client's operation-log entries with slot <= `slot`.
  virtual void pruneOperationLog(const std::string& clientId, std::int64_t slot) = 0;
  // Appends every stored configuration in ascending first_slot.
  virtual void getConfigurations(std::deque<Configuration>& configurations) = 0;
  // Drops the stored configurations whose first_slot <= the id.
  virtual void pruneConfigurations(std::int64_t defunctConfigurationId) = 0;
  // Erases everything stored for this state machine. What was performed
  // before the call is made durable first, and the actions whenDurable()
  // holds for it run, before anything is erased: the replication answers
  // the callers of those performs right after (a destroy does not take a
  // performed command back).
  virtual void eraseAll() = 0;
  virtual boost::shared_ptr<StateExporter> getStateExporter() = 0;
  virtual boost::shared_ptr<StateImporter> getStateImporter() = 0;

  // Runs `done` once what the state machine has performed so far is
  // durable, or `failed` instead when the commit that holds it fails (the
  // state machine then holds none of it, its getLastExecuted() back where
  // its store stands; the replication reports the node's own failure and
  // stops it), told the failure's reason (SQLite's account). The
  // replication reports a perform (its callback, msg_performed) through it.
  // Default: `done` at once, for a state machine whose every perform is
  // committed when it returns. Neither may throw.
  using DurableFailure = std::function<void(const std::string& reason)>;
  virtual void whenDurable(std::function<void()> done, DurableFailure failed) {
    static_cast<void>(failed);
    done();
  }
};

// Makes and reopens state machines for the replication.
class StateMachineFactory {
 public:
  virtual ~StateMachineFactory() = default;
  // Makes state machine `id` with `initialConfiguration` as its first stored
  // configuration and returns it opened.
  virtual boost::shared_ptr<StateMachine> create(const std::string& id,
                                                 const Configuration& initialConfiguration) = 0;
  // The state machine `id` over whatever is stored for it (maybe nothing).
  virtual boost::shared_ptr<StateMachine> open(const std::string& id) = 0;
  // The consensus storage's group commit (see sqlite/commitgroup.h), given
  // once by the replication before it opens any state machine: the state
  // machines may hold their performs of a loop turn in it. Default:
  // ignored.
  virtual void useCommitGroup(const std::shared_ptr<sqlite::CommitGroup>& group) {
    static_cast<void>(group);
  }
};

// A StateMachine that forwards every operation, arguments and results
// (reference arguments included) unchanged, to the wrapped one. The
// replication's own wrappers derive from it and replace single operations.
// Holds a reference on the wrapped state machine for its lifetime.
class StateMachineWrapper : public StateMachine {
 public:
  // REQUIRES: `wrapped` is not empty.
  explicit StateMachineWrapper(boost::shared_ptr<StateMachine> wrapped);
  ~StateMachineWrapper() override;

  std::int64_t getLastExecuted() override;
  std::string getId() override;
  std::string execute(const ProposalId& id, std::int64_t slot, const std::string& request) override;
  bool executeConditionalConfigurationChange(const ProposalId& id, std::int64_t slot,
                                             std::int64_t maxConfigurationId,
                                             const Configuration& configuration,
                                             std::string& result) override;
  void executeNoOps(std::int64_t slot) override;
  std::string executeRead(const std::string& request, std::int64_t& lastExecuted) const override;
  void getOperationResult(const std::string& clientId, std::int64_t fromSlot, std::int64_t toSlot,
                          std::vector<OperationLogEntry>& entries) override;
  std::optional<OperationLogEntry> findPerformed(const ProposalId& id,
                                                 std::int64_t fromSlot) override;
  void pruneOperationLog(const std::string& clientId, std::int64_t slot) override;
  void getConfigurations(std::deque<Configuration>& configurations) override;
  void pruneConfigurations(std::int64_t defunctConfigurationId) override;
  void eraseAll() override;
  boost::shared_ptr<StateExporter> getStateExporter() override;
  boost::shared_ptr<StateImporter> getStateImporter() override;
  void whenDurable(std::function<void()> done, DurableFailure failed) override;

 protected:
  const boost::shared_ptr<StateMachine>& wrapped() const { return wrapped_; }

 private:
  boost::shared_ptr<StateMachine> wrapped_;
};

}  // namespace paxos
}  // namespace raru
