#include "raru/setview/setviewstatemachine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/guid.h"
#include "raru/setview/setviewconditionalstatemachine.h"
#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using namespace raru::testing;

// What a set-view call answered: its immediate result and, when that was
// success, its callback's code and reconfigured flag.
struct Answer {
  error_code immediate;
  std::optional<error_code> completed;
  bool reconfigured = false;
};

class SetViewStateMachineTest : public OpMachineTest {
 public:
  SetViewStateMachineTest() {
    calendar_ = [] { return std::time_t{1700000000}; };
    others_[0] = Guid::generate();
    others_[1] = Guid::generate();
  }

  // This node and two others, with these weights.
  View viewOf(std::uint32_t self, std::uint32_t first, std::uint32_t second) {
    View view;
    view.insert(getNodeId(), self);
    view.insert(others_[0], first);
    view.insert(others_[1], second);
    return view;
  }

  Answer setView(const std::string& id, const View& view, bool transitional = false) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto future = done->get_future();
    Answer answer;
    answer.immediate = service_->setView(
        id, view, [done](const error_code& code) { done->set_value(code); }, transitional);
    if (!answer.immediate) answer.completed = await(future);
    EXPECT_TRUE(testsupport::waitUntil([&] { return setViewsRunning() == 0; }));
    return answer;
  }

  Answer setViewConditional(const std::string& id, const View& view, std::int64_t maxViewId) {
    auto done = std::make_shared<std::promise<std::pair<error_code, bool>>>();
    auto future = done->get_future();
    Answer answer;
    answer.immediate = service_->setViewConditional(
        id, view, maxViewId, [done](const error_code& code, bool reconfigured) {
          done->set_value({code, reconfigured});
        });
    if (!answer.immediate) {
      const auto outcome = await(future);
      answer.completed = outcome.first;
      answer.reconfigured = outcome.second;
    }
    EXPECT_TRUE(testsupport::waitUntil([&] { return setViewsRunning() == 0; }));
    return answer;
  }

  std::size_t setViewsRunning() {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getSetViewStateMachines().size() + service.getSetViewsInProgress().size();
  }
  bool knownBaseVault(const std::string& id) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getBaseVaults().count(id) != 0;
  }
  std::deque<std::string> coreVaults() {
    std::deque<std::string> ids;
    EXPECT_FALSE(service_->getCoreService()->listVaultIds(ids));
    return ids;
  }
  // The records the vault has in its new base vault after a move.
  static KeyValueSet moved(const std::string& id, const std::string& base, std::int64_t viewId,
                           const View& view, const KeyValueSet& data) {
    KeyValueSet records = lightweightRecords(id, base, viewId, data);
    records.emplace("_VIEW", view.toString());
    return records;
  }

  Guid others_[2];
};

const KeyValueSet kData{{"k1", "one"}, {"k2", "two"}};

TEST_F(SetViewStateMachineTest, MovesTheVaultAndItsRecordsIntoTheBaseVaultOfTheNewView) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 4, kData)}});
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);

  const Answer answer = setView("L", view);

  EXPECT_FALSE(answer.immediate);
  ASSERT_TRUE(answer.completed);
  EXPECT_FALSE(*answer.completed);
  EXPECT_EQ(records(target), moved("L", target, 5, view, kData));
  EXPECT_EQ(records(a), KeyValueSet{});
  EXPECT_TRUE(knownBaseVault(target));
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{target, 5, ""}));
  service_->checkInvariants();
}

