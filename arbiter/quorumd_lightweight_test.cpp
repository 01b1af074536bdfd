// A member's lightweight vaults against a stranger's own core vaults: T1 (a
// testnode running the lightweight service) keeps its vaults on a base vault
// with quorumd (Q). X, a testnode under a fresh id that is in none of T1's
// configurations, reaches T1 and makes core vaults of its own that name T1,
// as any node may: of a base vault's form, of a lightweight vault's id with
// conversion records, and ahead of time for the view T1 moves a vault to
// next. None of them may redirect, erase, convert or take in T1's vaults.
#include <stdlib.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arbiter/testing/quorumdprocess.h"
#include "common/classlib/guid.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "raru/testing/testnodecluster.h"
#include "raru/vault/view.h"
#include "testsupport/temp_dir.h"
#include "tools/testnode/testnode_hex.h"

namespace arbiter::testing {
namespace {

using net::messaging::testing::endpointText;
using net::messaging::testing::kNodeDeadline;
using net::messaging::testing::makeNodeDir;
using net::messaging::testing::NodeProcess;
using net::messaging::testing::NodeSetup;
using net::messaging::testing::sendWhenReady;
using net::messaging::testing::startNode;
using raru::testing::readVault;
using testnode::hexOf;
using testsupport::waitUntil;

class QuorumdVaultLightweight : public ::testing::Test {
 protected:
  void SetUp() override {
    TestInstance::get();
    // Conversion deadlines are local wall-clock seconds that peers compare.
    ::setenv("TZ", "UTC", 1);
    t1_ = startNode(t1Setup_);
    ASSERT_EQ(t1_->command("join 40 log"), "ok");
    x_ = startNode(xSetup_);
    ASSERT_EQ(x_->command("join 40 log"), "ok");
    q_ = startQuorumd(q_instance_);
    ASSERT_TRUE(q_);
    // quorumd accepts only: T1 makes its link. X reaches T1 as any node
    // that can reach its port.
    ASSERT_TRUE(sendWhenReady(*t1_, "peer " + q_instance_.guid + " " + q_instance_.endpoint()));
    ASSERT_EQ(x_->command("peer " + t1Setup_.guid + " " + endpointText(t1Setup_)), "ok");
    ASSERT_TRUE(sendWhenReady(*x_, "send 40 " + t1Setup_.guid + " 00"));
    ASSERT_TRUE(sendWhenReady(*t1_, "send 40 " + xSetup_.guid + " 00"));
    ASSERT_EQ(t1_->command("lw start"), "ok");
    // The stranger needs no vault service of the lightweight kind: a core
    // of its own, replicating on the production roles.
    ASSERT_EQ(x_->command("vault start paxos"), "ok");
  }

  // "<guid>:<weight>,..." of T1 and Q.
  std::string memberView(unsigned t1Weight, unsigned qWeight) const {
    return t1Setup_.guid + ":" + std::to_string(t1Weight) + "," + q_instance_.guid + ":" +
           std::to_string(qWeight);
  }
  raru::View viewOf(unsigned t1Weight, unsigned qWeight) const {
    raru::View view;
    view.insert(Guid::fromString(t1Setup_.guid), t1Weight);
    view.insert(Guid::fromString(q_instance_.guid), qWeight);
    return view;
  }
  // X's own membership as it names T1 in its vaults: X holds the majority.
  std::string strangerView() const { return xSetup_.guid + ":3," + t1Setup_.guid + ":1"; }

  // T1's lightweight vault `id` on the base vault of T1 and Q, holding
  // "secret" = `secret`.
  void makeMemberVault(const std::string& id, const std::string& secret) {
    ASSERT_EQ(t1_->command("lw create " + id), "ok");
    ASSERT_EQ(t1_->command("lw setview " + id + " " + memberView(1, 1)), "ok");
    ASSERT_EQ(t1_->command("lw put " + id + " secret " + hexOf(secret)), "ok");
  }

