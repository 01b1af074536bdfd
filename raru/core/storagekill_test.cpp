// kill -9 of a node in the middle of its storage writes: what it printed (a
// reply it sent, a slot it reported performed, an id it handed out) must be
// in its files when it starts again.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "raru/core/rarubackend.h"
#include "raru/core/testing/storagecrash.h"
#include "raru/persistence/sqlitestore.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace {

using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::startNode;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::int64_t number(const std::string& text) {
  return static_cast<std::int64_t>(std::stoll(text));
}

// Sends `command`, reads `upTo` of its lines (fewer when it ends first),
// kills the node, and returns every line it printed, the unread ones too.
std::vector<std::string> runAndKill(std::unique_ptr<NodeProcess>& node, const std::string& command,
                                    std::size_t upTo) {
  std::vector<std::string> lines = {node->command(command)};
  while (lines.size() < upTo && lines.back() != "ok" && !lines.back().empty())
    lines.push_back(node->nextAnswer());
  node->kill();
  for (std::string line = node->nextAnswer(); !line.empty(); line = node->nextAnswer())
    lines.push_back(line);
  node.reset();
  return lines;
}

// Lines up to "end".
std::vector<std::string> untilEnd(NodeProcess& node, const std::string& command) {
  std::vector<std::string> lines;
  for (std::string line = node.command(command); line != "end"; line = node.nextAnswer()) {
    if (line.empty()) {
      ADD_FAILURE() << "no end after " << command;
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

// An acceptor's promises and acceptances are stored before it replies, and
// ids are never handed out twice, whatever moment the node dies at. Each
// round starts the node, checks what the rounds before printed against its
// files, and runs it until a kill at a random line.
TEST(StorageKill, AcceptorRepliesAndIdsSurviveKill9) {
  TestInstance::get();
  NodeSetup setup = makeNodeDir("127.0.0.1");
  testsupport::TempDir data;
  std::mt19937_64 random(20201);
  std::map<std::int64_t, std::int64_t> promised;  // configuration -> highest printed
  std::map<std::int64_t, std::int64_t> accepted;  // slot -> highest printed ballot
  std::set<std::string> ids;
  std::int64_t from = 1;
  const std::int64_t perRound = 300;
  const int rounds = 40;  // each round starts a node: enough kills to land in every phase
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    auto node = startNode(setup);
    ASSERT_EQ(node->command("acceptor open " + data.path().string() + " sm"), "ok");
    std::map<std::int64_t, std::int64_t> storedPromise;
    std::map<std::int64_t, std::int64_t> storedBallot;
    for (const auto& line : untilEnd(*node, "acceptor dump")) {
      const auto w = words(line);
      ASSERT_EQ(w.size(), 3u) << line;
      (w[0] == "promise" ? storedPromise : storedBallot)[number(w[1])] = number(w[2]);
    }
    for (const auto& p : promised) EXPECT_GE(storedPromise[p.first], p.second) << p.first;
    for (const auto& a : accepted) {
      ASSERT_TRUE(storedBallot.count(a.first)) << "slot " << a.first;
      EXPECT_GE(storedBallot[a.first], a.second) << "slot " << a.first;
    }
    if (round == rounds) {
      EXPECT_EQ(node->quit(), 0);
      break;
    }
    const auto lines = runAndKill(node,
                                  "acceptor run " + std::to_string(random()) + " " +
                                      std::to_string(from) + " " + std::to_string(perRound),
                                  1 + random() % perRound);
    from += perRound;  // every ballot of the next round is above this one's
    for (const auto& line : lines) {
      const auto w = words(line);
      if (w.size() == 3 && w[0] == "promise") {
        auto& highest = promised[number(w[1])];
        highest = std::max(highest, number(w[2]));
      } else if (w.size() == 4 && w[0] == "accepted") {
        auto& highest = accepted[number(w[3])];
        highest = std::max(highest, number(w[2]));
      } else if (w.size() == 2 && w[0] == "id") {
        EXPECT_TRUE(ids.insert(w[1]).second) << "id handed out twice: " << w[1];
      } else {
        EXPECT_TRUE(line == "ok" || (w.size() == 3 && w[0] == "rejected")) << line;
      }
    }
  }
  EXPECT_GT(ids.size(), 1000u);
  EXPECT_GT(accepted.size(), 30u);
}

// A backend killed while performing: the slot it reached is at least the
// last one it reported, and its rows are those of a store that performed
// the same steps up to that slot and was never killed.
TEST(StorageKill, BackendSurvivesKill9AtEverySlot) {
  TestInstance::get();
  NodeSetup setup = makeNodeDir("127.0.0.1");
  testsupport::TempDir data;
  testsupport::TempDir referenceDir;
  auto reference = testing::openVaultStore(referenceDir.path().string());
  RaruBackend referenceVault("vault", reference);
  RaruBackend referenceOther("other", reference);
  const std::uint64_t seed = 77;
  std::mt19937_64 random(seed);
  std::int64_t printed = 0;
  const int rounds = 20;
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE(round);
    auto node = startNode(setup);
    const auto last = words(node->command("backend last " + data.path().string()));
    ASSERT_EQ(last.size(), 2u);
    const std::int64_t reached = number(last[1]);
    EXPECT_GE(reached, printed);
    printed = reached;  // the next run goes on from there
    for (std::int64_t slot = referenceVault.getLastExecuted() + 1; slot <= reached; ++slot)
      testing::performStep(referenceVault, referenceOther, seed, slot);
    EXPECT_EQ(untilEnd(*node, "backend dump " + data.path().string()),
              testing::dumpVault(*reference, "vault"));
    if (round == rounds) {
      EXPECT_EQ(node->quit(), 0);
      break;
    }
    const auto lines = runAndKill(
        node, "backend run " + data.path().string() + " " + std::to_string(seed) + " 200",
        1 + random() % 200);
    for (const auto& line : lines) {
      const auto w = words(line);
      if (w.size() == 2 && w[0] == "slot") {
        EXPECT_EQ(number(w[1]), printed + 1) << "slots in order";
        printed = number(w[1]);
      } else {
        EXPECT_EQ(line, "ok");
      }
    }
  }
  EXPECT_GT(printed, 100);
}

}  // namespace
}  // namespace raru
