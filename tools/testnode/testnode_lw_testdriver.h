#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class VaultCommands;

namespace net::messaging {
class MessageServiceInterface;
}  // namespace net::messaging
namespace raru {
class LightWeightRaruService;
class RaruServiceProvider;
}  // namespace raru

// The `lw` commands of testnode: the vault service provider as production
// builds it over the node's message service, its lightweight vault service
// replicating on the production roles over "paxos.db" in the instance
// directory's "raru" (as `vault start paxos` runs them), or with `memory`
// over a private in-memory consensus database. While it runs, the `vault`
// commands reach its inner core. Test code.
//
//   lw start [memory] | lw stop
//   lw create ID                 -> ok
//   lw put ID KEY HEX            -> ok (one SET)
//   lw get ID KEY...             -> values <n> <key>=<hex>...
//   lw cae ID CMPS ACTS          -> matched <1|0> <n> <key>=<hex>...
//   lw destroy ID                -> ok
//   lw readview ID               -> view <viewId> <view text>
//   lw vaults                    -> vaults <n> <id>=<base>:<viewId>:<newBase>...
//   lw bases                     -> bases <n> <id>...
//   lw legacy                    -> legacy <n> <id>...
//   lw control TEXT              -> control <category> <value> [<data, line feeds as |>]
//   lw trace on|off              -> ok
//   lw counters                  -> counters [<name>=<value>...] answers-twice=<n>
//
// `lw control` joins its words with single blanks (the command line was
// split at white space). CMPS and ACTS as `vault cae` takes them; "matched 1" when every comparator
// held. Failures answer "error <category> <value> <text>", a callback (or
// a destruction) not heard within 30 s "error timeout" (reads and
// readview time out after 5 s), bad arguments "error usage: ...". `lw
// counters` lists the service's counters that are not 0, then how many
// operations of these commands had their callback called more than once
// (since testnode started). The command thread only.
class LwCommands {
 public:
  // `service` and `vault` are not owned and must outlive this object.
  LwCommands(net::messaging::MessageServiceInterface& service, VaultCommands& vault);
  // Stops a running service (ending the loan of its core first).
  ~LwCommands();
  LwCommands(const LwCommands&) = delete;
  LwCommands& operator=(const LwCommands&) = delete;

  // Runs `lw <args>`; returns the answer line. Throws what the service
  // throws (testnode prints it as an error line).
  std::string run(const std::vector<std::string>& args);

 private:
  std::string start(bool inMemory);
  void stop();

  net::messaging::MessageServiceInterface& messages_;
  VaultCommands& vault_;
  std::shared_ptr<raru::RaruServiceProvider> provider_;
  std::shared_ptr<raru::LightWeightRaruService> service_;
  // The threads of `lw destroy`, joined by stop().
  std::vector<std::thread> destroyers_;
  // Operations whose callback was called more than once; shared with the
  // callbacks, which may come after a stop.
  std::shared_ptr<std::atomic<int>> answers_twice_ = std::make_shared<std::atomic<int>>(0);
};
