/*
 * Drives the service's registry upkeep by handing it vault events, sync notices and feature level
 * changes, then comparing its registries with the expected state. Most tests run tables of rows
 * against one started service, so each row first overwrites the registries and clears
 * half-finished mappings that an earlier row may have left. Delivered events reach the registries
 * without being written to the store, while a sync reads only the store; sync tests therefore seed
 * it through start. The later tests follow legacy vaults: conversion start records, malformed
 * ones, and the removal of converted vaults after their grace period.
 */
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/singleton.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/opmachinefixture.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace lightweightvaulteventstest {
namespace {

using testing::baseOf;
using testing::counterValue;
using testing::hashOf;
using Counter_ = LightWeightRaruServiceCounter;

// One vault event as a publisher hands it over.
struct Event {
  // An erase carries no value, and an add ignores the one given here; only the two set kinds read
  // it.
  enum Kind { kSet, kSetNumber, kErase, kAdd } kind;
  std::string vaultId;
  std::string key;
  // For kSetNumber this must be decimal text that std::stoll accepts, since deliver parses it and
  // a bad number would throw out of the test.
  std::string value;
};

// Gives the tests direct access to the registries behind the service's mutex. The readers hand
// back copies, so a test compares them with no lock held.
class RegistryUpkeepTest : public testing::OpMachineTest {
 protected:
  // Calls the service directly on the test's thread, past any publisher. The tests compare the
  // registries as soon as this returns, so they rely on a handler having finished its work by
  // then.
  void deliver(const Event& event) {
    LightWeightRaruService& service = *service_;
    switch (event.kind) {
      case Event::kSet:
        service.onEvent(SetEvent{event.vaultId, event.key, boost::none, event.value});
        break;
      case Event::kSetNumber:
        // A set event fills one of its two optional values, the number or the text. valueText
        // turns the number back into text, so a view id sent as 7 must end up like one sent as
        // "7".
        service.onEvent(SetEvent{event.vaultId, event.key, std::stoll(event.value), boost::none});
        break;
      case Event::kErase:
        service.onEvent(EraseEvent{event.vaultId, event.key});
        break;
      case Event::kAdd:
        // The increment 1 and new value 2 are arbitrary: onAddEvent only logs them, whatever they
        // are.
        service.onEvent(AddEvent{event.vaultId, event.key, 1, 2});
        break;
    }
  }
  // The notice names the vault and nothing else, so the outcome rests on what the store holds for
  // it. A mapping that was only delivered as an event is not there, and several tests use exactly
  // that difference.
  void sync(const std::string& vaultId) {
    LightWeightRaruService& service = *service_;
    service.onEvent(paxos::SyncDoneEvent{vaultId});
  }

  // The returned set is copied before the lock is released, because the return value is built
  // before the local lock is destroyed. Returning a reference here would let the caller read the
  // set unguarded.
  std::set<std::string> baseVaults() {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getBaseVaults();
  }
  std::set<std::string> legacyVaults() {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    return service.getLegacyVaults();
  }
  // Replaces the state under one lock, so no handler sees a mix of old and new registries. The
  // legacy vault counter is not touched: a test that checks it must bring it in line with the set
  // itself.
  void setRegistries(const std::map<std::string, LightweightVaultEntry>& vaults,
                     const std::set<std::string>& bases, const std::set<std::string>& legacy) {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    service.getLightweightVaults() = vaults;
    service.getBaseVaults() = bases;
    service.getLegacyVaults() = legacy;
    // A view id still waiting for its configuration, or a claim held back from another base vault,
    // could otherwise pair up with the next row's events and change its result.
    service.getPendingMappings().clear();
    service.getHeldBackMappings().clear();
  }
  // The vault ids in the delegate's conversion registry.
  std::set<std::string> registeredConversions() {
    return testing::registeredConversionIds(*service_);
  }
};

// Each row is a small history: starting registries, events in order, and the registries expected
// afterwards. Order matters because a mapping takes two records, the view id and the
// configuration, and takes effect once both have come, whichever is first.
TEST_F(RegistryUpkeepTest, VaultEventsKeepTheRegistriesInStep) {
  // b, c and d are base vaults of their views' own; "evil" is a core vault
  // of a base vault's form whose id names no view of its members, as
  // anyone may make one and name this node in it.
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  const std::string d = baseOf('d');
  const std::string evil = baseVaultPrefix + "evil";
  using E = Event;
  struct Row {
    const char* name;
    // An entry reads as base vault, view id, new base vault; the last is empty unless a move is
    // under way. Within the vault's own base vault the view id decides: a second 7 over 7 changes
    // nothing, 8 replaces it. Under the null base vault the view id does not count, so 0 replaces
    // 5 there.
    std::map<std::string, LightweightVaultEntry> before;
    std::set<std::string> basesBefore;
    std::vector<Event> events;
    std::map<std::string, LightweightVaultEntry> vaults;
    // A mapping or data record adds its base vault even when the mapping is refused, which is why
    // evil is listed in its row. An erase mark does not: onSetEvent returns before the insert, so
    // marks from c and d leave only b. Erase events add none either.
    std::set<std::string> bases;
    std::set<std::string> legacy;
  };
  // The waiting row, traced: c claims L at 8 and M at 100, and both claims are held back because b
  // holds the two vaults. When b names c for L, the held claim applies and L becomes {c, 8, ""}.
  // When b names d for M, c's claim does not match, so M stays in b at 7 with d as its target. The
  // high number 100 wins nothing.
  const Row rows[] = {
      {"an add changes nothing",
       {},
       {},
       {{E::kAdd, b, "_VIEW_ID+L", ""}, {E::kAdd, "legacy", "k", ""}},
       {},
       {},
       {}},
      {"a mapping of the base vault itself, view id first",
       {},
       {},
       {{E::kSet, b, "_VIEW_ID+L", "7"}, {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('b')}},
       {{"L", {b, 7, ""}}},
       {b},
       {}},
      {"the same, configuration first and the view id as a number",
       {},
       {},
       {{E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('b')},
        {E::kSetNumber, b, "_VIEW_ID+L", "7"}},
       {{"L", {b, 7, ""}}},
       {b},
       {}},
      {"a mapping naming another base vault, then read there",
       {},
       {},
       {{E::kSet, b, "_VIEW_ID+L", "7"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('c')},
        {E::kSet, c, "_VIEW_ID+L", "7"},
        {E::kSet, c, "_MAPPED_CONFIGURATION+L", hashOf('c')}},
       {{"L", {c, 7, ""}}},
       {b, c},
       {}},
      {"in its own base vault an older or equal mapping changes nothing, a newer one replaces",
       {{"L", {b, 7, ""}}, {"M", {b, 7, ""}}},
       {b},
       {{E::kSet, b, "_VIEW_ID+L", "7"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('b')},
        {E::kSet, b, "_VIEW_ID+M", "8"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+M", hashOf('b')}},
       {{"L", {b, 7, ""}}, {"M", {b, 8, ""}}},
       {b},
       {}},
      {"another base vault's mapping of a held vault waits until the vault's own names it",
       {{"L", {b, 7, ""}}, {"M", {b, 7, ""}}},
       {b},
       {{E::kSet, c, "_VIEW_ID+L", "8"},
        {E::kSet, c, "_MAPPED_CONFIGURATION+L", hashOf('c')},
        {E::kSet, c, "_VIEW_ID+M", "100"},
        {E::kSet, c, "_MAPPED_CONFIGURATION+M", hashOf('c')},
        // b moves L to c, and M to d: c's claim of M stays unheard.
        {E::kSet, b, "_VIEW_ID+L", "8"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('c')},
        {E::kSet, b, "_VIEW_ID+M", "8"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+M", hashOf('d')}},
       {{"L", {c, 8, ""}}, {"M", {b, 7, d}}},
       {b, c},
       {}},
      {"a held-back mapping that its base vault erased is forgotten",
       {{"L", {b, 7, ""}}},
       {b},
       {{E::kSet, c, "_VIEW_ID+L", "8"},
        {E::kSet, c, "_MAPPED_CONFIGURATION+L", hashOf('c')},
        {E::kErase, c, "_MAPPED_CONFIGURATION+L", ""},
        {E::kSet, b, "_VIEW_ID+L", "8"},
        {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('c')}},
       {{"L", {b, 7, c}}},
       {b, c},
       {}},
      {"any recognised mapping replaces the null base vault",
       {{"L", {nullBaseVaultId, 5, ""}}},
       {},
       {{E::kSet, b, "_VIEW_ID+L", "0"}, {E::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('b')}},
       {{"L", {b, 0, ""}}},
       {b},
       {}},
      {"an erase record of the vault's own base vault drops it, another's does not",
       {{"L", {b, 7, ""}}, {"M", {b, 6, c}}},
       {b},
       {{E::kSet, c, "_ERASE+L", "1"},
        {E::kSet, d, "_ERASE+M", "1"},
        {E::kSet, c, "_ERASE+absent", "1"},
        {E::kSet, b, "_ERASE+L", ""},
        {E::kSet, c, "_ERASE+M", ""}},
       {},
       {b},
       {}},
      {"a vault named after no view of its members changes no vault",
       {{"L", {b, 7, ""}}, {"M", {b, 6, d}}, {"N", {nullBaseVaultId, 0, ""}}},
       {b, d},
       {{E::kSet, evil, "_VIEW_ID+L", "100"},
        {E::kSet, evil, "_MAPPED_CONFIGURATION+L", "evil"},
        {E::kSet, evil, "_VIEW_ID+N", "100"},
        {E::kSet, evil, "_MAPPED_CONFIGURATION+N", "evil"},
        {E::kSet, evil, "_VIEW_ID+free", "1"},
        {E::kSet, evil, "_MAPPED_CONFIGURATION+free", "evil"},
        {E::kSet, evil, "_ERASE+L", ""},
        {E::kErase, evil, "_MAPPED_CONFIGURATION+M", ""}},
       {{"L", {b, 7, ""}}, {"M", {b, 6, d}}, {"N", {nullBaseVaultId, 0, ""}}},
       {b, d, evil},
       {}},
      {"records under the null base vault's id change no vault",
       {{"N", {nullBaseVaultId, 0, ""}}},
       {},
       {{E::kSet, nullBaseVaultId, "_VIEW_ID+N", "3"},
        {E::kSet, nullBaseVaultId, "_MAPPED_CONFIGURATION+N",
         nullBaseVaultId.substr(baseVaultPrefix.size())},
        {E::kSet, nullBaseVaultId, "_ERASE+N", ""}},
       {{"N", {nullBaseVaultId, 0, ""}}},
       {nullBaseVaultId},
       {}},
      {"data records record the base vault",
       {},
       {},
       {{E::kSet, b, "L+data", "x"}, {E::kSet, baseVaultPrefix, "_VIEW", "[ ]"}},
       {},
       {b, baseVaultPrefix},
       {}},
      {"ids that only look like base vaults are legacy vaults",
       {},
       {},
       {{E::kSet, "Base", "k", "v"}, {E::kSet, "base+" + hashOf('b'), "k", "v"}},
       {},
       {},
       {"Base", "base+" + hashOf('b')}},
      {"erasing the mapping drops only a vault moving to an untracked base vault",
       {{"moving", {b, 6, c}}, {"movingHere", {b, 6, d}}, {"settled", {b, 7, ""}}},
       {b, d},
       {{E::kErase, b, "_MAPPED_CONFIGURATION+moving", ""},
        {E::kErase, b, "_MAPPED_CONFIGURATION+movingHere", ""},
        {E::kErase, b, "_MAPPED_CONFIGURATION+settled", ""},
        {E::kErase, c, "_VIEW", ""},
        {E::kErase, "legacy", "_MAPPED_CONFIGURATION+settled", ""}},
       {{"movingHere", {b, 6, d}}, {"settled", {b, 7, ""}}},
       {b, d},
       {}},
      {"only the base vault a vault lives in speaks of its move",
       {{"moving", {b, 6, c}}},
       {b},
       {{E::kErase, d, "_MAPPED_CONFIGURATION+moving", ""}},
       {{"moving", {b, 6, c}}},
       {b},
       {}},
  };
  start();
  // All three exist in the core for every row, so their mappings can be recognised. Whether one
  // counts as tracked is a separate matter, set by the row's basesBefore: c is untracked in the
  // row where the moving vault is dropped.
  for (const std::string& base : {b, c, d})
    ASSERT_FALSE(testing::createTestVault(*service_->getCoreService(), base));
  ASSERT_FALSE(service_->getCoreService()->createVaultWithView(evil, testing::madeUpView('x')));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setRegistries(row.before, row.basesBefore, {});
    for (const auto& event : row.events) deliver(event);
    EXPECT_EQ(lightweightVaults(), row.vaults);
    EXPECT_EQ(baseVaults(), row.bases);
    EXPECT_EQ(legacyVaults(), row.legacy);
    service_->checkInvariants();
  }
}

// Only what this node's own store holds tells a base vault of its own view:
// the members its configuration here decided, and for a migration base
// vault its "_VIEW" record, whether or not it marks a vault (the one that
// holds a transitional first view marks none).
TEST_F(RegistryUpkeepTest, ABaseVaultIsRecognisedByWhatThisNodesStoreHolds) {
  start();
  CoreRaruService& core = *service_->getCoreService();
  // The members that moved, first and evil are really created with. It includes this node, unlike
  // the two single-member views below, which serve only to form ids that name somebody else.
  View migration;
  migration.insert(getNodeId(), 2);
  migration.insert(Guid::generate(), 2);
  migration.insert(Guid::generate(), 2);
  View nobody;
  nobody.insert(Guid::generate(), 999);
  View nobodyElse;
  nobodyElse.insert(Guid::generate(), 999);
  const std::string b = baseOf('b');
  const std::string named = baseVaultId(migration);   // created with other members
  const std::string moved = baseVaultId(nobody);      // a migration base vault
  const std::string first = baseVaultId(nobodyElse);  // one that holds a first view
  const std::string evil = baseVaultPrefix + "evil";
  ASSERT_FALSE(testing::createTestVault(core, b));
  ASSERT_FALSE(core.createVaultWithView(named, testing::madeUpView('x')));
  ASSERT_FALSE(core.createVaultWithView(moved, migration));
  ASSERT_FALSE(core.createVaultWithView(first, migration));
  ASSERT_FALSE(core.createVaultWithView(evil, migration));
  // The "_VIEW" record equals the members the vault was created with, and that match is what gets
  // it recognised although its id names another view. Evil below has the same marker but a view
  // that differs from its members, and is refused.
  write(moved, {{"_VIEW", migration.toString()}, {"_MIGRATION_VIEW_MARKER+L", "1600000000"}});
  write(first, {{"_VIEW", migration.toString()}});
  write(evil, {{"_VIEW", testing::madeUpView('x').toString()},
               {"_MIGRATION_VIEW_MARKER+L", "1600000000"}});
  struct Row {
    const char* name;
    std::string base;
    bool recognised;
  };
  const Row rows[] = {
      {"named after its members", b, true},
      {"named after a view, with other members", named, false},
      {"a migration base vault that marks a vault moved in", moved, true},
      {"a migration base vault that holds a first view, unmarked", first, true},
      {"a mark beside a view that is not its members", evil, false},
      {"not held here", baseOf('q'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(service_->recognisesBaseVault(row.base), row.recognised);
  }
}

// A sync replaces what this node knew of a base vault: a mapping held back
// from it that its store no longer holds is forgotten.
TEST_F(RegistryUpkeepTest, ASyncForgetsTheMappingsHeldBackFromTheVault) {
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  // The unrelated record matters: a vault without records would read as destroyed, and the sync
  // would then take c out of the base vaults instead of reading it again.
  start({{b, {{"_VIEW_ID+L", "1"}, {"_MAPPED_CONFIGURATION+L", hashOf('b')}}},
         {c, {{"unrelated", "x"}}}});
  deliver({Event::kSet, c, "_VIEW_ID+L", "8"});
  deliver({Event::kSet, c, "_MAPPED_CONFIGURATION+L", hashOf('c')});
  {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    // Makes sure there is something to forget. Without this check the test would also pass if c's
    // claim had never been held back at all.
    ASSERT_EQ(service.getHeldBackMappings().size(), 1u);
  }
  sync(c);
  deliver({Event::kSet, b, "_VIEW_ID+L", "2"});
  deliver({Event::kSet, b, "_MAPPED_CONFIGURATION+L", hashOf('c')});
  // With the claim forgotten, b's move finds nothing to complete it, so L stays in b at view id 1
  // and only notes c as its target. Had the claim survived the sync, L would have gone to c at
  // view id 8.
  EXPECT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{b, 1, c}));
}

// A member behind on a vault's old base vault may get, by a transfer, that
// base vault's state after the vault's move and clean-up, without ever
// seeing the move: the vault then goes where the mappings held back for it
// lead, when they lead to one base vault.
TEST_F(RegistryUpkeepTest, AVaultGoneFromItsBaseVaultByATransferGoesWhereItsClaimsLead) {
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  const std::string d = baseOf('d');
  // This is b's state after the clean-up: it has a record, so the read succeeds, but no mapping of
  // L. With no record at all b would count as destroyed, and L would be dropped without asking
  // where its claims lead.
  start({{b, {{"_VIEW", "cleaned"}}}, {c, {{"x", "1"}}}, {d, {{"x", "1"}}}});
  struct Row {
    const char* name;
    std::vector<std::string> claiming;  // base vaults whose settled mapping was held back
    std::map<std::string, LightweightVaultEntry> vaults;
  };
  const Row rows[] = {
      {"one claim", {c}, {{"L", {c, 8, ""}}}},
      {"no claim", {}, {}},
      {"two claims", {c, d}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setRegistries({{"L", {b, 1, ""}}}, {b, c, d}, {});
    for (const std::string& base : row.claiming) {
      deliver({Event::kSet, base, "_VIEW_ID+L", "8"});
      // Cutting the prefix off the id gives the configuration that names the claiming base vault
      // itself, so the claim says that L has settled there, not that it is moving on.
      deliver({Event::kSet, base, "_MAPPED_CONFIGURATION+L", base.substr(baseVaultPrefix.size())});
    }
    // The claims alone must not move L while b holds it. Whatever differs after the sync is then
    // the work of the sync.
    ASSERT_EQ(lightweightVaults().at("L"), (LightweightVaultEntry{b, 1, ""}));
    sync(b);
    EXPECT_EQ(lightweightVaults(), row.vaults);
    service_->checkInvariants();
  }
}

// A sync re-reads a base vault by the same rules as its events: a
// stranger's vault changes no vault, whatever it holds.
TEST_F(RegistryUpkeepTest, ASyncOfAStrangersVaultChangesNoVault) {
  const std::string b = baseOf('b');
  const std::string evil = baseVaultPrefix + "evil";
  start({{b,
          {{"_VIEW_ID+L", "1"},
           {"_MAPPED_CONFIGURATION+L", hashOf('b')},
           {"_VIEW_ID+M", "1"},
           {"_MAPPED_CONFIGURATION+M", hashOf('b')}}},
         {evil,
          {{"_VIEW_ID+L", "100"},
           {"_MAPPED_CONFIGURATION+L", "evil"},
           {"_ERASE+M", ""},
           {"_VIEW_ID+free", "3"},
           {"_MAPPED_CONFIGURATION+free", "evil"}}}});
  const std::map<std::string, LightweightVaultEntry> loaded{{"L", {b, 1, ""}}, {"M", {b, 1, ""}}};
  // The load at start has to refuse evil's records too. If it let them in, the comparison after
  // the sync would start from a state that was already wrong.
  ASSERT_EQ(lightweightVaults(), loaded);
  sync(evil);
  EXPECT_EQ(lightweightVaults(), loaded);
  // Evil is tracked all the same: the sync inserts a base vault before it looks at its records,
  // and refusing those records does not take it out again.
  EXPECT_EQ(baseVaults(), (std::set<std::string>{b, evil}));
  service_->checkInvariants();
}

// Each row starts from registries that disagree with the store and syncs a single vault. Those the
// store has no records for, such as c, "destroyed" and "untracked", read as no such vault and take
// the handler's destruction path.
TEST_F(RegistryUpkeepTest, ASyncRereadsTheVaultFromTheStore) {
  const std::string b = baseOf('b');
  const std::string c = baseOf('c');
  // Vault "gone" has an erase mark but no mapping, so it already leaves in the pass over the
  // vaults held in b, and the mark then finds nothing to drop. Vault "bad" has a view id that is
  // no number; it yields no entry and must not keep L from loading.
  start({{b,
          {{"_ERASE+gone", "1"},
           {"_MAPPED_CONFIGURATION+L", hashOf('b')},
           {"_VIEW", "[ ]"},
           {"_VIEW_ID+L", "4"},
           {"_VIEW_ID+bad", "x"},
           {"_MAPPED_CONFIGURATION+bad", hashOf('b')}}},
         {"legacy", {{"k", "v"}}}});
  struct Row {
    const char* name;
    std::string synced;
    std::map<std::string, LightweightVaultEntry> before;
    std::set<std::string> basesBefore;
    std::set<std::string> legacyBefore;
    std::map<std::string, LightweightVaultEntry> vaults;
    std::set<std::string> bases;
    std::set<std::string> legacy;
    std::uint64_t legacyCount;
  };
  // In the row for c, "in" lives there and goes with it, while "movingIn" still lives in b and
  // stays, with its target unchanged although c is no longer tracked.
  const Row rows[] = {
      {"a base vault's records",
       b,
       {{"gone", {b, 1, ""}}},
       {},
       {},
       {{"L", {b, 4, ""}}},
       {b},
       {},
       0},
      {"a legacy vault's records", "legacy", {}, {}, {}, {}, {}, {"legacy"}, 1},
      {"a base vault with no record here",
       c,
       {{"in", {c, 3, ""}}, {"movingIn", {b, 3, c}}, {"elsewhere", {b, 3, ""}}},
       {b, c},
       {},
       {{"movingIn", {b, 3, c}}, {"elsewhere", {b, 3, ""}}},
       {b},
       {},
       0},
      {"a vault of the null base vault's id with no record here",
       nullBaseVaultId,
       {{"unset", {nullBaseVaultId, 0, ""}}},
       {nullBaseVaultId},
       {},
       {{"unset", {nullBaseVaultId, 0, ""}}},
       {},
       {},
       0},
      {"a legacy vault with no record here",
       "destroyed",
       {},
       {},
       {"destroyed", "other"},
       {},
       {},
       {"other"},
       1},
      {"an untracked legacy vault with no record here leaves the count alone",
       "untracked",
       {},
       {},
       {"other"},
       {},
       {},
       {"other"},
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setRegistries(row.before, row.basesBefore, row.legacyBefore);
    // setRegistries writes the set behind the counter's back, so the counter is brought to the
    // set's size by hand. For "destroyed" it goes from 2 to 1; for "untracked" the erase removes
    // nothing, so it must stay at 1.
    service_->resetCounter(counterName(Counter_::CachedPersistedLegacyVaults));
    for (std::size_t i = 0; i < row.legacyBefore.size(); ++i)
      service_->incrementCounter(Counter_::CachedPersistedLegacyVaults);
    {
      LightWeightRaruService& service = *service_;
      kelda::RecursiveMutexLock lock(service.getMutex());
      service.getPendingMappings().clear();
    }
    sync(row.synced);
    EXPECT_EQ(lightweightVaults(), row.vaults);
    EXPECT_EQ(baseVaults(), row.bases);
    EXPECT_EQ(legacyVaults(), row.legacy);
    EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), row.legacyCount);
  }
}

// A read that fails for another reason than a missing vault says nothing about the vault's fate.
// The handler must then warn and leave the registries as they were; treating the failure as a
// destruction would empty them whenever the core is down.
TEST_F(RegistryUpkeepTest, ASyncOfAStoppedCoreChangesNothing) {
  start();
  setRegistries({{"L", {baseOf('b'), 1, ""}}}, {baseOf('b')}, {"legacy"});
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  ASSERT_EQ(service_->getCoreService()->stop(), 0);
  sync(baseOf('b'));
  sync("legacy");
  // One warning for the base vault and one for the legacy vault. This shows that both syncs got as
  // far as the read, rather than returning early and leaving the registries alone for that reason.
  EXPECT_EQ(log.count("Unable to read vault"), 2);
  EXPECT_EQ(baseVaults(), (std::set<std::string>{baseOf('b')}));
  EXPECT_EQ(legacyVaults(), (std::set<std::string>{"legacy"}));
  EXPECT_EQ(lightweightVaults().size(), 1u);
}

// The setting is read again only when the level rises from below 1100 to 1100 or more. The setting
// says false and the flag is forced on, so a flag that is still on proves that no read took place:
// 1100 to 1130 starts too high, and 1070 to 1099 stops short.
TEST_F(RegistryUpkeepTest, LegacyCreationIsReReadWhenTheLevelReaches1100) {
  SingletonWrapper<FeatureLevel> levels;
  const std::uint32_t current = levels->current();
  const std::uint32_t cluster = levels->clusterCurrent();
  config_.set("/Raru/LegacyCreateVault/Enabled", "false");
  struct Row {
    std::uint32_t from;
    std::uint32_t to;
    bool enabled;
  };
  const Row rows[] = {
      {1070, 1100, false},  // re-read: the setting says false
      {1070, 1252, false}, {1100, 1130, true}, {1130, 1070, true}, {1070, 1099, true},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.from) + " to " + std::to_string(row.to));
    // The flag on at `from`, set while the setter is in force.
    levels->setForTesting(1100, 1100);
    service_->setLegacyVaultCreationEnabled(true);
    levels->setForTesting(row.from, row.from);
    // Going from 1100 to the row's first level is no upward crossing, so the forced flag must have
    // survived the step. Otherwise the row would prove nothing.
    ASSERT_TRUE(service_->isLegacyVaultCreationEnabled());
    levels->setForTesting(row.to, row.to);
    EXPECT_EQ(service_->isLegacyVaultCreationEnabled(), row.enabled);
    // A cluster commit publishes both levels equal: nothing changes.
    service_->onEvent(FeatureLevelChangeEvent{row.to, row.to, row.to, row.to});
    EXPECT_EQ(service_->isLegacyVaultCreationEnabled(), row.enabled);
  }
  // The feature level is shared by the whole process. Left as it is, later tests would run at the
  // last row's 1099.
  levels->setForTesting(current, cluster);
}

// --- Legacy vaults and conversions ------------------------------------------------------------

TEST_F(RegistryUpkeepTest, AStartRecordMakesThisNodeFollowOrAbortTheConversion) {
  record_conversions_ = true;
  struct Row {
    const char* name;
    std::string key;
    std::string value;
    bool setView;
    bool recovery;
    bool registered;
    std::vector<std::string> told;  // what the new machine hears
    const char* line;
  };
  const Row rows[] = {
      {"nothing runs here",
       "_C_START+V",
       "1234",
       false,
       false,
       false,
       {"follow 1234"},
       "deadline=1234. Will cooperate."},
      {"a set-view runs here",
       "_C_START+V",
       "+1234",
       true,
       false,
       false,
       {"abort 1234"},
       "since setView operation is in progress"},
      {"a recovery runs here",
       "_C_START+V",
       "-5",
       false,
       true,
       false,
       {"abort -5"},
       "since failure recovery is in progress"},
      {"this node's own conversion",
       "_C_START+V",
       "1234",
       true,
       false,
       true,
       {},
       "since setView operation is in progress"},
      {"another vault's start record", "_C_START+W", "1234", false, false, false, {}, nullptr},
      {"a longer key", "_C_START+Vx", "1234", false, false, false, {}, nullptr},
  };
  start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptureGuard log(log4cxx::Logger::getRootLogger());
    // The list of machines made grows over the rows, so each row checks how much it grew and looks
    // at the last one.
    const std::size_t made = service_->madeConversions().size();
    // Stands for a conversion this node began itself. With it registered, the record is the echo
    // of the node's own work: no second machine may be made, and this one must be told nothing.
    auto own = std::make_shared<testing::RecordingConversion>("V");
    {
      LightWeightRaruService& service = *service_;
      kelda::RecursiveMutexLock lock(service.getMutex());
      service.getSetViewsInProgress().clear();
      service.getRecoveriesInProgress().clear();
      if (row.setView) service.getSetViewsInProgress().insert("V");
      if (row.recovery) service.getRecoveriesInProgress().insert("V");
    }
    {
      // The service's lock is already released here, so the setup does not hold both locks at
      // once.
      RaruServiceDelegate& delegate = service_->getDelegate();
      kelda::MutexLock lock(delegate.getMutex());
      delegate.getConversions().clear();
      if (row.registered) delegate.getConversions()["V"] = own;
    }
    deliver({Event::kSet, "V", row.key, row.value});
    const auto conversions = service_->madeConversions();
    EXPECT_EQ(conversions.size() - made, row.told.empty() ? 0u : 1u);
    if (!row.told.empty()) {
      EXPECT_EQ(conversions.back()->calls(), row.told);
      EXPECT_EQ(registeredConversions(), std::set<std::string>{"V"});
    }
    EXPECT_TRUE(own->calls().empty());
    if (row.line) {
      EXPECT_EQ(log.count(row.line), 1);
    }
    EXPECT_TRUE(legacyVaults().count("V"));
  }
}

// Another node's core vault of a lightweight vault's id is not this node's
// legacy vault: its start record converts nothing here.
TEST_F(RegistryUpkeepTest, AStartRecordOfALightweightVaultsIdStartsNoConversion) {
  record_conversions_ = true;
  start();
  const std::string b = baseOf('b');
  // L has a base vault and N is still under the null one. Both count as lightweight vaults, so
  // neither id may be taken for a legacy vault.
  setRegistries({{"L", {b, 1, ""}}, {"N", {nullBaseVaultId, 0, ""}}}, {b}, {});
  for (const char* vault : {"L", "N"}) {
    SCOPED_TRACE(vault);
    deliver({Event::kSet, vault, std::string("_C_START+") + vault, "1234"});
  }
  EXPECT_TRUE(service_->madeConversions().empty());
  EXPECT_TRUE(registeredConversions().empty());
  EXPECT_TRUE(legacyVaults().empty());
}

// The same record makes a node with conversions offered follow along. Here no machine is
// registered, yet the vault is still recorded as legacy, since that does not depend on the
// conversion.
TEST_F(RegistryUpkeepTest, WithoutConversionsOfferedAStartRecordJoinsNothing) {
  start();
  deliver({Event::kSet, "V", "_C_START+V", "1234"});
  EXPECT_TRUE(registeredConversions().empty());
  EXPECT_EQ(legacyVaults(), std::set<std::string>{"V"});
}

// The bad values fail in different ways: "zz" is no number, twenty nines exceed 64 bits, and "+"
// is a sign without digits. In each of the three paths such a record may cost only itself, not its
// vault's other records or the vaults after it.
TEST_F(RegistryUpkeepTest, AMalformedStartRecordIsSkippedAloneInEventsSyncsAndStart) {
  record_conversions_ = true;
  // The bad record first, in the middle and last of its vault's records;
  // at start also the first, middle and last of the vaults.
  const std::map<std::string, KeyValueSet> persisted = {
      {"A", {{"_C_START+A", "zz"}, {"a", "1"}}},
      {"M", {{"0", "1"}, {"_C_START+M", "99999999999999999999"}, {"z", "1"}}},
      {"Q", {{"_C_START+Q", "77"}}},
      {"Z", {{"0", "1"}, {"_C_START+Z", "+"}}},
  };
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  start(persisted);
  EXPECT_EQ(legacyVaults(), (std::set<std::string>{"A", "M", "Q", "Z"}));
  EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), 4u);
  // Only the readable unfinished conversion is aborted.
  ASSERT_EQ(service_->madeConversions().size(), 1u);
  EXPECT_EQ(service_->madeConversions()[0]->vaultId, "Q");
  EXPECT_EQ(service_->madeConversions()[0]->calls(), std::vector<std::string>{"abort 77"});
  EXPECT_EQ(log.count("Skipping record _C_START+"), 3);
  EXPECT_EQ(log.count("Failed to load persisted vault"), 0);

  {
    RaruServiceDelegate& delegate = service_->getDelegate();
    kelda::MutexLock lock(delegate.getMutex());
    // Removes the machine that start registered for Q, so that the empty registry expected below
    // speaks of the bad records alone.
    delegate.getConversions().clear();
  }
  for (const char* vault : {"A", "M", "Z"}) sync(vault);
  for (const char* vault : {"A", "M", "Z"})
    deliver({Event::kSet, vault, std::string("_C_START+") + vault, "x1"});
  // The count runs on from start: three skipped there, three in the syncs and three in the events.
  EXPECT_EQ(log.count("Skipping record _C_START+"), 9);
  EXPECT_TRUE(registeredConversions().empty());
  EXPECT_EQ(service_->madeConversions().size(), 1u);
  EXPECT_EQ(counterValue(Counter_::CachedPersistedLegacyVaults), 4u);
  // The node still serves: a readable start record is followed.
  deliver({Event::kSet, "A", "_C_START+A", "5"});
  EXPECT_EQ(registeredConversions(), std::set<std::string>{"A"});
}

