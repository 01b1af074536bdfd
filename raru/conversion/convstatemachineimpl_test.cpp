// One node's conversions over the real vault services (the lightweight
// service over the real core on the test roles; "LWRaruSvc" on its own
// thread over a ManualClock, so the drain timer fires only when a test says
// so). The node is the only member of each legacy vault's view, so it
// completes a conversion alone.
#include "raru/conversion/convstatemachineimpl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/thread/exceptions.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/testing/capture_appender.h"
#include "raru/delegate/compareandexecuteoperation.h"
#include "raru/testing/lightweighttesting.h"
#include "raru/testing/opmachinefixture.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {
namespace {

using boost::system::error_code;
using testing::counterValue;
using testing::systemCode;
using CounterId = LightWeightRaruServiceCounter;

constexpr std::time_t kNow = 1700000000;  // the pinned calendar (TZ=UTC)
const std::string kDeadline = std::to_string(kNow + 60);

std::string describe(const std::vector<Comparator>& comparators,
                     const std::vector<Action>& actions) {
  std::ostringstream out;
  for (const auto& c : comparators) {
    out << static_cast<ComparatorType::type>(c.type) << " " << c.keyName << " "
        << (isNumericComparator(c.type) ? std::to_string(c.intValue) : c.stringValue) << "; ";
  }
  out << "|";
  for (const auto& a : actions) {
    out << " " << static_cast<ActionType::type>(a.type) << " " << a.keyName;
    if (a.type == ActionType::SET) out << "=" << a.stringValue;
    out << ";";
  }
  return out.str();
}

// A core that writes down the compare-and-executes sent to it, and refuses
// at once with `refusal` those whose description holds `refuse` (the next
// `refusals` of them; all when below 0).
class RecordingCore : public CoreRaruService {
 public:
  using CoreRaruService::CoreRaruService;

  error_code compareAndExecute(const std::string& vaultId,
                               const std::vector<Comparator>& comparators,
                               const std::vector<Action>& actions,
                               CompareAndExecuteCallback callback) override {
    const std::string text = describe(comparators, actions);
    {
      kelda::MutexLock lock(mutex);
      sent.push_back(vaultId + ": " + text);
      if (!refuse.empty() && text.find(refuse) != std::string::npos && refusals != 0) {
        if (refusals > 0) --refusals;
        return refusal;
      }
    }
    return CoreRaruService::compareAndExecute(vaultId, comparators, actions, std::move(callback));
  }
  error_code compareAndExecuteEx(const std::string& vaultId,
                                 const std::vector<Comparator>& comparators,
                                 const std::vector<Action>& actions,
                                 CompareAndExecuteExCallback callback) override {
    {
      kelda::MutexLock lock(mutex);
      sent.push_back(vaultId + ": " + describe(comparators, actions));
    }
    return CoreRaruService::compareAndExecuteEx(vaultId, comparators, actions, std::move(callback));
  }

  // With `viewAnswer`, readView answers that view at once (the newest
  // configuration a replica serves may be one a peer proposed).
  error_code readView(const std::string& vaultId, boost::posix_time::time_duration timeout,
                      ReadViewCallback callback) override {
    std::optional<View> answer;
    {
      kelda::MutexLock lock(mutex);
      answer = viewAnswer;
    }
    if (!answer) return CoreRaruService::readView(vaultId, timeout, std::move(callback));
    callback(error_code(), *answer, 1);
    return error_code();
  }

  std::vector<std::string> sentTo(const std::string& vaultId) {
    kelda::MutexLock lock(mutex);
    std::vector<std::string> found;
    for (const auto& line : sent)
      if (line.compare(0, vaultId.size() + 2, vaultId + ": ") == 0) found.push_back(line);
    return found;
  }

  kelda::Mutex mutex;
  std::vector<std::string> sent GUARDED_BY(mutex);
  std::string refuse GUARDED_BY(mutex);
  error_code refusal GUARDED_BY(mutex) = systemCode(EIO);
  int refusals GUARDED_BY(mutex) = -1;
  std::optional<View> viewAnswer GUARDED_BY(mutex);
};

// The real machine with the seams production uses made to fail on demand.
class SeamedConversion : public ConvStateMachineImpl {
 public:
  using ConvStateMachineImpl::ConvStateMachineImpl;
  bool threadsFail = false;
  bool digestFails = false;
  std::atomic<bool> pendThrows{false};

  error_code actionPendOperation(const std::shared_ptr<RaruOperation>& op) override {
    const error_code held = ConvStateMachineImpl::actionPendOperation(op);
    if (pendThrows.load()) throw std::runtime_error("pend failed");
    return held;
  }

