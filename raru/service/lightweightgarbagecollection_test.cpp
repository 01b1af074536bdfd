/*
 * Checks which base vaults and which of their records a garbage collection removes, from the
 * records left in the store, the log lines and a failure counter. GarbageCollectionTest runs the
 * service over a HookedCore, which can act straight after an enumeration and can fail the
 * destruction of one vault. The first two tests collect whole vaults through control commands; the
 * last two collect _ERASE records inside one vault on a timer. Time belongs to the test: calendar_
 * fixes the calendar and advance() moves the loop's clock.
 */
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/capture_appender.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/opmachinefixture.h"

namespace raru {
namespace {

using boost::system::error_code;
using testing::baseOf;
using testing::counterValue;
using testing::systemCode;
using Counter_ = LightWeightRaruServiceCounter;

// A core whose enumeration can be followed by a write (as a set-view
// racing the collection would), and whose destruction of one vault fails.
class HookedCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;
  // The hook runs after the base class has filled `vaults`, so what it writes is in the store but
  // not in the map the caller goes on to judge.
  error_code enumerateVaults(std::map<std::string, KeyValueSet>& vaults) override {
    const error_code result = CoreRaruService::enumerateVaults(vaults);
    if (afterEnumeration) afterEnumeration();
    return result;
  }
  error_code destroyVault(const std::string& vaultId) override {
    if (vaultId == failingDestroy) return makeRaruError(raru_not_ready);
    return CoreRaruService::destroyVault(vaultId);
  }
  std::function<void()> afterEnumeration;
  std::string failingDestroy;
};

// A view of `weights.size()` new members with those weights.
View viewOf(const std::vector<std::uint32_t>& weights) {
  View view;
  // Guid::generate() gives each member a new identity, so two views built from the same weights
  // still differ in their digests and base vault names.
  for (const std::uint32_t weight : weights) view.insert(Guid::generate(), weight);
  return view;
}
std::string baseVaultOf(const View& view) {
  return baseVaultPrefix + view.digest();
}

class GarbageCollectionTest : public testing::OpMachineTest {
 protected:
  void startHooked(const std::map<std::string, KeyValueSet>& persisted) {
    start(persisted, [this](CoreRaruService::ReplicatorMaker maker) {
      auto core = std::make_shared<HookedCore>(std::move(maker));
      core_ = core.get();
      return core;
    });
  }
  // Which of `vaults` this node still holds.
  std::set<std::string> held(const std::set<std::string>& vaults) {
    // A vault counts as held while records() finds something in it, so one stored empty would look
    // destroyed; the tests that use this give each vault a _VIEW record.
    std::set<std::string> found;
    for (const auto& vault : vaults) {
      if (!records(vault).empty()) found.insert(vault);
    }
    return found;
  }
  std::size_t pendingCollections() {
    LightWeightRaruService& service = *service_;
    // The timer map changes on other threads while a test polls this method, so it is read under
    // the service's mutex.
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getBaseVaultGarbageCollectionTimers().size();
  }
  // Moves the loop's clock; the loop sleeps on real time, so it is woken
  // twice, the second time after a timer pass at the new time.
  void advance(int seconds) {
    clock_.advance(boost::posix_time::seconds(seconds));
    onServiceLoop([] {});
    onServiceLoop([] {});
  }