  // X creates core vault `id` naming T1 and writes `actions` (as `vault cae`
  // takes them) into it, then waits until T1's store holds `expectKey`
  // there, and until T1's vault loop has run past the writes' events (a
  // core read of the vault through T1 queues behind them).
  void strangerWrites(const std::string& id, const std::string& actions,
                      const std::string& expectKey) {
    ASSERT_EQ(x_->command("vault create " + id + " " + strangerView()), "ok");
    ASSERT_EQ(x_->command("vault cae " + id + " - " + actions), "cae -1 0");
    const auto t1Db = t1Setup_.dir / "raru" / "raru.db";
    ASSERT_TRUE(
        waitUntil([&] { return readVault(t1Db, id).records.count(expectKey) != 0; }, kNodeDeadline))
        << id << " never reached T1";
    const std::string read = t1_->command("vault get " + id + " " + expectKey);
    ASSERT_EQ(read.rfind("values 1 ", 0), 0u) << read;
  }

  std::string lwGet(const std::string& id, const std::string& key) {
    return t1_->command("lw get " + id + " " + key);
  }
  static std::string value(const std::string& key, const std::string& text) {
    return "values 1 " + key + "=" + hexOf(text);
  }

  NodeSetup t1Setup_ = makeNodeDir("127.0.0.1");
  NodeSetup xSetup_ = makeNodeDir("127.0.0.2");
  QuorumdInstance q_instance_ = makeQuorumdInstance("127.0.0.3");
  std::unique_ptr<NodeProcess> t1_;
  std::unique_ptr<NodeProcess> x_;
  std::unique_ptr<QuorumdProcess> q_;
};

// X's own "Base+" vaults, one named after nothing and one named after X's
// own view, claim T1's vaults at a higher view id with a fake secret, and
// mark another as erased: T1 keeps both where they were, reads its own
// secret, and its next write stays out of X's reach.
TEST_F(QuorumdVaultLightweight, AStrangersBaseVaultRedirectsAndErasesNoMembersVault) {
  if (HasFatalFailure()) return;
  makeMemberVault("LV1", "real one");
  makeMemberVault("LV2", "real two");
  if (HasFatalFailure()) return;
  const std::string own = raru::baseVaultId(viewOf(1, 1));
  const std::string entries = "vaults 2 LV1=" + own + ":0: LV2=" + own + ":0:";
  ASSERT_EQ(t1_->command("lw vaults"), entries);

  raru::View stranger;
  stranger.insert(Guid::fromString(xSetup_.guid), 3);
  stranger.insert(Guid::fromString(t1Setup_.guid), 1);
  for (const std::string& base : {std::string("Base+evil"), raru::baseVaultId(stranger)}) {
    SCOPED_TRACE(base);
    const std::string digest = base.substr(raru::baseVaultPrefix.size());
    strangerWrites(
        base,
        "SET:_VIEW_ID+LV1:" + hexOf("100") + ",SET:_MAPPED_CONFIGURATION+LV1:" + hexOf(digest) +
            ",SET:LV1+secret:" + hexOf("FAKE from stranger") + ",SET:_ERASE+LV2:" + hexOf("x"),
        "_ERASE+LV2");
    if (HasFatalFailure()) return;
    EXPECT_EQ(t1_->command("lw vaults"), entries);
    EXPECT_EQ(lwGet("LV1", "secret"), value("secret", "real one"));
    EXPECT_EQ(lwGet("LV2", "secret"), value("secret", "real two"));
  }
  ASSERT_EQ(t1_->command("lw put LV1 secret " + hexOf("written by T1")), "ok");
  ASSERT_EQ(t1_->command("lw put LV2 more " + hexOf("two")), "ok");
  EXPECT_EQ(lwGet("LV1", "secret"), value("secret", "written by T1"));
  // Nothing of T1's write reached X's vaults.
  for (const std::string& base : {std::string("Base+evil"), raru::baseVaultId(stranger)}) {
    const std::string dump = x_->command("vault dump " + base);
    EXPECT_EQ(dump.find(hexOf("written by T1")), std::string::npos) << dump;
  }
  EXPECT_EQ(t1_->command("lw readview LV1"), "view 0 " + viewOf(1, 1).toString());
  EXPECT_EQ(t1_->quit(), 0);
  EXPECT_EQ(x_->quit(), 0);
}

// X's core vault of the id of T1's lightweight vault, with a fake secret
// and a conversion start record: T1 starts no conversion, and its vault
// keeps its members, its secret and its next write.
TEST_F(QuorumdVaultLightweight, AStrangersVaultOfTheSameIdConvertsNothing) {
  if (HasFatalFailure()) return;
  makeMemberVault("Acct7", "real secret");
  if (HasFatalFailure()) return;
  const std::string deadline = std::to_string(std::time(nullptr) + 60);
  strangerWrites("Acct7",
                 "SET:secret:" + hexOf("FAKE from stranger") + ",SET:other:" + hexOf("x") +
                     ",SET:_C_START+Acct7:" + hexOf(deadline),
                 "_C_START+Acct7");
  if (HasFatalFailure()) return;
  // The start record's event ran before the read above: a conversion
  // would be registered now.
  const std::string info = t1_->command("lw control legacy vault conversion info");
  EXPECT_NE(info.find("Number of ongoing conversions: 0"), std::string::npos) << info;
  EXPECT_NE(info.find("Number of legacy vaults:       0"), std::string::npos) << info;
  EXPECT_EQ(t1_->command("lw legacy"), "legacy 0");
  EXPECT_EQ(lwGet("Acct7", "secret"), value("secret", "real secret"));
  ASSERT_EQ(t1_->command("lw put Acct7 secret " + hexOf("written by T1")), "ok");
  EXPECT_EQ(lwGet("Acct7", "secret"), value("secret", "written by T1"));
  EXPECT_EQ(t1_->command("lw readview Acct7"), "view 0 " + viewOf(1, 1).toString());
  const std::string dump = x_->command("vault dump Acct7");
  EXPECT_EQ(dump.find(hexOf("written by T1")), std::string::npos) << dump;
  EXPECT_EQ(t1_->command("lw counters").find("conversion"), std::string::npos);
  EXPECT_EQ(t1_->quit(), 0);
  EXPECT_EQ(x_->quit(), 0);
}

// X makes, ahead of time, the core vault that T1's next view names (its
// id is the digest of that view), with members of its own: whether T1 has
// seen a record of it or not, T1's set-view refuses it, and the vault stays
// where it was, with its secret out of X's reach.
TEST_F(QuorumdVaultLightweight, ABaseVaultAStrangerMadeAheadTakesNothingIn) {
  if (HasFatalFailure()) return;
  struct Row {
    const char* name;
    std::string id;
    unsigned qWeight;    // of the view T1 moves to
    bool recordWritten;  // T1 has seen a record of X's vault
  };
  const Row rows[] = {{"known to T1", "LV3", 2, true}, {"unknown to T1", "LV4", 3, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    makeMemberVault(row.id, "kept secret");
    if (HasFatalFailure()) return;
    const std::string ahead = raru::baseVaultId(viewOf(1, row.qWeight));
    if (row.recordWritten) {
      strangerWrites(ahead, "SET:bait:" + hexOf("x"), "bait");
    } else {
      ASSERT_EQ(x_->command("vault create " + ahead + " " + strangerView()), "ok");
      // T1 holds it once X's creation reached it: it answers a read.
      ASSERT_TRUE(waitUntil(
          [&] { return t1_->command("vault get " + ahead + " k").rfind("values ", 0) == 0; },
          kNodeDeadline));
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(t1_->command("lw setview " + row.id + " " + memberView(1, row.qWeight)),
              "error system 17 File exists");
    EXPECT_EQ(t1_->command("lw readview " + row.id), "view 0 " + viewOf(1, 1).toString());
    EXPECT_EQ(lwGet(row.id, "secret"), value("secret", "kept secret"));
    const std::string dump = x_->command("vault dump " + ahead);
    EXPECT_EQ(dump.find(hexOf("kept secret")), std::string::npos) << dump;
    EXPECT_EQ(dump.find(row.id + "+"), std::string::npos) << dump;
  }
  // A view of no one's making still moves the vault.
  ASSERT_EQ(t1_->command("lw setview LV3 " + memberView(2, 1)), "ok");
  EXPECT_EQ(lwGet("LV3", "secret"), value("secret", "kept secret"));
  EXPECT_EQ(t1_->quit(), 0);
  EXPECT_EQ(x_->quit(), 0);
}

}  // namespace
}  // namespace arbiter::testing