 protected:
  void startThread(std::function<void()> body) override {
    if (threadsFail) throw boost::thread_resource_error();
    ConvStateMachineImpl::startThread(std::move(body));
  }
  std::string makeBaseVaultId(const View& view) override {
    if (digestFails) throw std::runtime_error("no digest");
    return ConvStateMachineImpl::makeBaseVaultId(view);
  }
};

// What a caller of a held compare-and-execute hears.
struct Outcomes {
  void add(const error_code& code) {
    kelda::MutexLock lock(mutex);
    codes.push_back(code);
  }
  std::vector<error_code> get() {
    kelda::MutexLock lock(mutex);
    return codes;
  }
  kelda::Mutex mutex;
  std::vector<error_code> codes GUARDED_BY(mutex);
};

class ConversionTest : public testing::OpMachineTest {
 protected:
  ConversionTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    calendar_ = [this]() -> std::time_t {
      if (clock_fails_.load()) throw std::runtime_error("could not convert calendar time");
      return kNow;
    };
  }

  void SetUp() override {
    make_conversion_ = [this](const std::string& vaultId) {
      auto machine = std::make_shared<SeamedConversion>(service_, vaultId);
      machine->threadsFail = threads_fail_;
      machine->digestFails = digest_fails_;
      made_ = machine;
      if (keep_machines_) kept_.push_back(machine);
      return machine;
    };
  }

  // `refusing` prepares the core before the service starts.
  void startNode(const std::map<std::string, KeyValueSet>& persisted,
                 const std::function<void(RecordingCore&)>& refusing = nullptr) {
    start(persisted, [this, &refusing](CoreRaruService::ReplicatorMaker maker) {
      auto core = std::make_shared<RecordingCore>(std::move(maker));
      core_ = core.get();
      if (refusing) refusing(*core);
      return core;
    });
  }

  // The compare-and-executes sent to `vaultId` that hold `text`.
  std::size_t sentWith(const std::string& vaultId, const std::string& text) {
    std::size_t count = 0;
    for (const auto& line : core_->sentTo(vaultId)) count += line.find(text) != std::string::npos;
    return count;
  }

  // Waits until `count` compare-and-executes holding `text` went to
  // `vaultId`, then for the loop task that sent the last one to end: a
  // refused abort arms its retry timer in that task, after the send, and a
  // clock moved before that would not reach the timer.
  bool waitForSent(const std::string& vaultId, const std::string& text, std::size_t count) {
    if (!testsupport::waitUntil([&] { return sentWith(vaultId, text) == count; })) return false;
    onServiceLoop([] {});
    return true;
  }

  // Moves the loop's clock; the loop sleeps on real time, so it is woken
  // twice, the second time after a timer pass at the new time.
  void advanceMillis(int millis) {
    clock_.advance(boost::posix_time::milliseconds(millis));
    onServiceLoop([] {});
    onServiceLoop([] {});
  }

  std::string stateOf(ConvStateMachineImpl& m) {
    std::string name;
    onServiceLoop([&] { name = m.currentState().name(); });
    return name;
  }

  // Forgets what the fixture wrote to set the node up.
  void forgetSent() {
    kelda::MutexLock lock(core_->mutex);
    core_->sent.clear();
  }

  // What a counter read before the service registered it (absent) reads
  // after one increment.
  static std::uint64_t plusOne(std::uint64_t before) {
    return before == ~std::uint64_t{0} ? 1 : before + 1;
  }

  std::set<std::string> registered() { return testing::registeredConversionIds(*service_); }

  // Waits until no conversion is registered and the last one made is gone.
  bool conversionsEnded() {
    return testsupport::waitUntil([&] { return registered().empty() && made_.expired(); });
  }

  std::shared_ptr<CompareAndExecuteOperation> operation(Outcomes& outcomes,
                                                        const std::string& key = "k") {
    return std::make_shared<CompareAndExecuteOperation>(
        "V", std::vector<Comparator>{}, std::vector<Action>{makeGetAction(key)},
        [&outcomes](const error_code& code, bool, KeyValueSet&) { outcomes.add(code); });
  }

  // The lightweight vault's own records as its base vault holds them.
  KeyValueSet lightweightData(const std::string& id) {
    const auto vaults = lightweightVaults();
    const auto found = vaults.find(id);
    if (found == vaults.end()) return {};
    KeyValueSet data;
    for (const auto& record : records(found->second.baseVaultId)) {
      if (record.first.compare(0, id.size() + 1, id + "+") == 0)
        data.emplace(record.first.substr(id.size() + 1), record.second);
    }
    return data;
  }

