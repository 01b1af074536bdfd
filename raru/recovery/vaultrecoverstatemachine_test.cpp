/*
 * Checks the recovery of a stale vault mapping at two levels. First, a tracing machine with
 * scripted step results is put into each state and given one event, and its steps are compared
 * with a table. Then whole recoveries run through the real services on persisted base vault
 * records, with a core that records, holds or fails requests. The fixture supplies a fixed
 * calendar, stable views and a manual clock that has to be advanced before a start delay can pass.
 * State, registry, counters and stored records are compared once the machine has reached its final
 * state.
 */
#include "raru/recovery/vaultrecoverstatemachine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/guid.h"
#include "raru/testing/opmachinefixture.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace vaultrecoverstatemachinetest {
namespace {

using namespace raru::testing;

using Counter = LightWeightRaruServiceCounter;

// Gives one line per action, so that an expected request can be written as plain strings and
// compared in order.
std::string render(const Action& action) {
  std::string text = std::string(actionTypeName(action.type)) + " " + action.keyName;
  // Only a set carries a value; a get or erase is told by its key or pattern alone, as in "Erase
  // v+%".
  if (action.type == ActionType::SET) text += "=" + action.stringValue;
  return text;
}

std::string render(const Comparator& comparator) {
  const std::string type = comparatorTypeName(comparator.type);
  // The comparator's type name decides which operand is meaningful: the String types use
  // stringValue and are quoted, the rest use intValue. So StringEq(_VIEW_ID+v, "8") and
  // NumericLTOrNotExists(_VIEW_ID+v, 8) stay distinguishable in a failure.
  const std::string value = type.compare(0, 6, "String") == 0 ? "\"" + comparator.stringValue + "\""
                                                              : std::to_string(comparator.intValue);
  return type + "(" + comparator.keyName + ", " + value + ")";
}

// The stream form is the category name, a colon and the value, such as system:16 or Raru:2. The
// expected reportResult steps of the transition table are written in that form, so a code of the
// wrong category does not match.
std::string text(const boost::system::error_code& code) {
  std::ostringstream out;
  out << code;
  return out.str();
}

// One compare-and-execute as the recovery sent it, rendered.
struct Request {
  std::string vault;
  std::vector<std::string> comparators;
  std::vector<std::string> actions;
  // The vectors are compared element by element, so a changed order of actions counts as a
  // difference, not only a missing action.
  friend bool operator==(const Request& a, const Request& b) {
    return a.vault == b.vault && a.comparators == b.comparators && a.actions == b.actions;
  }
  // Found by the test library when a comparison fails, so that the message shows the requests
  // readably instead of as raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const Request& r) {
    out << r.vault << " {";
    for (const auto& c : r.comparators) out << c << "; ";
    out << "} [";
    for (const auto& a : r.actions) out << a << "; ";
    return out << "]";
  }
};

// The real core, which records every compare-and-execute and destruction it
// is asked for. With `hold`, a compare-and-execute is kept (its callback
// for the test to call) instead of performed; with `failWith`, it is
// answered at once with that error.
class RecordingCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;

  struct Held {
    std::string vault;
    std::vector<Action> actions;
    // The machine's own callback. While it is kept here it also keeps the machine alive, which
    // matters to a test that checks that machines go away.
    CompareAndExecuteExCallback callback;
  };

  // Every request is recorded before its fate is decided, so held and failed ones count in
  // requests() too. Holding is looked at first: with both switches set, the request is held and
  // not failed.
  error_code compareAndExecuteEx(const std::string& vaultId,
                                 const std::vector<Comparator>& comparators,
                                 const std::vector<Action>& actions,
                                 CompareAndExecuteExCallback callback) override {
    Request request{vaultId, {}, {}};
    for (const auto& c : comparators) request.comparators.push_back(render(c));
    for (const auto& a : actions) request.actions.push_back(render(a));
    // Copied out under the lock, so that the callback and the real core below run without this
    // mutex held.
    std::optional<error_code> failure;
    {
      kelda::MutexLock lock(mutex);
      sent.push_back(request);
      if (hold) {
        held.push_back(Held{vaultId, actions, std::move(callback)});
        // Success here means only that the request was accepted; the result comes when the test
        // calls the kept callback.
        return {};
      }
      failure = failWith;
    }
    if (failure) {
      KeyValueSet none;
      // The index -1 is what these tests pass when no comparator mismatched; 0 would tell the
      // machine that the first one did.
      callback(*failure, -1, none);
      // The immediate result is still success, so the failure reaches the machine as a result
      // event. The path of a request refused at once is covered by the scripted codes of
      // TracingMachine instead.
      return {};
    }
    return CoreRaruService::compareAndExecuteEx(vaultId, comparators, actions, callback);
  }

  error_code destroyVault(const std::string& vaultId) override {
    {
      kelda::MutexLock lock(mutex);
      // Recorded even when refused on the next line, so the list shows what was proposed and not
      // what was destroyed.
      destroyed.push_back(vaultId);
      if (destroyRefusal) return destroyRefusal;
    }
    return CoreRaruService::destroyVault(vaultId);
  }

  // Returns a copy made under the lock, since requests are added from other threads than the
  // test's.
  std::vector<Request> requests() {
    kelda::MutexLock lock(mutex);
    return sent;
  }

  kelda::Mutex mutex;
  std::vector<Request> sent GUARDED_BY(mutex);
  std::vector<Held> held GUARDED_BY(mutex);
  std::vector<std::string> destroyed GUARDED_BY(mutex);
  bool hold GUARDED_BY(mutex) = false;
  std::optional<error_code> failWith GUARDED_BY(mutex);
  error_code destroyRefusal GUARDED_BY(mutex);
};

// Pins the local time zone (TZ) for the test; the previous value comes back
// at the end. Set and restored while no service loop runs.
class PinnedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may not survive a change of the environment.
  explicit PinnedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~PinnedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from TZ set to an empty string; the
  // destructor unsets the variable in the first case and writes the value back in the second.
  std::optional<std::string> old_;
};

