#include "raru/persistence/sqlitestore.h"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "raru/paxos/roles/testing/heardstoragefailures.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "testsupport/temp_dir.h"

namespace raru::persistence {

// Reaches the store's connection for faults that only a second statement on
// the same connection can cause.
class SqliteStoreTestPeer {
 public:
  static sqlite3* handle(SqliteStore& store) NO_THREAD_SAFETY_ANALYSIS {
    return store.connection_.get();
  }
};

namespace {

using paxos::sqlite::testing::RawDatabase;
using ::sqlite::testing::FaultVfs;

paxos::Configuration configuration(std::int64_t firstSlot, std::int32_t weight = 1) {
  return paxos::makeConfiguration(
      firstSlot,
      {paxos::makeWeightedReplica(paxos::makeAddress(std::string(16, '\x11'), "vault"), weight)});
}

std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const PersistenceException& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  SqliteStoreTest() : log_((TestInstance::get(), log4cxx::Logger::getLogger("raru.persistence"))) {}

  std::string path() const { return (dir_ / "raru.db").string(); }

  std::unique_ptr<SqliteStore> openStore(const char* vfs = nullptr) {
    auto store = std::make_unique<SqliteStore>(path(), vfs);
    EXPECT_TRUE(store->open());
    return store;
  }

  int logged(const std::string& text) const { return log_.count(text); }

  testsupport::TempDir dir_;
  CaptureGuard log_;
};

TEST_F(SqliteStoreTest, OpenCreatesTheFourTablesAndKeepsRowsOfAnExistingFile) {
  {
    auto store = openStore();
    store->set("v", "k", "value");
    store->setExecuted("v", 7);
  }
  auto store = openStore();
  std::string value;
  EXPECT_TRUE(store->get("v", "k", value));
  EXPECT_EQ(value, "value");
  EXPECT_EQ(store->getExecuted("v"), 7);
  RawDatabase raw(path());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"configurations", "meta", "operation_log", "properties"}));
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(SqliteStoreTest, OpenInAMissingDirectoryFailsAndLogs) {
  SqliteStore store((dir_ / "missing" / "raru.db").string());
  EXPECT_FALSE(store.open());
  EXPECT_EQ(logged("Unable to open database: "), 1);
  // The owner reports it where the log may not be written.
  EXPECT_EQ(store.openFailure(), "Unable to open database: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(SqliteStoreTest, AFailedCreationStepStopsTheOpen) {
  RawDatabase(path()).exec("CREATE TABLE x (a); CREATE INDEX meta ON x (a)");
  SqliteStore store(path());
  EXPECT_FALSE(store.open());
  EXPECT_EQ(logged("Unable to create meta table: there is already an index named meta"), 1);
  EXPECT_EQ(store.openFailure(),
            "Unable to create the tables: there is already an index named meta");
  EXPECT_TRUE(RawDatabase(path())
                  .column("SELECT name FROM sqlite_master WHERE name='configurations'")
                  .empty());
}

// LIKE as every replica computes it: "%" any run, "_" exactly one
// character, ASCII letters only folded, no escape character; names are
// bound as TEXT with their length.
TEST_F(SqliteStoreTest, GetMatchingFollowsSqlLike) {
  auto store = openStore();
  const std::string nulKey("k\0x", 3);
  const std::vector<std::string> keys = {"a_b+k",
                                         "aXb+k",
                                         "A_B+k",
                                         "ab+k",
                                         "\xC3\x84pfel" /* Äpfel */,
                                         "\xC3\xA4pfel" /* äpfel */,
                                         "a\\Xb",
                                         "a\\_b",
                                         "abc",
                                         "ABC",
                                         "x",
                                         nulKey,
                                         "\xFF\x80"};
  for (const auto& key : keys) store->set("v", key, "value of " + key);
  store->set("w", "abc", "other vault");

  const struct {
    std::string pattern;
    std::set<std::string> expected;
  } cases[] = {
      {"a_b+%", {"a_b+k", "aXb+k", "A_B+k"}},
      {"abc", {"abc", "ABC"}},
      {"\xC3\xA4pfel", {"\xC3\xA4pfel"}},
      {"a\\_b", {"a\\Xb", "a\\_b"}},
      // LIKE reads a name up to its first NUL ("k"), and takes a broken
      // UTF-8 sequence for one character.
      {"_", {"x", nulKey, "\xFF\x80"}},
      {"k%", {nulKey}},
      {"\xFF%", {"\xFF\x80"}},
      {"nothing%", {}},
      {"%", std::set<std::string>(keys.begin(), keys.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::map<std::string, std::string> result = {{"stale", "entry"}};
    EXPECT_EQ(store->getMatching("v", c.pattern, result), !c.expected.empty());
    std::set<std::string> names;
    for (const auto& [name, value] : result) {
      names.insert(name);
      EXPECT_EQ(value, "value of " + name);
    }
    EXPECT_EQ(names, c.expected);
  }
}

TEST_F(SqliteStoreTest, ValuesKeepEveryByte) {
  auto store = openStore();
  const std::string bytes("\0\x01\xFF\x80 end\0", 9);
  store->set("v", "bytes", bytes);
  store->set("v", "empty", "");
  std::string value = "untouched";
  EXPECT_TRUE(store->get("v", "bytes", value));
  EXPECT_EQ(value, bytes);
  EXPECT_TRUE(store->get("v", "empty", value));
  EXPECT_EQ(value, "");
  value = "untouched";
  EXPECT_FALSE(store->get("v", "missing", value));
  EXPECT_EQ(value, "untouched");
  store->erase("v", "bytes");
  store->erase("v", "missing");
  EXPECT_FALSE(store->get("v", "bytes", value));
  EXPECT_EQ(store->getExecuted("never"), 0);
}

TEST_F(SqliteStoreTest, ConfigurationsByFirstSlot) {
  auto store = openStore();
  EXPECT_EQ(messageOf([&] { store->getConfig("v", 5); }), "No such configuration");
  for (std::int64_t slot : {201, 1, 101}) store->addConfig("v", configuration(slot));
  store->addConfig("v", configuration(101, 3));  // replaces
  store->addConfig("w", configuration(50));

  EXPECT_EQ(messageOf([&] { store->getConfig("v", 0); }), "No such configuration");
  EXPECT_EQ(store->getConfig("v", 1), configuration(1));
  EXPECT_EQ(store->getConfig("v", 150), configuration(101, 3));
  EXPECT_EQ(store->getConfig("v", 1000), configuration(201));

  std::deque<paxos::Configuration> all = {configuration(999)};
  store->getAllConfigs("v", all);
  EXPECT_EQ(all, (std::deque<paxos::Configuration>{configuration(999), configuration(1),
                                                   configuration(101, 3), configuration(201)}));
  paxos::Configuration youngest = paxos::nullConfiguration;
  store->getYoungestConfig("v", youngest);
  EXPECT_EQ(youngest, configuration(201));
  youngest = paxos::nullConfiguration;
  store->getYoungestConfig("none", youngest);
  EXPECT_EQ(youngest, paxos::nullConfiguration);

  store->pruneConfigurations("v", 101);
  all.clear();
  store->getAllConfigs("v", all);
  EXPECT_EQ(all, std::deque<paxos::Configuration>{configuration(201)});
  EXPECT_EQ(store->getConfig("w", 50), configuration(50));
}

// A stored configuration is read with the bounded reader: bytes that
// announce more than they hold fail without allocating, and the store goes
// on. The failure is the store's, of its own type, whichever call reads the
// row (the exporter of a state transfer too): a caller meets no decoding
// exception that it could take for a refused command or a peer's bytes.
TEST_F(SqliteStoreTest, AConfigurationThatDoesNotDecodeFailsThatCallOnly) {
  auto store = openStore();
  store->addConfig("v", configuration(1));
  // Field 2, a set of 2^31-1 structs, in 8 bytes.
  RawDatabase(path()).exec("INSERT INTO configurations VALUES ('v', 2, X'0E00020C7FFFFFFF')");
  EXPECT_THROW(store->getConfig("v", 2), PersistenceException);
  std::deque<paxos::Configuration> all;
  EXPECT_THROW(store->getAllConfigs("v", all), PersistenceException);
  paxos::Configuration youngest;
  EXPECT_THROW(store->getYoungestConfig("v", youngest), PersistenceException);
  EXPECT_THROW(store->createExporter("v"), PersistenceException);
  EXPECT_EQ(store->getConfig("v", 1), configuration(1));
}

TEST_F(SqliteStoreTest, OperationLog) {
  auto store = openStore();
  const std::string client(16, '\xAA');
  const std::string other(16, '\xBB');
  store->appendToOperationLog("v", paxos::makeProposalId(client, 1), 10, "r1");
  store->appendToOperationLog("v", paxos::makeProposalId(client, 2), 20, std::string("r\0 2", 4));
  store->appendToOperationLog("v", paxos::makeProposalId(client, 3), 30, "r3");
  store->appendToOperationLog("v", paxos::makeProposalId(other, 1), 20, "other client");
  store->appendToOperationLog("w", paxos::makeProposalId(client, 9), 20, "other vault");

  const struct {
    std::int64_t from, to;
    std::vector<std::int64_t> slots;
  } cases[] = {{20, 20, {20}}, {0, 100, {10, 20, 30}}, {30, 10, {}}, {11, 19, {}}};
  for (const auto& c : cases) {
    std::vector<paxos::OperationLogEntry> entries(1);
    store->readOperationLog("v", client, c.from, c.to, entries);
    std::vector<std::int64_t> slots;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      slots.push_back(entries[i].slot);
      EXPECT_EQ(entries[i].id.client_id, client);
    }
    EXPECT_EQ(slots, c.slots) << c.from << ".." << c.to;
  }
  std::vector<paxos::OperationLogEntry> entries;
  store->readOperationLog("v", client, 10, 20, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id.client_command_id, 1);
  EXPECT_EQ(entries[0].result, "r1");
  EXPECT_EQ(entries[1].result, std::string("r\0 2", 4));

  // One command by its id, of this vault and client alone.
  const auto found = store->findInOperationLog("v", paxos::makeProposalId(client, 2));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->slot, 20);
  EXPECT_EQ(found->result, std::string("r\0 2", 4));
  EXPECT_FALSE(store->findInOperationLog("v", paxos::makeProposalId(client, 9)));
  EXPECT_FALSE(store->findInOperationLog("v", paxos::makeProposalId(other, 2)));
  // A command performed again replaces its entry: whether the first one was
  // pruned yet differs between replicas.
  store->appendToOperationLog("v", paxos::makeProposalId(client, 1), 40, "again");
  const auto again = store->findInOperationLog("v", paxos::makeProposalId(client, 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, 40);
  EXPECT_EQ(again->result, "again");

  store->pruneOperationLog("v", client, 20);
  entries.clear();
  store->readOperationLog("v", client, 0, 100, entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].slot, 30);
  EXPECT_EQ(entries[1].slot, 40);
  entries.clear();
  store->readOperationLog("v", other, 0, 100, entries);
  EXPECT_EQ(entries.size(), 1u);
}

TEST_F(SqliteStoreTest, TransactionsCommitRollBackAndDoNotNest) {
  auto store = openStore();
  store->beginTransaction();
  store->set("v", "k", "1");
  EXPECT_EQ(messageOf([&] { store->beginTransaction(); }),
            "Unable to begin transaction: cannot start a transaction within a transaction");
  store->commitTransaction();  // the first one is still open
  store->beginTransaction();
  store->set("v", "k", "2");
  store->rollbackTransaction();
  std::string value;
  EXPECT_TRUE(store->get("v", "k", value));
  EXPECT_EQ(value, "1");
  // With nothing open a rollback does nothing.
  store->rollbackTransaction();
}

// A savepoint undoes its own writes alone; a reader's connection sees only
// what the writer committed.
TEST_F(SqliteStoreTest, SavepointsUndoAPartAloneAndAReaderSeesOnlyCommits) {
  auto store = openStore();
  SqliteStore reader(path());
  ASSERT_TRUE(reader.openReader());
  store->beginTransaction();
  store->beginSavepoint();
  store->set("v", "kept", "1");
  store->releaseSavepoint();
  store->beginSavepoint();
  store->set("v", "undone", "2");
  store->rollbackToSavepoint();
  std::map<std::string, std::string> seen;
  EXPECT_FALSE(reader.getMatching("v", "%", seen));
  store->commitTransaction();
  EXPECT_TRUE(reader.getMatching("v", "%", seen));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"kept", "1"}}));
}