// A caller that sets the view again as soon as it hears must not be refused:
// when the answer comes, the vault's set-view mark is gone.
TEST_F(SetViewStateMachineTest, TheVaultIsFreeForTheNextSetViewWhenTheCallerHears) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 4, kData)}});
  struct Row {
    const char* name;
    View view;
  };
  const Row rows[] = {{"moved", viewOf(1, 1, 1)}, {"moved again", viewOf(2, 1, 1)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto heard = std::make_shared<std::promise<std::pair<error_code, bool>>>();
    auto future = heard->get_future();
    LightWeightRaruService* service = service_.get();
    ASSERT_FALSE(service_->setView(
        "L", row.view,
        [heard, service](const error_code& code) {
          kelda::RecursiveMutexLock lock(service->getMutex());
          heard->set_value({code, service->getSetViewsInProgress().count("L") != 0});
        },
        false));
    const auto outcome = await(future);
    EXPECT_FALSE(outcome.first) << outcome.first;
    EXPECT_FALSE(outcome.second) << "the mark outlived the answer";
    EXPECT_TRUE(testsupport::waitUntil([&] { return setViewsRunning() == 0; }));
  }
}

// One row per way through the states to a completed set-view.
struct MoveCase {
  const char* name;
  // Where the vault lives: 'a' a real base vault, 'n' the null base
  // vault, 't' the target itself.
  char from;
  bool targetKnown;
  std::int64_t viewId;
  std::int64_t expectedViewId;
};

TEST_F(SetViewStateMachineTest, EachWayThroughTheStatesLeavesTheRecordsItShould) {
  const MoveCase cases[] = {
      {"real base vault, target created", 'a', false, 4, 5},
      {"real base vault, target known", 'a', true, 4, 5},
      {"null base vault, target created: view id 0", 'n', false, 0, 0},
      {"null base vault, target known: view id kept", 'n', true, 4, 4},
      {"already in the target: view id + 1, nothing copied", 't', true, 4, 5},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const View view = viewOf(1, 1, 1);
    const std::string target = baseVaultId(view);
    const std::string a = baseOf('a');
    std::map<std::string, KeyValueSet> persisted;
    KeyValueSet targetRecords;
    if (row.from == 'a') persisted[a] = lightweightRecords("L", a, row.viewId, kData);
    if (row.from == 't') {
      targetRecords = lightweightRecords("L", target, row.viewId, kData);
      targetRecords.emplace("_VIEW", view.toString());
    }
    if (row.targetKnown) targetRecords.emplace("_VIEW", view.toString());
    if (!targetRecords.empty()) persisted[target] = targetRecords;
    start(persisted);
    if (row.from == 'n') mapVault("L", nullBaseVaultId, row.viewId);
    const std::uint64_t created =
        counterValue(LightWeightRaruServiceCounter::CorepicoCreateVaultFailures);

    const Answer answer = setView("L", view);

    EXPECT_FALSE(answer.immediate);
    ASSERT_TRUE(answer.completed);
    EXPECT_FALSE(*answer.completed);
    const KeyValueSet data = row.from == 'n' ? KeyValueSet{} : kData;
    EXPECT_EQ(records(target), moved("L", target, row.expectedViewId, view, data));
    if (row.from == 'a') {
      EXPECT_EQ(records(a), KeyValueSet{});
    }
    EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{target, row.expectedViewId, ""}));
    EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::CorepicoCreateVaultFailures), created);
  }
}

TEST_F(SetViewStateMachineTest, AVaultThisNodeDoesNotMapIsRefusedBeforeAnythingIsCreated) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 1)}});
  const auto before = coreVaults();
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known);
    const View view = viewOf(1, 1, known ? 2 : 3);
    if (known) {
      ASSERT_EQ(setView("L", view).completed, std::optional<error_code>(error_code()));
    }
    const auto vaults = coreVaults();
    const Answer answer = setView("nobody", view);
    EXPECT_EQ(answer.immediate, makeRaruError(raru_no_such_vault));
    EXPECT_FALSE(answer.completed);
    EXPECT_EQ(coreVaults(), vaults);
  }
  EXPECT_EQ(lightweightVaults().count("nobody"), 0u);
}