// The instant the fixture's calendar reports on every call, which makes the marker value
// predictable: 1700000000 in UTC, 1700007200 two hours ahead of it.
constexpr std::time_t kNow = 1700000000;

class RecoverStateMachineTest : public OpMachineTest {
 public:
  RecoverStateMachineTest() {
    real_recovery_ = true;
    // The flag is read on each call and not when the function is installed, so a test can start
    // the service with a working calendar and make it throw afterwards.
    calendar_ = [this] {
      if (clock_fails_.load())
        throw std::runtime_error("could not convert calendar time to local time");
      return kNow;
    };
    // Drawn once per fixture, so that two calls of viewOf with the same weight in one test give
    // the same members.
    other_[0] = Guid::generate();
    other_[1] = Guid::generate();
  }

  // This node and two others; a migration view when they weigh 2 each.
  View viewOf(std::uint32_t weight) {
    View view;
    view.insert(getNodeId(), weight);
    view.insert(other_[0], weight);
    view.insert(other_[1], weight);
    return view;
  }

  // The old base vault baseOf('1') records lightweight vault `id` at view
  // id `viewId`, moving to the base vault of `view` (its moving-view
  // record), with data `data`; the service maps the vault there at viewId
  // - 1 with that target, as it does from such records at start.
  KeyValueSet movingRecords(const std::string& id, std::int64_t viewId, const View& view,
                            const KeyValueSet& data) {
    // The records name the base vault of `view`, while the tests store them in the old one. With
    // viewId 8 the service then starts with the entry {old, 7, new}, which the tests assert before
    // they recover anything.
    KeyValueSet records = lightweightRecords(id, baseVaultId(view), viewId, data);
    records["_VIEW+" + id] = view.toString();
    return records;
  }

  // Each call makes a new RecordingCore, so the recorded requests, held callbacks, destructions
  // and switches start afresh for every row or seed. Switches therefore have to be set after this
  // call.
  void startRecording(const std::map<std::string, KeyValueSet>& persisted) {
    start(persisted, [](CoreRaruService::ReplicatorMaker maker) {
      return std::make_shared<RecordingCore>(std::move(maker));
    });
  }
  // The cast to a reference throws when the running service was not started by startRecording, for
  // example by plain start().
  RecordingCore& core() { return dynamic_cast<RecordingCore&>(*service_->getCoreService()); }

  // Makes a recovery of `id` (through the service's maker unless `make`
  // is given), starts it on "LWRaruSvc" and waits for its end; the codes
  // its completion got are in `reports`.
  std::shared_ptr<VaultRecoverStateMachine> recover(
      const std::string& id, std::shared_ptr<std::vector<error_code>> reports,
      const std::function<std::shared_ptr<VaultRecoverStateMachine>(
          RecoverStateMachine::Completion)>& make = nullptr,
      bool throwFromCompletion = false) {
    // Declared outside the loop step because the caller owns the machine: the start-delay timer
    // holds it weakly, so without this pointer it would be gone before it started.
    std::shared_ptr<VaultRecoverStateMachine> machine;
    onServiceLoop([&] {
      RecoverStateMachine::Completion completion = [reports,
                                                    throwFromCompletion](const error_code& code) {
        // Noted before the throw, so a completion that throws still leaves its one report to
        // count.
        reports->push_back(code);
        if (throwFromCompletion) throw std::runtime_error("creator failed");
      };
      machine = make ? make(completion)
                     : std::dynamic_pointer_cast<VaultRecoverStateMachine>(
                           service_->createRecoverStateMachine(id, completion, 42));
      // Called on the service loop, where the machine expects its creator to make the request.
      machine->onRecoverRequest();
    });
    // EXPECT and not ASSERT, since a fatal assertion can only return from a function without a
    // result. After a timeout the test goes on and its own checks fail as well.
    EXPECT_TRUE(testsupport::waitUntil([&] { return ended(*machine); }));
    return machine;
  }

  // Whether `machine` is in its final state, letting its start delay pass.
  bool ended(VaultRecoverStateMachine& machine) {
    // Each poll moves the manual clock by 1000 microseconds, so the longest start delay of 3 ms is
    // over after three polls. Without this a machine would wait in its initial state until the
    // poll times out.
    clock_.advanceMicros(1000);
    bool done = false;
    // The state is read on the loop that changes it. The handler that entered the final state has
    // therefore returned by then, and its last steps, such as a proposed destruction, can be
    // checked.
    onServiceLoop([&] { done = machine.currentState() == RecoverFinalState::instance(); });
    return done;
  }

  bool recovering(const std::string& id) { return service_->isRecoveryInProgress(id); }

  void setEntry(const std::string& id, const LightweightVaultEntry& entry) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    service.getLightweightVaults()[id] = entry;
  }

  // Atomic because the test thread sets it while the calendar may be read on a service loop.
  std::atomic<bool> clock_fails_{false};
  Guid other_[2];
};

// --- The transition table ------------------------------------------------------------------

// Each step a state calls, traced; the vault calls answer as scripted and
// send nothing; the end's steps are traced only.
class TracingMachine : public VaultRecoverStateMachine {
 public:
  using VaultRecoverStateMachine::VaultRecoverStateMachine;

