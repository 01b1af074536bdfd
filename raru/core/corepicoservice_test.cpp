/*
 * Drives a core vault service from outside and checks the codes it returns, the callbacks it runs,
 * the events it publishes and the files it leaves. The fixture hands the service a maker, which
 * the service calls while starting; the maker builds a replicator over test doubles and notes the
 * event loop, so tests can later run work on that loop. Commands normally finish inside their
 * submission, so a put has its answer on return; tests that need a waiting command switch this off
 * and complete it by hand or let stop answer it. Quorum reads wait until a test completes them or
 * the service stops. Helpers that touch the loop therefore need a successful start first.
 */
#include "raru/core/corepicoservice.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/config_overrides.h"
#include "common/classlib/testing/test_instance.h"
#include "common/classlib/waitable.h"
#include "common/thriftio/buffer.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/vault/raruerrorcategory.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace corepicoservicetest {
namespace {

namespace fs = std::filesystem;
using boost::system::error_code;

// Gives the Thrift bytes of a result, so that a test can complete a command or a read with what a
// replica would have answered.
template <typename Struct>
std::string encode(const Struct& value) {
  net::messaging::ThriftSerializer serializer;
  value.write(&serializer.protocol());
  // The copy is needed because the buffer belongs to the local serializer, and the explicit size
  // keeps zero bytes inside the encoding.
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

// Records the SetEvents it hears and whether they came on the service's loop.
struct SetRecorder : SynchronousEventSubscriber<SetEvent> {
  explicit SetRecorder(const kelda::EventLoop* const* loop) : loop(loop) {}
  // Unsubscribes before the members go, so that no later event reaches a recorder whose key list
  // is already destroyed.
  ~SetRecorder() override { unsubscribeAll(); }
  void onEvent(const SetEvent& event) override {
    keys.push_back(event.vaultId + "/" + event.key);
    // Latches: one event off the loop leaves the flag false for good, whatever the later events
    // do.
    onLoop = onLoop && kelda::EventLoop::current() == *loop;
  }
  // Points at the fixture's pointer, which is read when an event arrives, so the comparison uses
  // the loop noted by the latest start.
  const kelda::EventLoop* const* loop;
  // Filled as "vault/key" in order of arrival, without a lock. Tests read it after a put has
  // returned, when the event has already been delivered.
  std::vector<std::string> keys;
  bool onLoop = true;
};

// Fails on purpose in the middle of a publication, to show what the publisher does for the
// subscribers after it.
struct Thrower : SynchronousEventSubscriber<SetEvent> {
  ~Thrower() override { unsubscribeAll(); }
  void onEvent(const SetEvent&) override { throw std::runtime_error("subscriber fails"); }
};

// A core vault service over one node's replication with the test roles (a
// command is performed inside its submission unless the test says not),
// in-memory consensus storage and a fake session, on a real "RaruSvc"
// thread, with its vault store in a fresh directory.
class CoreRaruServiceTest : public ::testing::Test {
 protected:
  CoreRaruServiceTest() {
    // One node id for the process; the first test fixes it.
    setNodeId(Guid::generate());
    // Read back instead of kept from generate(): in later tests of the process the id just
    // generated is not the one in force.
    node_ = getNodeId();
    // The default vault directory belongs to the instance, shared by every
    // test of the process.
    std::error_code ignored;
    fs::remove_all(defaultDirectory(), ignored);
    // The "vaults" directory does not exist yet, so an ordinary start also covers its creation.
    config_.set("/Raru/DirLocation", (dir_ / "vaults").string());
    // Set directly, since no service runs yet; performNow() posts to the loop, which is unknown
    // before a start.
    roles_->script(0).performNow = true;
  }

  // The service goes before the other members, because the replicator it holds was built over the
  // fixture's roles, store and sessions.
  ~CoreRaruServiceTest() override { service_.reset(); }

  static fs::path defaultDirectory() { return KeldaConfig::instanceDir() / "raru"; }

  // Builds the factory the service calls when it starts. Besides making the replicator it records
  // the call count, the directory and the loop, which is how tests see what start did. The bound
  // on vaults is read at that call, so a test must set max_state_machines_ before starting.
  CoreRaruService::ReplicatorMaker maker() {
    return [this](const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
                  const fs::path& directory, kelda::EventLoop& loop, bool start) {
      ++made_;
      made_in_ = directory;
      loop_ = &loop;
      return paxos::Replicator::create(
          node, std::move(factory), roles_,
          boost::make_shared<paxos::testing::MemoryStorageProvider>(paxos_store_), sessions_, 15,
          loop, start, max_state_machines_);
    };
  }

  // Constructs without starting: the maker has not run yet, so loop_ is still unset if no earlier
  // service was started.
  void makeService() { service_ = std::make_unique<CoreRaruService>(maker()); }

  void startService() {
    makeService();
    ASSERT_EQ(service_->start(), 0);
  }

  // Runs `work` on the service's loop and waits for it.
  void onLoop(const std::function<void()>& work) {
    // Dereferences loop_, so a start must have set it. Waiting for the work lets it capture the
    // caller's locals by reference.
    kelda::Waitable call(work);
    call.postTo(*loop_);
    call.wait();
  }

  // Sets whether commands are performed inside their submission.
  void performNow(bool now) {
    // The switch is changed on the loop, where commands are handled, so it cannot change halfway
    // through one.
    onLoop([&] { roles_->script(0).performNow = now; });
  }

  // Completes the one command of `vault` that waits, with (error, bytes).
  void completePending(const std::string& vault, const error_code& error,
                       const std::string& bytes) {
    onLoop([&] {
      auto& callbacks = roles_->sharedState(vault)->callbacks;
      // Exactly one command may wait per vault, otherwise it would be unclear which one gets the
      // answer. A failed assertion leaves the lambda, not the calling test.
      ASSERT_EQ(callbacks.callbacks.size(), 1u);
      callbacks.complete(callbacks.callbacks.begin()->first, error, bytes);
    });
  }

  // Completes the newest quorum read with (error, bytes).
  void completeRead(const error_code& error, const std::string& bytes) {
    onLoop([&] {
      ASSERT_FALSE(roles_->spies.empty());
      // The spies are held weakly, so the lock also proves that the read is still pending
      // somewhere and has not been dropped.
      auto spy = roles_->spies.back().lock();
      ASSERT_TRUE(spy);
      spy->completion(error, bytes);
    });
  }

  // A compare-and-execute that reports what it gave its callback.
  struct Cae {
    error_code immediate;
    int calls = 0;
    error_code code;
    // Starts at -2, which is neither -1 (every comparator held) nor a comparator's index, so a
    // callback that did not run cannot pass for a result.
    int mismatchIndex = -2;
    KeyValueSet values;
  };
  // Keeps the two answers apart: immediate is what the call itself returned, the other fields are
  // what the callback received. A refused request shows in the first with calls at 0, an accepted
  // one that failed shows in code.
  Cae caeEx(const std::string& vault, const std::vector<Comparator>& comparators,
            const std::vector<Action>& actions) {
    Cae result;
    result.immediate = service_->compareAndExecuteEx(
        vault, comparators, actions, [&result](const error_code& code, int index, KeyValueSet& v) {
          ++result.calls;
          result.code = code;
          result.mismatchIndex = index;
          result.values = v;
        });
    return result;
  }

  // Writes one record without conditions. It relies on commands being performed inside their
  // submission; the check on calls matters because code would otherwise still hold its initial
  // success.
  error_code put(const std::string& vault, const std::string& key, const std::string& value) {
    const Cae result = caeEx(vault, {}, {makeSetAction(key, value)});
    if (result.immediate) return result.immediate;
    EXPECT_EQ(result.calls, 1);
    return result.code;
  }

  TestInstance& instance_ = TestInstance::get();
  ConfigOverrides config_;
  testsupport::TempDir dir_;
  Guid node_;
  // Declared before roles_, whose initializer takes its address; members are initialized in the
  // order of declaration.
  paxos::testing::MemoryStore paxos_store_;
  boost::shared_ptr<paxos::testing::TestRoleFactory> roles_ =
      boost::make_shared<paxos::testing::TestRoleFactory>(&paxos_store_);
  paxos::testing::FakeSessionProvider sessions_;
  // Null until a start has called the maker. Recorders keep the address of this member and not its
  // value.
  kelda::EventLoop* loop_ = nullptr;
  // How often a service asked for a replicator: 0 after a start that failed earlier, still 1 after
  // a second start of a running service.
  int made_ = 0;
  fs::path made_in_;
  // The replicator's bound on vaults; empty: the setting's.
  std::optional<std::uint64_t> max_state_machines_;
  std::unique_ptr<CoreRaruService> service_;
};

// Success as the service reports it: a code whose value is 0, in the
// category of whoever reported it (a converted consensus success stays in
// the consensus category).
struct Success {};
// Looks at the value alone, so a success in the consensus category equals kOk, while comparing
// with a default error_code would also compare categories.
bool operator==(const error_code& code, Success) {
  return !code;
}
// Lets a failed EXPECT_EQ print a word in place of the raw bytes of the tag.
std::ostream& operator<<(std::ostream& out, Success) {
  return out << "success";
}
const Success kOk;

// Answers in the service's own category. The consensus codes err_no_local_replica and
// err_timed_out are expected to reach callers converted to kNoSuchVault and kTimedOut, while
// refused arguments and states come as system errors such as EINVAL or EEXIST.
const error_code kNotStarted = makeRaruError(raru_not_started);
const error_code kNoSuchVault = makeRaruError(raru_no_such_vault);
const error_code kTimedOut = makeRaruError(raru_timed_out);

TEST_F(CoreRaruServiceTest, BeforeStartEveryOperationAnswersNotStartedAndNeverCallsBack) {
  makeService();
  int calls = 0;
  // Accepts whatever arguments a callback gets, so one counter serves the different signatures.
  const auto count = [&calls](auto&&...) { ++calls; };
  EXPECT_EQ(service_->read("v", {"k"}, boost::posix_time::seconds(1), count), kNotStarted);
  EXPECT_EQ(service_->destroyVault("v"), kNotStarted);
  EXPECT_EQ(service_->createVault("v"), kNotStarted);
  EXPECT_EQ(service_->readView("v", {}, count), kNotStarted);
  EXPECT_EQ(service_->compareAndExecute("v", {}, {}, count), kNotStarted);
  // The map starts with an entry because enumerateVaults is expected to empty it even when it
  // refuses. The single-vault reads below differ: their output must keep what the caller put in.
  std::map<std::string, KeyValueSet> vaults{{"x", {}}};
  EXPECT_EQ(service_->enumerateVaults(vaults), kNotStarted);
  EXPECT_TRUE(vaults.empty());
  KeyValueSet records{{"keep", "me"}};
  EXPECT_EQ(service_->readPersistedVault("v", records), kNotStarted);
  EXPECT_EQ(records.size(), 1u);
  std::string value = "kept";
  EXPECT_EQ(service_->readPersistedRecord("v", "k", value), kNotStarted);
  EXPECT_EQ(value, "kept");
  View members;
  members.insert(node_, 1);
  EXPECT_EQ(service_->readMembers("v", members), kNotStarted);
  EXPECT_EQ(members.size(), 1u);
  service_->startReplicator();  // nothing, no crash
  EXPECT_EQ(calls, 0);
  // Control commands are unsupported with or without a start, so the answer here is EOPNOTSUPP and
  // not kNotStarted.
  EXPECT_EQ(service_->executeControlCommand("anything").first, systemError(EOPNOTSUPP));
}

// The behaviour of a started service, one named case at a time, each on
// vaults of its own.
TEST_F(CoreRaruServiceTest, EdgeCases) {
  // The cases share this one service and run in the order listed, so vaults of earlier cases are
  // still there in later ones. A case that changes how commands are performed has to restore it.
  startService();
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"absent vault",
       [&] {
         int calls = 0;
         EXPECT_EQ(service_->readView("absent", {}, [&](auto&&...) { ++calls; }), kNoSuchVault);
         // Destroying what does not exist counts as success, while viewing it is refused at once
         // and without a callback.
         EXPECT_EQ(service_->destroyVault("absent"), kOk);
         EXPECT_EQ(calls, 0);
       }},
      {"fresh vault and a second creation",
       [&] {
         ASSERT_EQ(service_->createVault("fresh"), kOk);
         EXPECT_EQ(service_->createVault("fresh"), systemError(EEXIST));
         // The time-out of readView plays no part.
         for (boost::posix_time::time_duration timeout :
              {boost::posix_time::time_duration(), boost::posix_time::time_duration(1, 0, 0)}) {
           View seen;
           std::int64_t id = 0;
           int calls = 0;
           EXPECT_EQ(service_->readView(
                         "fresh", timeout,
                         [&](const error_code& code, const View& view, std::int64_t viewId) {
                           ++calls;
                           EXPECT_EQ(code, kOk);
                           seen = view;
                           id = viewId;
                         }),
                     kOk);
           EXPECT_EQ(calls, 1);
           // A vault created without a view has this node as its sole member, with weight 1, under
           // view id 1.
           EXPECT_EQ(seen.size(), 1u);
           EXPECT_EQ(seen.find(node_)->second, 1u);
           EXPECT_EQ(id, 1);
         }
       }},
      {"mismatch index and compareMatched",
       [&] {
         ASSERT_EQ(service_->createVault("cae"), kOk);
         ASSERT_EQ(put("cae", "a", "1"), kOk);
         const auto holds = makeStringEqComparator("a", "1");
         const auto fails = makeStringEqComparator("a", "2");
         struct Row {
           std::vector<Comparator> comparators;
           int index;
           bool matched;
         };
         // The index counts from 0 and names the comparator that failed: with {holds, fails} the
         // second one fails, giving 1; with both holding it is -1. A mismatch is a regular
         // outcome, so the code is success in both rows.
         for (const Row& row : {Row{{holds, holds}, -1, true}, Row{{holds, fails}, 1, false}}) {
           const Cae ex = caeEx("cae", row.comparators, {makeGetAction("a")});
           EXPECT_EQ(ex.immediate, kOk);
           EXPECT_EQ(ex.code, kOk);
           EXPECT_EQ(ex.mismatchIndex, row.index);
           int calls = 0;
           EXPECT_EQ(
               service_->compareAndExecute("cae", row.comparators, {},
                                           [&](const error_code&, bool matched, KeyValueSet&) {
                                             ++calls;
                                             EXPECT_EQ(matched, row.matched);
                                           }),
               kOk);
           EXPECT_EQ(calls, 1);
         }
         EXPECT_EQ(caeEx("cae", {holds}, {makeGetAction("a")}).values, (KeyValueSet{{"a", "1"}}));
         // A result that fails without naming the comparator.
         performNow(false);
         const Cae unnamed = caeEx("cae", {fails}, {});
         msg::CompareAndExecuteResult result;
         result.compareSuccess = false;
         completePending("cae", paxos::makeErrorCode(paxos::err_success), encode(result));
         // Falls back to 0, because -1 would tell the caller that the comparators held.
         EXPECT_EQ(unnamed.mismatchIndex, 0);
         // Bytes that do not decode.
         Cae garbled = caeEx("cae", {}, {});
         completePending("cae", paxos::makeErrorCode(paxos::err_success),
                         std::string("\x0d\x00\x02\x0b\x0b\x7f\xff\xff\xff", 9));
         EXPECT_EQ(garbled.code, systemError(EBADMSG));
         // Success of the consensus does not help if the result cannot be read: the caller gets
         // EBADMSG, and neither an index nor values are made up.
         EXPECT_EQ(garbled.mismatchIndex, -1);
         EXPECT_TRUE(garbled.values.empty());
         // A consensus refusal after acceptance is converted.
         Cae refused = caeEx("cae", {}, {});
         completePending("cae", paxos::makeErrorCode(paxos::err_no_local_replica), "");
         EXPECT_EQ(refused.code, kNoSuchVault);
         // Later cases use put(), which needs its callback to have run before the submission
         // returns.
         performNow(true);
       }},
      {"quorum read outcomes",
       [&] {
         ASSERT_EQ(service_->createVault("read"), kOk);
         struct Row {
           error_code delivered;
           std::string bytes;
           error_code expected;
           KeyValueSet values;
         };
         msg::ReadValuesResult result;
         result.values = {{"k", "v"}};
         // A good answer, a failure of the read itself, and a successful read whose bytes do not
         // decode. Only the first may hand over values.
         const Row rows[] = {
             {paxos::makeErrorCode(paxos::err_success), encode(result), error_code(),
              result.values},
             {paxos::makeErrorCode(paxos::err_timed_out), "", kTimedOut, {}},
             {paxos::makeErrorCode(paxos::err_success), "\x0d", systemError(EBADMSG), {}},
         };
         for (const auto& row : rows) {
           int calls = 0;
           error_code code;
           // Filled beforehand, so the failing rows prove that the callback was given an empty set
           // and not that it left the values alone.
           KeyValueSet values{{"stale", "x"}};
           ASSERT_EQ(service_->read("read", {"k"}, boost::posix_time::seconds(5),
                                    [&](const error_code& c, KeyValueSet& v) {
                                      ++calls;
                                      code = c;
                                      values = v;
                                    }),
                     kOk);
           completeRead(row.delivered, row.bytes);
           EXPECT_EQ(calls, 1);
           // A success may carry the consensus category; it is turned into the default code so
           // that it compares equal to the first row's expectation.
           EXPECT_EQ(code ? code : error_code(), row.expected);
           EXPECT_EQ(values, row.values);
         }
       }},
      {"set views send every member with the vault's id",
       [&] {
         ASSERT_EQ(service_->createVault("sv"), kOk);
         View view;
         const Guid a = Guid::generate(), b = Guid::generate();
         view.insert(node_, 1);
         view.insert(a, 2);
         view.insert(b, 3);
         // Starts as an error, so a callback that did not run would fail the check below.
         error_code code = systemError(EIO);
         ASSERT_EQ(service_->setView(
                       "sv", view, [&](const error_code& c) { code = c; }, false),
                   kOk);
         EXPECT_EQ(code, kOk);
         bool reconfigured = false;
         ASSERT_EQ(service_->setViewConditional("sv", view, 0,
                                                [&](const error_code& c, bool done) {
                                                  code = c;
                                                  reconfigured = done;
                                                }),
                   kOk);
         EXPECT_EQ(code, kOk);
         EXPECT_FALSE(reconfigured);  // every configuration is above 0
         // The journal belongs to the test roles, so it is read on the loop like their other
         // state.
         onLoop([&] {
           int seen = 0;
           for (const auto& line : roles_->journal) {
             // The number after the 3 is the view id condition: an unconditional setView is
             // expected to pass the largest signed 64-bit value, 2^63-1, which no id exceeds, and
             // the conditional one the caller's 0. One line of each kind gives 2.
             seen += line.find("submit_reconfigure 3 9223372036854775807") != std::string::npos;
             seen += line.find("submit_reconfigure 3 0") != std::string::npos;
           }
           EXPECT_EQ(seen, 2);
         });
         // A second store on the service's own database file shows what was persisted,
         // independently of what the service reports from memory.
         persistence::SqliteStore probe((service_->getDataDirectory() / "raru.db").string());
         ASSERT_TRUE(probe.open());
         paxos::Configuration youngest;
         probe.getYoungestConfig("sv", youngest);
         ASSERT_EQ(youngest.replicas.size(), 3u);
         for (const auto& replica : youngest.replicas) {
           // Every replica must carry the vault's id in its address, and the weights 1, 2 and 3
           // must still belong to the right hosts.
           EXPECT_EQ(replica.address.state_machine_id, "sv");
           EXPECT_EQ(static_cast<std::uint32_t>(replica.weight),
                     view.find(paxos::hostGuid(replica.address))->second);
         }
       }},
      {"records of this node",
       [&] {
         for (const char* id : {"e1", "e2", "e3"}) ASSERT_EQ(service_->createVault(id), kOk);
         ASSERT_EQ(put("e1", "k", "1"), kOk);
         ASSERT_EQ(put("e3", "k", "3"), kOk);
         KeyValueSet records;
         // The vault e2 exists but holds no record, and persisted reads answer that as no such
         // vault.
         EXPECT_EQ(service_->readPersistedVault("e2", records), kNoSuchVault);
         EXPECT_EQ(service_->readPersistedVault("e3", records), kOk);
         EXPECT_EQ(records, (KeyValueSet{{"k", "3"}}));
         // One record, by its exact name: "_" and "%" are no patterns here.
         std::string value;
         EXPECT_EQ(service_->readPersistedRecord("e3", "k", value), kOk);
         EXPECT_EQ(value, "3");
         // Case counts too: the record is "k", so "K" finds nothing.
         EXPECT_EQ(service_->readPersistedRecord("e3", "K", value), kNoSuchVault);
         EXPECT_EQ(service_->readPersistedRecord("e3", "%", value), kNoSuchVault);
         EXPECT_EQ(service_->readPersistedRecord("e3", "_", value), kNoSuchVault);
         EXPECT_EQ(service_->readPersistedRecord("e2", "k", value), kNoSuchVault);
         // The failed lookups above must leave the caller's value as the last successful one set
         // it.
         EXPECT_EQ(value, "3");
         std::map<std::string, KeyValueSet> vaults;
         EXPECT_EQ(service_->enumerateVaults(vaults), kOk);
         // Checked by name and not by total, since vaults of earlier cases with records are listed
         // as well. The vault e2 is left out for having none.
         EXPECT_EQ(vaults.count("e1"), 1u);
         EXPECT_EQ(vaults.count("e2"), 0u);
         EXPECT_EQ(vaults.count("e3"), 1u);
         // The enumeration also refreshes this counter, which must agree with the number of vaults
         // returned.
         EXPECT_EQ(Counter::find("raru-cached-persisted-vaults")->get(), vaults.size());
         std::deque<std::string> ids;
         EXPECT_EQ(service_->listVaultIds(ids), kOk);
         EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
       }},
      {"the members are what the vault decided, also read from an event handler",
       [&] {
         View created;
         const Guid other = Guid::generate();
         created.insert(node_, 1);
         created.insert(other, 3);
         ASSERT_EQ(service_->createVaultWithView("members", created), kOk);
         View members;
         EXPECT_EQ(service_->readMembers("members", members), kOk);
         EXPECT_EQ(members, created);
         View changed;
         // The new view leaves the other member out, so the later comparison shows that a view
         // replaces the former members and is not merged into them.
         changed.insert(node_, 2);
         error_code code = systemError(EIO);
         ASSERT_EQ(service_->setView(
                       "members", changed, [&](const error_code& c) { code = c; }, false),
                   kOk);
         ASSERT_EQ(code, kOk);
         EXPECT_EQ(service_->readMembers("members", members), kOk);
         EXPECT_EQ(members, changed);
         View untouched = changed;
         EXPECT_EQ(service_->readMembers("nobody", untouched), kNoSuchVault);
         EXPECT_EQ(untouched, changed);
         // Where the lightweight service asks: on the loop, inside the
         // publication of a perform.
         struct Reader : SynchronousEventSubscriber<SetEvent> {
           explicit Reader(CoreRaruService& core) : core(core) {}
           ~Reader() override { unsubscribeAll(); }
           void onEvent(const SetEvent& event) override {
             // Unlike the calls that answer EDEADLK on the loop, readMembers has to work there,
             // because handlers like this one depend on it.
             code = core.readMembers(event.vaultId, members);
           }
           CoreRaruService& core;
           error_code code = systemError(EIO);
           View members;
         } reader(*service_);
         // The cast picks the service's publisher base for SetEvent, the event type this reader
         // handles.
         reader.subscribe(static_cast<EventPublisher<SetEvent>&>(*service_));
         reader.enable();
         ASSERT_EQ(put("members", "k", "v"), kOk);
         EXPECT_EQ(reader.code, kOk);
         EXPECT_EQ(reader.members, changed);
       }},
      {"events reach the service's subscribers on its loop",
       [&] {
         ASSERT_EQ(service_->createVault("ev"), kOk);
         SetRecorder recorder(&loop_);
         recorder.subscribe(static_cast<EventPublisher<SetEvent>&>(*service_));
         recorder.enable();
         ASSERT_EQ(put("ev", "k", "v"), kOk);
         // The put returned after its callback ran, and the event came before.
         EXPECT_EQ(recorder.keys, (std::vector<std::string>{"ev/k"}));
         EXPECT_TRUE(recorder.onLoop);
       }},
      {"destroy removes the vault",
       [&] {
         ASSERT_EQ(service_->createVault("gone"), kOk);
         EXPECT_FALSE(service_->destroyVault("gone"));
         EXPECT_EQ(service_->readView("gone", {}, [](auto&&...) {}), kNoSuchVault);
         // An id is not free again after its vault was destroyed: creating it throws, where
         // creating an existing vault returns EEXIST.
         EXPECT_THROW(service_->createVault("gone"), std::logic_error);
       }},
      {"control commands",
       [&] {
         const auto answer = service_->executeControlCommand("status");
         EXPECT_EQ(answer.first, systemError(EOPNOTSUPP));
         EXPECT_EQ(answer.second, "");
       }},
      {"start again and stop twice",
       [&] {
         EXPECT_EQ(service_->start(), 0);
         // A second start reports success but must not ask for another replicator, which would
         // replace the one holding the vaults.
         EXPECT_EQ(made_, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // A failed ASSERT inside a case ends that case alone; the trace names it and the loop goes on
    // to the next.
    c.second();
  }
  EXPECT_EQ(service_->stop(), 0);
  // Stopping is repeatable: the second call finds nothing to do and still reports success.
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_FALSE(service_->isStarted());
}

// At the replicator's bound a creation is refused with ENOMEM (no more fit
// the node's memory), of either form, before anything of it is made, and a
// destroyed vault's place takes the next.
TEST_F(CoreRaruServiceTest, ACreationBeyondTheBoundAnswersENOMEMAndMakesNothing) {
  // Set before the start, since the maker reads it when it builds the replicator.
  max_state_machines_ = 2;
  startService();
  ASSERT_EQ(service_->createVault("a"), kOk);
  ASSERT_EQ(service_->createVault("b"), kOk);
  View view;
  view.insert(node_, 1);
  view.insert(Guid::generate(), 1);
  EXPECT_EQ(service_->createVault("c"), systemError(ENOMEM));
  // Same id as the refused creation above: had that left anything behind, the answer here could
  // have been EEXIST.
  EXPECT_EQ(service_->createVaultWithView("c", view), systemError(ENOMEM));
  // An existing vault is still told so.
  EXPECT_EQ(service_->createVault("a"), systemError(EEXIST));
  KeyValueSet records;
  EXPECT_EQ(service_->readPersistedVault("c", records), kNoSuchVault);
  std::deque<std::string> ids;
  EXPECT_EQ(service_->listVaultIds(ids), kOk);
  // The list is the stronger check, since a vault without records also answers kNoSuchVault to the
  // read above.
  EXPECT_EQ(ids, (std::deque<std::string>{"a", "b"}));
  ASSERT_EQ(service_->destroyVault("b"), kOk);
  // With the bound at 2, destroying "b" brings the count to 1, so "c" fits now although it was
  // refused twice before.
  EXPECT_EQ(service_->createVaultWithView("c", view), kOk);
}

TEST_F(CoreRaruServiceTest, ThrowingCallbacksAreLoggedAndGoNoFurther) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  // One callback for six entry points; each of them must still report the call itself as accepted.
  const auto thrower = [](auto&&...) { throw std::runtime_error("caller fails"); };
  View view;
  view.insert(node_, 1);
  performNow(true);
  EXPECT_EQ(service_->readView("v", {}, thrower), kOk);
  EXPECT_EQ(service_->setView("v", view, thrower, false), kOk);
  EXPECT_EQ(service_->setViewConditional("v", view, 0, thrower), kOk);
  EXPECT_EQ(service_->compareAndExecute("v", {}, {}, thrower), kOk);
  EXPECT_EQ(service_->compareAndExecuteEx("v", {}, {}, thrower), kOk);
  EXPECT_EQ(service_->read("v", {"k"}, boost::posix_time::seconds(1), thrower), kOk);
  // The read's callback waits for this completion. The empty result is encoded properly, so the
  // callback gets a decoded answer and not an error.
  completeRead(paxos::makeErrorCode(paxos::err_success), encode(msg::ReadValuesResult()));
  // One log entry for each of the six calls: readView, setView, setViewConditional,
  // compareAndExecute, compareAndExecuteEx and read.
  EXPECT_EQ(log.count("caller fails"), 6);
  // The loop and the vault still serve.
  EXPECT_EQ(put("v", "k", "v"), kOk);
}

TEST_F(CoreRaruServiceTest, WaitingCallsOnTheServiceLoopAnswerDeadlock) {
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  // These calls need the loop to do work for them, so waiting for it from the loop itself could
  // not end. They have to return the error at once instead of blocking.
  onLoop([&] {
    const auto none = [](auto&&...) {};
    EXPECT_EQ(service_->createVault("w"), systemError(EDEADLK));
    EXPECT_EQ(service_->destroyVault("v"), systemError(EDEADLK));
    EXPECT_EQ(service_->readView("v", {}, none), systemError(EDEADLK));
    EXPECT_EQ(service_->read("v", {}, boost::posix_time::seconds(1), none), systemError(EDEADLK));
    EXPECT_EQ(service_->compareAndExecute("v", {}, {}, none), systemError(EDEADLK));
  });
  // The refused destroyVault must have left "v" in place, and the loop must still be running.
  EXPECT_EQ(put("v", "k", "1"), kOk);
}

TEST_F(CoreRaruServiceTest, CallsRacingStopAnswerNotStartedOrTheirResult) {
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  std::atomic<int> accepted{0};
  std::atomic<int> callbacks{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  // Threads 0, 2, 4 and 6 submit commands that finish at once, the odd ones reads that stay open,
  // so stop meets both kinds.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        error_code code;
        if (t % 2 == 0) {
          code = service_->compareAndExecute(
              "v", {}, {makeSetAction("k" + std::to_string(t), "x")},
              [&](const error_code&, bool, KeyValueSet&) { ++callbacks; });
        } else {
          // Never completed by the test: stop owes these their answer.
          code = service_->read("v", {"k"}, boost::posix_time::seconds(1),
                                [&](const error_code& c, KeyValueSet&) {
                                  if (c != kTimedOut) ++other;
                                  ++callbacks;
                                });
        }
        // The sole way out of the loop: a thread keeps calling until it sees the service stopped.
        if (code == kNotStarted) {
          ++refused;
          return;
        }
        if (code) ++other;
        ++accepted;
      }
    });
  }
  // Waits for real traffic, so that stop runs against calls in progress and not against threads
  // that have yet to begin.
  ASSERT_TRUE(testsupport::waitUntil([&] { return accepted.load() >= 64; }));
  EXPECT_EQ(service_->stop(), 0);
  for (auto& thread : threads) thread.join();
  // Every one of the 8 threads ends with exactly one refusal.
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(other.load(), 0);
  // An accepted call owes one callback and a refused one owes none, so after the joins the two
  // counts must be equal. A lost answer makes callbacks smaller, a repeated one makes it larger.
  EXPECT_EQ(callbacks.load(), accepted.load());
}