  // A machine of its own, registered for `vaultId` and moved (on the loop)
  // to `state` of it; one call in flight keeps ConvQuiescingLocallyState
  // waiting.
  std::shared_ptr<SeamedConversion> machineIn(ConvState& (ConvStateMachineImpl::*state)(),
                                              const std::string& vaultId = "V") {
    auto m = std::make_shared<SeamedConversion>(service_, vaultId);
    m->threadsFail = threads_fail_;
    {
      RaruServiceDelegate& delegate = service_->getDelegate();
      kelda::MutexLock lock(delegate.getMutex());
      delegate.getConversions()[vaultId] = m;
    }
    service_->getDelegate().incrementOpCount(vaultId);
    bool quiescing = false;
    onServiceLoop([&] {
      ConvState& next = ((*m).*state)();
      quiescing = next == m->getQuiescingLocallyState();
      if (next != m->currentState()) m->transition(next);
    });
    if (!quiescing) service_->getDelegate().decrementOpCount(vaultId);
    return m;
  }

  std::atomic<bool> clock_fails_{false};
  bool keep_machines_ = false;
  std::vector<std::shared_ptr<SeamedConversion>> kept_;
  bool threads_fail_ = false;
  bool digest_fails_ = false;
  RecordingCore* core_ = nullptr;
  std::weak_ptr<SeamedConversion> made_;
};

TEST_F(ConversionTest, AConversionSendsItsRequestsInOrderAndLeavesALightweightVault) {
  startNode({{"V", {{"k1", "a"}, {"k2", "b"}}}});
  forgetSent();
  // The new vault is made on the lightweight path all the same.
  service_->setLegacyVaultCreationEnabled(true);
  ASSERT_TRUE(service_->isLegacyVaultCreationEnabled());
  const std::string node = getNodeId().toString();
  const auto success = counterValue(CounterId::VaultConversionSuccess);

  EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
  ASSERT_TRUE(conversionsEnded());

  const std::string d = kDeadline;
  const std::vector<std::string> golden{
      "V: NUMERIC_LT_OR_NOT_EXISTS _C_START+V 1700000000; | ERASE _C_START+V; ERASE "
      "_C_ABORTED+V; SET _C_START+V=" +
          d + ";",
      "V: STRING_EQ _C_START+V " + d + "; | SET _C_OP_DRAINED+V+" + node + "=" + d + ";",
      "V: | GET %;",
      "V: STRING_EQ _C_START+V " + d + "; | SET _C_NEW_VAULT_INITIALIZED+V+" + node + "=" + d + ";",
      "V: STRING_EQ _C_START+V " + d + "; NOT_EXISTS _C_ABORTED+V ; | SET _C_COMPLETED+V+" + d +
          "=;",
  };
  EXPECT_EQ(core_->sentTo("V"), golden);
  // The write: the copied records without the conversion keys, after the
  // erasure of the vault's records and the mark of this conversion.
  bool written = false;
  for (const auto& line : core_->sentTo(lightweightVaults().at("V").baseVaultId)) {
    written |= line.find("ERASE V+%; SET V+_INITIALIZED=" + d + "; SET V+k1=a; SET V+k2=b;") !=
               std::string::npos;
  }
  EXPECT_TRUE(written);

  EXPECT_EQ(lightweightData("V"), (KeyValueSet{{"_INITIALIZED", d}, {"k1", "a"}, {"k2", "b"}}));
  EXPECT_EQ(counterValue(CounterId::VaultConversionSuccess), plusOne(success));
  EXPECT_FALSE(service_->isLegacyVault("V"));
  {
    LightWeightRaruService& service = *service_;
    kelda::RecursiveMutexLock lock(service.getMutex());
    ASSERT_EQ(service.getConvertedLegacyVaults().size(), 1u);
    EXPECT_EQ(service.getConvertedLegacyVaults().front().deadline, kNow + 60);
  }
}

TEST_F(ConversionTest, AnUnfinishedConversionFoundAtStartIsAborted) {
  const auto aborted = counterValue(CounterId::VaultConversionAborted);
  startNode({{"V", {{"_C_START+V", "1700000033"}, {"k", "v"}}}});
  ASSERT_TRUE(conversionsEnded());
  const auto sent = core_->sentTo("V");
  ASSERT_EQ(sent.size(), 2u);  // the fixture's write, then the abort
  EXPECT_EQ(sent[1], "V: NOT_EXISTS _C_COMPLETED+V+1700000033 ; | SET _C_ABORTED+V=;");
  EXPECT_EQ(records("V"),
            (KeyValueSet{{"_C_START+V", "1700000033"}, {"_C_ABORTED+V", ""}, {"k", "v"}}));
  EXPECT_EQ(counterValue(CounterId::VaultConversionAborted), plusOne(aborted));
  EXPECT_TRUE(service_->isLegacyVault("V"));
}