  void setRecoveryInProgress(bool on) override {
    // Noted before the real step runs, here and in the other overrides, so the trace has the order
    // in which the states made the calls.
    note(std::string("setRecoveryInProgress(") + (on ? "1" : "0") + ")");
    VaultRecoverStateMachine::setRecoveryInProgress(on);
  }
  bool locateBaseVaults() override {
    note("locateBaseVaults");
    return VaultRecoverStateMachine::locateBaseVaults();
  }
  bool differsFromNewMapping(const KeyValueSet& values) override {
    note("differsFromNewMapping");
    return VaultRecoverStateMachine::differsFromNewMapping(values);
  }
  void cacheOldBaseVaultRecords(const KeyValueSet& values) override {
    note("cacheOldBaseVaultRecords");
    VaultRecoverStateMachine::cacheOldBaseVaultRecords(values);
  }
  error_code actionReadOldBaseVault() override {
    note("actionReadOldBaseVault");
    // A success code stands for a request that was sent; since nothing goes to the core, the
    // matching result has to be delivered by the test.
    return read;
  }
  error_code actionUpdateNewBaseVault() override {
    note("actionUpdateNewBaseVault");
    return update;
  }
  error_code actionCleanupOldBaseVault() override {
    note("actionCleanupOldBaseVault");
    return cleanup;
  }
  // Only traced, so the registry entry a row put in place is not changed by the end of that row.
  void updateVaultMapping() override { note("updateVaultMapping"); }
  void reportResult(const error_code& ec) override {
    note("reportResult(" + text(ec) + ")");
    // Passed on to the real step, because the table also counts how often the completion is
    // called.
    VaultRecoverStateMachine::reportResult(ec);
  }
  void resumeOperations() override { note("resumeOperations"); }
  void actionPrepareToDestroy() override { note("actionPrepareToDestroy"); }
  void countTrivialRecovery() override { note("countTrivialRecovery"); }
  void countNonTrivialRecovery() override { note("countNonTrivialRecovery"); }
  void countFailedRecovery() override { note("countFailedRecovery"); }

  void note(const std::string& step) {
    // Off until a row is set up, which keeps the preparing calls to locateBaseVaults and
    // transition out of the trace.
    if (tracing) trace.push_back(step);
  }

  bool tracing = false;
  std::vector<std::string> trace;
  error_code read, update, cleanup;
};

