#include "raru/delegate/picoservicedelegate.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>

#include "common/classlib/eventloop.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/delegate/convstatemachine.h"
#include "raru/delegate/raruoperation.h"
#include "raru/testing/recordingraruservice.h"
#include "raru/vault/raruerrorcategory.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace picoservicedelegatetest {
namespace {

namespace pt = boost::posix_time;
using boost::system::error_code;
using testing::RecordingRaruService;

const error_code kOk;
const error_code kQueued(boost::system::errc::operation_would_block,
                         boost::system::generic_category());
const error_code kQueuedSuccess(0, boost::system::generic_category());
const error_code kNotStarted = makeRaruError(raru_not_started);
const error_code kNotReady = makeRaruError(raru_not_ready);
const error_code kTimedOut = makeRaruError(raru_timed_out);

// A conversion machine that records what the delegate hands it. It answers
// each operation with `answer`: holding it when that is the queued code,
// reissuing it at once on `inner` when that is success (as a conversion
// that has not started yet does). Once closed, it reissues late arrivals
// on `inner` (as a finished conversion does). Any thread.
class RecordingConversion : public ConvStateMachine {
 public:
  explicit RecordingConversion(RecordingRaruService& inner, error_code answer = kQueued)
      : inner_(inner), answer_(answer) {}

  void onConversionRequest() override {}
  void onNodeConversionStarted(std::int64_t) override {}
  void onAbortRequest(std::int64_t) override {}
  void onOpDrainedEvent(const OpDrainedEvent&) override {}

  error_code onVaultOperation(const std::shared_ptr<RaruOperation>& operation) override {
    {
      kelda::MutexLock lock(mutex_);
      names_.push_back(operation->name());
      if (throws_) throw std::runtime_error("machine failed");
      if (!closed_ && answer_ == kQueued) {
        held_.push_back(operation);
        return kQueued;
      }
      if (!closed_ && answer_) return answer_;
    }
    return operation->reissue(inner_);
  }

  void abandon(const error_code& error) override {
    {
      kelda::MutexLock lock(mutex_);
      abandoned_.push_back(error);
    }
    closeAndFail(error);
  }

  void throwFromNowOn() {
    kelda::MutexLock lock(mutex_);
    throws_ = true;
  }
  // Ends the conversion: the held operations are failed (oldest first), or
  // reissued on the inner service; later ones are reissued there.
  void closeAndFail(const error_code& error) {
    for (const auto& operation : close()) operation->fail(error);
  }
  void closeAndReissue() {
    for (const auto& operation : close()) operation->reissue(inner_);
  }
  // Drops the held operations unanswered.
  void closeAndDrop() { close(); }

  std::size_t held() const {
    kelda::MutexLock lock(mutex_);
    return held_.size();
  }
  std::vector<std::string> names() const {
    kelda::MutexLock lock(mutex_);
    return names_;
  }
  std::vector<error_code> abandoned() const {
    kelda::MutexLock lock(mutex_);
    return abandoned_;
  }

 private:
  std::vector<std::shared_ptr<RaruOperation>> close() {
    kelda::MutexLock lock(mutex_);
    closed_ = true;
    return std::move(held_);
  }

  RecordingRaruService& inner_;
  const error_code answer_;
  mutable kelda::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool throws_ GUARDED_BY(mutex_) = false;
  std::vector<std::shared_ptr<RaruOperation>> held_ GUARDED_BY(mutex_);
  std::vector<std::string> names_ GUARDED_BY(mutex_);
  std::vector<error_code> abandoned_ GUARDED_BY(mutex_);
};

// Records the drain events it receives; throws after recording when told.
class DrainRecorder : public SynchronousEventSubscriber<OpDrainedEvent> {
 public:
  DrainRecorder(RaruServiceDelegate& delegate, bool throws) : throws_(throws) {
    subscribe(delegate);
    enable();
  }
  ~DrainRecorder() override { unsubscribeAll(); }

  void onEvent(const OpDrainedEvent& event) override {
    {
      kelda::MutexLock lock(mutex_);
      events_.push_back(event.vaultId + "@" + std::to_string(machineNumber(event)));
    }
    if (throws_) throw std::runtime_error("subscriber failed");
  }

