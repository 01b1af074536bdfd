#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/replicatorstorage.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {
namespace testing {

// What a failed write throws: the process "crashed" at that write. Not a
// StorageError, nor any std::exception, so that no handler of the code under
// test takes it for a failed operation and goes on as a live process would:
// only a catch-all stops it, and the owner's onCrash ends the node's work
// there (see MemoryStore::onCrash).
class SimulatedCrash {
 public:
  const char* what() const noexcept { return "simulated crash at a storage write"; }
};

// The durable state of one node, outliving the objects that use it: dropping
// a Replicator and everything it made, then creating one over the same store,
// is a crash and restart. Every write counts; with crashAtWrite(k) the k-th
// write from now throws SimulatedCrash and so does every write after it,
// until restart(). Test thread, or the loop the test steps; no locking.
class MemoryStore {
 public:
  struct Row {
    std::uint32_t epoch = 0;
    std::uint32_t counter = 0;
    bool deleted = false;
    std::int64_t highestDefunct = 0;
  };
  struct AppData {
    std::deque<Configuration> configurations;
    std::int64_t lastExecuted = 0;
    std::vector<OperationLogEntry> log;
  };

  // The write about to happen: throws when it is the one that crashes, or
  // one that fails.
  void write();
  void crashAtWrite(std::uint64_t k) { crash_at_ = writes_ + k; }
  // The k-th write from now fails with `failure` and is not made; the
  // process lives on, and the writes after it are made (unless another
  // failure is due at them).
  void failAtWrite(std::uint64_t k, std::exception_ptr failure) {
    failures_[writes_ + k] = std::move(failure);
  }
  void restart() { crash_at_ = 0, crashed_ = false; }
  // The process dies now, away from any write (a failure that a node's
  // program ends itself at): crashed from here on, so that every later
  // write throws, and onCrash called as for a write that crashes. Nothing
  // is thrown. Nothing when crashed already.
  void crashNow();
  bool crashed() const { return crashed_; }
  std::uint64_t writes() const { return writes_; }
  // When set, a write crashes as soon as this says the process crashed
  // elsewhere (a fault-injected database of the same node).
  std::function<bool()> crashedElsewhere;
  // When set, called once as the crash strikes, before SimulatedCrash is
  // thrown: the owner stops the node's work there (its event loop), since
  // a catch-all in the code under test may swallow the exception.
  std::function<void()> onCrash;

  std::map<std::string, Row> rows;
  // The rows the clean-up erased: their epoch and highest defunct
  // configuration.
  std::map<std::string, Row> tombstones;
  // The members each state machine left out, by node (host address bytes).
  std::map<std::string, std::map<std::string, ReplicatorStorage::LeftOutMember>> leftOut;
  // One state machine's acceptor state: promises by configuration id,
  // accepted values by slot.
  struct AcceptorData {
    std::map<std::int64_t, BallotNumber> promises;
    std::map<std::int64_t, PValue> accepted;
    bool empty() const { return promises.empty() && accepted.empty(); }
  };

  std::map<std::string, AcceptorData> acceptorState;
  std::map<std::string, AppData> apps;
  int schemaUpgrades = 0;

 private:
  std::uint64_t writes_ = 0;
  std::uint64_t crash_at_ = 0;
  bool crashed_ = false;
  std::map<std::uint64_t, std::exception_ptr> failures_;  // by the write's number
};

// The storage seams over a MemoryStore (not owned; outlives them).
class MemoryStorageProvider : public StorageProvider {
 public:
  explicit MemoryStorageProvider(MemoryStore& store) : store_(store) {}
  boost::shared_ptr<ReplicatorStorage> makeReplicatorStorage() override;

 private:
  MemoryStore& store_;
};

// A StateMachine over a MemoryStore: execute() appends the request to the
// log and answers "done:<request>"; executeRead() answers the requests
// executed so far, joined by ",".
//
// The exporter hands out the whole state as framed records: each a 12-byte
// header (big-endian magic 0x5CA1AB1E, payload length, record type) and a
// Thrift binary-protocol payload: one per configuration (type 1), one per
// operation-log entry (type 2: ProposalId, slot, result) and last the final
// record (type 3) with the executed slot. The importer takes those bytes in
// any split; finish() replaces the state with them, or returns false and
// installs nothing when the stream ended before its final record. A header
// without the magic throws std::runtime_error "Mangled state stream".
class MemoryStateMachine : public StateMachine {
 public:
  MemoryStateMachine(MemoryStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  std::int64_t getLastExecuted() override;
  std::string getId() override { return id_; }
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

  // The stream the exporter would hand out now.
  std::string exportStream() const;

  // When set, executeRead throws: a failure of the store
  // (std::runtime_error), or a refusal of the request's bytes
  // (UnperformableCommand).
  bool readThrows = false;
  bool readRefuses = false;
  // When set, the exporter hands out exactly these bytes instead.
  std::optional<std::string> exportedBytes;

 private:
  MemoryStore& store_;
  const std::string id_;
};

class MemoryStateMachineFactory : public StateMachineFactory {
 public:
  explicit MemoryStateMachineFactory(MemoryStore& store) : store_(store) {}
  // Stores the initial configuration (a write), then opens.
  boost::shared_ptr<StateMachine> create(const std::string& id,
                                         const Configuration& initialConfiguration) override;
  boost::shared_ptr<StateMachine> open(const std::string& id) override;

  // Every state machine opened, newest last.
  std::vector<boost::shared_ptr<MemoryStateMachine>> opened;

 private:
  MemoryStore& store_;
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru
