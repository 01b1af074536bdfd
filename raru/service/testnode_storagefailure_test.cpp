// A node whose vault store cannot commit (a full or failing disk) ends its
// process with status 244 after one fatal line, instead of living on as a
// member that never votes again; started again on the same instance, it
// takes part in the vault: with another member down, its vote carries puts.
// Three testnode processes on the production roles over real "paxos.db" and
// "raru.db" files, the failing node's databases opened through the
// fault-injecting VFS.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace raru {
namespace testnode_storagefailure_test {
namespace {

using raru::testing::connect;

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::startNode;
using testnode::hexOf;
using testsupport::waitUntil;

// The keys of vault `id` in the database at `path`, read beside the running
// node (WAL lets both be); empty while the file or its tables are missing.
std::map<std::string, std::string> storedRecords(const std::filesystem::path& path,
                                                 const std::string& id) {
  std::map<std::string, std::string> records;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return records;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, value FROM properties WHERE inst=?", -1, &statement,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* name = static_cast<const char*>(sqlite3_column_blob(statement, 0));
      const auto* value = static_cast<const char*>(sqlite3_column_blob(statement, 1));
      records[std::string(name ? name : "",
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)))] =
          std::string(value ? value : "",
                      static_cast<std::size_t>(sqlite3_column_bytes(statement, 1)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return records;
}

// The lines of the log at `path` that contain `text`.
std::vector<std::string> logLines(const std::filesystem::path& path, const std::string& text) {
  std::vector<std::string> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// How the failing node's disk fails: `faultvfs fail` arguments, what SQLite
// then says in the fatal line, and whether nothing of the failed commit can
// be in the file (a write that failed). After a failed sync the commit's
// frames may be in the WAL already, and the next open may keep them: the
// slot was decided, so either outcome is right.
struct DiskFault {
  const char* name;
  const char* plan;
  const char* reason;
  bool nothingWritten;
};

const DiskFault kDiskFaults[] = {
    {"the vault store's disk is full", "write full raru.db", "database or disk is full", true},
    {"every sync of the node's databases fails", "sync ioerr_fsync", "disk I/O error", false},
};

TEST(TestnodeStorageFailureTest, ANodeThatCannotCommitExitsAndVotesAgainOnceRestarted) {
  NodeSetup setups[3] = {makeNodeDir("127.0.0.1"), makeNodeDir("127.0.0.2"),
                         makeNodeDir("127.0.0.3")};
  std::unique_ptr<NodeProcess> nodes[3];
  const std::vector<NodeSetup*> setupList = {&setups[0], &setups[1], &setups[2]};
  const auto all = [&] {
    return std::vector<NodeProcess*>{nodes[0].get(), nodes[1].get(), nodes[2].get()};
  };
  // Node C (2) runs its databases through the fault VFS when `faulty`.
  const auto startC = [&](bool faulty) {
    nodes[2] = startNode(setups[2]);
    ASSERT_EQ(nodes[2]->command("join 40 log"), "ok");
    if (faulty) {
      ASSERT_EQ(nodes[2]->command("faultvfs install"), "ok");
    }
    connect(all(), setupList, [](std::size_t i) { return i == 2; });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(nodes[2]->command("vault start paxos"), "ok");
  };
  for (int i = 0; i < 2; ++i) {
    nodes[i] = startNode(setups[i]);
    ASSERT_EQ(nodes[i]->command("join 40 log"), "ok");
  }
  nodes[2] = startNode(setups[2]);
  ASSERT_EQ(nodes[2]->command("join 40 log"), "ok");
  ASSERT_EQ(nodes[2]->command("faultvfs install"), "ok");
  connect(all(), setupList);
  if (::testing::Test::HasFatalFailure()) return;
  for (NodeProcess* node : all()) ASSERT_EQ(node->command("vault start paxos"), "ok");
  NodeProcess* const a = nodes[0].get();
  ASSERT_EQ(a->command("vault create v " + setups[0].guid + ":1," + setups[1].guid + ":1," +
                       setups[2].guid + ":1"),
            "ok");
  const std::filesystem::path storeC = setups[2].dir / "raru" / "raru.db";
  const std::filesystem::path logC = setups[2].dir / "node.log";

  int round = 0;
  for (const DiskFault& fault : kDiskFaults) {
    SCOPED_TRACE(fault.name);
    ++round;
    const std::string before = "before" + std::to_string(round);
    const std::string during = "during" + std::to_string(round);
    // C performs while its disk is sound.
    ASSERT_EQ(a->command("vault put v " + before + " " + hexOf(before)), "ok");
    ASSERT_TRUE(
        waitUntil([&] { return storedRecords(storeC, "v").count(before) == 1; }, kNodeDeadline));
    const std::size_t fatalBefore = logLines(logC, "cannot go on without it").size();
    const std::size_t failedBefore = logLines(logC, "The commit of slot ").size();

    ASSERT_EQ(nodes[2]->command(std::string("faultvfs fail ") + fault.plan), "ok");
    // A and B decide without C; C's commit of the perform fails.
    ASSERT_EQ(a->command("vault put v " + during + " " + hexOf(during)), "ok");
    EXPECT_EQ(nodes[2]->waitForExit(), 244);

    // The existing error line, then one fatal line naming the vault's
    // state machine, the slot and SQLite's reason.
    EXPECT_GT(logLines(logC, "The commit of slot ").size(), failedBefore);
    const auto fatal = logLines(logC, "cannot go on without it");
    ASSERT_EQ(fatal.size(), fatalBefore + 1);
    const std::string& line = fatal.back();
    EXPECT_NE(line.find("FATAL"), std::string::npos) << line;
    EXPECT_NE(line.find("state machine v, slot "), std::string::npos) << line;
    EXPECT_NE(line.find(fault.reason), std::string::npos) << line;
    EXPECT_NE(
        line.find("The process exits with status 244 so that it restarts from what is stored"),
        std::string::npos)
        << line;
    if (fault.nothingWritten) {
      EXPECT_EQ(storedRecords(storeC, "v").count(during), 0u);
    }

    // Again through the fault VFS, unarmed, for the next round; plainly after
    // the last.
    startC(round < static_cast<int>(std::size(kDiskFaults)));
    if (::testing::Test::HasFatalFailure()) return;
    // Caught up from what it stored and what the others decided.
    EXPECT_TRUE(
        waitUntil([&] { return storedRecords(storeC, "v").count(during) == 1; }, kNodeDeadline));
  }

  // With B down, a put needs C's vote.
  nodes[1]->kill();
  EXPECT_TRUE(waitUntil([&] { return a->command("vault put v after " + hexOf("after")) == "ok"; },
                        kNodeDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return storedRecords(storeC, "v").count("after") == 1; }, kNodeDeadline));
  EXPECT_EQ(nodes[2]->command("vault get v after"), "values 1 after=" + hexOf("after"));
  for (NodeProcess* node : {nodes[0].get(), nodes[2].get()}) {
    EXPECT_EQ(node->command("vault stop"), "ok");
    EXPECT_EQ(node->quit(), 0);
  }
}

}  // namespace
}  // namespace testnode_storagefailure_test
}  // namespace raru