// Each row places one registry entry, puts a fresh machine into one state, gives it one event and
// compares the traced steps and the state that follows. Events that a state does not expect are
// rows too: they have no steps and leave the state as it was.
TEST_F(RecoverStateMachineTest, EachStateTakesItsEventsAsTheTransitionTableSays) {
  start();
  const error_code busy = systemCode(EBUSY);
  const error_code timedOut = makeRaruError(raru_timed_out);
  const std::string hash = hashOf('2');
  // What the old base vault answers while it still records the move: the old view id 7 plus one,
  // and the hash belonging to baseOf('2'). Only with these values does the machine go on; an empty
  // answer counts as a move no longer recorded and ends in success.
  const KeyValueSet sameMapping{{"_VIEW_ID+v", "8"}, {"_MAPPED_CONFIGURATION+v", hash}};
  // Adds the view text that the write step needs; without it the same answer ends with Raru 5.
  KeyValueSet withView = sameMapping;
  withView["_VIEW+v"] = viewOf(1).toString();
  // The steps that follow every end of a recovery. They come after reportResult in each row, so
  // the creator hears the outcome before the mark is cleared and held operations resume.
  const std::vector<std::string> end{"setRecoveryInProgress(0)", "resumeOperations",
                                     "actionPrepareToDestroy"};
  enum Event { Request, Result };
  struct Row {
    const char* name;
    RecoverState& state;
    Event event;
    std::optional<LightweightVaultEntry> entry;  // none: not in the registry
    // These are the codes the calls return at once, as for a refused request, whereas `ec` below
    // is the code of a request that was accepted and answered later.
    error_code read, update, cleanup;            // the calls' immediate results
    error_code ec;                               // the result's code
    int mismatchIndex;
    KeyValueSet values;
    std::vector<std::string> steps;
    RecoverState& next;
  };
  const LightweightVaultEntry moving{baseOf('1'), 7, baseOf('2')};
  const LightweightVaultEntry settled{baseOf('1'), 7, ""};
  auto& initial = RecoverInitialState::instance();
  auto& reading = RecoverAwaitingOldVaultReadState::instance();
  // A mismatch on the write is not a failure: the clean-up is sent all the same. Only an error
  // code ends the recovery in this state.
  auto& updating = RecoverAwaitingNewVaultUpdateState::instance();
  // Once the write has been answered, a refused or failed clean-up still reports success, as with
  // EBUSY here. The exception is EINVAL, which is reported as system:22. After either refusal
  // updateVaultMapping is not called, while a clean-up that was answered, even with an error, does
  // map the vault.
  auto& cleaning = RecoverAwaitingOldVaultCleanupState::instance();
  auto& ending = RecoverFinalState::instance();
  // Appends the common end to the steps that are particular to a row, so that rows which stay in
  // the middle of a recovery can list theirs alone.
  const auto ended = [&end](std::vector<std::string> steps) {
    steps.insert(steps.end(), end.begin(), end.end());
    return steps;
  };
  // clang-format off
  const std::vector<Row> rows{
      {"unknown vault", initial, Request, std::nullopt, {}, {}, {}, {}, -1, {},
       ended({"setRecoveryInProgress(1)", "locateBaseVaults", "countFailedRecovery",
              "reportResult(Raru:2)"}), ending},
      {"no move recorded", initial, Request, settled, {}, {}, {}, {}, -1, {},
       ended({"setRecoveryInProgress(1)", "locateBaseVaults", "countTrivialRecovery",
              "reportResult(system:0)"}), ending},
      {"read sent", initial, Request, moving, {}, {}, {}, {}, -1, {},
       {"setRecoveryInProgress(1)", "locateBaseVaults", "actionReadOldBaseVault"}, reading},
      {"read refused", initial, Request, moving, busy, {}, {}, {}, -1, {},
       ended({"setRecoveryInProgress(1)", "locateBaseVaults", "actionReadOldBaseVault",
              "countFailedRecovery", "reportResult(system:16)"}), ending},
      {"result before the request", initial, Result, moving, {}, {}, {}, {}, -1, {}, {}, initial},
      {"read failed", reading, Result, moving, {}, {}, {}, timedOut, -1, {},
       ended({"countFailedRecovery", "reportResult(Raru:4)"}), ending},
      {"read mismatched", reading, Result, moving, {}, {}, {}, {}, 0, withView,
       ended({"countFailedRecovery", "reportResult(generic:" + std::to_string(EOPNOTSUPP) + ")"}),
       ending},
      {"move no longer recorded", reading, Result, moving, {}, {}, {}, {}, -1, {},
       ended({"differsFromNewMapping", "countNonTrivialRecovery", "reportResult(system:0)"}),
       ending},
      {"no view text", reading, Result, moving, {}, {}, {}, {}, -1, sameMapping,
       ended({"differsFromNewMapping", "cacheOldBaseVaultRecords", "countFailedRecovery",
              "reportResult(Raru:5)"}), ending},
      {"write sent", reading, Result, moving, {}, {}, {}, {}, -1, withView,
       {"differsFromNewMapping", "cacheOldBaseVaultRecords", "actionUpdateNewBaseVault"},
       updating},
      {"write refused", reading, Result, moving, {}, busy, {}, {}, -1, withView,
       ended({"differsFromNewMapping", "cacheOldBaseVaultRecords", "actionUpdateNewBaseVault",
              "countFailedRecovery", "reportResult(system:16)"}), ending},
      {"write failed", updating, Result, moving, {}, {}, {}, timedOut, -1, {},
       ended({"countFailedRecovery", "reportResult(Raru:4)"}), ending},
      {"write mismatched, clean-up sent", updating, Result, moving, {}, {}, {}, {}, 0, {},
       {"actionCleanupOldBaseVault"}, cleaning},
      {"clean-up refused", updating, Result, moving, {}, {}, busy, {}, -1, {},
       ended({"actionCleanupOldBaseVault", "countFailedRecovery", "reportResult(system:0)"}),
       ending},
      {"clean-up would reach another vault", updating, Result, moving, {}, {}, systemCode(EINVAL),
       {}, -1, {},
       ended({"actionCleanupOldBaseVault", "countFailedRecovery", "reportResult(system:22)"}),
       ending},
      {"clean-up done", cleaning, Result, moving, {}, {}, {}, {}, -1, {},
       ended({"updateVaultMapping", "countNonTrivialRecovery", "reportResult(system:0)"}), ending},
      {"clean-up failed", cleaning, Result, moving, {}, {}, {}, timedOut, 0, {},
       ended({"updateVaultMapping", "countNonTrivialRecovery", "reportResult(system:0)"}), ending},
      {"second request while reading", reading, Request, moving, {}, {}, {}, {}, -1, {}, {}, reading},
      {"second request while writing", updating, Request, moving, {}, {}, {}, {}, -1, {}, {}, updating},
      {"second request while cleaning", cleaning, Request, moving, {}, {}, {}, {}, -1, {}, {}, cleaning},
      {"request at the end", ending, Request, moving, {}, {}, {}, {}, -1, {}, {}, ending},
      {"result at the end", ending, Result, moving, {}, {}, {}, {}, -1, {}, {}, ending},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      LightWeightRaruService& service = *service_;
      // The registry is shared with the service's own threads and is changed only under the
      // service mutex.
      kelda::RecursiveMutexLock lock(service.getMutex());
      // Every row uses the vault "v", so the entry of the row before has to go first; the unknown
      // vault row depends on there being none.
      service.getLightweightVaults().erase("v");
      if (row.entry) service.getLightweightVaults()["v"] = *row.entry;
    }
    std::vector<error_code> reports;
    auto m = std::make_shared<TracingMachine>(
        service_, "v", [&reports](const error_code& code) { reports.push_back(code); }, 7);
    m->read = row.read;
    m->update = row.update;
    m->cleanup = row.cleanup;
    // A machine placed in a later state has not been through the initial one, so its old and new
    // base vault fields are filled here. Otherwise the comparison with the new mapping would have
    // nothing to compare with.
    if (row.entry) m->locateBaseVaults();
    // A new machine is already in its initial state and needs no transition.
    if (row.state != initial) m->transition(row.state);
    // Drops whatever the preparation may have reported, so that the count below is that of the
    // event alone.
    reports.clear();
    m->tracing = true;
    if (row.event == Request) {
      // The state is called directly, without the posting, the start delay or the dispatcher that
      // catches exceptions. The trace is therefore complete as soon as the call returns.
      m->currentState().onRecoverRequest(*m);
    } else {
      m->currentState().onCompareAndExecuteExResult(*m, row.ec, row.mismatchIndex, row.values);
    }
    EXPECT_EQ(m->trace, row.steps);
    EXPECT_EQ(m->currentState().name(), row.next.name());
    // A report is due exactly when the event brought the machine to its end. A machine that was
    // there already must not report a second time.
    const bool reported = row.next == ending && row.state != ending;
    EXPECT_EQ(reports.size(), reported ? 1u : 0u);
    if (reported) {
      EXPECT_FALSE(recovering("v"));
    }
  }
}

// --- The three requests, over the real services ----------------------------------------------