  std::vector<std::string> events() const {
    kelda::MutexLock lock(mutex_);
    return events_;
  }

  // Names the machines the test registers, so that events can be compared.
  static std::map<const ConvStateMachine*, int>& numbers() {
    static std::map<const ConvStateMachine*, int> known;
    return known;
  }

 private:
  static int machineNumber(const OpDrainedEvent& event) {
    const auto found = numbers().find(event.machine.get());
    return found == numbers().end() ? 0 : found->second;
  }

  const bool throws_;
  mutable kelda::Mutex mutex_;
  std::vector<std::string> events_ GUARDED_BY(mutex_);
};

// The asynchronous operations, each issued on a vault with a callback that
// reports its code to `heard`, or with an empty callback.
struct AsyncMethod {
  const char* method;
  const char* operation;
  std::function<error_code(RaruServiceDelegate&, const std::string&,
                           std::function<void(const error_code&)>)>
      issue;
  std::function<error_code(RaruServiceDelegate&, const std::string&)> issueEmpty;
};

std::vector<AsyncMethod> asyncMethods() {
  using Heard = std::function<void(const error_code&)>;
  return {
      {"readView", "ReadView",
       [](RaruServiceDelegate& d, const std::string& v, Heard heard) {
         return d.readView(v, pt::seconds(1),
                           [heard](const error_code& e, const View&, std::int64_t) { heard(e); });
       },
       [](RaruServiceDelegate& d, const std::string& v) {
         return d.readView(v, pt::seconds(1), nullptr);
       }},
      {"setView", "SetView",
       [](RaruServiceDelegate& d, const std::string& v, Heard heard) {
         return d.setView(v, View(), heard, false);
       },
       [](RaruServiceDelegate& d, const std::string& v) {
         return d.setView(v, View(), nullptr, false);
       }},
      {"setViewConditional", "SetViewConditional",
       [](RaruServiceDelegate& d, const std::string& v, Heard heard) {
         return d.setViewConditional(v, View(), 3,
                                     [heard](const error_code& e, bool) { heard(e); });
       },
       [](RaruServiceDelegate& d, const std::string& v) {
         return d.setViewConditional(v, View(), 3, nullptr);
       }},
      {"read", "Read",
       [](RaruServiceDelegate& d, const std::string& v, Heard heard) {
         return d.read(v, {"k"}, pt::seconds(1),
                       [heard](const error_code& e, KeyValueSet&) { heard(e); });
       },
       [](RaruServiceDelegate& d, const std::string& v) {
         return d.read(v, {"k"}, pt::seconds(1), nullptr);
       }},
      {"compareAndExecute", "CompareAndExecute",
       [](RaruServiceDelegate& d, const std::string& v, Heard heard) {
         return d.compareAndExecute(v, {}, {makeGetAction("k")},
                                    [heard](const error_code& e, bool, KeyValueSet&) { heard(e); });
       },
       [](RaruServiceDelegate& d, const std::string& v) {
         return d.compareAndExecute(v, {}, {makeGetAction("k")}, nullptr);
       }},
  };
}

// What the callbacks of a test heard, in order. Any thread.
class Answers {
 public:
  std::function<void(const error_code&)> recorder() {
    return [this](const error_code& e) {
      kelda::MutexLock lock(mutex_);
      codes_.push_back(e);
    };
  }
  std::vector<error_code> codes() const {
    kelda::MutexLock lock(mutex_);
    return codes_;
  }

 private:
  mutable kelda::Mutex mutex_;
  std::vector<error_code> codes_ GUARDED_BY(mutex_);
};

class DelegateTest : public ::testing::Test {
 protected:
  DelegateTest() { logger_->setLevel(log4cxx::Level::getTrace()); }
  ~DelegateTest() override { logger_->setLevel(nullptr); }