// Each fault, on a fresh node: what the caller hears (once), what the vault
// keeps, and that the machine ends.
TEST_F(ConversionTest, Faults) {
  using M = ConvStateMachineImpl;
  const error_code wouldBlock(boost::system::errc::operation_would_block,
                              boost::system::generic_category());
  const error_code cancelled = systemCode(ECANCELED);
  struct Row {
    const char* fault;
    std::function<void()> check;
  };
  const KeyValueSet legacy{{"k", "v"}};
  const Row rows[] = {
      {"a stopped loop: Raru 1, nothing kept",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingOldVaultReadViewState);
         service_->getEventLoop()->stop();
         ASSERT_TRUE(
             testsupport::waitUntil([&] { return !service_->getEventLoop()->isRunning(); }));
         Outcomes heard;
         EXPECT_EQ(m->onVaultOperation(operation(heard)), makeRaruError(raru_not_started));
         service_->stop();
         EXPECT_TRUE(heard.get().empty());
       }},
      {"a call on the loop: EDEADLK, nothing kept",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingOldVaultReadViewState);
         Outcomes heard;
         error_code answer;
         std::size_t held = 99;
         onServiceLoop([&] {
           answer = m->onVaultOperation(operation(heard));
           held = m->pendingOperations().size();
         });
         EXPECT_EQ(answer, systemCode(EDEADLK));
         EXPECT_EQ(held, 0u);
         EXPECT_TRUE(heard.get().empty());
       }},
      {"a throwing handler: ECANCELED for its operation, the held ones failed, the end",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingOldVaultReadViewState);
         Outcomes first;
         Outcomes second;
         EXPECT_EQ(m->onVaultOperation(operation(first)), wouldBlock);
         m->pendThrows = true;
         EXPECT_EQ(m->onVaultOperation(operation(second)), cancelled);
         EXPECT_EQ(first.get(), std::vector<error_code>{cancelled});
         EXPECT_TRUE(second.get().empty());
         EXPECT_TRUE(registered().empty());
       }},
      {"throwing callbacks: each held operation still hears the abort's error once",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingAbortState);
         Outcomes heard;
         auto throwing = std::make_shared<CompareAndExecuteOperation>(
             "V", std::vector<Comparator>{}, std::vector<Action>{makeGetAction("k")},
             [&heard](const error_code& code, bool, KeyValueSet&) {
               heard.add(code);
               throw std::runtime_error("caller's callback");
             });
         EXPECT_EQ(m->onVaultOperation(throwing), wouldBlock);
         EXPECT_EQ(m->onVaultOperation(operation(heard)), wouldBlock);
         m->onCompareAndExecuteResult(systemCode(EIO), false, {});
         ASSERT_TRUE(testsupport::waitUntil([&] { return registered().empty(); }));
         EXPECT_EQ(heard.get(), (std::vector<error_code>{systemCode(EIO), systemCode(EIO)}));
       }},
      {"a set-view whose abort fails: one answer, the count back to 0",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingStartState);
         {
           kelda::MutexLock lock(core_->mutex);
           core_->refuse = "SET _C_ABORTED+V";
         }
         View view;
         view.insert(getNodeId(), 1);
         int callbacks = 0;
         EXPECT_EQ(service_->getDelegate().setView(
                       "V", view, [&](const error_code&) { ++callbacks; }, false),
                   systemCode(EIO));
         EXPECT_EQ(callbacks, 0);
         EXPECT_EQ(service_->getDelegate().getOpCount("V"), 0u);
         EXPECT_TRUE(registered().empty());
       }},
      {"a reissue refused at once: its caller hears the refusal once",
       [&] {
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingAbortState);
         Outcomes heard;
         Comparator unknown = makeExistsComparator("k");
         unknown.type = static_cast<ComparatorType::type>(99);
         auto op = std::make_shared<CompareAndExecuteOperation>(
             "V", std::vector<Comparator>{unknown}, std::vector<Action>{},
             [&heard](const error_code& code, bool, KeyValueSet&) { heard.add(code); });
         EXPECT_EQ(m->onVaultOperation(op), wouldBlock);
         m->onCompareAndExecuteResult(error_code(), true, {});
         ASSERT_TRUE(testsupport::waitUntil([&] { return !heard.get().empty(); }));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(heard.get(), std::vector<error_code>{systemCode(EINVAL)});
       }},
      {"a clock that throws: the request ends, nothing written",
       [&] {
         startNode({{"V", legacy}});
         forgetSent();
         clock_fails_ = true;
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         clock_fails_ = false;
         EXPECT_TRUE(core_->sentTo("V").empty());
         EXPECT_EQ(records("V"), legacy);
       }},
      {"a digest that cannot be formed: the conversion aborts",
       [&] {
         digest_fails_ = true;
         startNode({{"V", legacy}});
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         digest_fails_ = false;
         EXPECT_EQ(records("V").count("_C_ABORTED+V"), 1u);
         EXPECT_TRUE(service_->isLegacyVault("V"));
       }},
      {"no worker thread: the conversion aborts",
       [&] {
         threads_fail_ = true;
         startNode({{"V", legacy}});
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(records("V").count("_C_ABORTED+V"), 1u);
         EXPECT_EQ(lightweightVaults().count("V"), 0u);
         threads_fail_ = false;
       }},
      {"no reissue thread: the held operations fail with EAGAIN",
       [&] {
         threads_fail_ = true;
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getAwaitingAbortState);
         Outcomes heard;
         EXPECT_EQ(m->onVaultOperation(operation(heard)), wouldBlock);
         m->onCompareAndExecuteResult(error_code(), true, {});
         EXPECT_TRUE(testsupport::waitUntil([&] { return registered().empty(); }));
         EXPECT_EQ(heard.get(), std::vector<error_code>{systemCode(EAGAIN)});
         threads_fail_ = false;
       }},
      {"no reissue thread in the final state: a late operation hears EAGAIN once, as its answer",
       [&] {
         threads_fail_ = true;
         startNode({{"V", legacy}});
         auto m = machineIn(&M::getFinalState);
         Outcomes heard;
         EXPECT_EQ(m->onVaultOperation(operation(heard)), systemCode(EAGAIN));
         // A refusal fails the operation on the loop, before the answer.
         EXPECT_TRUE(heard.get().empty());
         threads_fail_ = false;
       }},
      {"a start over a converted vault: the request ends, a cooperation aborts",
       [&] {
         const KeyValueSet converted{{"_C_COMPLETED+V+5", ""}, {"k", "v"}};
         startNode({{"V", converted}});
         forgetSent();
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_TRUE(core_->sentTo("V").empty());
         EXPECT_EQ(records("V"), converted);
         auto m = machineIn(&M::getInitialState);
         m->onNodeConversionStarted(kNow + 99);
         m.reset();
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(core_->sentTo("V"),
                   std::vector<std::string>{"V: NOT_EXISTS _C_COMPLETED+V+" +
                                            std::to_string(kNow + 99) + " ; | SET _C_ABORTED+V=;"});
       }},
      {"an operation reaching ConvFinalState after a completion: reissued once",
       [&] {
         keep_machines_ = true;
         startNode({{"V", {{"k", "v"}}}});
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         ASSERT_TRUE(testsupport::waitUntil([&] { return registered().empty(); }));
         ASSERT_EQ(kept_.size(), 1u);
         Outcomes heard;
         EXPECT_EQ(kept_.front()->onVaultOperation(operation(heard)), wouldBlock);
         ASSERT_TRUE(testsupport::waitUntil([&] { return !heard.get().empty(); }));
         ASSERT_EQ(heard.get().size(), 1u);
         EXPECT_FALSE(heard.get().front()) << heard.get().front();
         kept_.clear();
         keep_machines_ = false;
       }},
      {"a legacy record the start's erasure would reach: nothing sent",
       [&] {
         const KeyValueSet look{{"xcystart+v", "1"}, {"k", "x"}};
         startNode({{"v", look}});
         forgetSent();
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert v").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_TRUE(core_->sentTo("v").empty());
         EXPECT_EQ(records("v"), look);
       }},
      {"a lightweight vault of the id in a base vault of other members: left alone, aborted",
       [&] {
         startNode({{"V", legacy}});
         const std::string other = testing::baseOf('o');
         ASSERT_FALSE(testing::createTestVault(*service_->getCoreService(), other));
         const KeyValueSet held = testing::lightweightRecords("V", other, 3, {{"d", "other"}});
         write(other, held);
         ASSERT_EQ(lightweightVaults().at("V"), (LightweightVaultEntry{other, 3, ""}));
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(records(other), held);
         EXPECT_EQ(lightweightVaults().at("V"), (LightweightVaultEntry{other, 3, ""}));
         EXPECT_EQ(records("V").count("_C_ABORTED+V"), 1u);
         EXPECT_TRUE(service_->isLegacyVault("V"));
       }},
      {"a view read that is not the members the legacy vault decided here: aborted",
       [&] {
         startNode({{"V", legacy}});
         View proposed;
         proposed.insert(getNodeId(), 1);
         proposed.insert(Guid::generate(), 3);
         {
           kelda::MutexLock lock(core_->mutex);
           core_->viewAnswer = proposed;
         }
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert V").first, systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(lightweightVaults().count("V"), 0u);
         EXPECT_EQ(records(baseVaultId(proposed)), KeyValueSet{});
         EXPECT_EQ(records("V").count("_C_ABORTED+V"), 1u);
         EXPECT_TRUE(service_->isLegacyVault("V"));
         kelda::MutexLock lock(core_->mutex);
         core_->viewAnswer.reset();
       }},
      {"\"a_b\" beside \"aXb\" in its base vault: the write refused, aXb kept",
       [&] {
         startNode({{"a_b", legacy}});
         std::promise<View> viewRead;
         ASSERT_FALSE(service_->getCoreService()->readView(
             "a_b", boost::posix_time::seconds(5),
             [&](const error_code&, const View& view, std::int64_t) { viewRead.set_value(view); }));
         const View view = viewRead.get_future().get();
         const std::string base = baseVaultId(view);
         ASSERT_FALSE(service_->getCoreService()->createVaultWithView(base, view));
         write(base, testing::lightweightRecords("aXb", base, 1, {{"d", "keep"}}));
         {
           // Known to the base vault only, as on a node that has not
           // caught up.
           LightWeightRaruService& service = *service_;
           kelda::RecursiveMutexLock lock(service.getMutex());
           service.getLightweightVaults().erase("aXb");
         }
         EXPECT_EQ(service_->executeControlCommand("legacy vault convert a_b").first,
                   systemCode(0));
         EXPECT_TRUE(conversionsEnded());
         EXPECT_EQ(records(base).at("aXb+d"), "keep");
         EXPECT_EQ(records("a_b").count("_C_ABORTED+a_b"), 1u);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    row.check();
  }
}