TEST_F(CoreRaruServiceTest, APutPendingAtStopHearsTimedOutOnce) {
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  // From here a command is accepted and then waits, which leaves one open for stop to answer.
  performNow(false);
  const Cae pending = caeEx("v", {}, {makeSetAction("k", "v")});
  ASSERT_EQ(pending.immediate, kOk);
  EXPECT_EQ(pending.calls, 0);
  EXPECT_EQ(service_->stop(), 0);
  EXPECT_EQ(pending.calls, 1);
  EXPECT_EQ(pending.code, kTimedOut);
  // Destroying the stopped service must not answer the same call again.
  service_.reset();
  EXPECT_EQ(pending.calls, 1);
}

TEST_F(CoreRaruServiceTest, ViewsAndIdsThatWouldStallAVaultAreRefused) {
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  const auto viewOf = [](std::vector<std::uint32_t> weights) {
    View view;
    for (auto weight : weights) view.insert(Guid::generate(), weight);
    return view;
  };
  struct Row {
    const char* name;
    View view;
    bool accepted;
  };
  // The limit applies to single weights and to their sum: 0x7fffffff is 2^31-1 and passes, while
  // 0x40000000 twice makes 2^31, one too many. A member of weight 0 is fine as long as the sum is
  // above 0, as {0, 1} shows.
  const Row rows[] = {
      {"empty", View(), false},
      {"weight above 2^31-1", viewOf({0x80000000u}), false},
      {"largest weight", viewOf({0x7fffffffu}), true},
      {"sum above 2^31-1", viewOf({0x40000000u, 0x40000000u}), false},
      {"sum 0", viewOf({0, 0}), false},
      {"a member of weight 0", viewOf({0, 1}), true},
  };
  int calls = 0;
  int created = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CoreRaruService::checkView(row.view), row.accepted);
    // Accepted views are checked through checkView alone; the calls below test the refusals.
    if (row.accepted) continue;
    const error_code invalid = systemError(EINVAL);
    // Each refused creation uses a new id, w0 to w3, so EEXIST cannot stand in for EINVAL. The
    // list at the end shows that none of them came into being.
    EXPECT_EQ(service_->createVaultWithView("w" + std::to_string(created++), row.view), invalid);
    EXPECT_EQ(service_->setView(
                  "v", row.view, [&](auto&&...) { ++calls; }, false),
              invalid);
    EXPECT_EQ(service_->setViewConditional("v", row.view, 1, [&](auto&&...) { ++calls; }), invalid);
  }
  EXPECT_EQ(calls, 0);
  std::deque<std::string> ids;
  ASSERT_EQ(service_->listVaultIds(ids), kOk);
  EXPECT_EQ(ids, (std::deque<std::string>{"v"}));

  const std::string longest(CoreRaruService::kMaxVaultIdBytes, 'i');
  EXPECT_EQ(service_->createVault(longest + "x"), systemError(EINVAL));
  // The view is valid here, so the length of the id is the one reason left for the refusal.
  EXPECT_EQ(service_->createVaultWithView(longest + "x", viewOf({1})), systemError(EINVAL));
  // The limit is inclusive: kMaxVaultIdBytes bytes are accepted, one more is refused above.
  EXPECT_EQ(service_->createVault(longest), kOk);
}

