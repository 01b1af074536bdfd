#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/classlib/guid.h"

namespace net::messaging {
class MessageServiceInterface;
}  // namespace net::messaging
namespace raru {
class CoreRaruService;
}  // namespace raru

// The `vault` commands of testnode: a core vault service on session 15 of
// the node's message service, its vault store "raru.db" in the instance
// directory's "raru". `vault start` runs its replication on the sequencing
// test replica with in-memory consensus storage (reads answered from this
// node's state machine, as a one-node quorum would); `vault start paxos` on
// the production roles over "paxos.db" beside "raru.db", so that vaults
// span nodes and outlive a restart; `vault start paxos memory` on the
// production roles over a private in-memory consensus database (nothing
// survives the process; for benchmarks). Test code.
//
//   vault start [paxos [memory]] | vault stop
//   vault create ID [GUID:WEIGHT,...]      -> ok
//   vault destroy ID                       -> ok
//   vault put ID KEY HEX                   -> ok (one SET)
//   vault get ID KEY...                    -> values <n> <key>=<hex>...
//   vault cae ID CMPS ACTS                 -> cae <mismatchIndex> <n> <key>=<hex>...
//   vault dump ID                          -> records <n> <key>=<hex>...
//   vault burst ID CALLERS PUTS PREFIX     -> ok, then lines (see below)
//
// CMPS and ACTS are "-" or comma-separated TYPE:KEY[:OPERAND], TYPE an
// enumerator name (STRING_EQ, SET, ...) or a decimal number (so that a type
// outside the lists can be sent), OPERAND decimal for numeric types and hex
// otherwise.
//
// `vault burst` starts CALLERS threads at once, caller c putting the keys
// PREFIX<c>-<i> for i below PUTS one after another (each a SET of the key's
// own text), and answers before they end. Each put's outcome is a line of
// its own as its callback is heard: "burst acked <key>", or "burst failed
// <key> <error line>"; once every caller ended, "burst done PREFIX <acked>
// <failed>". A burst needs the core `vault start` made; `vault stop` ends
// its callers (what they still put fails).
//
// While `lw` runs its service, the commands reach that service's inner core,
// lent through borrow(); `vault start` and `vault stop` then answer
// "error lw is started". Failures answer "error <category> <value> <text>", a
// callback not heard within 30 s "error timeout", bad arguments
// "error usage: ...". The command thread only (the burst's callers are
// threads of their own).
class VaultCommands {
 public:
  // `writeLine` prints a whole line from any thread (the burst's lines);
  // without one a burst answers an error.
  VaultCommands(const Guid& node, net::messaging::MessageServiceInterface& service,
                std::function<void(const std::string&)> writeLine = {});
  ~VaultCommands();
  VaultCommands(const VaultCommands&) = delete;
  VaultCommands& operator=(const VaultCommands&) = delete;

  // Runs `vault <args>`; returns the answer line. Throws what the service
  // throws (testnode prints it as an error line).
  std::string run(const std::vector<std::string>& args);

  // Whether `vault start` made a core that is still running.
  bool ownsCore() const;
  // Reaches `core` (not owned; must outlive the loan) until release().
  // Throws std::logic_error when the commands have a core already.
  void borrow(raru::CoreRaruService& core);
  // Ends the loan; nothing when there is none.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