// Anyone may make a core vault of the id of the base vault a view names,
// with members of its own, before this node moves a vault there: whether
// this node has seen a record of it or not, the set-view refuses it, and
// the vault, its records and that core vault stay as they were.
TEST_F(SetViewStateMachineTest, ABaseVaultOfOtherMembersTakesNothingIn) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 4, kData)}});
  for (const bool known : {false, true}) {
    SCOPED_TRACE(known ? "known here" : "not known here");
    const View view = viewOf(1, known ? 2 : 3, 1);
    const std::string ahead = baseVaultId(view);
    ASSERT_FALSE(service_->getCoreService()->createVaultWithView(ahead, madeUpView('x')));
    if (known) {
      // A record of it makes it known here.
      write(ahead, {{"bait", "x"}});
      ASSERT_TRUE(knownBaseVault(ahead));
    }
    const auto vaults = coreVaults();
    const KeyValueSet held = records(ahead);

    const Answer answer = setView("L", view);

    EXPECT_EQ(answer.immediate, systemCode(EEXIST));
    EXPECT_FALSE(answer.completed);
    EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{a, 4, ""}));
    EXPECT_EQ(records(a), lightweightRecords("L", a, 4, kData));
    EXPECT_EQ(records(ahead), held);
    EXPECT_EQ(coreVaults(), vaults);
  }
  // A view whose base vault nobody made still moves it.
  const View view = viewOf(1, 1, 1);
  EXPECT_EQ(setView("L", view).completed, std::optional<error_code>(error_code()));
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{baseVaultId(view), 5, ""}));
  service_->checkInvariants();
}

TEST_F(SetViewStateMachineTest, AViewTheCoreRefusesEndsAtItsCreateStepWithNothingMapped) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 1, kData)}});
  View heavy;
  heavy.insert(getNodeId(), std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t failures =
      counterValue(LightWeightRaruServiceCounter::CorepicoCreateVaultFailures);

  const Answer answer = setView("L", heavy);

  EXPECT_EQ(answer.immediate, systemCode(EINVAL));
  EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::CorepicoCreateVaultFailures), failures + 1);
  EXPECT_EQ(records(a), lightweightRecords("L", a, 1, kData));
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{a, 1, ""}));
}

TEST_F(SetViewStateMachineTest, ATransitionalViewUsesAMigrationBaseVaultThatTheNextMoveDestroys) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 1, kData)}});
  const View view = viewOf(1, 1, 1);

  ASSERT_EQ(setView("L", view, true).completed, std::optional<error_code>(error_code()));
  const std::string migration = lightweightVaults().at("L").baseVaultId;
  EXPECT_NE(migration, baseVaultId(view));
  KeyValueSet expected = moved("L", migration, 2, view, kData);
  expected.emplace("_MIGRATION_VIEW_MARKER+L", std::to_string(service_->getSecondsSinceEpoch()));
  EXPECT_EQ(records(migration), expected);

  // Back to a plain view: the marker stays behind until the migration base
  // vault goes, which it does once the vault has left it.
  ASSERT_EQ(setView("L", view).completed, std::optional<error_code>(error_code()));
  EXPECT_EQ(records(baseVaultId(view)), moved("L", baseVaultId(view), 3, view, kData));
  const auto vaults = coreVaults();
  EXPECT_EQ(std::count(vaults.begin(), vaults.end(), migration), 0);
}

TEST_F(SetViewStateMachineTest, TwoMigrationSetViewsOfOneViewGetTwoBaseVaults) {
  start();
  const View view = viewOf(2, 2, 2);
  ASSERT_TRUE(view.isMigrationView());
  const auto service = std::static_pointer_cast<LightWeightRaruService>(service_);
  const SetViewStateMachine first(
      service, "L", view, [](const error_code&) {}, false, 1);
  const SetViewStateMachine second(
      service, "L", view, [](const error_code&) {}, false, 2);
  const SetViewStateMachine plain(
      service, "L", viewOf(1, 1, 1), [](const error_code&) {}, false, 3);
  EXPECT_NE(first.getNewBaseVaultId(), second.getNewBaseVaultId());
  EXPECT_NE(first.getNewBaseVaultId(), baseVaultId(view));
  EXPECT_EQ(plain.getNewBaseVaultId(), baseVaultId(viewOf(1, 1, 1)));
}