// A request that every replica would fail on is refused before it is
// proposed: nothing is stored, no callback comes; the vault keeps working.
TEST_F(CoreRaruServiceTest, CompareAndExecutesNoReplicaCouldPerformAreRefused) {
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  Comparator unknownComparator = makeExistsComparator("k");
  // The cast makes a value that no enumerator is expected to cover, as a request from elsewhere
  // could carry.
  unknownComparator.type = static_cast<ComparatorType::type>(15);
  Action unknownAction = makeSetAction("k", "v");
  unknownAction.type = static_cast<ActionType::type>(4);
  // One byte more than the 50000 a pattern may have.
  const std::string overLimit(50001, '%');
  const struct {
    const char* name;
    std::vector<Comparator> comparators;
    std::vector<Action> actions;
  } rows[] = {
      {"comparator type 15", {unknownComparator}, {makeSetAction("k", "v")}},
      {"action type 4", {}, {makeSetAction("k", "v"), unknownAction}},
      {"GET pattern over 50000 bytes", {}, {makeSetAction("k", "v"), makeGetAction(overLimit)}},
      {"ERASE pattern over 50000 bytes", {}, {makeEraseAction(overLimit)}},
  };
  int calls = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        service_->compareAndExecute("v", row.comparators, row.actions, [&](auto&&...) { ++calls; }),
        systemError(EINVAL));
    EXPECT_EQ(service_->compareAndExecuteEx("v", row.comparators, row.actions,
                                            [&](auto&&...) { ++calls; }),
              systemError(EINVAL));
  }
  EXPECT_EQ(calls, 0);
  KeyValueSet records;
  // A vault without records answers this way, so it means that nothing was written.
  EXPECT_EQ(service_->readPersistedVault("v", records), kNoSuchVault);
  // At the limit the pattern is performed.
  const Cae atLimit =
      caeEx("v", {}, {makeSetAction("k", "v"), makeGetAction(std::string(50000, '%'))});
  EXPECT_EQ(atLimit.immediate, kOk);
  EXPECT_EQ(atLimit.code, kOk);
  // Actions run in order within one request, so the GET already sees the record set just before
  // it.
  EXPECT_EQ(atLimit.values, (KeyValueSet{{"k", "v"}}));
}