  std::shared_ptr<RecordingConversion> convert(const std::string& vaultId,
                                               error_code answer = kQueued) {
    auto machine = std::make_shared<RecordingConversion>(*inner_, answer);
    DrainRecorder::numbers()[machine.get()] = ++machines_;
    kelda::MutexLock lock(delegate_.getMutex());
    delegate_.getConversions()[vaultId] = machine;
    return machine;
  }
  void endConversion(const std::string& vaultId) {
    kelda::MutexLock lock(delegate_.getMutex());
    delegate_.getConversions().erase(vaultId);
  }

  TestInstance& instance_ = TestInstance::get();
  log4cxx::LoggerPtr logger_ = log4cxx::Logger::getLogger("raru.picoservicedelegate");
  std::shared_ptr<RecordingRaruService> inner_ = std::make_shared<RecordingRaruService>();
  std::atomic<std::uint64_t> sequence_{0};
  RaruServiceDelegate delegate_{inner_, &sequence_};
  int machines_ = 0;
};

// createVault is neither counted nor diverted: a success starts a count at
// 0 (keeping one that exists), a failure makes none, and a registered
// conversion does not take it.
TEST_F(DelegateTest, CreateVaultTracksOnSuccessOnly) {
  CaptureGuard log(logger_);
  const auto machine = convert("v");
  EXPECT_EQ(delegate_.createVault("v"), kOk);
  EXPECT_TRUE(machine->names().empty());
  EXPECT_EQ(delegate_.getOpCount("v"), 0u);
  delegate_.incrementOpCount("v");
  EXPECT_EQ(delegate_.createVault("v"), kOk);
  EXPECT_EQ(log.count("New vault v is already tracked: opCount=1"), 1);
  EXPECT_EQ(delegate_.getOpCount("v"), 1u);

  inner_->answer("createVault", systemError(EEXIST));
  EXPECT_EQ(delegate_.createVault("w"), systemError(EEXIST));
  kelda::MutexLock lock(delegate_.getMutex());
  EXPECT_EQ(delegate_.getOpCounts().count("w"), 0u);
  EXPECT_EQ(sequence_.load(), 3u);  // one id per call, also the failed one
}

// Each asynchronous call counts while in flight and releases its count
// once: in its wrapper, or at once when the inner service refused it (no
// callback then). An empty callback is refused before anything happens.
TEST_F(DelegateTest, AsyncCallsCountWhileInFlight) {
  CaptureGuard log(logger_);
  DrainRecorder drains(delegate_, false);  // no conversion: nothing to announce
  for (const auto& method : asyncMethods()) {
    SCOPED_TRACE(method.method);
    Answers answers;
    ASSERT_EQ(method.issue(delegate_, "v", answers.recorder()), kOk);
    EXPECT_EQ(delegate_.getOpCount("v"), 1u);
    ASSERT_TRUE(inner_->complete(kNotReady));
    EXPECT_EQ(answers.codes(), std::vector<error_code>{kNotReady});
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);

    inner_->answer(method.method, kNotStarted);
    EXPECT_EQ(method.issue(delegate_, "v", answers.recorder()), kNotStarted);
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);
    EXPECT_EQ(answers.codes().size(), 1u);
    inner_->answer(method.method, kOk);

    const std::uint64_t before = sequence_.load();
    const std::size_t calls = inner_->calls().size();
    EXPECT_EQ(method.issueEmpty(delegate_, "v"), systemError(EINVAL));
    EXPECT_EQ(sequence_.load(), before);
    EXPECT_EQ(inner_->calls().size(), calls);
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);
  }
  EXPECT_EQ(log.count("Cannot decrement"), 0);
  EXPECT_TRUE(drains.events().empty());
}