// After a failure SQLite may end the whole transaction itself: undoing one
// part is then impossible and must not pass for done.
TEST_F(SqliteStoreTest, RollbackToASavepointOfAnEndedTransactionFails) {
  auto store = openStore();
  store->beginTransaction();
  store->beginSavepoint();
  store->set("v", "k", "1");
  store->rollbackTransaction();  // as SQLite's own rollback after a failure
  EXPECT_EQ(messageOf([&] { store->rollbackToSavepoint(); }),
            "Unable to roll back to savepoint: the transaction ended after a failure");
}

void fillVault(KeyValueStore& store, const std::string& inst) {
  store.set(inst, "k", "v");
  store.setExecuted(inst, 5);
  store.addConfig(inst, configuration(1));
  store.appendToOperationLog(inst, paxos::makeProposalId(std::string(16, 'c'), 1), 5, "r");
}

std::vector<std::string> rowsOf(const std::string& path, const std::string& inst) {
  RawDatabase raw(path);
  std::vector<std::string> counts;
  for (const char* table : {"properties", "meta", "configurations", "operation_log"}) {
    counts.push_back(
        raw.column(std::string("SELECT count(*) FROM ") + table + " WHERE inst='" + inst + "'")
            .at(0));
  }
  return counts;
}

TEST_F(SqliteStoreTest, EraseAllRemovesOneVaultOnly) {
  auto store = openStore();
  fillVault(*store, "v");
  fillVault(*store, "w");
  store->eraseAll("v");
  EXPECT_EQ(rowsOf(path(), "v"), (std::vector<std::string>{"0", "0", "0", "0"}));
  EXPECT_EQ(rowsOf(path(), "w"), (std::vector<std::string>{"1", "1", "1", "1"}));
  EXPECT_EQ(store->getExecuted("v"), 0);
}