// Whoever was following the conversion before the restart is gone, so start aborts it without
// looking at the time. With the clock fixed at 1000000, deadline 10 has passed and 9999999 has
// not, and both get an abort.
TEST_F(RegistryUpkeepTest, AnUnfinishedConversionFoundAtStartIsAbortedWhateverItsDeadline) {
  record_conversions_ = true;
  calendar_ = [] { return std::time_t{1000000}; };
  start({{"past", {{"_C_START+past", "10"}}}, {"future", {{"_C_START+future", "9999999"}}}});
  std::map<std::string, std::vector<std::string>> told;
  for (const auto& machine : service_->madeConversions()) told[machine->vaultId] = machine->calls();
  EXPECT_EQ(told, (std::map<std::string, std::vector<std::string>>{{"future", {"abort 9999999"}},
                                                                   {"past", {"abort 10"}}}));
  EXPECT_EQ(registeredConversions(), (std::set<std::string>{"future", "past"}));
  EXPECT_EQ(legacyVaults(), (std::set<std::string>{"future", "past"}));
}

// A converted vault goes only when the time is strictly past deadline plus 300: at 1000300 it
// stays, at 1000301 it is destroyed. The two extreme deadlines guard the arithmetic, since adding
// the grace to the largest 64-bit value would overflow and could make it look long past.
TEST_F(RegistryUpkeepTest, ConvertedLegacyVaultsGoOnceTheirGraceHasPassed) {
  testing::TimeZone zone("UTC");
  constexpr std::int64_t kDeadline = 1000000;
  // The calendar function shares ownership of the time, so it stays valid for as long as the
  // service keeps the function. It is atomic because the test changes it while the service's loop
  // may read it.
  auto now = std::make_shared<std::atomic<std::time_t>>(0);
  calendar_ = [now] { return now->load(); };
  struct Row {
    const char* name;
    std::int64_t deadline;
    std::time_t now;
    bool destroyed;
  };
  const Row rows[] = {
      {"at deadline plus grace", kDeadline, kDeadline + 300, false},
      {"one second later", kDeadline, kDeadline + 301, true},
      {"the largest deadline never passes", std::numeric_limits<std::int64_t>::max(),
       kDeadline + 301, false},
      {"the lowest deadline has passed", std::numeric_limits<std::int64_t>::min(), 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string deadline = std::to_string(row.deadline);
    // The completion record repeats the deadline in its key. Together the two records mark V as
    // converted, which makes it a matter for the clean-up instead of an unfinished conversion to
    // abort.
    start({{"V", {{"_C_START+V", deadline}, {"_C_COMPLETED+V+" + deadline, ""}}}});
    now->store(row.now);
    // The clean-up runs one period (the grace, 300 s) after start; the loop
    // sleeps on real time, so it is woken twice after the clock moved.
    onServiceLoop([] {});
    clock_.advance(boost::posix_time::seconds(300));
    onServiceLoop([] {});
    onServiceLoop([] {});
    // For a row that keeps its vault this holds at the first look, so it is the two loop turns
    // above that give the clean-up its chance to destroy V wrongly.
    ASSERT_TRUE(testsupport::waitUntil([&] { return records("V").empty() == row.destroyed; }));
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    EXPECT_EQ(service.getConvertedLegacyVaults().size(), row.destroyed ? 0u : 1u);
  }
}

}  // namespace
}  // namespace lightweightvaulteventstest
}  // namespace raru