// A destruction done without diversion drops the count even while other
// calls are in flight; their completions then meet an untracked vault, and
// even under a conversion that refused decrement publishes nothing.
TEST_F(DelegateTest, DestroyDropsTheCountOfCallsStillInFlight) {
  CaptureGuard log(logger_);
  Answers answers;
  ASSERT_EQ(asyncMethods()[3].issue(delegate_, "v", answers.recorder()), kOk);
  EXPECT_EQ(delegate_.destroyVault("v"), kOk);
  {
    kelda::MutexLock lock(delegate_.getMutex());
    EXPECT_EQ(delegate_.getOpCounts().count("v"), 0u);
  }
  DrainRecorder drains(delegate_, false);
  convert("v");
  ASSERT_TRUE(inner_->complete());
  EXPECT_EQ(answers.codes().size(), 1u);
  EXPECT_EQ(log.count("Cannot decrement opCount for untracked Vault v"), 1);
  EXPECT_TRUE(drains.events().empty());  // a refused decrement announces nothing
  endConversion("v");

  inner_->answer("destroyVault", kNotReady);
  delegate_.trackVault("v");
  EXPECT_EQ(delegate_.destroyVault("v"), kNotReady);
  EXPECT_EQ(delegate_.getOpCount("v"), 0u);
  kelda::MutexLock lock(delegate_.getMutex());
  EXPECT_EQ(delegate_.getOpCounts().count("v"), 1u);
}

// What the machine answers a diverted call decides its count and its
// callback: queued (generic EWOULDBLOCK) returns success and releases the
// count at once, the callback coming when the machine fails or reissues
// it, without a second release; success means under way (the wrapper
// releases); anything else, also EWOULDBLOCK of another category, is
// returned unchanged with the count released and no callback.
TEST_F(DelegateTest, DivertedCallsFollowTheMachinesAnswer) {
  const struct {
    const char* name;
    error_code answer;
    error_code returned;
    std::uint32_t countAfterCall;
    bool heardAfterCall;
  } rows[] = {
      {"queued", kQueued, kQueuedSuccess, 0, false},
      {"reissued at once", kOk, kOk, 1, false},
      {"refused", kNotReady, kNotReady, 0, false},
      {"EWOULDBLOCK of the system", systemError(EWOULDBLOCK), systemError(EWOULDBLOCK), 0, false},
  };
  for (const auto& method : asyncMethods()) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(method.method) + ", " + row.name);
      CaptureGuard log(logger_);
      DrainRecorder drains(delegate_, false);
      const auto machine = convert("v", row.answer);
      Answers answers;
      const error_code returned = method.issue(delegate_, "v", answers.recorder());
      EXPECT_EQ(returned, row.returned);
      EXPECT_EQ(returned.category(), row.returned.category());
      EXPECT_EQ(machine->names(), std::vector<std::string>{method.operation});
      EXPECT_EQ(delegate_.getOpCount("v"), row.countAfterCall);
      // Every fall to 0 under a registered conversion is announced.
      EXPECT_EQ(drains.events().size(), row.countAfterCall == 0 ? 1u : 0u);

      machine->closeAndFail(kTimedOut);  // answers a held call
      while (inner_->complete()) {       // answers a reissued one
      }
      const bool accepted = !row.returned;
      EXPECT_EQ(answers.codes().size(), accepted ? 1u : 0u);
      EXPECT_EQ(delegate_.getOpCount("v"), 0u);
      EXPECT_EQ(drains.events().size(), 1u);
      EXPECT_EQ(log.count("Cannot decrement"), 0);
      endConversion("v");
    }
  }
}

// An abort ends the first conversion and its held call is reissued on the
// core while another call is in flight; a second conversion then starts.
// The reissued call's completion must not take the other call's count: the
// second conversion sees 1 and drains only when that call completes.
TEST_F(DelegateTest, AbortThenSecondConversionWaitsForTheCallInFlight) {
  DrainRecorder drains(delegate_, false);
  const auto first = convert("v");
  Answers held;
  ASSERT_EQ(asyncMethods()[4].issue(delegate_, "v", held.recorder()), kQueuedSuccess);
  EXPECT_EQ(drains.events(), std::vector<std::string>{"v@1"});

  endConversion("v");  // aborted
  first->closeAndReissue();
  Answers inFlight;
  ASSERT_EQ(asyncMethods()[3].issue(delegate_, "v", inFlight.recorder()), kOk);
  ASSERT_TRUE(inner_->complete());  // the reissued call
  EXPECT_EQ(held.codes().size(), 1u);
  EXPECT_EQ(delegate_.getOpCount("v"), 1u);

  convert("v");
  EXPECT_EQ(delegate_.getOpCount("v"), 1u);
  EXPECT_EQ(drains.events().size(), 1u);
  ASSERT_TRUE(inner_->complete());
  EXPECT_EQ(inFlight.codes().size(), 1u);
  EXPECT_EQ(drains.events(), (std::vector<std::string>{"v@1", "v@2"}));
}