TEST_F(SetViewStateMachineTest, MaxRecoveryRetriesIsReadWithItsDefaultAndCap) {
  start();
  const auto service = std::static_pointer_cast<LightWeightRaruService>(service_);
  const struct {
    const char* value;
    std::uint32_t expected;
  } cases[] = {{nullptr, 10}, {"0", 0}, {"5000", 1000}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value ? row.value : "absent");
    if (row.value) config_.set("/Raru/MaxRecoveryRetries", row.value);
    const SetViewStateMachine machine(
        service, "L", viewOf(1, 1, 1), [](const error_code&) {}, false, 1);
    EXPECT_EQ(machine.getMaxRecoveryRetries(), row.expected);
  }
}

TEST_F(SetViewStateMachineTest, UpdatingTheLocalMapNeverLowersAViewId) {
  start();
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);
  auto machine = std::make_shared<SetViewStateMachine>(
      std::static_pointer_cast<LightWeightRaruService>(service_), "L", view,
      [](const error_code&) {}, false, 1);
  const struct {
    std::int64_t stored;
    std::int64_t written;
    std::int64_t expected;
  } cases[] = {{7, 6, 7}, {7, 7, 7}, {7, 8, 8}};
  for (const auto& row : cases) {
    mapVault("L", baseOf('a'), row.stored);
    onServiceLoop([&] {
      machine->getNewViewId() = row.written;
      machine->updateLocalVaultMap();
    });
    const auto entry = lightweightVaults().at("L");
    EXPECT_EQ(entry.viewId, row.expected);
    EXPECT_EQ(entry.baseVaultId,
              row.expected == row.stored && row.written < row.stored ? baseOf('a') : target);
  }
}

// The conditional machine: the view changes only while the stored view id
// is at most maxViewId; a migration base vault made for a refused change
// goes again.
TEST_F(SetViewStateMachineTest, TheConditionalSetViewChangesOnlyUpToItsMaxViewId) {
  const struct {
    std::int64_t maxViewId;
    bool reconfigured;
  } cases[] = {{4, true}, {3, false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.maxViewId);
    const std::string a = baseOf('a');
    start({{a, lightweightRecords("L", a, 4, kData)}});
    const View view = viewOf(2, 2, 2);  // a one-off migration base vault
    const auto before = coreVaults();

    const Answer answer = setViewConditional("L", view, row.maxViewId);

    EXPECT_FALSE(answer.immediate);
    ASSERT_TRUE(answer.completed);
    EXPECT_FALSE(*answer.completed);
    EXPECT_EQ(answer.reconfigured, row.reconfigured);
    if (row.reconfigured) {
      EXPECT_EQ(records(a), KeyValueSet{});
      EXPECT_NE(lightweightVaults().at("L").baseVaultId, a);
    } else {
      EXPECT_EQ(records(a), lightweightRecords("L", a, 4, kData));
      EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{a, 4, ""}));
      EXPECT_EQ(coreVaults(), before);
    }
  }
}

// The retry limit: a stale mapping in the old base vault leaves it unchanged
// (reconfigured false); in the new base vault the old one already names it
// (reconfigured true).
TEST_F(SetViewStateMachineTest, PassingTheRetryLimitSaysWhetherTheOldBaseVaultChanged) {
  config_.set("/Raru/MaxRecoveryRetries", "0");
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);
  const std::string a = baseOf('a');
  const struct {
    const char* name;
    bool staleInOld;
    bool reconfigured;
  } cases[] = {{"stale in the old base vault", true, false},
               {"newer mapping in the new base vault", false, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    KeyValueSet targetRecords{{"_VIEW", view.toString()}};
    if (!row.staleInOld) targetRecords.emplace("_VIEW_ID+L", "9");
    start({{a, lightweightRecords("L", a, 4, kData)}, {target, targetRecords}});
    if (row.staleInOld) mapVault("L", a, 3);
    const std::uint64_t exceeded =
        counterValue(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded);

    const Answer answer = setViewConditional("L", view, 100);

    ASSERT_TRUE(answer.completed);
    EXPECT_EQ(*answer.completed, makeRaruError(raru_not_ready));
    EXPECT_EQ(answer.reconfigured, row.reconfigured);
    EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::RecoveryRetryLimitExceeded),
              exceeded + 1);
    EXPECT_EQ(service_->recoveryCount(), 0u);
  }
}