TEST_F(RecoverStateMachineTest, MovesTheVaultWithTheThreeRequestsAndMapsItToTheNewBaseVault) {
  PinnedTimeZone zone("XYZ-2");  // local time two hours ahead of UTC
  // The marker follows the local time zone: 1700000000 + 7200 gives 1700007200, so a marker taken
  // in plain UTC would not match.
  const std::string marker = std::to_string(kNow + 2 * 3600);
  struct Row {
    const char* name;
    std::uint32_t weight;  // 2: a migration view, whose base vault gets a marker
    bool oldHoldsMarker;   // the old base vault is a migration base vault
  };
  const std::vector<Row> rows{{"plain view", 1, false}, {"migration view", 2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const View view = viewOf(row.weight);
    const std::string oldBase = baseOf('1');
    const std::string newBase = baseVaultId(view);
    const std::string hash = view.digest();
    // View id 8 is the one the vault is moving to; the registry holds 7 until the recovery ends,
    // as asserted below.
    KeyValueSet old = movingRecords("v", 8, view, {{"k1", "a"}, {"k2", "b"}});
    old["w+k"] = "other vault";  // a vault that stays
    // Only the presence of this record makes the old base vault a migration base vault; its value
    // is unlike the new marker so that the two cannot be mixed up.
    if (row.oldHoldsMarker) old["_MIGRATION_VIEW_MARKER+v"] = "1600000000";
    // The _VIEW record gives the new base vault the members of `view`. The write requires this:
    // with other members it ends in EEXIST and nothing is written, as the next test shows.
    startRecording({{oldBase, old}, {newBase, {{"_VIEW", view.toString()}}}});
    ASSERT_EQ(lightweightVaults().at("v"), (LightweightVaultEntry{oldBase, 7, newBase}));
    // Counters are compared as differences, so that what earlier rows added does not matter.
    const auto nonTrivial = counterValue(Counter::NonTrivialRecoveries);

    auto reports = std::make_shared<std::vector<error_code>>();
    recover("v", reports);

    std::vector<std::string> write{"Set _VIEW=" + view.toString(), "Set _VIEW_ID+v=8",
                                   "Set _MAPPED_CONFIGURATION+v=" + hash};
    // Only a migration view gets a marker, placed between the mapping records and the erases.
    if (row.weight == 2) write.push_back("Set _MIGRATION_VIEW_MARKER+v=" + marker);
    // The order counts: "Erase v+%" clears leftovers of the vault and must stand before the sets,
    // or it would erase the records just written, such as v+k1.
    for (const char* action :
         {"Erase _ERASE+v", "Erase _VIEW+v", "Erase v+%", "Set v+k1=a", "Set v+k2=b"})
      write.push_back(action);
    // The comparators protect a later move. The write applies only while the new base vault has no
    // view id for the vault or one below 8, and the clean-up only while the old one still says
    // exactly 8. The read has none, and the clean-up leaves the marker alone.
    const std::vector<Request> golden{
        {oldBase,
         {},
         {"Get _VIEW_ID+v", "Get _MAPPED_CONFIGURATION+v", "Get _VIEW+v", "Get v+%",
          "Get _MIGRATION_VIEW_MARKER+v"}},
        {newBase, {"NumericLTOrNotExists(_VIEW_ID+v, 8)"}, write},
        {oldBase,
         {"StringEq(_VIEW_ID+v, \"8\")"},
         {"Erase _VIEW_ID+v", "Erase _MAPPED_CONFIGURATION+v", "Erase _VIEW+v", "Erase v+%"}},
    };
    EXPECT_EQ(core().requests(), golden);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_SAME_CODE(reports->front(), error_code());
    EXPECT_EQ(counterValue(Counter::NonTrivialRecoveries), nonTrivial + 1);
    EXPECT_FALSE(recovering("v"));
    // The mapping now stands at view id 8 with an empty target, which means that no move is
    // pending.
    EXPECT_EQ(lightweightVaults().at("v"), (LightweightVaultEntry{newBase, 8, ""}));
    // The per-vault view text _VIEW+v is absent from the expected records: it describes a pending
    // move and is not carried over.
    KeyValueSet moved = lightweightRecords("v", newBase, 8, {{"k1", "a"}, {"k2", "b"}});
    moved["_VIEW"] = view.toString();
    if (row.weight == 2) moved["_MIGRATION_VIEW_MARKER+v"] = marker;
    EXPECT_EQ(records(newBase), moved);
    std::vector<std::string> destroyed;
    {
      kelda::MutexLock lock(core().mutex);
      destroyed = core().destroyed;
    }
    if (row.oldHoldsMarker) {
      // Proposed once the recovery succeeded; the marker stays (the base
      // vault goes as a whole).
      EXPECT_EQ(destroyed, std::vector<std::string>{oldBase});
    } else {
      // Without the marker the old base vault stays, and the record of "w" proves that the pattern
      // "v+%" reached only the moved vault.
      EXPECT_TRUE(destroyed.empty());
      EXPECT_EQ(records(oldBase), (KeyValueSet{{"w+k", "other vault"}}));
    }
    service_->checkInvariants();
  }
  dropService();  // before the time zone goes back: no loop reads it then
}

// The new base vault as this node holds it was made by somebody else, with
// members other than the view the old base vault names (anyone may make a
// core vault of a base vault's id): the vault's records are not written
// there, and the old base vault keeps them.
TEST_F(RecoverStateMachineTest, ANewBaseVaultOfOtherMembersGetsNoRecords) {
  const View view = viewOf(1);
  const std::string oldBase = baseOf('1');
  const std::string newBase = baseVaultId(view);
  // Kept unchanged for comparison at the end: a recovery that stops before the write has to leave
  // all of these records in place.
  const KeyValueSet old = movingRecords("v", 8, view, {{"k1", "secret"}});
  // Made as a plain core vault here: this node alone.
  startRecording({{oldBase, old}, {newBase, {{"bait", "x"}}}});
  ASSERT_EQ(lightweightVaults().at("v"), (LightweightVaultEntry{oldBase, 7, newBase}));

  auto reports = std::make_shared<std::vector<error_code>>();
  recover("v", reports);

  ASSERT_EQ(reports->size(), 1u);
  // The member check runs after the old base vault was read, since that read supplies the view to
  // compare with, and before the write is sent. This is why one request and not zero is expected.
  EXPECT_EQ(reports->front(), systemCode(EEXIST));
  // Only the read of the old base vault went out.
  ASSERT_EQ(core().requests().size(), 1u);
  EXPECT_EQ(core().requests().front().vault, oldBase);
  EXPECT_EQ(records(newBase), (KeyValueSet{{"bait", "x"}}));
  EXPECT_EQ(records(oldBase), old);
  // The entry still names the pending move, just as before the recovery.
  EXPECT_EQ(lightweightVaults().at("v"), (LightweightVaultEntry{oldBase, 7, newBase}));
  EXPECT_FALSE(recovering("v"));
}

// Here the test creates no recovery itself. The read meets the stale mapping, the service recovers
// the vault, and the held read is then answered from the new base vault.
TEST_F(RecoverStateMachineTest, AnOperationOnAStaleMappingIsRecoveredAndThenAnswered) {
  const View view = viewOf(1);
  startRecording({{baseOf('1'), movingRecords("v", 8, view, {{"k", "value"}})},
                  {baseVaultId(view), {{"_VIEW", view.toString()}}}});
  std::promise<std::pair<error_code, KeyValueSet>> outcome;
  auto future = outcome.get_future();
  // A false error code is success: the operation was accepted, and its outcome comes through the
  // promise.
  ASSERT_FALSE(service_->read("v", {"k"}, boost::posix_time::seconds(30),
                              [&outcome](const error_code& code, KeyValueSet& values) {
                                outcome.set_value({code, values});
                              }));
  // The read's own retries wait on the start delay: let the clock run.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    // The recovery's start delay runs on the manual clock as well, so waiting on the future alone
    // would not let it begin.
    clock_.advanceMicros(1000);
    return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  const auto got = future.get();
  EXPECT_SAME_CODE(got.first, error_code());
  EXPECT_EQ(got.second, (KeyValueSet{{"k", "value"}}));
  // Reading the value is not enough; the mapping must have moved to view id 8 with no target left.
  EXPECT_EQ(lightweightVaults().at("v"), (LightweightVaultEntry{baseVaultId(view), 8, ""}));
  EXPECT_FALSE(recovering("v"));
}

// --- Faults ----------------------------------------------------------------------------------

// A recovery whose view digest cannot be formed (the digest engine failed).
class NoDigestMachine : public VaultRecoverStateMachine {
 public:
  using VaultRecoverStateMachine::VaultRecoverStateMachine;

 protected:
  // An empty string is how viewDigest tells that the digest engine failed, so the write step ends
  // in EOVERFLOW before it sends anything.
  std::string viewDigest(const View&) override { return ""; }
};

// The number of requests tells how far a recovery came: 0 when it stopped before the read, 1 when
// it stopped after it, 3 when it went through to the clean-up. Every row that wants an error also
// checks that both base vaults and the mapping are as they were.
TEST_F(RecoverStateMachineTest, FaultsEndTheRecoveryOnceWithTheirCodeAndSendNothingWrong) {
  PinnedTimeZone zone("UTC");
  struct Row {
    const char* name;
    // Some rows use "a_b", because an underscore in a pattern matches any single character and
    // letter case is ignored. So "a_b+%" would also reach aXb+k or A_B+k, and the step is refused
    // with EINVAL.
    std::string id;
    std::uint32_t weight;
    KeyValueSet oldExtra;  // beside the moving vault's records
    KeyValueSet newExtra;
    // Runs once the service is up, because the core it adjusts is only made by the start.
    std::function<void(RecoverStateMachineTest&)> arrange;  // after start
    bool noDigest;
    bool throwFromCompletion;
    error_code want;
    std::size_t requests;  // sent to the core
    // A refused destruction raises its own counter and does not turn the recovery into a failure:
    // that row still wants success and three requests.
    Counter counter;       // raised by one
  };
  const auto failResults = [](error_code code) {
    // The code is captured by value, since the returned function is stored in a row and called
    // later.
    return [code](RecoverStateMachineTest& t) {
      kelda::MutexLock lock(t.core().mutex);
      t.core().failWith = code;
    };
  };
  // Its row uses weight 2, as the time is needed only for the marker of a migration view.
  const auto clockFails = [](RecoverStateMachineTest& t) { t.clock_fails_ = true; };
  const auto destroyRefused = [](RecoverStateMachineTest& t) {
    kelda::MutexLock lock(t.core().mutex);
    t.core().destroyRefusal = makeRaruError(raru_not_started);
  };
  // The number 2 occurs in three categories, Raru, system and generic. The three rows show that
  // the creator gets the code with its category and not merely its number.
  const error_code generic2(2, boost::system::generic_category());
  // clang-format off
  const std::vector<Row> rows{
      {"clock fails for the marker", "v", 2, {}, {}, clockFails, false, false,
       systemCode(EOVERFLOW), 1, Counter::FailedRecoveries},
      {"no digest of the view", "v", 1, {}, {}, nullptr, true, false,
       systemCode(EOVERFLOW), 1, Counter::FailedRecoveries},
      {"data pattern reaches aXb in the old base vault", "a_b", 1, {{"aXb+k", "theirs"}}, {},
       nullptr, false, false, systemCode(EINVAL), 0, Counter::FailedRecoveries},
      {"mapping key reaches aXb in the old base vault", "a_b", 1, {{"_VIEW_ID+aXb", "3"}}, {},
       nullptr, false, false, systemCode(EINVAL), 0, Counter::FailedRecoveries},
      {"data pattern reaches A_B in the new base vault", "a_b", 1, {}, {{"A_B+k", "theirs"}},
       nullptr, false, false, systemCode(EINVAL), 1, Counter::FailedRecoveries},
      {"Raru 2 result", "v", 1, {}, {}, failResults(makeRaruError(raru_no_such_vault)), false,
       false, makeRaruError(raru_no_such_vault), 1, Counter::FailedRecoveries},
      {"ENOENT result", "v", 1, {}, {}, failResults(systemCode(ENOENT)), false, false,
       systemCode(ENOENT), 1, Counter::FailedRecoveries},
      {"generic 2 result", "v", 1, {}, {}, failResults(generic2), false, false,
       generic2, 1, Counter::FailedRecoveries},
      {"completion throws", "v", 1, {}, {}, nullptr, false, true,
       error_code(), 3, Counter::NonTrivialRecoveries},
      {"old migration base vault not destroyed", "v", 1, {{"_MIGRATION_VIEW_MARKER+v", "1"}}, {},
       destroyRefused, false, false, error_code(), 3, Counter::DestroyBaseVaultFailures},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The flag belongs to the fixture and would stay set from an earlier row, unlike the core's
    // switches, which go with the core.
    clock_fails_ = false;
    const View view = viewOf(row.weight);
    const std::string oldBase = baseOf('1');
    const std::string newBase = baseVaultId(view);
    KeyValueSet old = movingRecords(row.id, 8, view, {{"k", "mine"}});
    old.insert(row.oldExtra.begin(), row.oldExtra.end());
    KeyValueSet fresh{{"_VIEW", view.toString()}};
    fresh.insert(row.newExtra.begin(), row.newExtra.end());
    startRecording({{oldBase, old}, {newBase, fresh}});
    if (row.arrange) row.arrange(*this);
    const auto counted = counterValue(row.counter);

    auto reports = std::make_shared<std::vector<error_code>>();
    std::function<std::shared_ptr<VaultRecoverStateMachine>(RecoverStateMachine::Completion)> make;
    if (row.noDigest) {
      make = [this, &row](RecoverStateMachine::Completion completion) {
        // Built directly, because the service's maker would return the ordinary machine with a
        // working digest.
        return std::make_shared<NoDigestMachine>(service_, row.id, std::move(completion), 9);
      };
    }
    recover(row.id, reports, make, row.throwFromCompletion);

    // Fatal on purpose: front() of an empty vector in the next check would be undefined.
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_SAME_CODE(reports->front(), row.want);
    EXPECT_EQ(core().requests().size(), row.requests);
    EXPECT_EQ(counterValue(row.counter), counted + 1);
    EXPECT_FALSE(recovering(row.id));
    if (row.want) {
      // Nothing written anywhere; the vault stays mapped where it was.
      EXPECT_EQ(records(oldBase), old);
      EXPECT_EQ(records(newBase), fresh);
      EXPECT_EQ(lightweightVaults().at(row.id).baseVaultId, oldBase);
    }
  }
  dropService();  // before the time zone goes back: no loop reads it then
}

TEST_F(RecoverStateMachineTest, AStepThatThrowsEndsTheRecoveryWithEcanceled) {
  const View view = viewOf(1);
  // The old base vault alone is enough, as this recovery stops before its first request and never
  // needs the new one.
  start({{baseOf('1'), movingRecords("v", 8, view, {{"k", "a"}})}}, makeFailingReadCore);
  failingCore().patternReadsLeft = 0;  // the first pattern check cannot read the store
  const auto failed = counterValue(Counter::FailedRecoveries);
  auto reports = std::make_shared<std::vector<error_code>>();
  recover("v", reports);
  ASSERT_EQ(reports->size(), 1u);
  // The exception leaves the step that should have sent the read. The dispatcher catches it, and
  // the creator is answered with ECANCELED like any other failure instead of being left waiting.
  EXPECT_SAME_CODE(reports->front(), systemCode(ECANCELED));
  EXPECT_EQ(counterValue(Counter::FailedRecoveries), failed + 1);
  EXPECT_FALSE(recovering("v"));
}

// --- Exactly once ------------------------------------------------------------------------------

TEST_F(RecoverStateMachineTest, EveryRecoveryReportsOnceAndClearsItsMarkWhateverTheOrder) {
  // Four recoveries run at once while their results are delivered late, out of order, falsified or
  // twice, as drawn from a seed. Whatever the order, each has to report once, clear its mark and
  // be freed.
  const View view = viewOf(1);
  KeyValueSet old = movingRecords("v", 8, view, {{"k", "a"}});
  const KeyValueSet w = movingRecords("w", 3, view, {{"k", "b"}});
  old.insert(w.begin(), w.end());
  // What a read of each vault's old base vault may answer.
  const std::map<std::string, KeyValueSet> readAnswers{{"v", movingRecords("v", 8, view, {})},
                                                       {"w", movingRecords("w", 3, view, {})}};
  // The seed is named in the trace of a failure and yields the same sequence of draws when it is
  // used again.
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    startRecording({{baseOf('1'), old}, {baseVaultId(view), {{"_VIEW", view.toString()}}}});
    {
      kelda::MutexLock lock(core().mutex);
      // Set before any recovery starts, so that no request slips through to the real core.
      core().hold = true;
    }
    // Two recoveries of "v" share one mark, since the recovering vaults are a set and not a count.
    // The unknown vault ends without sending anything.
    const std::vector<std::string> ids{"v", "v", "w", "unknown"};
    std::vector<std::shared_ptr<VaultRecoverStateMachine>> machines;
    std::vector<std::shared_ptr<std::vector<error_code>>> reports;
    onServiceLoop([&] {
      for (const auto& id : ids) {
        auto got = std::make_shared<std::vector<error_code>>();
        reports.push_back(got);
        machines.push_back(
            std::dynamic_pointer_cast<VaultRecoverStateMachine>(service_->createRecoverStateMachine(
                id, [got](const error_code& code) { got->push_back(code); }, 1)));
        machines.back()->onRecoverRequest();
      }
    });
    const auto allEnded = [&] {
      // Asking ended() also advances the clock, so every check of the loop below lets the start
      // delays pass too.
      for (const auto& m : machines)
        if (!ended(*m)) return false;
      return true;
    };
    // The limit turns a recovery that hangs into a failed assertion instead of an endless loop.
    for (int step = 0; step < 2000 && !allEnded(); ++step) {
      std::optional<RecordingCore::Held> held;
      {
        kelda::MutexLock lock(core().mutex);
        // When something is held, three draws in four deliver it; the rest go to the stray events
        // below.
        if (!core().held.empty() && random() % 4 != 0) {
          const std::size_t pick = random() % core().held.size();
          // Taken out under the lock and called after its release, so each kept result is
          // delivered once.
          held = core().held[pick];
          core().held.erase(core().held.begin() + static_cast<std::ptrdiff_t>(pick));
        }
      }
      if (held) {
        // A result: failed, mismatched, or with what the old base vault
        // holds (or nothing), in any order among the recoveries.
        const std::string id = unscopeKey(held->actions.front().keyName);
        KeyValueSet values;
        // 0 is a failed request, 1 a mismatch at comparator 0, 2 the records of the vault, and 3 a
        // success without values.
        const unsigned kind = random() % 4;
        if (kind == 2) values = readAnswers.count(id) ? readAnswers.at(id) : KeyValueSet();
        held->callback(kind == 0 ? makeRaruError(raru_timed_out) : error_code(), kind == 1 ? 0 : -1,
                       values);
      } else if (random() % 2 == 0) {
        // A stray result or a second request reaching any machine.
        auto& m = *machines[random() % machines.size()];
        if (random() % 2 == 0) {
          // Called straight from the test thread, which is allowed because it only posts; a
          // request, in contrast, has to be made on the service loop.
          m.onCompareAndExecuteExResult(error_code(), -1, {});
        } else {
          onServiceLoop([&m] { m.onRecoverRequest(); });
        }
      }
    }
    ASSERT_TRUE(allEnded());
    for (std::size_t i = 0; i < machines.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(reports[i]->size(), 1u);
    }
    EXPECT_FALSE(recovering("v"));
    EXPECT_FALSE(recovering("w"));
    // Nothing keeps a machine once its owner lets go and its steps ran.
    std::vector<std::weak_ptr<VaultRecoverStateMachine>> watched(machines.begin(), machines.end());
    // The weak pointers were taken just before, so from here on only posted steps, held callbacks
    // or a timer could keep a machine.
    machines.clear();
    {
      kelda::MutexLock lock(core().mutex);
      // Each undelivered callback holds its machine, and no one will call it any more.
      core().held.clear();
    }
    EXPECT_TRUE(testsupport::waitUntil([&] {
      // 5 ms is more than the longest start delay, so the timer of a late second request is over
      // as well.
      clock_.advanceMicros(5000);
      // An empty pass through the loop lets the steps posted before it run and release their
      // machines.
      onServiceLoop([] {});
      for (const auto& weak : watched)
        if (!weak.expired()) return false;
      return true;
    }));
  }
}