// A held destruction releases its count when queued (the vault can drain)
// and returns once the machine has answered it: with the reissued call's
// result, the failure's code, or Raru 1 when the machine dropped it. A
// success untracks the vault.
TEST_F(DelegateTest, QueuedDestroyReturnsItsOutcome) {
  const struct {
    const char* name;
    std::function<void(RecordingConversion&, RecordingRaruService&)> answer;
    error_code expected;
  } rows[] = {
      {"reissued", [](RecordingConversion& m, RecordingRaruService&) { m.closeAndReissue(); }, kOk},
      {"reissued, refused",
       [](RecordingConversion& m, RecordingRaruService& inner) {
         inner.answer("destroyVault", kNotReady);
         m.closeAndReissue();
       },
       kNotReady},
      {"failed", [](RecordingConversion& m, RecordingRaruService&) { m.closeAndFail(kTimedOut); },
       kTimedOut},
      {"dropped", [](RecordingConversion& m, RecordingRaruService&) { m.closeAndDrop(); },
       kNotStarted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    inner_->answer("destroyVault", kOk);
    DrainRecorder drains(delegate_, false);
    delegate_.trackVault("v");
    const auto machine = convert("v");
    auto destroyed = std::async(std::launch::async, [this] { return delegate_.destroyVault("v"); });
    // Held, and its count released: the vault drained.
    ASSERT_TRUE(testsupport::waitUntil([&] { return drains.events().size() == 1; }));
    EXPECT_EQ(machine->held(), 1u);
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    endConversion("v");
    row.answer(*machine, *inner_);
    EXPECT_EQ(destroyed.get(), row.expected);
    kelda::MutexLock lock(delegate_.getMutex());
    EXPECT_EQ(delegate_.getOpCounts().count("v"), row.expected ? 1u : 0u);
  }
}

// What the inner service or the machine throws passes on and releases the
// call's count, so the vault can still drain.
TEST_F(DelegateTest, ThrowsReleaseTheCount) {
  for (const auto& method : asyncMethods()) {
    SCOPED_TRACE(method.method);
    Answers answers;
    inner_->throwOn(method.method);
    EXPECT_THROW(method.issue(delegate_, "v", answers.recorder()), std::runtime_error);
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);

    convert("v")->throwFromNowOn();
    EXPECT_THROW(method.issue(delegate_, "v", answers.recorder()), std::runtime_error);
    EXPECT_EQ(delegate_.getOpCount("v"), 0u);
    endConversion("v");
    EXPECT_TRUE(answers.codes().empty());
  }
  inner_->throwOn("destroyVault");
  EXPECT_THROW(delegate_.destroyVault("v"), std::runtime_error);
  convert("v")->throwFromNowOn();
  EXPECT_THROW(delegate_.destroyVault("v"), std::runtime_error);
  EXPECT_EQ(delegate_.getOpCount("v"), 0u);
}

// A drain subscriber that throws is logged; the other subscribers still
// get the event and the completing call goes on to its callback.
TEST_F(DelegateTest, ThrowingDrainSubscriberDisturbsNoOne) {
  CaptureGuard log(logger_);
  DrainRecorder throwing(delegate_, true);
  DrainRecorder quiet(delegate_, false);
  convert("v", kOk);
  Answers answers;
  ASSERT_EQ(asyncMethods()[0].issue(delegate_, "v", answers.recorder()), kOk);
  ASSERT_NO_THROW(inner_->complete());
  EXPECT_EQ(answers.codes().size(), 1u);
  EXPECT_EQ(throwing.events(), std::vector<std::string>{"v@1"});
  EXPECT_EQ(quiet.events(), std::vector<std::string>{"v@1"});
  EXPECT_EQ(log.count("Exception from a subscriber of opDrainedEvent: subscriber failed"), 1);
}

