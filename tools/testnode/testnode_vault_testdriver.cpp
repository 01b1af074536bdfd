/*
 * Runs the vault commands against one core vault service, either owned (made by start) or
 * borrowed. run() picks the command by its first word and argument count, parses the rest and
 * calls the core. Reads and changes are answered through callbacks, so such a command makes an
 * Answer, passes a copy to the callback and blocks until it is filled or times out. A burst makes
 * the same calls from threads kept in State, which are joined before the owned core is destroyed.
 */
#include "tools/testnode/testnode_vault_testdriver.h"

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/make_shared.hpp>

#include "raru/core/corepicoservice.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/vault/raruerrorcategory.h"
#include "tools/testnode/testnode_vault_text.h"

namespace {

using namespace testnode::vaulttext;

// Handed to the core with each read. It is shorter than the 30 s an Answer waits, so the core's
// own timeout can be heard before the command gives up.
const boost::posix_time::time_duration kReadTimeout = boost::posix_time::seconds(5);

}  // namespace

struct VaultCommands::State {
  State(const Guid& node, net::messaging::MessageServiceInterface& service,
        std::function<void(const std::string&)> writeLine)
      : node(node), provider(service), writeLine(std::move(writeLine)) {
    roles->sequencing = true;
    // One node has no quorum-read roles yet: reads answer from its own state.
    roles->localReads = true;
  }

  // The core the commands reach: the borrowed one while there is one.
  raru::CoreRaruService* core() const { return borrowed ? borrowed : owned.get(); }

  // Stops the owned core, then waits for the burst's callers (the calls
  // they still make fail at once) before the core goes.
  void stopOwned() {
    owned->stop();
    // Ends each caller's loop before its next put. One blocked in wait() gives up after
    // kCallbackWait at the latest. The flag is lowered again afterwards for a burst on the next
    // core.
    ending = true;
    for (auto& caller : callers) caller.join();
    callers.clear();
    ending = false;
    owned.reset();
  }

  std::string burst(const std::vector<std::string>& args);

  const Guid node;
  raru::paxos::MessageServiceSessionProvider provider;
  // Declared before roles, which takes its address, and before owned, so it is destroyed after
  // both. It also outlasts a `vault stop`: the next plain start uses the same store.
  raru::paxos::testing::MemoryStore store;
  boost::shared_ptr<raru::paxos::testing::TestRoleFactory> roles =
      boost::make_shared<raru::paxos::testing::TestRoleFactory>(&store);
  std::unique_ptr<raru::CoreRaruService> owned;
  raru::CoreRaruService* borrowed = nullptr;
  const std::function<void(const std::string&)> writeLine;
  std::atomic<bool> ending{false};
  // Finished threads stay here until stopOwned() joins them; destroying one unjoined would end the
  // process. Only a burst on the owned core adds to it.
  std::vector<std::thread> callers;
};

std::string VaultCommands::State::burst(const std::vector<std::string>& args) {
  // Only stopOwned() joins the callers, so a borrowed core could go while they still use it.
  if (borrowed) return "error lw is started";
  if (!writeLine) return "error burst has no output";
  const int count = std::stoi(args[2]);
  const int puts = std::stoi(args[3]);
  if (count < 1 || count > 1000 || puts < 1)
    return "error usage: vault burst ID CALLERS PUTS PREFIX";
  struct Tally {
    std::atomic<int> running;
    std::atomic<int> acked{0};
    std::atomic<int> failed{0};
  };
  const auto tally = std::make_shared<Tally>();
  // Set in full before the first thread starts. Raised one by one instead, it could fall to 0 when
  // an early caller ends and print "burst done" too soon.
  tally->running = count;
  raru::CoreRaruService* const core = owned.get();
  // Copies, because the threads can outlive this call and its args.
  const std::string id = args[1];
  const std::string prefix = args[4];
  for (int c = 0; c < count; ++c) {
    callers.emplace_back([this, core, tally, id, prefix, c, puts] {
      for (int i = 0; i < puts && !ending; ++i) {
        // With prefix "k", caller 2 starts at "k2-0". Without the dash, caller 1's put 11 and
        // caller 11's put 1 would both give "k111".
        const std::string key = prefix + std::to_string(c) + "-" + std::to_string(i);
        const Answer answer;
        const auto code = core->compareAndExecuteEx(
            id, {}, {raru::makeSetAction(key, key)},
            [answer](const boost::system::error_code& result, int, raru::KeyValueSet&) {
              answer.set(result ? errorLine(result) : "ok");
            });
        // A code returned at once already is the outcome, so the callback is not waited for.
        const std::string line = code ? errorLine(code) : answer.wait();
        if (line == "ok") {
          ++tally->acked;
          writeLine("burst acked " + key);
        } else {
          ++tally->failed;
          writeLine("burst failed " + key + " " + line);
        }
      }
      // Each caller adds its results before counting itself out, so the one that reaches 0 prints
      // final totals. After a stop these can fall short of CALLERS times PUTS, as puts not begun
      // are not counted.
      if (--tally->running == 0) {
        writeLine("burst done " + prefix + " " + std::to_string(tally->acked) + " " +
                  std::to_string(tally->failed));
      }
    });
  }
  return "ok";
}

VaultCommands::VaultCommands(const Guid& node, net::messaging::MessageServiceInterface& service,
                             std::function<void(const std::string&)> writeLine)
    : state_(std::make_unique<State>(node, service, std::move(writeLine))) {}

VaultCommands::~VaultCommands() {
  if (state_->owned) state_->stopOwned();
}

bool VaultCommands::ownsCore() const {
  return state_->owned != nullptr;
}