TEST_F(SetViewStateMachineTest, AStaleMappingIsRecoveredAndTheMoveRetried) {
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 4, kData)}});
  mapVault("L", a, 3);
  RecoveryScript script;
  script.rewrite = [this, a](const std::string&) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    service.getLightweightVaults()["L"] = LightweightVaultEntry{a, 4, ""};
  };
  setRecoveryScript(script);
  const std::uint64_t retries = counterValue(LightWeightRaruServiceCounter::SetViewRecoveryRetries);

  const Answer answer = setView("L", view);

  ASSERT_TRUE(answer.completed);
  EXPECT_FALSE(*answer.completed);
  EXPECT_EQ(service_->recoveryCount(), 1u);
  EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::SetViewRecoveryRetries), retries + 1);
  EXPECT_EQ(records(target), moved("L", target, 5, view, kData));
  EXPECT_EQ(records(a), KeyValueSet{});
}

// A calendar that cannot be read fails the step that writes the migration
// marker; the operation ends and the vault can be set again.
TEST_F(SetViewStateMachineTest, AnUnreadableCalendarFailsTheMoveAndFreesTheVault) {
  calendar_ = [] { return std::numeric_limits<std::time_t>::max(); };
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 1, kData)}});
  ASSERT_THROW(service_->getSecondsSinceEpoch(), std::runtime_error);

  const Answer answer = setView("L", viewOf(1, 1, 1), true);

  ASSERT_TRUE(answer.completed);
  EXPECT_EQ(*answer.completed, systemCode(ECANCELED));
  EXPECT_EQ(lightweightVaults().at("L").baseVaultId, a);
  // The mark is gone: the next set-view is accepted.
  EXPECT_FALSE(setView("L", viewOf(1, 1, 1)).immediate);
}

// A refused clean-up still records the new mapping: the vault lives in the
// new base vault now. The clean-up's ERASE of "L+k_1" would also select
// "L+kX1", so it is refused before it is sent.
TEST_F(SetViewStateMachineTest, ARefusedCleanUpStillMapsTheVaultToItsNewBaseVault) {
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);
  const std::string a = baseOf('a');
  const KeyValueSet data{{"k_1", "one"}, {"kX1", "two"}};
  start({{a, lightweightRecords("L", a, 4, data)}});

  const Answer answer = setView("L", view);

  ASSERT_TRUE(answer.completed);
  EXPECT_FALSE(*answer.completed);
  EXPECT_EQ(records(target), moved("L", target, 5, view, data));
  EXPECT_EQ(records(a).count("L+k_1"), 1u);
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{target, 5, ""}));
}