// Over seeded random orders of diverted operations, results (of every kind,
// with codes of several categories), expiries and key events, from a random
// state on: every operation hears exactly one outcome (an error answer, or
// its callback after 0 or EWOULDBLOCK), the machine leaves the registry and
// is destroyed once let go.
TEST_F(ConversionTest, EveryDivertedOperationHearsExactlyOnce) {
  using M = ConvStateMachineImpl;
  ConvState& (M::*const starts[])() = {
      &M::getAwaitingStartState,           &M::getAwaitingOldVaultReadViewState,
      &M::getQuiescingLocallyState,        &M::getQuiescingGloballyState,
      &M::getAwaitingNewVaultSetViewState, &M::getAwaitingOldVaultReadState,
      &M::getAwaitingNewVaultWriteState,   &M::getAwaitingGlobalNewVaultInitState,
      &M::getAwaitingCompleteState,        &M::getAwaitingAbortState};
  const error_code codes[] = {error_code(), systemCode(EIO), makeRaruError(raru_no_such_vault),
                              systemCode(ENOENT), makeRaruError(raru_timed_out)};
  const std::string node = getNodeId().toString();
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    startNode({{"V", {{"k", "v"}}}});
    auto m = machineIn(starts[pick(std::size(starts))]);
    std::weak_ptr<M> weak = m;
    std::vector<std::unique_ptr<Outcomes>> heard;
    std::vector<error_code> answers;
    for (int step = 0; step < 12; ++step) {
      const error_code code = codes[pick(std::size(codes))];
      switch (pick(7)) {
        case 0:
        case 1:
          heard.push_back(std::make_unique<Outcomes>());
          answers.push_back(m->onVaultOperation(operation(*heard.back())));
          break;
        case 2:
          m->onCompareAndExecuteResult(code, pick(2) == 0, {});
          break;
        case 3:
          m->onTimeout();
          break;
        case 4:
          m->onReadViewResult(code, View(), 1);
          break;
        case 5:
          m->onSetViewResult(code);
          break;
        case 6:
          m->onEvent(SetEvent{"V",
                              (pick(2) ? "_C_OP_DRAINED+V+" : "_C_NEW_VAULT_INITIALIZED+V+") + node,
                              boost::none, boost::none});
          break;
      }
    }
    // Drive what is left to an end: a time-out and failed results end every
    // state (through the abort step when needed).
    std::string state;
    for (int round = 0; round < 20; ++round) {
      onServiceLoop([&] { state = m->currentState().name(); });
      if (state == "ConvFinalState") break;
      m->onTimeout();
      m->onCompareAndExecuteResult(systemCode(EIO), false, {});
      m->onReadViewResult(systemCode(EIO), View(), 1);
      m->onSetViewResult(systemCode(EIO));
    }
    EXPECT_EQ(state, "ConvFinalState");
    EXPECT_TRUE(registered().empty());
    const error_code wouldBlock(boost::system::errc::operation_would_block,
                                boost::system::generic_category());
    for (std::size_t i = 0; i < heard.size(); ++i) {
      SCOPED_TRACE("operation " + std::to_string(i) + " answered " + answers[i].message());
      const std::size_t expected = answers[i] && answers[i] != wouldBlock ? 0 : 1;
      EXPECT_TRUE(testsupport::waitUntil([&] { return heard[i]->get().size() >= expected; }));
    }
    m.reset();
    EXPECT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
    // Late callbacks would have come with the last worker.
    for (std::size_t i = 0; i < heard.size(); ++i) {
      const std::size_t expected = answers[i] && answers[i] != wouldBlock ? 0 : 1;
      EXPECT_EQ(heard[i]->get().size(), expected) << "operation " << i;
    }
  }
}

