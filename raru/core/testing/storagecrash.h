#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/roles/acceptor.h"
#include "raru/paxos/roles/replicatorstorage.h"

// What the kill -9 tests of the storage run in a testnode process, and what
// the tests compare the surviving files with. Test code.
namespace raru {

class RaruBackend;

namespace persistence {
class KeyValueStore;
class SqliteStore;
}  // namespace persistence

namespace paxos {
class SqliteStorageProvider;
}

namespace testing {

// Performs step `slot` of the sequence `seed` on the backend of vault
// "vault" (and, for some steps, on vault "other" of the same store): a
// compare-and-execute, a run of no-ops, a conditional reconfiguration,
// another vault's writes and erase, or an import of the other vault's state. Each step is a
// function of (seed, slot) alone, so a fresh store run through steps 1..S holds what any store that
// performed up to S holds. Throws what the backend throws.
void performStep(RaruBackend& vault, RaruBackend& other, std::uint64_t seed, std::int64_t slot);

// Every row of `inst` as text, in a fixed order: its keys and values, its
// executed slot, its configurations and its operation log.
std::vector<std::string> dumpVault(persistence::KeyValueStore& store, const std::string& inst);

// Opens "raru.db" in `dir` (open() checked). Throws std::runtime_error.
std::shared_ptr<persistence::SqliteStore> openVaultStore(const std::string& dir);

// The testnode commands of the storage kill tests. Each answer is one line;
// a "run" prints one line per reply or performed slot, each only after the
// storage call it reports has returned (so a printed line is durable), and
// answers "ok" at the end.
//
//   acceptor open DIR SMID      opens DIR/paxos.db as a node starts (every
//                               epoch raised), the row of SMID made when
//                               missing; an Acceptor of SMID for each of
//                               configurations 1 and 2 over its acceptor
//                               storage, and its ids
//   acceptor run SEED FROM N    N requests to those Acceptors, ballots
//                               rising from FROM, and id draws; each reply is
//                               printed as it is sent: "promise C B" for a
//                               msg_p1b of configuration C naming promise B;
//                               "accepted C B S" for a msg_p2b storing slot S
//                               under ballot B; "rejected C B" for a refusing
//                               one; "id N" for each id drawn
//   acceptor dump               "promise C B" for configurations 1 and 2,
//                               "stored S B" for every accepted value, "end"
//   backend run DIR SEED N      opens DIR/raru.db and performs the next N
//                               steps of the sequence after the vault's last
//                               executed slot, "slot S" after each
//   backend last DIR            "last S": the vault's last executed slot
//   backend dump DIR            the vault's rows (dumpVault), then "end"
//
// The Acceptors run on the command thread (no loop thread runs beside
// them). Lines go through `writeLine`. One thread (testnode's command loop).
class StorageCommands {
 public:
  struct Command {
    std::size_t minArgs;
    std::size_t maxArgs;
    std::function<std::string(const std::vector<std::string>&)> run;
  };

  explicit StorageCommands(std::function<void(const std::string&)> writeLine);
  ~StorageCommands();

  std::map<std::string, Command> commands();

  // Closes what the commands opened.
  void close();

 private:
  std::string acceptor(const std::vector<std::string>& args);
  std::string backend(const std::vector<std::string>& args);

  const std::function<void(const std::string&)> write_line_;
  class AcceptorNode;

  std::unique_ptr<AcceptorNode> node_;  // made at the first "acceptor open"
  std::unique_ptr<paxos::SqliteStorageProvider> provider_;
  boost::shared_ptr<paxos::ReplicatorStorage> replicator_storage_;
  boost::shared_ptr<paxos::Acceptor::Storage> acceptor_storage_;
  boost::shared_ptr<paxos::IdGenerator> ids_;
  std::map<std::int64_t, std::unique_ptr<paxos::Acceptor>> acceptors_;  // by configuration
  std::string state_machine_id_;
};

}  // namespace testing
}  // namespace raru
