#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/classlib/guid.h"

namespace net::messaging {
class MessageServiceInterface;
}  // namespace net::messaging

// The `vault` commands of testnode: a core vault service on session 15 of
// the node's message service, its vault store "raru.db" in the instance
// directory's "raru". `vault start` runs its replication on the sequencing
// test replica with in-memory consensus storage (reads answered from this
// node's state machine, as a one-node quorum would); `vault start paxos` on
// the production roles over "paxos.db" beside "raru.db", so that vaults
// span nodes and outlive a restart. Test code.
//
//   vault start [paxos] | vault stop
//   vault create ID [GUID:WEIGHT,...]      -> ok
//   vault destroy ID                       -> ok
//   vault put ID KEY HEX                   -> ok (one SET)
//   vault get ID KEY...                    -> values <n> <key>=<hex>...
//   vault cae ID CMPS ACTS                 -> cae <mismatchIndex> <n> <key>=<hex>...
//   vault dump ID                          -> records <n> <key>=<hex>...
//
// CMPS and ACTS are "-" or comma-separated TYPE:KEY[:OPERAND], TYPE an
// enumerator name (STRING_EQ, SET, ...), OPERAND decimal for numeric types
// and hex otherwise. Failures answer "error <category> <value> <text>", a
// callback not heard within 30 s "error timeout", bad arguments
// "error usage: ...". The command thread only.
class VaultCommands {
 public:
  VaultCommands(const Guid& node, net::messaging::MessageServiceInterface& service);
  ~VaultCommands();
  VaultCommands(const VaultCommands&) = delete;
  VaultCommands& operator=(const VaultCommands&) = delete;

  // Runs `vault <args>`; returns the answer line. Throws what the service
  // throws (testnode prints it as an error line).
  std::string run(const std::vector<std::string>& args);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