// Stop answers what every conversion holds, whatever its state, once.
TEST_F(ConversionTest, AbandonAnswersTheHeldOperationsInEveryState) {
  using M = ConvStateMachineImpl;
  ConvState& (M::*const states[])() = {&M::getAwaitingOldVaultReadViewState,
                                       &M::getQuiescingLocallyState,
                                       &M::getQuiescingGloballyState,
                                       &M::getAwaitingNewVaultSetViewState,
                                       &M::getAwaitingOldVaultReadState,
                                       &M::getAwaitingNewVaultWriteState,
                                       &M::getAwaitingGlobalNewVaultInitState,
                                       &M::getAwaitingCompleteState,
                                       &M::getAwaitingAbortState,
                                       &M::getInitialState,
                                       &M::getFinalState};
  for (auto state : states) {
    startNode({{"V", {{"k", "v"}}}});
    auto m = machineIn(state);
    SCOPED_TRACE(m->currentState().name());
    Outcomes heard;
    const error_code answer = m->onVaultOperation(operation(heard));
    service_->stop();
    std::vector<error_code> expected;
    if (answer ==
        error_code(boost::system::errc::operation_would_block, boost::system::generic_category())) {
      expected.push_back(makeRaruError(raru_timed_out));
    }
    if (m->currentState() == m->getFinalState()) {
      // Reissued by a worker, which abandon waits for: refused by the
      // stopped service, or answered by the core (perhaps after the stop);
      // either way heard once.
      EXPECT_TRUE(testsupport::waitUntil([&] { return !heard.get().empty(); }));
      EXPECT_EQ(heard.get().size(), 1u);
    } else {
      EXPECT_EQ(heard.get(), expected);
    }
    const std::size_t heardBefore = heard.get().size();
    m->abandon(makeRaruError(raru_timed_out));  // a second call changes nothing
    EXPECT_EQ(heard.get().size(), heardBefore);
  }
}

