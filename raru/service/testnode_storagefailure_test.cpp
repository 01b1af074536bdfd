// A node whose vault store cannot commit (a full or failing disk) ends its
// process with status 244 after one fatal line, instead of living on as a
// member that never votes again; started again on the same instance, it
// takes part in the vault: with another member down, its vote carries puts.
// Three testnode processes on the production roles over real "paxos.db" and
// "raru.db" files, the failing node's databases opened through the
// fault-injecting VFS.

#include <algorithm>
#include <cstddef>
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

using raru::testing::readVault;

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::NodeProcess;
using testnode::hexOf;
using testsupport::waitUntil;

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
  raru::testing::TestnodeCluster cluster(3);
  auto& setups = cluster.setups;
  auto& nodes = cluster.nodes;
  // Under systemd, standard error is what reaches the journal; the log is on
  // the failing disk.
  setups[2].standardError = setups[2].dir / "stderr.txt";
  // Node C (2) runs its databases through the fault VFS when `faulty`.
  const auto installFaultVfs = [&](std::size_t i) {
    if (i == 2) {
      ASSERT_EQ(nodes[2]->command("faultvfs install"), "ok");
    }
  };
  const auto startC = [&](bool faulty) {
    cluster.bringUp({2}, "vault start paxos",
                    faulty ? std::function<void(std::size_t)>(installFaultVfs) : nullptr);
  };
  cluster.bringUp({0, 1, 2}, "vault start paxos", installFaultVfs);
  if (::testing::Test::HasFatalFailure()) return;
  NodeProcess* const a = nodes[0].get();
  ASSERT_EQ(a->command("vault create v " + cluster.weightOneView()), "ok");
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
    ASSERT_TRUE(waitUntil([&] { return readVault(storeC, "v").records.count(before) == 1; },
                          kNodeDeadline));
    const std::size_t fatalBefore = logLines(logC, "cannot go on without it").size();
    const std::size_t stderrBefore = logLines(setups[2].standardError, "").size();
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
    // The same line, whole, on standard error.
    const auto written = logLines(setups[2].standardError, "");
    EXPECT_EQ(std::count(written.begin() + static_cast<std::ptrdiff_t>(stderrBefore), written.end(),
                         line.substr(line.find("A durable write failed"))),
              1)
        << testsupport::readFile(setups[2].standardError);
    if (fault.nothingWritten) {
      EXPECT_EQ(readVault(storeC, "v").records.count(during), 0u);
    }

    // Again through the fault VFS, unarmed, for the next round; plainly after
    // the last.
    startC(round < static_cast<int>(std::size(kDiskFaults)));
    if (::testing::Test::HasFatalFailure()) return;
    // Caught up from what it stored and what the others decided.
    EXPECT_TRUE(waitUntil([&] { return readVault(storeC, "v").records.count(during) == 1; },
                          kNodeDeadline));
  }

  // With B down, a put needs C's vote.
  nodes[1]->kill();
  EXPECT_TRUE(waitUntil([&] { return a->command("vault put v after " + hexOf("after")) == "ok"; },
                        kNodeDeadline));
  EXPECT_TRUE(
      waitUntil([&] { return readVault(storeC, "v").records.count("after") == 1; }, kNodeDeadline));
  EXPECT_EQ(nodes[2]->command("vault get v after"), "values 1 after=" + hexOf("after"));
  for (NodeProcess* node : {nodes[0].get(), nodes[2].get()}) {
    EXPECT_EQ(node->command("vault stop"), "ok");
    EXPECT_EQ(node->quit(), 0);
  }
}

}  // namespace
}  // namespace testnode_storagefailure_test
}  // namespace raru
