/*
 * Checks held vault operations against a recording service. family() builds one sample of each of
 * the seven kinds, together with the service method it should call and the text its callback
 * should hear on failure. The first three tests loop over that table, so a new row is picked up by
 * all of them, though the argument test also reads the recorded calls by position. The last test
 * covers destruction, whose result reaches the waiter through a future instead of a callback.
 */
#include "raru/delegate/raruoperation.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raru/delegate/compareandexecuteoperation.h"
#include "raru/delegate/createvaultoperation.h"
#include "raru/delegate/destroyvaultoperation.h"
#include "raru/delegate/readoperation.h"
#include "raru/delegate/readviewoperation.h"
#include "raru/delegate/setviewconditionaloperation.h"
#include "raru/delegate/setviewoperation.h"
#include "raru/testing/recordingraruservice.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {
namespace {

namespace pt = boost::posix_time;
using boost::system::error_code;
using testing::RecordingRaruService;

const error_code kAborted(ECANCELED, boost::system::system_category());

// What a held call's callback heard, as one line.
struct Heard {
  std::vector<std::string> lines;
  void operator()(const std::string& line) { lines.push_back(line); }
};

// A set holding a=1 gives "a=1;" and an empty set gives an empty text, which is why the failed
// texts of Read and CompareAndExecute end in a space.
std::string valuesText(const KeyValueSet& values) {
  std::string text;
  for (const auto& entry : values) text += entry.first + "=" + entry.second + ";";
  return text;
}

View someView() {
  return View("[ 11111111-2222-3333-4444-555555555555(1), ]");
}

// One operation of each kind on vault "v", each reporting to `heard`.
struct Family {
  std::string name;
  std::string method;  // the service call that reissue makes
  // Builds a fresh operation on every call. Where there is a callback, it keeps a reference to the
  // Heard, which must outlive both the operation and a service that holds the callback.
  std::function<std::shared_ptr<RaruOperation>(Heard&)> make;
  std::string failed;  // what fail(ECANCELED) answers; empty: nothing
};

std::vector<Family> family() {
  // Captured by copy in the callbacks below, because they run after family() has returned and this
  // local is gone.
  const auto code = [](const error_code& e) { return std::to_string(e.value()); };
  return {
      {"CreateVault", "createVault",
       [](Heard&) { return std::make_shared<CreateVaultOperation>("v"); }, ""},
      {"DestroyVault", "destroyVault",
       [](Heard&) { return std::make_shared<DestroyVaultOperation>("v"); }, ""},
      {"ReadView", "readView",
       [code](Heard& heard) {
         return std::make_shared<ReadViewOperation>(
             "v", pt::seconds(3),
             [&heard, code](const error_code& e, const View& view, std::int64_t id) {
               heard(code(e) + " " + view.toString() + " " + std::to_string(id));
             });
       },
       std::to_string(ECANCELED) + " [ ] -1"},
      {"Read", "read",
       [code](Heard& heard) {
         return std::make_shared<ReadOperation>(
             "v", std::vector<std::string>{"a", "b"}, pt::seconds(4),
             [&heard, code](const error_code& e, KeyValueSet& values) {
               heard(code(e) + " " + valuesText(values));
             });
       },
       std::to_string(ECANCELED) + " "},
      {"SetView", "setView",
       [code](Heard& heard) {
         return std::make_shared<SetViewOperation>(
             "v", someView(), [&heard, code](const error_code& e) { heard(code(e)); }, true);
       },
       std::to_string(ECANCELED)},
      {"SetViewConditional", "setViewConditional",
       [code](Heard& heard) {
         return std::make_shared<SetViewConditionalOperation>(
             "v", someView(), -9, [&heard, code](const error_code& e, bool reconfigured) {
               heard(code(e) + " " + std::to_string(reconfigured));
             });
       },
       std::to_string(ECANCELED) + " 0"},
      {"CompareAndExecute", "compareAndExecute",
       [code](Heard& heard) {
         return std::make_shared<CompareAndExecuteOperation>(
             "v", std::vector<Comparator>{makeNumericEqComparator("c", 1)},
             std::vector<Action>{makeSetAction("k", "x")},
             [&heard, code](const error_code& e, bool matched, KeyValueSet& values) {
               heard(code(e) + " " + std::to_string(matched) + " " + valuesText(values));
             });
       },
       std::to_string(ECANCELED) + " 0 "},
  };
}

// Each kind names itself, reissues exactly its stored call on the given
// service (whose later answer reaches the stored callback), and fails with
// the code and empty results.
TEST(QueuedVaultOperationTest, EachKindReissuesItsCallOrFailsWithEmptyResults) {
  for (const auto& kind : family()) {
    SCOPED_TRACE(kind.name);
    Heard heard;
    auto operation = kind.make(heard);
    EXPECT_EQ(operation->name(), kind.name);
    EXPECT_EQ(operation->getVaultId(), "v");

    RecordingRaruService service;
    EXPECT_FALSE(operation->reissue(service));
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, kind.method);
    EXPECT_EQ(calls[0].vaultId, "v");
    EXPECT_TRUE(heard.lines.empty());  // reissue never answers by itself
    if (service.pending() != 0) {
      // Drops the sole owner, so the operation is destroyed before complete() delivers the answer;
      // a service that had kept a reference into it would then read freed memory.
      operation.reset();  // the service keeps what it needs
      ASSERT_TRUE(service.complete());
      EXPECT_EQ(heard.lines.size(), 1u);
    }

    Heard failedHeard;
    // A second object, since the first has used up its one reissue() or fail().
    kind.make(failedHeard)->fail(kAborted);
    if (kind.failed.empty()) {
      EXPECT_TRUE(failedHeard.lines.empty());
    } else {
      // Comparing with a one-element vector also checks that the callback ran exactly once. For
      // CompareAndExecute the text is the code, then 0 for not matched, then no values.
      EXPECT_EQ(failedHeard.lines, std::vector<std::string>{kind.failed});
    }
  }
}