// A faster member's drained record can reach this node's copy between the
// start record that makes this node join and the machine's subscription;
// the joiner finds it in its copy. Only records of this conversion count:
// not an earlier attempt's, nor keys that merely look alike.
TEST_F(ConversionTest, AJoiningNodeCountsTheDrainedRecordsWrittenBeforeItJoined) {
  keep_machines_ = true;
  startNode({});
  const std::string other = Guid::generate().toString();
  const std::string stranger = Guid::generate().toString();
  View view;
  view.insert(getNodeId(), 1);
  view.insert(Guid::fromString(other), 1);
  ASSERT_FALSE(service_->getCoreService()->createVaultWithView("V", view));
  const std::string d = kDeadline;
  write("V", {{"k", "v"},
              {"_C_OP_DRAINED+V+" + other, d},
              {"_C_OP_DRAINED+V+" + stranger, std::to_string(kNow + 5)},
              {"_C_OPxDRAINED+V+" + stranger, d},
              {"_C_OP_DRAINED+v+" + stranger, d}});
  const auto success = counterValue(CounterId::VaultConversionSuccess);

  // Another member's start: this node joins.
  write("V", {{"_C_START+V", d}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return registered().count("V") == 1; }));
  ASSERT_EQ(kept_.size(), 1u);
  SeamedConversion& m = *kept_.front();
  // Past the view, the early drains are settled.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    const std::string state = stateOf(m);
    return state != "ConvInitialState" && state != "ConvAwaitingOldVaultReadViewState";
  }));
  std::set<std::string> early;
  onServiceLoop([&] { early = m.nodesDrainedEarly(); });
  ASSERT_EQ(early, std::set<std::string>{other});

  // Both members drained: the copy is made, and the other member's mark
  // completes the conversion.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return stateOf(m) == "ConvAwaitingGlobalNewVaultInitState";
  })) << stateOf(m);
  write("V", {{"_C_NEW_VAULT_INITIALIZED+V+" + other, d}});
  ASSERT_TRUE(testsupport::waitUntil([&] { return registered().empty(); }));
  EXPECT_EQ(counterValue(CounterId::VaultConversionSuccess), plusOne(success));
  EXPECT_EQ(lightweightData("V"), (KeyValueSet{{"_INITIALIZED", d}, {"k", "v"}}));
  kept_.clear();
}

