// Testnode processes for the tests that run several of them: the links
// between them, a cluster of them brought up alike, and the vault store a
// node writes, read beside it. Test thread only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "net/messaging/testing/testnodeprocess.h"

namespace raru {
namespace testing {

// Has each pair of nodes discover each other once, from the node listed
// first, and waits until every ordered pair's channel carries a message.
// Once, from one side: testnode's message service is accept-only, so neither
// node of a pair initiates by itself. Were the second node to discover the
// first while the first's set of channels to it is still being negotiated
// (discovery waits 5 s for it, which a loaded machine can exceed), each
// would keep the channels the other negotiated and shut down its own, and
// the link would go down on both sides for good: at once, or only after the
// messages went through, leaving a restarted member without the leader's
// heartbeats and so without the state transfer that brings it up to date.
// `fresh` names the nodes just (re)started: only pairs with one of them are
// linked again (all by default). Fails the calling test with gtest
// assertions; check HasFatalFailure() after it.
inline void connect(const std::vector<net::messaging::testing::NodeProcess*>& nodes,
                    const std::vector<net::messaging::testing::NodeSetup*>& setups,
                    const std::function<bool(std::size_t)>& fresh = {}) {
  using net::messaging::testing::endpointText;
  using net::messaging::testing::sendWhenReady;
  const auto linked = [&](std::size_t i, std::size_t j) { return !fresh || fresh(i) || fresh(j); };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < nodes.size(); ++j) {
      if (!linked(i, j)) continue;
      ASSERT_EQ(nodes[i]->command("peer " + setups[j]->guid + " " + endpointText(*setups[j])),
                "ok");
    }
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      if (i == j || !linked(i, j)) continue;
      ASSERT_TRUE(sendWhenReady(*nodes[i], "send 40 " + setups[j]->guid + " 00"));
    }
  }
}

// Testnode processes on 127.0.0.1 up to 127.0.0.<size>, each on a fresh
// instance directory made by the constructor (which throws what makeNodeDir
// throws). A node runs once bringUp() started it, and its Guid is known from
// then on. The test uses `setups` and `nodes` directly to kill, restart or
// quit a node; the processes are killed, if still running, when the cluster
// goes.
struct TestnodeCluster {
  using NodeProcess = net::messaging::testing::NodeProcess;
  using NodeSetup = net::messaging::testing::NodeSetup;

  explicit TestnodeCluster(std::size_t size) : nodes(size) {
    for (std::size_t i = 0; i < size; ++i)
      setups.push_back(net::messaging::testing::makeNodeDir("127.0.0." + std::to_string(i + 1)));
  }

  // Every node's process, null for one not started.
  std::vector<NodeProcess*> all() const {
    std::vector<NodeProcess*> processes;
    for (const auto& node : nodes) processes.push_back(node.get());
    return processes;
  }

  std::vector<NodeSetup*> setupList() {
    std::vector<NodeSetup*> list;
    for (NodeSetup& setup : setups) list.push_back(&setup);
    return list;
  }

  // Starts the nodes `which` on their directories (a restarted node keeps
  // its Guid), each sorting out the received lines of `prefixes`; has each
  // join session 40; runs `prepare` (when given) for each of them; links
  // them to the running others by connect() (only pairs with one of them);
  // then sends each the command `service` ("vault start paxos", "lw start";
  // none when empty), which must answer "ok". Fails the calling test with
  // gtest assertions; check HasFatalFailure() after it.
  void bringUp(const std::vector<std::size_t>& which, const std::string& service,
               const std::function<void(std::size_t)>& prepare = {},
               const std::vector<std::string>& prefixes = {"recv "}) {
    for (std::size_t i : which) nodes[i] = net::messaging::testing::startNode(setups[i], prefixes);
    for (std::size_t i : which) ASSERT_EQ(nodes[i]->command("join 40 log"), "ok");
    if (prepare) {
      for (std::size_t i : which) {
        prepare(i);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    connect(all(), setupList(),
            [&](std::size_t i) { return std::find(which.begin(), which.end(), i) != which.end(); });
    if (::testing::Test::HasFatalFailure()) return;
    if (service.empty()) return;
    for (std::size_t i : which) ASSERT_EQ(nodes[i]->command(service), "ok");
  }

  // bringUp() of every node.
  void bringUpAll(const std::string& service,
                  const std::vector<std::string>& prefixes = {"recv "}) {
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < nodes.size(); ++i) which.push_back(i);
    bringUp(which, service, {}, prefixes);
  }

  // "<guid>:1,<guid>:1,...": every node, weight 1 each, as `vault create`
  // takes a view. Only once every node has started.
  std::string weightOneView() const {
    std::string view;
    for (const NodeSetup& setup : setups) view += (view.empty() ? "" : ",") + setup.guid + ":1";
    return view;
  }

  std::vector<NodeSetup> setups;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
};

// One vault as a node's "raru.db" holds it: its records and executed slot.
struct StoredVault {
  std::map<std::string, std::string> records;
  std::int64_t slot = -1;  // -1: no slot row
  bool operator==(const StoredVault& other) const {
    return records == other.records && slot == other.slot;
  }
};

// Reads vault `id` from the database at `path` (read-only, beside the
// running node; WAL lets both be). Empty with slot -1 when the file or its
// tables are not there yet.
inline StoredVault readVault(const std::filesystem::path& path, const std::string& id) {
  StoredVault vault;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return vault;
  }
  sqlite3_busy_timeout(db, 5000);
  const auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    }
    sqlite3_finalize(statement);
  };
  const auto text = [](sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    return std::string(bytes ? bytes : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  };
  // One read transaction, so that records and slot belong together.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  query("SELECT name, value FROM properties WHERE inst=?",
        [&](sqlite3_stmt* row) { vault.records[text(row, 0)] = text(row, 1); });
  query("SELECT seqno FROM meta WHERE inst=?",
        [&](sqlite3_stmt* row) { vault.slot = sqlite3_column_int64(row, 0); });
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return vault;
}

}  // namespace testing
}  // namespace raru