TEST_F(CoreRaruServiceTest, AThrowingSubscriberDoesNotKeepTheEventFromTheOthers) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  startService();
  ASSERT_EQ(service_->createVault("v"), kOk);
  SetRecorder first(&loop_);
  // Subscribed between the two recorders, so one stands before the failure and one after it
  // whichever way the publisher goes through the list.
  Thrower thrower;
  SetRecorder last(&loop_);
  auto& publisher = static_cast<EventPublisher<SetEvent>&>(*service_);
  first.subscribe(publisher);
  thrower.subscribe(publisher);
  last.subscribe(publisher);
  first.enable();
  thrower.enable();
  last.enable();
  ASSERT_EQ(put("v", "k", "1"), kOk);
  ASSERT_EQ(put("v", "k", "2"), kOk);
  EXPECT_EQ(first.keys.size(), 2u);
  EXPECT_EQ(last.keys.size(), 2u);
  // Two puts, two logged failures: the thrower stays subscribed after its first exception, and
  // neither put fails because of it.
  EXPECT_EQ(log.count("subscriber fails"), 2);
}

TEST_F(CoreRaruServiceTest, DirectoryLinks) {
  const fs::path real = dir_ / "real";
  fs::create_directory(real);
  // Each row prepares what lies at the default directory, starts a service and checks that place
  // again. A link is made there when nothing exists; whatever was there before must stay as it
  // was.
  struct Row {
    const char* name;
    std::function<void()> prepare;  // the default directory before start
    std::function<void()> check;    // the default directory after start
  };
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  const Row rows[] = {
      {"nothing there: linked to the vault directory", [] {},
       [&] {
         ASSERT_TRUE(fs::is_symlink(defaultDirectory()));
         EXPECT_EQ(fs::read_symlink(defaultDirectory()), real);
       }},
      {"a directory stays", [] { fs::create_directory(defaultDirectory()); },
       [] { EXPECT_TRUE(fs::is_directory(fs::symlink_status(defaultDirectory()))); }},
      {"a file stays", [] { testsupport::writeFile(defaultDirectory(), "mine"); },
       [] { EXPECT_EQ(testsupport::readFile(defaultDirectory()), "mine"); }},
      {"a dangling link stays",
       [&] { fs::create_directory_symlink(dir_ / "nowhere", defaultDirectory()); },
       [&] { EXPECT_EQ(fs::read_symlink(defaultDirectory()), dir_ / "nowhere"); }},
      {"a link made meanwhile stays",
       [&] { fs::create_directory_symlink(other, defaultDirectory()); },
       [&] { EXPECT_EQ(fs::read_symlink(defaultDirectory()), other); }},
  };
  // The configured place is a link with a target relative to its own
  // directory, read from another working directory.
  fs::create_directory_symlink("real", dir_ / "link");
  config_.set("/Raru/DirLocation", (dir_ / "link").string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    // Removes a link left by the previous row without touching its target, so the real vault
    // directory survives the loop.
    fs::remove_all(defaultDirectory(), ignored);
    row.prepare();
    makeService();
    ASSERT_EQ(service_->start(), 0);
    // The service reports the resolved directory, not the configured link, and passes the same
    // path to the maker.
    EXPECT_EQ(service_->getDataDirectory(), real);
    EXPECT_EQ(made_in_, real);
    EXPECT_TRUE(fs::exists(real / "raru.db"));
    row.check();
    // Stopped before the next row clears the default directory and makes a new service over the
    // same database.
    service_.reset();
  }
}