TEST(QueuedVaultOperationTest, ReissuePassesTheStoredArguments) {
  Heard heard;
  RecordingRaruService service;
  // One service records all the calls, so the indexes below follow the row order in family(): 2 is
  // ReadView, 3 Read, 4 SetView, 5 SetViewConditional and 6 CompareAndExecute. Inserting or moving
  // a row means renumbering them.
  for (const auto& kind : family()) kind.make(heard)->reissue(service);
  const auto calls = service.calls();
  // Stops the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[2].timeout, pt::seconds(3));
  EXPECT_EQ(calls[3].keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[3].timeout, pt::seconds(4));
  EXPECT_EQ(calls[4].view.toString(), someView().toString());
  EXPECT_TRUE(calls[4].flag);
  EXPECT_EQ(calls[5].view.toString(), someView().toString());
  EXPECT_EQ(calls[5].number, -9);
  ASSERT_EQ(calls[6].comparators.size(), 1u);
  EXPECT_EQ(comparatorToXml(calls[6].comparators[0]),
            comparatorToXml(makeNumericEqComparator("c", 1)));
  ASSERT_EQ(calls[6].actions.size(), 1u);
  EXPECT_EQ(actionToXml(calls[6].actions[0]), actionToXml(makeSetAction("k", "x")));
}

// The reissue returns the service's immediate answer unchanged, and what
// the service throws passes through.
TEST(QueuedVaultOperationTest, ReissueReturnsOrPassesOnWhatTheServiceDid) {
  Heard heard;
  for (const auto& kind : family()) {
    SCOPED_TRACE(kind.name);
    RecordingRaruService refusing;
    refusing.answer(kind.method, makeRaruError(raru_not_ready));
    EXPECT_EQ(kind.make(heard)->reissue(refusing), makeRaruError(raru_not_ready));
    RecordingRaruService throwing;
    throwing.throwOn(kind.method);
    EXPECT_THROW(kind.make(heard)->reissue(throwing), std::runtime_error);
  }
  // A refusal is reported by the return value and a throw by the exception, so in neither case may
  // the callback run as well.
  EXPECT_TRUE(heard.lines.empty());
}

// A held destruction's waiter hears one outcome: the reissued call's, the
// failure's code, or Raru 1 when the holder lets it go unanswered (also
// after a reissue that threw). Later answers change nothing.
TEST(QueuedVaultOperationTest, DestroyOutcomeIsSetOnce) {
  const struct {
    const char* name;
    std::function<void(DestroyVaultOperation&, RecordingRaruService&)> use;
    error_code expected;
  } rows[] = {
      {"reissued", [](DestroyVaultOperation& op, RecordingRaruService& s) { op.reissue(s); },
       error_code()},
      {"reissued, refused",
       [](DestroyVaultOperation& op, RecordingRaruService& s) {
         s.answer("destroyVault", makeRaruError(raru_no_such_vault));
         op.reissue(s);
         // Comes too late: the reissue has already set the outcome to the refusal, so ECANCELED
         // must not replace it.
         op.fail(kAborted);
       },
       makeRaruError(raru_no_such_vault)},
      {"failed",
       [](DestroyVaultOperation& op, RecordingRaruService& s) {
         // The failure settles the outcome first, so the success of the reissue that follows must
         // not overwrite it.
         op.fail(kAborted);
         op.reissue(s);
       },
       kAborted},
      {"released", [](DestroyVaultOperation&, RecordingRaruService&) {},
       makeRaruError(raru_not_started)},
      {"reissue threw",
       [](DestroyVaultOperation& op, RecordingRaruService& s) {
         s.throwOn("destroyVault");
         // The exception leaves the outcome unset, so the release further down is what produces
         // raru_not_started.
         EXPECT_THROW(op.reissue(s), std::runtime_error);
       },
       makeRaruError(raru_not_started)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingRaruService service;
    auto operation = std::make_shared<DestroyVaultOperation>("v");
    auto outcome = operation->takeOutcome();
    row.use(*operation, service);
    // Needed before the check: the rows that have set no outcome by now get theirs from this
    // release.
    operation.reset();
    // Zero seconds makes this a poll. Asserting readiness first keeps get() from blocking forever
    // if no outcome was set.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), row.expected);
  }
}

}  // namespace
}  // namespace raru