// On the conversion machines' own loop a diverted call would wait for
// itself: it is refused with EDEADLK, its count released, the machine not
// called. Calls without a conversion still pass.
TEST_F(DelegateTest, DivertedCallOnTheConversionLoopIsRefused) {
  kelda::EventLoop loop("DelegTst", 20, 60);
  RaruServiceDelegate delegate(inner_, &sequence_, &loop);
  const auto machine = std::make_shared<RecordingConversion>(*inner_);
  {
    kelda::MutexLock lock(delegate.getMutex());
    delegate.getConversions()["v"] = machine;
  }
  Answers answers;
  std::vector<error_code> results;
  loop.post([&] {
    results.push_back(delegate.destroyVault("v"));
    results.push_back(asyncMethods()[3].issue(delegate, "v", answers.recorder()));
    results.push_back(delegate.destroyVault("w"));
  });
  loop.runUntilIdle();
  EXPECT_EQ(results, (std::vector<error_code>{systemError(EDEADLK), systemError(EDEADLK), kOk}));
  EXPECT_TRUE(machine->names().empty());
  EXPECT_EQ(delegate.getOpCount("v"), 0u);
  EXPECT_TRUE(answers.codes().empty());
}

// The trace of each operation: one id per call, CALL and RET lines, and the
// CB line when the callback comes (here after RET). Caller texts are
// rendered. Nothing is written while tracing is off or info disabled, but
// ids still advance.
TEST_F(DelegateTest, TracedCallsWriteTheirLines) {
  CaptureGuard log(logger_);
  delegate_.setCallTracing(true);
  const auto none = [](const error_code&) {};
  EXPECT_EQ(delegate_.createVault("a\nb"), kOk);
  EXPECT_EQ(delegate_.destroyVault("v"), kOk);
  for (const auto& method : asyncMethods()) {
    ASSERT_EQ(method.issue(delegate_, "v", none), kOk);
    ASSERT_TRUE(inner_->complete());
  }
  inner_->answer("read", kNotReady);
  EXPECT_EQ(asyncMethods()[3].issue(delegate_, "v", none), kNotReady);
  delegate_.setCallTracing(false);
  EXPECT_EQ(delegate_.createVault("x"), kOk);
  delegate_.setCallTracing(true);
  logger_->setLevel(log4cxx::Level::getWarn());
  EXPECT_EQ(delegate_.createVault("y"), kOk);
  EXPECT_EQ(sequence_.load(), 10u);

  const std::string ok = "<category>system</category><value>0</value>";
  const std::vector<std::string> expected = {
      R"(CALL 1 <method name="createVault"><arg name="vaultId">a\x0ab</arg></method>)",
      R"(RET 1 <method name="createVault">)" + ok + "</method>",
      R"(CALL 2 <method name="destroyVault"><arg name="vaultId">v</arg></method>)",
      R"(RET 2 <method name="destroyVault">)" + ok + "</method>",
      R"(CALL 3 <method name="readView"><arg name="vaultId">v</arg>)"
      R"(<arg name="timeout">00:00:01</arg></method>)",
      R"(RET 3 <method name="readView">)" + ok + "</method>",
      R"(CB 3 <method name="readView">)" + ok +
          R"(<arg name="viewStr">[ ]</arg><arg name="viewId">7</arg></method>)",
      R"(CALL 4 <method name="setView"><arg name="vaultId">v</arg><arg name="view">[ ]</arg>)"
      R"(<arg name="isTransitionalView">0</arg></method>)",
      R"(RET 4 <method name="setView">)" + ok + "</method>",
      R"(CB 4 <method name="setView">)" + ok + "</method>",
      R"(CALL 5 <method name="setViewConditional"><arg name="vaultId">v</arg>)"
      R"(<arg name="view">[ ]</arg><arg name="maxViewId">3</arg></method>)",
      R"(RET 5 <method name="setViewConditional">)" + ok + "</method>",
      R"(CB 5 <method name="setViewConditional">)" + ok + R"(<arg name="success">1</arg></method>)",
      R"(CALL 6 <method name="read"><arg name="vaultId">v</arg><arg name="keys"><container>)"
      R"(<element>k</element></container></arg><arg name="timeout">00:00:01</arg></method>)",
      R"(RET 6 <method name="read">)" + ok + "</method>",
      R"(CB 6 <method name="read">)" + ok + R"(<arg name="values">1|1:k:1:v|</arg></method>)",
      R"(CALL 7 <method name="compareAndExecute"><arg name="vaultId">v</arg>)"
      R"(<arg name="comparators"><container></container></arg><arg name="actions"><container>)"
      R"(<element><action name="Get"><key>k</key></action></element></container></arg></method>)",
      R"(RET 7 <method name="compareAndExecute">)" + ok + "</method>",
      R"(CB 7 <method name="compareAndExecute">)" + ok +
          R"(<arg name="compareMatched">1</arg><arg name="values">1|1:k:1:v|</arg></method>)",
      R"(CALL 8 <method name="read"><arg name="vaultId">v</arg><arg name="keys"><container>)"
      R"(<element>k</element></container></arg><arg name="timeout">00:00:01</arg></method>)",
      R"(RET 8 <method name="read"><category>Raru</category><value>5</value></method>)",
  };
  std::vector<std::string> traced;
  for (const auto& record : log.records()) {
    if (record.level != log4cxx::Level::INFO_INT) continue;
    // After the source position the logger puts first.
    traced.push_back(record.message.substr(record.message.find(' ') + 1));
  }
  EXPECT_EQ(traced, expected);
}