  HookedCore* core_ = nullptr;
};

TEST_F(GarbageCollectionTest, MigrationCollectionsSelectByTheirRules) {
  const View migration = viewOf({2, 2, 2});
  const View twoHeavy = viewOf({2, 2, 1});
  const View heavyAlone = viewOf({999});
  const View other = viewOf({1});
  // The pinned calendar, read in UTC (the service counts local wall time).
  testing::TimeZone zone("UTC");
  constexpr std::int64_t now = 1000000;
  calendar_ = [] { return std::time_t{now}; };
  config_.set("/Raru/MigrationBaseVaultCleanupTimeoutSeconds", "86400");
  // With a timeout of 86400 seconds the limit lies at 1000000 - 86400 = 913600. `expired` is
  // 913599, one second older, and `boundary` is the limit itself.
  const std::string expired = std::to_string(now - 86400 - 1);
  const std::string boundary = std::to_string(now - 86400);
  // New-style base vaults are named after another view.
  const auto newStyle = [&](char digit) { return baseOf(digit); };
  // The first three vaults are named after the view they record, and '0' records a view that does
  // not parse. Vaults 1 to 8 vary the new-style conditions: the marker's value (1, 2, 3), several
  // markers (4), no marker (5), an unreadable one (6), a view of other weights (7) and a
  // lightweight vault still mapped in (8). "legacy" is no base vault.
  const std::map<std::string, KeyValueSet> persisted = {
      {baseVaultOf(migration), {{"_VIEW", migration.toString()}}},
      {baseVaultOf(twoHeavy), {{"_VIEW", twoHeavy.toString()}}},
      {baseVaultOf(heavyAlone), {{"_VIEW", heavyAlone.toString()}}},
      {baseOf('0'), {{"_VIEW", "[ not a view ]"}}},
      {newStyle('1'), {{"_MIGRATION_VIEW_MARKER+a", expired}, {"_VIEW", migration.toString()}}},
      {newStyle('2'), {{"_MIGRATION_VIEW_MARKER+a", boundary}, {"_VIEW", migration.toString()}}},
      {newStyle('3'), {{"_MIGRATION_VIEW_MARKER+a", "0"}, {"_VIEW", migration.toString()}}},
      {newStyle('4'),
       {{"_MIGRATION_VIEW_MARKER+a", expired},
        {"_MIGRATION_VIEW_MARKER+b", boundary},
        {"_VIEW", migration.toString()}}},
      {newStyle('5'), {{"_VIEW", migration.toString()}}},
      {newStyle('6'), {{"_MIGRATION_VIEW_MARKER+a", "zz"}, {"_VIEW", migration.toString()}}},
      {newStyle('7'), {{"_MIGRATION_VIEW_MARKER+a", expired}, {"_VIEW", other.toString()}}},
      {newStyle('8'),
       {{"_MIGRATION_VIEW_MARKER+a", expired},
        {"_VIEW", migration.toString()},
        {"_VIEW_ID+a", "1"}}},
      {"legacy", {{"_VIEW", migration.toString()}}},
  };
  std::set<std::string> all;
  for (const auto& vault : persisted) all.insert(vault.first);
  startHooked(persisted);

  CaptureGuard log(log4cxx::Logger::getRootLogger());
  EXPECT_EQ(service_->executeControlCommand("old migration base vaults erase").first,
            systemCode(0));
  std::set<std::string> expected = all;
  // Weights of 2, 2, 1 or a single 999 do not qualify. Vaults 1 to 6 and 8 record the same view
  // but are not named after it, so this command leaves them.
  expected.erase(baseVaultOf(migration));
  EXPECT_EQ(held(all), expected);
  EXPECT_EQ(log.count("Found old-style migration base vault " + baseVaultOf(migration)), 1);

  EXPECT_EQ(service_->executeControlCommand("new migration base vaults erase").first,
            systemCode(0));
  // Just vault 1 goes. In vault 4 the marker at the boundary outweighs the expired one, and vault
  // 8 is kept in spite of its expired marker because of its _VIEW_ID record.
  expected.erase(newStyle('1'));
  EXPECT_EQ(held(all), expected);
  EXPECT_EQ(log.count("Destroying new-style migration base vault"), 1);
  EXPECT_EQ(counterValue(Counter_::DestroyBaseVaultFailures), 0u);
}

TEST_F(GarbageCollectionTest, UnusedBaseVaultsOfARemovedNode) {
  const Guid removed = Guid::generate();
  const std::string id = removed.toString();
  const std::string withNode = "[ " + Guid::generate().toString() + "(1), " + id + "(1), ]";
  const std::string without = "[ " + Guid::generate().toString() + "(1), ]";
  // At the enumeration a, d and e are candidates; b already holds a lightweight vault, and the
  // view of c does not name the removed node.
  startHooked({{baseOf('a'), {{"_VIEW", withNode}}},
               {baseOf('b'), {{"_VIEW", withNode}, {"_VIEW_ID+L", "1"}}},
               {baseOf('c'), {{"_VIEW", without}}},
               {baseOf('d'), {{"_VIEW", withNode}}},
               {baseOf('e'), {{"_VIEW", withNode}}},
               {"legacy", {{"_VIEW", withNode}}}});
  const std::set<std::string> all{baseOf('a'), baseOf('b'), baseOf('c'),
                                  baseOf('d'), baseOf('e'), "legacy"};
  // A set-view moves a vault into d after the enumeration; the first
  // candidate's destruction fails.
  core_->afterEnumeration = [this] {
    core_->afterEnumeration = nullptr;
    write(baseOf('d'), {{"_VIEW_ID+moved", "2"}});
  };
  // The hooks are set after startHooked(), because the start enumerates the vaults through the
  // same core and would already trigger the write.
  core_->failingDestroy = baseOf('a');
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  EXPECT_EQ(service_->executeControlCommand("unused base vaults erase " + id).first, systemCode(0));
  // Of the candidates only e is gone: the failure on a does not end the run, and the write into d
  // is noticed before d is destroyed.
  EXPECT_EQ(held(all),
            (std::set<std::string>{baseOf('a'), baseOf('b'), baseOf('c'), baseOf('d'), "legacy"}));
  EXPECT_EQ(log.count("Failed to garbage collect base vault " + baseOf('a')), 1);
  EXPECT_EQ(log.count("Keeping base vault " + baseOf('d')), 1);
  EXPECT_EQ(counterValue(Counter_::DestroyBaseVaultFailures), 1u);
  // A node that is in no view destroys nothing.
  EXPECT_EQ(
      service_->executeControlCommand("unused base vaults erase " + Guid::generate().toString())
          .first,
      systemCode(0));
  EXPECT_EQ(held(all).size(), 5u);
}

TEST_F(GarbageCollectionTest, EraseRecordsGoThirtySecondsAfterTheFirstScheduling) {
  real_collection_ = true;
  config_.set("/Raru/BaseVaultCleanupTimoutSeconds", "30");
  const std::string b = baseOf('b');
  startHooked({{b, {{"_ERASE+L1", "1"}, {"_ERASE+L2", "1"}, {"L3+k", "v"}, {"_VIEW", "[ ]"}}}});
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  onServiceLoop([&] { service_->scheduleBaseVaultGarbageCollection(b); });
  // Counted from the first scheduling, the clock reaches 20, then 29, then 30 seconds. If the
  // second scheduling restarted the wait, the collection would not come before 50 seconds.
  advance(20);
  onServiceLoop([&] { service_->scheduleBaseVaultGarbageCollection(b); });
  EXPECT_EQ(log.count("Scheduling garbage collection cleanup for base vault"), 1);
  advance(9);
  EXPECT_EQ(records(b).count("_ERASE+L1"), 1u);
  write(b, {{"_ERASE+L4", "1"}});  // after the scheduling: collected too
  advance(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCollections() == 0; }));
  // The completion can end the collection before the loop's timer step that
  // issued it has logged "Issued": one more loop step lets that step finish.
  onServiceLoop([] {});
  EXPECT_EQ(records(b), (KeyValueSet{{"L3+k", "v"}, {"_VIEW", "[ ]"}}));
  EXPECT_EQ(log.count("Issued CAE to garbage collect _ERASE records in base vault"), 1);
  EXPECT_EQ(log.count("Garbage collection for base vault " + b + " succeeded"), 1);
  // Nothing left to erase: a new scheduling collects again, and succeeds.
  onServiceLoop([&] { service_->scheduleBaseVaultGarbageCollection(b); });
  EXPECT_EQ(pendingCollections(), 1u);
  advance(30);
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCollections() == 0; }));
  EXPECT_EQ(log.count("Garbage collection for base vault " + b + " succeeded"), 2);
}