// The third delete (properties) fails: the meta and configuration rows
// deleted before it are back, on its own and inside a caller's transaction,
// which stays open and usable.
TEST_F(SqliteStoreTest, EraseAllFailingAtItsThirdDeleteErasesNothing) {
  auto store = openStore();
  fillVault(*store, "v");
  RawDatabase(path()).exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON properties BEGIN SELECT RAISE(ABORT, 'disk "
      "trouble'); END");

  EXPECT_EQ(messageOf([&] { store->eraseAll("v"); }),
            "Error executing eraseAll statements: disk trouble");
  EXPECT_EQ(rowsOf(path(), "v"), (std::vector<std::string>{"1", "1", "1", "1"}));

  store->beginTransaction();
  store->set("v", "k2", "in the caller's transaction");
  EXPECT_EQ(messageOf([&] { store->eraseAll("v"); }),
            "Error executing eraseAll statements: disk trouble");
  store->commitTransaction();
  EXPECT_EQ(rowsOf(path(), "v"), (std::vector<std::string>{"2", "1", "1", "1"}));
  EXPECT_EQ(logged("Error executing eraseAll statements: disk trouble"), 2);
}

// SQLite ends a transaction itself when a commit finds the disk full; the
// caller's rollback then must not fail in its turn and hide the first error.
TEST_F(SqliteStoreTest, RollbackAfterSqliteEndedTheTransactionIsQuiet) {
  FaultVfs vfs("kv-full");
  auto store = openStore(vfs.name());
  store->beginTransaction();
  store->set("v", "k", "lost");
  vfs.failAt(FaultVfs::Operation::write, 1, SQLITE_FULL, /*sticky=*/true);
  const std::string commit = messageOf([&] { store->commitTransaction(); });
  EXPECT_EQ(commit.rfind("Unable to commit transaction: ", 0), 0u) << commit;
  EXPECT_NO_THROW(store->rollbackTransaction());
  vfs.disarm();
  store->set("v", "k", "kept");
  std::string value;
  EXPECT_TRUE(store->get("v", "k", value));
  EXPECT_EQ(value, "kept");
}

