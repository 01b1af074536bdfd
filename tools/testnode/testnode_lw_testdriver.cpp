/*
 * Turns the words of one `lw` command into a call on a lightweight vault service and its outcome
 * into one answer line. A start builds a provider, takes the service from it and lends the
 * service's core to the `vault` commands; a stop undoes this in reverse. Between the two, listing
 * commands copy or read state under the service's mutex, while vault operations start a call and
 * then block the command thread on an Answer that a callback fills. Callbacks hold their state by
 * value, so one that comes after its command gave up touches nothing of that command's stack.
 */
#include "tools/testnode/testnode_lw_testdriver.h"

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "raru/service/lightweightraruservice.h"
#include "raru/service/raruserviceprovider.h"
#include "tools/testnode/testnode_vault_testdriver.h"
#include "tools/testnode/testnode_vault_text.h"

namespace {

using namespace testnode::vaulttext;

// Shorter than the 30 s a command waits for its callback, so a stuck read can report the service's
// own error before the wait gives up.
const boost::posix_time::time_duration kLightweightReadTimeout = boost::posix_time::seconds(5);

const char kUsage[] =
    "error usage: lw start [memory] | stop | create ID | put ID KEY HEX | get ID KEY... | cae ID "
    "CMPS ACTS | destroy ID | setview ID GUID:W,... [transitional] | setviewcond ID GUID:W,... "
    "MAXID | vaults | bases | legacy | control TEXT | trace on|off | counters";

// "GUID:W,...": the members of a view. False for a member without a weight;
// a bad node or weight throws (the command answers an error line).
bool parseView(const std::string& text, raru::View& view) {
  for (const auto& member : split(text, ',')) {
    // Splits at the last colon, so only what follows it is the weight: "G:2" gives node G the
    // weight 2.
    const auto colon = member.rfind(':');
    if (colon == std::string::npos) return false;
    view.insert(Guid::fromString(member.substr(0, colon)),
                static_cast<std::uint32_t>(std::stoul(member.substr(colon + 1))));
  }
  return true;
}

// Counts the calls of one operation's callback; its second call counts in
// `twice`, the tally of operations answered more than once.
class Calls {
 public:
  // Make one per operation. Copies share the same count, which is why the copy inside a callback
  // and the one on the command's stack agree.
  explicit Calls(std::shared_ptr<std::atomic<int>> twice) : twice_(std::move(twice)) {}
  void note() const {
    // fetch_add returns the value before the addition: the first call sees 0, the second 1 and a
    // third 2. Only the second adds to the tally, so an operation answered three times still
    // counts once.
    if (calls_->fetch_add(1) == 1) twice_->fetch_add(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> twice_;
  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace

LwCommands::LwCommands(net::messaging::MessageServiceInterface& service, VaultCommands& vault)
    : messages_(service), vault_(vault) {}

LwCommands::~LwCommands() {
  stop();
}

std::string LwCommands::start(bool inMemory) {
  if (service_) return "error lw is started already";
  // The lent core and `vault start`'s own would both join session 15.
  if (vault_.ownsCore()) return "error vault is started";
  // Kept in locals until everything has succeeded: a failed start leaves both members null, and
  // `lw start` can be tried again.
  auto provider = raru::RaruServiceProvider::create(
      raru::RaruServiceProvider::makeProductionReplicatorMaker(messages_, inMemory));
  auto service =
      std::dynamic_pointer_cast<raru::LightWeightRaruService>(provider->getRaruService());
  if (!service) return "error lw start: the configured vault service is not the lightweight one";
  if (provider->start() != 0) return "error lw start failed";
  provider_ = std::move(provider);
  service_ = std::move(service);
  // Comes last, so that only the core of a started provider is lent.
  vault_.borrow(*service_->getCoreService());
  return "ok";
}

// May run when nothing was started, as from the destructor: the provider is null and the thread
// list empty then.
void LwCommands::stop() {
  // The loan ends before the core does.
  vault_.release();
  // Must precede the joins: a thread may still be blocked in destroyVault, and joining it first
  // could hang the command thread.
  if (provider_) provider_->stop();
  // A stopped service answers every destruction still waiting.
  for (auto& destroyer : destroyers_) destroyer.join();
  destroyers_.clear();
  // Only after the joins, because the destroy threads use the service through a plain reference.
  service_.reset();
  provider_.reset();
}

std::string LwCommands::run(const std::vector<std::string>& args) {
  if (args.empty()) return kUsage;
  const std::string& verb = args[0];
  // Handled ahead of the check below, as the one verb that works without a running service.
  if (verb == "start" && (args.size() == 1 || (args.size() == 2 && args[1] == "memory")))
    return start(args.size() == 2);
  if (!service_) return "error lw is not started";
  // Dangles once stop() has run, so the stop branch returns without using it again.
  raru::LightWeightRaruService& service = *service_;
  if (verb == "stop" && args.size() == 1) {
    stop();
    return "ok";
  }
  if (verb == "vaults" && args.size() == 1) {
    std::map<std::string, raru::LightweightVaultEntry> vaults;
    {
      // The lock covers only the copy; the line is built after it is released.
      kelda::RecursiveMutexLock lock(service.getMutex());
      vaults = service.getLightweightVaults();
    }
    std::string line = "vaults " + std::to_string(vaults.size());
    for (const auto& [id, entry] : vaults) {
      line += " " + id + "=" + entry.baseVaultId + ":" + std::to_string(entry.viewId) + ":" +
              entry.newBaseVaultId;
    }
    return line;
  }
  if ((verb == "bases" || verb == "legacy") && args.size() == 1) {
    std::set<std::string> ids;
    {
      kelda::RecursiveMutexLock lock(service.getMutex());
      ids = verb == "bases" ? service.getBaseVaults() : service.getLegacyVaults();
    }
    std::string line = verb + " " + std::to_string(ids.size());
    for (const auto& id : ids) line += " " + id;
    return line;
  }
  if (verb == "control" && args.size() >= 2) {
    // The command line's words, joined again with single blanks.
    std::string command = args[1];
    for (std::size_t i = 2; i < args.size(); ++i) command += " " + args[i];
    auto [code, data] = service.executeControlCommand(command);
    std::string line =
        std::string("control ") + code.category().name() + " " + std::to_string(code.value());
    if (!data.empty()) {
      for (char& c : data) {
        // Keeps the answer on one line: data "a\nb" is printed as "a|b".
        if (c == '\n') c = '|';
      }
      line += " " + data;
    }
    return line;
  }
  if (verb == "counters" && args.size() == 1) {
    std::string line = "counters";
    {
      // Held over the whole loop, since the counters are read in place and not copied first.
      kelda::RecursiveMutexLock lock(service.getMutex());
      for (const auto& [name, counter] : service.getCounters()) {
        const std::uint64_t value = counter ? counter->get() : 0;
        if (value != 0) line += " " + name + "=" + std::to_string(value);
      }
    }
    return line + " answers-twice=" + std::to_string(answers_twice_->load());
  }
  if (verb == "trace" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
    // Lightweight and legacy calls alike.
    service.setCallTracingEnabled(args[1] == "on");
    service.getDelegate().setCallTracing(args[1] == "on");
    return "ok";
  }
  // Guards args[1]: the verbs below all name a vault there.
  if (args.size() < 2) return kUsage;
  const std::string& id = args[1];
  if (verb == "create" && args.size() == 2) {
    const auto code = service.createVault(id);
    return code ? errorLine(code) : "ok";
  }
  if (verb == "destroy" && args.size() == 2) {
    // destroyVault waits for its machine: on a thread of its own, so that a
    // machine that never answers costs "error timeout", not the command
    // thread. The stop answers it (Raru 4) and then joins the thread.
    const Answer answer;
    // The id is copied because the thread may outlive this command's arguments after a timeout;
    // the service may be captured by reference because stop() joins the thread before letting go
    // of it.
    destroyers_.emplace_back([&service, id, answer] {
      const auto code = service.destroyVault(id);
      answer.set(code ? errorLine(code) : "ok");
    });
    return answer.wait();
  }
  if (verb == "get" && args.size() >= 3) {
    const Answer answer;
    const Calls calls(answers_twice_);
    // An error code returned by the call itself is answered at once; only without one does the
    // command wait for the callback. The operations below follow the same pattern.
    const auto code = service.read(
        id, std::vector<std::string>(args.begin() + 2, args.end()), kLightweightReadTimeout,
        [answer, calls](const boost::system::error_code& result, raru::KeyValueSet& values) {
          calls.note();
          answer.set(result ? errorLine(result) : "values " + pairs(values));
        });
    return code ? errorLine(code) : answer.wait();
  }
  if (verb == "readview" && args.size() == 2) {
    const Answer answer;
    const Calls calls(answers_twice_);
    const auto code = service.readView(
        id, kLightweightReadTimeout,
        [answer, calls](const boost::system::error_code& result, const raru::View& view,
                        std::int64_t viewId) {
          calls.note();
          answer.set(result ? errorLine(result)
                            : "view " + std::to_string(viewId) + " " + view.toString());
        });
    return code ? errorLine(code) : answer.wait();
  }
  if ((verb == "put" || verb == "cae") && args.size() == 4) {
    const bool put = verb == "put";
    std::vector<raru::Comparator> comparators;
    std::vector<raru::Action> actions;
    if (put) {
      // A put is a compareAndExecute with no comparators and a single SET, so it has no match
      // result to report.
      actions.push_back(raru::makeSetAction(args[2], hexToBytes(args[3])));
    } else {
      comparators = parseComparators(args[2]);
      actions = parseActions(args[3]);
    }
    const Answer answer;
    const Calls calls(answers_twice_);
    const auto code = service.compareAndExecute(
        id, comparators, actions,
        [answer, put, calls](const boost::system::error_code& result, bool compareMatched,
                             raru::KeyValueSet& values) {
          calls.note();
          // Checked first: the match flag and values are reported only when the operation
          // succeeded. A comparator that did not hold is no error and answers "matched 0".
          if (result) {
            answer.set(errorLine(result));
          } else if (put) {
            answer.set("ok");
          } else {
            answer.set(std::string("matched ") + (compareMatched ? "1 " : "0 ") + pairs(values));
          }
        });
    return code ? errorLine(code) : answer.wait();
  }
  // A fourth word can only be "transitional" here, so the argument count alone sets the last
  // parameter of setView.
  if (verb == "setview" && (args.size() == 3 || (args.size() == 4 && args[3] == "transitional"))) {
    raru::View view;
    if (!parseView(args[2], view)) return kUsage;
    const Answer answer;
    const Calls calls(answers_twice_);
    const auto code = service.setView(
        id, view,
        [answer, calls](const boost::system::error_code& result) {
          calls.note();
          answer.set(result ? errorLine(result) : "ok");
        },
        args.size() == 4);
    return code ? errorLine(code) : answer.wait();
  }
  if (verb == "setviewcond" && args.size() == 4) {
    raru::View view;
    if (!parseView(args[2], view)) return kUsage;
    // Throws on text that is not a number, before the service has been called.
    const std::int64_t maxViewId = std::stoll(args[3]);
    const Answer answer;
    const Calls calls(answers_twice_);
    const auto code = service.setViewConditional(
        id, view, maxViewId,
        [answer, calls](const boost::system::error_code& result, bool reconfigured) {
          calls.note();
          answer.set(result ? errorLine(result)
                            : std::string("reconfigured ") + (reconfigured ? "1" : "0"));
        });
    return code ? errorLine(code) : answer.wait();
  }
  // Also reached by a known verb with the wrong number of arguments, such as `create a b`.
  return kUsage;
}