// Eight threads call on one vault while conversions come and go (each
// ending by failing or reissuing what it held) and the inner service
// completes some calls inside the call, others from another thread. Every
// accepted call is answered exactly once, the count ends at 0 without a
// refused decrement, and the call ids are unique. Run under the tsan preset
// too.
TEST_F(DelegateTest, EightThreadsOnOneVault) {
  CaptureGuard log(logger_);
  delegate_.setCallTracing(true);
  for (const char* method : {"readView", "setView", "compareAndExecute"})
    inner_->completeInline(method);
  constexpr int kThreads = 8;
  constexpr int kCalls = 150;
  std::vector<std::atomic<int>> heard(kThreads * kCalls);
  std::atomic<int> accepted{0};
  std::atomic<int> callersLeft{kThreads};
  std::atomic<bool> callersDone{false};

  std::thread completer([&] {
    while (!callersDone.load() || inner_->pending() != 0) {
      if (!inner_->complete()) std::this_thread::yield();
    }
  });
  std::thread converter([&] {
    for (int round = 0; callersLeft.load() > 0; ++round) {
      const auto machine = convert("v");
      std::this_thread::yield();
      endConversion("v");
      if (round % 2 == 0) {
        machine->closeAndFail(kTimedOut);
      } else {
        machine->closeAndReissue();
      }
    }
  });
  std::vector<std::thread> callers;
  const auto methods = asyncMethods();
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::atomic<int>& slot = heard[t * kCalls + i];
        const auto& method = methods[(t + i) % methods.size()];
        if (!method.issue(delegate_, "v", [&slot](const error_code&) { ++slot; })) ++accepted;
      }
      --callersLeft;
    });
  }
  for (auto& caller : callers) caller.join();
  converter.join();
  callersDone.store(true);
  completer.join();

  EXPECT_EQ(accepted.load(), kThreads * kCalls);
  int answeredOnce = 0;
  for (const auto& slot : heard) answeredOnce += slot.load() == 1;
  EXPECT_EQ(answeredOnce, kThreads * kCalls);
  EXPECT_EQ(delegate_.getOpCount("v"), 0u);
  EXPECT_EQ(log.count("Cannot decrement"), 0);
  std::set<std::string> ids;
  int callLines = 0;
  for (const auto& record : log.records()) {
    const auto at = record.message.find(" CALL ");
    if (at == std::string::npos) continue;
    ++callLines;
    ids.insert(record.message.substr(at + 6, record.message.find(' ', at + 6) - at - 6));
  }
  EXPECT_EQ(callLines, kThreads * kCalls);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace picoservicedelegatetest
}  // namespace raru