// Right after a start the core refuses the abort of an unfinished
// conversion with Raru 2 until the vault is served again: the abort is sent
// again after a back-off, the vault's operations wait for it, and a start
// record seen again meanwhile makes no second machine.
TEST_F(ConversionTest, AnAbortAtStartRefusedWhileTheVaultIsNotServedIsRetried) {
  keep_machines_ = true;
  const auto aborted = counterValue(CounterId::VaultConversionAborted);
  const std::string abort = "SET _C_ABORTED+V=";
  startNode({{"V", {{"_C_START+V", "1700000033"}, {"k", "v"}}}}, [&](RecordingCore& core) {
    kelda::MutexLock lock(core.mutex);
    core.refuse = abort;
    core.refusal = makeRaruError(raru_no_such_vault);
    core.refusals = 2;
  });
  ASSERT_TRUE(waitForSent("V", abort, 1));
  ASSERT_EQ(kept_.size(), 1u);
  SeamedConversion& m = *kept_.front();
  EXPECT_EQ(stateOf(m), "ConvAwaitingAbortState");
  EXPECT_EQ(registered(), std::set<std::string>{"V"});
  Outcomes heard;
  EXPECT_EQ(
      m.onVaultOperation(operation(heard)),
      error_code(boost::system::errc::operation_would_block, boost::system::generic_category()));
  write("V", {{"_C_START+V", "1700000033"}});
  EXPECT_EQ(kept_.size(), 1u);

  advanceMillis(99);
  EXPECT_EQ(sentWith("V", abort), 1u);
  advanceMillis(1);
  ASSERT_TRUE(waitForSent("V", abort, 2));
  // The wait doubles; the third attempt goes through.
  advanceMillis(199);
  EXPECT_EQ(sentWith("V", abort), 2u);
  advanceMillis(1);
  ASSERT_TRUE(testsupport::waitUntil([&] { return registered().empty(); })) << stateOf(m);
  EXPECT_EQ(sentWith("V", abort), 3u);
  EXPECT_EQ(records("V"),
            (KeyValueSet{{"_C_START+V", "1700000033"}, {"_C_ABORTED+V", ""}, {"k", "v"}}));
  EXPECT_EQ(counterValue(CounterId::VaultConversionAborted), plusOne(aborted));
  EXPECT_TRUE(service_->isLegacyVault("V"));
  // The held operation ran on the legacy vault, once.
  ASSERT_TRUE(testsupport::waitUntil([&] { return !heard.get().empty(); }));
  ASSERT_EQ(heard.get().size(), 1u);
  EXPECT_FALSE(heard.get().front()) << heard.get().front();
  EXPECT_EQ(kept_.size(), 1u);
  kept_.clear();
}

// A vault that is never served again: the retries stop once their waits
// add up to the conversion time-out (100, 200, 400, 800 and the last 500
// ms of 2 s), with one report, and the held operation goes back to the
// legacy vault.
TEST_F(ConversionTest, AnAbortRefusedUntilTheConversionTimeOutGivesUpWithOneReport) {
  config_.set("/Raru/VaultConversionTimeoutSeconds", "2");
  keep_machines_ = true;
  const std::string abort = "SET _C_ABORTED+V=";
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  startNode({{"V", {{"_C_START+V", "1700000033"}, {"k", "v"}}}}, [&](RecordingCore& core) {
    kelda::MutexLock lock(core.mutex);
    core.refuse = abort;
    core.refusal = makeRaruError(raru_no_such_vault);
  });
  // Registered by the start; no attempt can succeed.
  const auto aborted = counterValue(CounterId::VaultConversionAborted);
  ASSERT_TRUE(waitForSent("V", abort, 1));
  ASSERT_EQ(kept_.size(), 1u);
  std::weak_ptr<SeamedConversion> weak = kept_.front();
  Outcomes heard;
  EXPECT_EQ(
      kept_.front()->onVaultOperation(operation(heard)),
      error_code(boost::system::errc::operation_would_block, boost::system::generic_category()));
  kept_.clear();
  for (std::size_t attempt = 2; attempt <= 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    advanceMillis(1000);
    ASSERT_TRUE(waitForSent("V", abort, attempt));
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return registered().empty(); }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return weak.expired(); }));
  advanceMillis(1000);
  EXPECT_EQ(sentWith("V", abort), 6u);
  EXPECT_EQ(log.count("conversion abort for vault V failed with error"), 1);
  EXPECT_EQ(log.count("conversion abort for vault V refused"), 1);  // the first, at info
  EXPECT_EQ(counterValue(CounterId::VaultConversionAborted), aborted);
  EXPECT_EQ(records("V"), (KeyValueSet{{"_C_START+V", "1700000033"}, {"k", "v"}}));
  EXPECT_TRUE(service_->isLegacyVault("V"));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !heard.get().empty(); }));
  ASSERT_EQ(heard.get().size(), 1u);
  EXPECT_FALSE(heard.get().front()) << heard.get().front();
}

}  // namespace
}  // namespace raru