TEST_F(GarbageCollectionTest, AnEraseCollectionThatWouldReachOtherRecordsSendsNothing) {
  real_collection_ = true;
  config_.set("/Raru/BaseVaultCleanupTimoutSeconds", "30");
  const std::string b = baseOf('b');
  // "xERASE+k" is a record of the lightweight vault "xERASE"; the store's
  // pattern "_ERASE+%" selects it too.
  const KeyValueSet kept{{"_ERASE+L1", "1"}, {"xERASE+k", "v"}, {"XeRaSe+k", "v"}};
  startHooked({{b, kept}});
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  onServiceLoop([&] { service_->scheduleBaseVaultGarbageCollection(b); });
  advance(30);
  ASSERT_TRUE(testsupport::waitUntil([&] { return pendingCollections() == 0; }));
  // In such a pattern `_` stands for any one character and letter case is ignored, so both
  // xERASE+k and XeRaSe+k match. The collection is refused as a whole: even _ERASE+L1, which it
  // was meant to erase, stays.
  EXPECT_EQ(records(b), kept);
  EXPECT_EQ(log.count("it would also select"), 1);
  // Error 22 of the system category is EINVAL. The timer entry is removed after this failure too,
  // which is what ended the wait above.
  EXPECT_EQ(log.count("Failed to issue CAE to garbage collect _ERASE records in base vault " + b +
                      " (error: system:22"),
            1);
}

}  // namespace
}  // namespace raru