TEST_F(CoreRaruServiceTest, TheVaultDirectoryAndItsDatabasesAreOwnerOnlyWhateverTheUmask) {
  using testsupport::octalMode;
  using testsupport::permissionBits;
  // With mask 000 nothing is taken away, so a file made with ordinary defaults would be open to
  // everyone. The expected modes therefore have to come from the service itself.
  for (const mode_t mask : {000, 022}) {
    SCOPED_TRACE("umask " + octalMode(mask));
    const fs::path vaults = dir_ / ("vaults" + octalMode(mask));
    config_.set("/Raru/DirLocation", vaults.string());
    // In force before the start, since the umask belongs to the process and so also covers files
    // made on the service's thread.
    testsupport::ScopedUmask umask(mask);
    startService();
    EXPECT_EQ(service_->createVault("modes" + octalMode(mask)), kOk);
    EXPECT_EQ(octalMode(permissionBits(vaults)), "0700");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(vaults)) {
      ++files;
      // Covers whatever lies in the directory while the service runs, including files a database
      // may keep beside itself.
      EXPECT_EQ(octalMode(permissionBits(entry.path())), "0600") << entry.path();
    }
    // Guards against an empty directory, where the loop above would pass without checking
    // anything.
    EXPECT_GE(files, 1u);
    service_.reset();
  }
}

TEST_F(CoreRaruServiceTest, AVaultDirectoryThatCannotBeMadeFailsTheStart) {
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  // Two levels are missing, and start makes the last one at most, so it cannot succeed here.
  config_.set("/Raru/DirLocation", (dir_ / "missing" / "vaults").string());
  makeService();
  EXPECT_EQ(service_->start(), 1);
  EXPECT_FALSE(service_->isStarted());
  // The directory comes before the replicator, so a start that fails on it has not called the
  // maker and leaves no loop behind in the fixture.
  EXPECT_EQ(made_, 0);
  EXPECT_EQ(log.count("Exception during startup: "), 1);
  EXPECT_EQ(service_->createVault("v"), kNotStarted);
  // The parent appears: the next start runs whole.
  fs::create_directory(dir_ / "missing");
  // The same object is started again: a failed start must leave it as if it had not been tried.
  EXPECT_EQ(service_->start(), 0);
  EXPECT_EQ(service_->createVault("v"), kOk);
}

}  // namespace
}  // namespace corepicoservicetest
}  // namespace raru