void VaultCommands::borrow(raru::CoreRaruService& core) {
  if (state_->owned || state_->borrowed) throw std::logic_error("vault has a core already");
  state_->borrowed = &core;
}

void VaultCommands::release() {
  state_->borrowed = nullptr;
}

std::string VaultCommands::run(const std::vector<std::string>& args) {
  static const char kUsage[] =
      "error usage: vault start [paxos] | stop | create ID [GUID:WEIGHT,...] | destroy ID | put ID "
      "KEY "
      "HEX | get ID KEY... | cae ID CMPS ACTS | dump ID | burst ID CALLERS PUTS PREFIX";
  if (args.empty()) return kUsage;
  const std::string& verb = args[0];
  State& state = *state_;
  if (verb == "start" && (args.size() == 1 || (args.size() == 2 && args[1] == "paxos") ||
                          (args.size() == 3 && args[1] == "paxos" && args[2] == "memory"))) {
    // Both would join session 15, and lw's service owns the core it lends.
    if (state.borrowed) return "error lw is started";
    if (state.owned) return "error vault is started already";
    if (args.size() >= 2) {
      const bool memory = args.size() == 3;
      // The lambda refers to State, which outlives the core, and takes the node from there instead
      // of from its Guid argument.
      state.owned = std::make_unique<raru::CoreRaruService>(
          [&state, memory](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                           const std::filesystem::path& directory, kelda::EventLoop& loop,
                           bool start) {
            return raru::paxos::Replicator::create(
                state.node, std::move(factory),
                boost::make_shared<raru::paxos::DefaultRoleFactory>(),
                memory ? std::string(":memory:") : directory.string(), state.provider, 15, loop,
                start);
          });
    } else {
      // Unlike the paxos form, this one ignores the directory and reuses State's roles and store
      // from one start to the next.
      state.owned = std::make_unique<raru::CoreRaruService>(
          [&state](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                   const std::filesystem::path&, kelda::EventLoop& loop, bool start) {
            return raru::paxos::Replicator::create(
                state.node, std::move(factory), state.roles,
                boost::make_shared<raru::paxos::testing::MemoryStorageProvider>(state.store),
                state.provider, 15, loop, start);
          });
    }
    if (state.owned->start() != 0) {
      // A core left here would make the next start answer "started already" and let other commands
      // reach it.
      state.owned.reset();
      return "error vault start failed";
    }
    return "ok";
  }
  raru::CoreRaruService* const core = state.core();
  if (!core) return "error vault is not started";
  if (verb == "stop" && args.size() == 1) {
    if (state.borrowed) return "error lw is started";
    state.stopOwned();
    return "ok";
  }
  if (args.size() < 2) return kUsage;
  const std::string& id = args[1];
  if (verb == "create" && args.size() <= 3) {
    boost::system::error_code code;
    if (args.size() == 2) {
      code = core->createVault(id);
    } else {
      raru::View view;
      // "A:1,B:2" gives A weight 1 and B weight 2. An item without a colon answers the usage
      // before the core is called, so nothing is created.
      for (const auto& member : split(args[2], ',')) {
        const auto colon = member.rfind(':');
        if (colon == std::string::npos) return kUsage;
        view.insert(Guid::fromString(member.substr(0, colon)),
                    static_cast<std::uint32_t>(std::stoul(member.substr(colon + 1))));
      }
      code = core->createVaultWithView(id, view);
    }
    return code ? errorLine(code) : "ok";
  }
  if (verb == "destroy" && args.size() == 2) {
    const auto code = core->destroyVault(id);
    return code ? errorLine(code) : "ok";
  }
  if (verb == "dump" && args.size() == 2) {
    raru::KeyValueSet records;
    const auto code = core->readPersistedVault(id, records);
    // A vault that does not exist is no error here: with records left empty the answer is "records
    // 0".
    if (code && code != raru::makeRaruError(raru::raru_no_such_vault)) return errorLine(code);
    return "records " + pairs(records);
  }
  if (verb == "burst" && args.size() == 5) return state.burst(args);
  if (verb == "get" && args.size() >= 3) {
    const Answer answer;
    const auto code =
        core->read(id, std::vector<std::string>(args.begin() + 2, args.end()), kReadTimeout,
                   [answer](const boost::system::error_code& result, raru::KeyValueSet& values) {
                     answer.set(result ? errorLine(result) : "values " + pairs(values));
                   });
    return code ? errorLine(code) : answer.wait();
  }
  if ((verb == "put" && args.size() == 4) || (verb == "cae" && args.size() == 4)) {
    std::vector<raru::Comparator> comparators;
    std::vector<raru::Action> actions;
    // A put is a cae with no comparators and one SET: "put v k 6869" sets k to the bytes "hi".
    if (verb == "put") {
      actions.push_back(raru::makeSetAction(args[2], hexToBytes(args[3])));
    } else {
      comparators = parseComparators(args[2]);
      actions = parseActions(args[3]);
    }
    const Answer answer;
    // Captured by value: after a timeout the callback may run when args, and verb with it, are
    // gone.
    const bool put = verb == "put";
    const auto code = core->compareAndExecuteEx(
        id, comparators, actions,
        [answer, put](const boost::system::error_code& result, int mismatchIndex,
                      raru::KeyValueSet& values) {
          if (result) {
            answer.set(errorLine(result));
          } else if (put) {
            answer.set("ok");
          } else {
            // With mismatch index 2 and k returned as "hi", the answer is "cae 2 1 k=6869".
            answer.set("cae " + std::to_string(mismatchIndex) + " " + pairs(values));
          }
        });
    return code ? errorLine(code) : answer.wait();
  }
  return kUsage;
}
