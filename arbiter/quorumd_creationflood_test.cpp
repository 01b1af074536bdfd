// quorumd flooded with creations: a node in no configuration, under a fresh
// id of its own, sends joins for new vaults (their first configuration
// holding it and quorumd) as fast as quorumd makes them. quorumd holds at
// most the state machines that its SQLite heap holds, refuses every
// creation beyond them before anything is made and says so, and stays
// whole: no out-of-memory failure, no vault half made, the vaults it holds
// writable.
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "arbiter/statemachinefit.h"
#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "common/thriftio/buffer.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/types.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace arbiter::testing {
namespace quorumd_creationflood_test {
namespace {

using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using testnode::hexOf;
using testsupport::waitUntil;

// The one number `sql` answers in the database `file`, read beside quorumd
// (WAL lets both be); -1 when it cannot be read.
std::int64_t countIn(const std::filesystem::path& file, const char* sql) {
  std::int64_t count = -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// The body of a msg_join from `from` for the first configuration of `id`,
// holding `from` and `to` with weight 1 each.
std::string joinBody(const std::string& from, const std::string& to, const std::string& id) {
  using namespace raru::paxos;
  const std::set<WeightedReplica> replicas{
      makeWeightedReplica(makeAddress(Guid::fromString(from), id), 1),
      makeWeightedReplica(makeAddress(Guid::fromString(to), id), 1)};
  net::messaging::ThriftSerializer body;
  body.protocol().writeI64(1);
  makeConfiguration(1, replicas).write(&body.protocol());
  return hexOf(std::string(reinterpret_cast<const char*>(body.data()), body.size()));
}

class QuorumdCreations {
 public:
  explicit QuorumdCreations(QuorumdInstance& instance) : instance_(instance) {}

  // The state machines quorumd holds: live rows of its consensus database.
  std::int64_t held() const {
    return countIn(raruDir() / "paxos.db",
                   "SELECT count(*) FROM replicated_state_machines WHERE deleted IS NULL");
  }
  // The vaults with a configuration in its vault store.
  std::int64_t configured() const {
    return countIn(raruDir() / "raru.db", "SELECT count(DISTINCT inst) FROM configurations");
  }
  bool logHas(const std::string& text) const {
    return testsupport::readFile(instance_.logFile()).find(text) != std::string::npos;
  }

 private:
  std::filesystem::path raruDir() const { return instance_.instanceDir() / "raru"; }
  QuorumdInstance& instance_;
};

// A bound far above what the default heap holds is lowered to it at start;
// a stranger's joins fill it but for one place, a member then creates a
// vault and writes (the last place), and every creation after that, the
// stranger's and the member's, is refused at quorumd with a line naming it,
// and nothing of it is made; the member's write to the refused vault is
// not acknowledged, and its first vault stays writable.
TEST(QuorumdFlood, CreationsFromAStrangerStopAtTheBoundThatTheHeapHolds) {
  TestInstance::get();
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.3");
  {
    std::string config = testsupport::readFile(instance.configFile());
    config.insert(config.find("</root>"),
                  "  <Raru><Paxos><MaxStateMachines>100000</MaxStateMachines></Paxos></Raru>\n");
    testsupport::writeFile(instance.configFile(), config);
  }
  const std::uint64_t heap = 128ull * 1024 * 1024;  // the default slab
  const StateMachineFit fit = fitToStoreHeap(100000, heap);
  ASSERT_TRUE(fit.lowered);
  const auto bound = static_cast<std::int64_t>(fit.bound);

  auto quorumd = startQuorumd(instance);
  ASSERT_TRUE(quorumd);
  // Said on standard error (the journal) as well as in the log.
  EXPECT_TRUE(quorumd->waitForLine(fit.line)) << quorumd->output();
  const QuorumdCreations at(instance);

  NodeSetup strangerSetup = makeNodeDir("127.0.0.4");
  auto stranger = startNode(strangerSetup, {"recv ", "paxos recv "});
  ASSERT_EQ(stranger->command("paxos start"), "ok");
  ASSERT_TRUE(sendWhenReady(*stranger, "peer " + instance.guid + " " + instance.endpoint()));
  NodeSetup memberSetup = makeNodeDir("127.0.0.1");
  auto member = startNode(memberSetup);
  ASSERT_EQ(member->command("vault start paxos"), "ok");
  ASSERT_TRUE(sendWhenReady(*member, "peer " + instance.guid + " " + instance.endpoint()));

  const auto strangerJoins = [&](std::int64_t from, std::int64_t to) {
    for (std::int64_t n = from; n < to; ++n) {
      const std::string id = "s" + std::to_string(n);
      ASSERT_EQ(stranger->command("paxos send " + instance.guid + " " +
                                  std::to_string(raru::paxos::msg_join) + " " + id + " " +
                                  joinBody(strangerSetup.guid, instance.guid, id)),
                "ok");
    }
  };
  // At the pace quorumd makes them: no more in flight than the queues on
  // the way hold.
  constexpr std::int64_t kBatch = 100;
  for (std::int64_t sent = 0; sent < bound - 1;) {
    const std::int64_t next = std::min(sent + kBatch, bound - 1);
    strangerJoins(sent, next);
    if (HasFatalFailure()) return;
    sent = next;
    ASSERT_TRUE(waitUntil([&] { return at.held() >= sent; }, kNodeDeadline))
        << at.held() << " of " << sent << "\n"
        << quorumd->output();
  }
  ASSERT_EQ(at.held(), bound - 1);

  const std::string view = memberSetup.guid + ":1," + instance.guid + ":1";
  ASSERT_EQ(member->command("vault create first " + view), "ok");
  EXPECT_EQ(member->command("vault put first key " + hexOf("written")), "ok");
  ASSERT_TRUE(waitUntil([&] { return at.held() == bound; }, kNodeDeadline)) << at.held();

  strangerJoins(bound - 1, bound + 4);
  ASSERT_TRUE(waitUntil(
      [&] {
        return at.logHas("Not creating RSM s" + std::to_string(bound + 3) + " for ") &&
               at.logHas(": this node holds " + std::to_string(bound) +
                         " state machines, the most it may (/Raru/Paxos/MaxStateMachines)");
      },
      kNodeDeadline))
      << quorumd->output();
  ASSERT_EQ(member->command("vault create second " + view), "ok");
  EXPECT_TRUE(waitUntil([&] { return at.logHas("Not creating RSM second for "); }, kNodeDeadline));
  EXPECT_NE(member->command("vault put second key " + hexOf("lost")), "ok");

  EXPECT_EQ(at.held(), bound);
  EXPECT_EQ(at.configured(), bound);
  EXPECT_EQ(member->command("vault put first key " + hexOf("again")), "ok");
  EXPECT_FALSE(at.logHas("out of memory"));
  quorumd->signal(SIGTERM);
  EXPECT_EQ(quorumd->waitForExit(), 0) << quorumd->output();
}

}  // namespace
}  // namespace quorumd_creationflood_test
}  // namespace arbiter::testing