// The transaction statements are kept prepared: after a commit that failed
// they serve the next transaction as before, and a store never opened has
// none, so every one of them fails rather than passing for done.
TEST_F(SqliteStoreTest, KeptTransactionStatementsServeAgainAfterAFailedCommit) {
  FaultVfs vfs("kv-kept");
  {
    auto store = openStore(vfs.name());
    store->beginTransaction();
    store->set("v", "k", "lost");
    vfs.failAt(FaultVfs::Operation::write, 1, SQLITE_FULL, /*sticky=*/true);
    EXPECT_EQ(messageOf([&] { store->commitTransaction(); }).rfind("Unable to commit", 0), 0u);
    store->rollbackTransaction();
    vfs.disarm();
    store->beginTransaction();
    store->beginSavepoint();
    store->set("v", "k", "kept");
    store->releaseSavepoint();
    store->commitTransaction();
  }
  std::string value;
  EXPECT_TRUE(openStore()->get("v", "k", value));
  EXPECT_EQ(value, "kept");

  SqliteStore unopened(path());
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"begin transaction", [&] { unopened.beginTransaction(); }},
      {"commit transaction", [&] { unopened.commitTransaction(); }},
      {"begin savepoint", [&] { unopened.beginSavepoint(); }},
      {"release savepoint", [&] { unopened.releaseSavepoint(); }},
  };
  for (const auto& [what, call] : calls) {
    SCOPED_TRACE(what);
    EXPECT_EQ(messageOf(call), "Unable to " + what + ": bad parameter or other API misuse");
  }
}

// A rollback that fails inside the transaction leaves the connection in it:
// later writes would report success and never be committed. The store
// refuses them all until it is reopened.
TEST_F(SqliteStoreTest, RollbackFailingInsideTheTransactionRefusesEveryLaterCall) {
  paxos::testing::HeardStorageFailures handler;
  auto store = openStore();
  store->set("v", "before", "1");
  sqlite3* handle = SqliteStoreTestPeer::handle(*store);
  sqlite3_stmt* reader = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT name FROM properties", -1, &reader, nullptr),
            SQLITE_OK);
  store->beginTransaction();
  store->set("v", "inside", "2");
  ASSERT_EQ(sqlite3_step(reader), SQLITE_ROW);
  sqlite3_interrupt(handle);  // a pending read keeps the interrupt for ROLLBACK
  EXPECT_EQ(messageOf([&] { store->rollbackTransaction(); }).rfind("Unable to rollback", 0), 0u);
  ASSERT_EQ(sqlite3_get_autocommit(handle), 0);
  sqlite3_finalize(reader);
  // Nothing reopens the store while the node runs: the process's handler
  // hears it (quorumd exits there).
  ASSERT_EQ(handler.heard().size(), 1u);
  EXPECT_EQ(handler.heard()[0].subject, "the vault store " + path());
  EXPECT_FALSE(handler.heard()[0].reason.empty());

  std::string value;
  std::map<std::string, std::string> matches;
  std::deque<paxos::Configuration> configurations;
  std::vector<paxos::OperationLogEntry> entries;
  paxos::Configuration youngest;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"begin", [&] { store->beginTransaction(); }},
      {"commit", [&] { store->commitTransaction(); }},
      {"rollback", [&] { store->rollbackTransaction(); }},
      {"get", [&] { store->get("v", "before", value); }},
      {"getMatching", [&] { store->getMatching("v", "%", matches); }},
      {"set", [&] { store->set("v", "after", "3"); }},
      {"erase", [&] { store->erase("v", "before"); }},
      {"eraseAll", [&] { store->eraseAll("v"); }},
      {"getExecuted", [&] { store->getExecuted("v"); }},
      {"setExecuted", [&] { store->setExecuted("v", 1); }},
      {"getConfig", [&] { store->getConfig("v", 1); }},
      {"addConfig", [&] { store->addConfig("v", configuration(1)); }},
      {"getAllConfigs", [&] { store->getAllConfigs("v", configurations); }},
      {"getYoungestConfig", [&] { store->getYoungestConfig("v", youngest); }},
      {"pruneConfigurations", [&] { store->pruneConfigurations("v", 1); }},
      {"appendToOperationLog",
       [&] { store->appendToOperationLog("v", paxos::makeProposalId("c", 1), 1, "r"); }},
      {"readOperationLog", [&] { store->readOperationLog("v", "c", 0, 9, entries); }},
      {"pruneOperationLog", [&] { store->pruneOperationLog("v", "c", 9); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(messageOf(call).rfind("Database connection unusable after a failed rollback", 0), 0u);
  }
  EXPECT_EQ(logged("Rollback failed inside the transaction"), 1);

  store.reset();
  store = openStore();
  EXPECT_TRUE(store->get("v", "before", value));
  EXPECT_FALSE(store->get("v", "inside", value));
}

}  // namespace
}  // namespace raru::persistence