// Patterns: a GET or ERASE that would select a record of another vault is
// never sent; nothing of that vault moves.
TEST_F(SetViewStateMachineTest, PatternsThatReachAnotherVaultAreRefused) {
  const View view = viewOf(1, 1, 1);
  const std::string target = baseVaultId(view);
  const std::string a = baseOf('a');
  const struct {
    const char* name;
    const char* vault;
    KeyValueSet foreign;
  } cases[] = {
      {"a_b+% also selects aXb's records", "a_b", lightweightRecords("aXb", a, 1, {{"k", "x"}})},
      {"_MIGRATION_VIEW_MARKER+L also selects xMIGRATION_VIEW_MARKER+L",
       "L",
       {{"xMIGRATION_VIEW_MARKER+L", "123"}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    KeyValueSet old = lightweightRecords(row.vault, a, 4, kData);
    old.insert(row.foreign.begin(), row.foreign.end());
    start({{a, old}});

    const Answer answer = setView(row.vault, view);

    EXPECT_FALSE(answer.immediate);
    ASSERT_TRUE(answer.completed);
    EXPECT_EQ(*answer.completed, systemCode(EINVAL));
    EXPECT_EQ(records(a), old);
    KeyValueSet targetRecords = records(target);
    for (const auto& record : row.foreign) EXPECT_EQ(targetRecords.count(record.first), 0u);
    EXPECT_EQ(lightweightVaults().at(row.vault).baseVaultId, a);
  }
}

// A core whose set-view of a base vault fails: refused at once, or accepted
// and answered with an error from the core's own loop, as a reconfiguration
// that fails does.
class FailingSetViewCore : public CoreRaruService {
 public:
  FailingSetViewCore(ReplicatorMaker maker, bool refuse, std::function<kelda::EventLoop*()> loop)
      : CoreRaruService(std::move(maker)), refuse_(refuse), loop_(std::move(loop)) {}
  error_code setView(const std::string&, const View&, SetViewCallback callback, bool) override {
    if (refuse_) return systemCode(EIO);
    loop_()->post([callback] { callback(systemCode(EIO)); });
    return error_code();
  }

 private:
  const bool refuse_;
  const std::function<kelda::EventLoop*()> loop_;
};

// The set-view step of a new base vault failing either way: the migration
// base vault made for the change goes again, nothing is moved or mapped,
// and the vault can be set again.
TEST_F(SetViewStateMachineTest, AFailedSetViewOfTheNewBaseVaultDiscardsIt) {
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused at once" : "answered with an error");
    const std::string a = baseOf('a');
    start({{a, lightweightRecords("L", a, 4, kData)}}, [&](CoreRaruService::ReplicatorMaker maker) {
      return std::make_shared<FailingSetViewCore>(std::move(maker), refuse,
                                                  [this] { return core_loop_; });
    });
    const auto vaults = coreVaults();
    const std::uint64_t failures =
        counterValue(LightWeightRaruServiceCounter::CorepicoSetViewFailures);

    const Answer answer = setViewConditional("L", viewOf(2, 2, 2), 100);

    if (refuse) {
      EXPECT_EQ(answer.immediate, systemCode(EIO));
      EXPECT_FALSE(answer.completed);
    } else {
      EXPECT_FALSE(answer.immediate);
      EXPECT_EQ(answer.completed, std::optional<error_code>(systemCode(EIO)));
      EXPECT_FALSE(answer.reconfigured);
    }
    EXPECT_EQ(counterValue(LightWeightRaruServiceCounter::CorepicoSetViewFailures), failures + 1);
    EXPECT_EQ(coreVaults(), vaults);
    EXPECT_EQ(records(a), lightweightRecords("L", a, 4, kData));
    EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{a, 4, ""}));
    EXPECT_EQ(setViewConditional("L", viewOf(2, 2, 2), 100).immediate,
              refuse ? systemCode(EIO) : error_code());
  }
}

// Stop abandons each running set-view: its caller hears Raru 4 once with
// reconfigured false and nothing is destroyed; a recovery that completes
// after its machine has gone reaches nobody.
TEST_F(SetViewStateMachineTest, AbandonAnswersEachAcceptedCallerOnceAndDestroysNothing) {
  const std::string a = baseOf('a');
  const std::string b = baseOf('b');
  const View plain = viewOf(1, 1, 1);
  start({{a, lightweightRecords("R", a, 4)},
         {b, lightweightRecords("W", b, 4)},
         {baseVaultId(plain), {{"_VIEW", plain.toString()}}}});
  mapVault("R", a, 3);  // stale: its move waits for a held recovery
  RecoveryScript script;
  script.hold = true;
  setRecoveryScript(script);
  const View view = viewOf(2, 2, 2);  // migration base vaults, which a discard would destroy
  std::atomic<int> recovering{0}, waiting{0};
  std::vector<std::pair<error_code, bool>> answers(2);
  const auto counting = [&answers](std::atomic<int>& calls, int slot) {
    return [&calls, &answers, slot](const error_code& code, bool reconfigured) {
      if (++calls == 1) answers[slot] = {code, reconfigured};
    };
  };
  ASSERT_FALSE(service_->setViewConditional("R", view, 100, counting(recovering, 0)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return service_->recoveryCount() == 1; }));
  const auto recovery = service_->recovery(0);
  performNow(false);
  ASSERT_FALSE(service_->setViewConditional("W", plain, 100, counting(waiting, 1)));
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(b) == 1; }));
  const auto vaults = coreVaults();

  EXPECT_EQ(service_->stop(), 0);

  for (int slot : {0, 1}) {
    EXPECT_EQ(answers[slot].first, makeRaruError(raru_timed_out)) << slot;
    EXPECT_FALSE(answers[slot].second) << slot;
  }
  recovery->completion()(error_code());
  EXPECT_EQ(recovering.load(), 1);
  EXPECT_EQ(waiting.load(), 1);
  ASSERT_EQ(service_->getCoreService()->start(), 0);
  EXPECT_EQ(coreVaults(), vaults);
  EXPECT_EQ(service_->getCoreService()->stop(), 0);
}