TEST_F(RecoverStateMachineTest, TheStartDelayIsZeroToThreeMilliseconds) {
  // The using declarations make the protected draw callable from the test without changing it.
  struct Drawing : VaultRecoverStateMachine {
    using VaultRecoverStateMachine::drawStartDelay;
    using VaultRecoverStateMachine::VaultRecoverStateMachine;
  };
  start();
  // A stack object will do here, since only the draw is called and nothing is posted; for the same
  // reason the completion may be null.
  Drawing machine(service_, "v", nullptr, 0);
  std::set<int> seen;
  // If the four values are about equally likely, the chance that one is missing after 400 draws is
  // near 4 × 0.75^400, which is practically zero. Comparing whole sets also rules out values
  // outside 0 to 3.
  for (int i = 0; i < 400; ++i) seen.insert(machine.drawStartDelay());
  EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

// The creator owns the machine through the start delay; the delay timer
// does not. Kept, the machine starts once the clock has passed the delay.
// A stop during the delay drops the timer unfired: once the creator lets
// go (as stop's emptied registry does), the machine goes, and with it its
// hold on the service.
TEST_F(RecoverStateMachineTest, AStopDuringTheStartDelayFreesTheMachineAndTheService) {
  struct ThreeMilliseconds : VaultRecoverStateMachine {
    using VaultRecoverStateMachine::VaultRecoverStateMachine;
    // A fixed delay replaces the random one, which could be 0 and then leave no time in which to
    // observe the wait.
    int drawStartDelay() override { return 3; }
  };
  start();
  auto reports = std::make_shared<std::vector<error_code>>();
  const RecoverStateMachine::Completion completion = [reports](const error_code& code) {
    reports->push_back(code);
  };
  // The completion runs on "LWRaruSvc": read there.
  const auto reported = [&] {
    std::vector<error_code> seen;
    // Copying on the loop avoids a race with the completion and also waits until the loop has got
    // through the steps posted before.
    onServiceLoop([&] { seen = *reports; });
    return seen;
  };

  auto kept = std::make_shared<ThreeMilliseconds>(service_, "v", completion, 1);
  onServiceLoop([&] { kept->onRecoverRequest(); });
  // The clock has not moved: the loop passes, the start waits.
  EXPECT_TRUE(reported().empty());
  // 3000 microseconds is exactly the fixed delay, so the timer is due now and was not before.
  clock_.advanceMicros(3000);
  // "v" is not in the registry: the started recovery ends at once.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !reported().empty(); }));
  EXPECT_EQ(reported(), std::vector<error_code>{makeRaruError(raru_no_such_vault)});
  // This machine holds the service, so it must go before the end of the test can show that the
  // service is freed.
  kept.reset();

  auto dropped = std::make_shared<ThreeMilliseconds>(service_, "v", completion, 2);
  onServiceLoop([&] { dropped->onRecoverRequest(); });
  const std::weak_ptr<VaultRecoverStateMachine> machine = dropped;
  const std::weak_ptr<LightWeightRaruService> service = service_;
  // Stopped while the second machine still waits for its delay; the clock is not advanced again,
  // so its timer cannot have fired.
  EXPECT_EQ(service_->stop(), 0);
  dropped.reset();
  EXPECT_TRUE(machine.expired());
  // The loop has ended: nothing reports any more.
  EXPECT_EQ(reports->size(), 1u);
  // The fixture's own pointer is the last one expected; a machine or timer left behind would still
  // hold the service and fail the next check.
  service_.reset();
  EXPECT_TRUE(service.expired());
}

}  // namespace
}  // namespace vaultrecoverstatemachinetest
}  // namespace raru