// Stop in each state that waits for the core: the caller hears Raru 4 once
// with reconfigured false, and no base vault goes, not even a migration base
// vault made for the change.
TEST_F(SetViewStateMachineTest, AbandonInEachStateWaitingForTheCoreAnswersOnceAndDestroysNothing) {
  const std::string a = baseOf('a');
  const View plain = viewOf(1, 1, 1);
  const std::string target = baseVaultId(plain);
  const struct {
    const char* state;
    bool fromNull;
    bool targetKnown;
    View view;
  } cases[] = {
      {"awaiting the new base vault's set-view", false, false, viewOf(2, 2, 2)},
      {"awaiting the old base vault's update", false, true, plain},
      {"awaiting the new base vault's update", true, true, plain},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.state);
    std::map<std::string, KeyValueSet> persisted{{a, lightweightRecords("L", a, 4, kData)}};
    if (row.targetKnown) persisted[target] = {{"_VIEW", plain.toString()}};
    start(persisted);
    if (row.fromNull) mapVault("L", nullBaseVaultId, 4);
    const auto before = coreVaults();
    performNow(false);
    std::atomic<int> calls{0};
    std::pair<error_code, bool> answer;
    ASSERT_FALSE(service_->setViewConditional(
        "L", row.view, 100, [&calls, &answer](const error_code& code, bool reconfigured) {
          if (++calls == 1) answer = {code, reconfigured};
        }));
    // The base vault whose step waits: the one made for the change, else
    // the one the first step goes to.
    std::string waiting = row.fromNull ? target : a;
    if (!row.targetKnown) {
      ASSERT_TRUE(testsupport::waitUntil([&] { return coreVaults().size() == before.size() + 1; }));
      for (const auto& id : coreVaults()) {
        if (std::count(before.begin(), before.end(), id) == 0) waiting = id;
      }
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCommands(waiting) == 1; }));
    const auto vaults = coreVaults();

    EXPECT_EQ(service_->stop(), 0);

    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(answer.first, makeRaruError(raru_timed_out));
    EXPECT_FALSE(answer.second);
    ASSERT_EQ(service_->getCoreService()->start(), 0);
    EXPECT_EQ(coreVaults(), vaults);
    EXPECT_EQ(service_->getCoreService()->stop(), 0);
  }
}

TEST_F(SetViewStateMachineTest, TheLoopStoppingUnderAWaitingRequestFreesTheVault) {
  const std::string a = baseOf('a');
  start({{a, lightweightRecords("L", a, 2)}});
  std::promise<void> release = holdLoopThenStop();
  std::atomic<int> calls{0};
  auto request = std::async(std::launch::async, [&] {
    return service_->setView(
        "L", viewOf(1, 1, 1), [&calls](const error_code&) { ++calls; }, false);
  });
  ASSERT_TRUE(testsupport::waitUntil([&] { return setViewsRunning() == 2; }));
  release.set_value();
  EXPECT_EQ(await(request), makeRaruError(raru_not_started));
  EXPECT_EQ(setViewsRunning(), 0u);
  EXPECT_FALSE(service_->markSetViewInProgress("L"));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace raru
