// The conversion states' decisions, one table per half of the road: for
// each state, event and condition, the steps the state takes (in order) and
// the state it leaves the machine in. The machine's steps are scripted: each
// is written down, and the one a row names fails at once.
#include "raru/conversion/convstate.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/messaging/messagingerror.h"
#include "raru/conversion/convstatemachineimpl.h"
#include "raru/delegate/raruoperation.h"
#include "raru/testing/opmachinefixture.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {
namespace {

using boost::system::error_code;
using testing::systemCode;

// The one error the script refuses with. EIO has the value 5, and the rows spell that number out:
// "cleanup 5" after a refused abort and "answer 5" for an operation whose abort was refused.
// Changing the code here means changing those strings too.
const error_code kFailed = systemCode(EIO);

// An operation that writes down what happens to it.
class NotedOperation : public RaruOperation {
 public:
  // The notes vector is borrowed, so it must outlive the operation. run() passes its local
  // opNotes, which holds because the scripted machine keeps no reference to the operation it is
  // asked to pend.
  NotedOperation(std::string name, std::vector<std::string>* notes)
      : RaruOperation("V"), name_(std::move(name)), notes_(notes) {}
  // The name is the one thing in which the two operations built by run() differ, so it alone
  // separates the SetViewOp rows from the ReadOp rows. In ConvAwaitingStartState "Read" is
  // reissued at once, while "SetView" makes the machine abort and pend it.
  std::string name() const override { return name_; }
  // Returns the code with value 0, which run() sees handed back as "answer 0". The service
  // argument goes unused, so the row proves that the reissue took place, not which service it went
  // to.
  error_code reissue(detail::RaruService&) override {
    notes_->push_back("op reissued at once");
    return systemCode(0);
  }
  // Noted so that an operation told of an error twice shows up. When a set-view's abort is
  // refused, the row expects just "answer 5"; a call to fail() as well would add "op failed 5" and
  // break the comparison.
  void fail(const error_code& error) override {
    notes_->push_back("op failed " + std::to_string(error.value()));
  }

 private:
  const std::string name_;
  std::vector<std::string>* const notes_;
};

// The machine with every step scripted: noted, and the step named `failing`
// refused with EIO.
class ScriptedSteps : public ConvStateMachineImpl {
 public:
  using ConvStateMachineImpl::ConvStateMachineImpl;

  // Steps that return an error_code go through step() and can be refused by name; the void ones go
  // through note() and cannot. The strings are the vocabulary of the tables, so renaming one means
  // editing the rows that list it or name it as failing.
  error_code actionStartConversion() override { return step("start"); }
  error_code actionCompleteConversion() override { return step("complete"); }
  error_code actionAbortConversion() override { return step("abort"); }
  // The rows expect "timer" right after "read view", and not at all when that read is refused:
  // ConvAwaitingStartState then gives "read view", "abort". A timer started before the read would
  // break both kinds of row.
  void actionStartTimer() override { note("timer"); }
  // No row lists "stop timer". Since the whole list of notes is compared, a state that began to
  // call this during an event would fail its row.
  void actionStopTimer() override { note("stop timer"); }
  error_code actionReadOldVaultView() override { return step("read view"); }
  error_code actionPrepareNewVault() override { return step("prepare"); }
  error_code actionReadOldVault() override { return step("read old"); }
  error_code actionWriteNewVault(const KeyValueSet&) override { return step("write new"); }
  // Gives back the would-block code without keeping the operation. That is the value the rows
  // expect as kBlock, so a pended operation answers its caller with "not yet" instead of a result.
  error_code actionPendOperation(const std::shared_ptr<RaruOperation>&) override {
    note("pend");
    return error_code(boost::system::errc::operation_would_block,
                      boost::system::generic_category());
  }
  // Tells the two targets apart by address, not by content. The rows want "reissue lightweight"
  // once the conversion has succeeded and "reissue core" when it was undone or never took hold, so
  // mixing up the two services fails the row.
  void actionReissuePendingOperations(detail::RaruService& target) override {
    note(&target == &service().lightweightService() ? "reissue lightweight" : "reissue core");
  }
  void subscribeToEvents() override { note("subscribe"); }
  // The rows also expect this where no subscribe came before, as when ConvInitialState finds the
  // vault converted. It comes twice where pending operations are reissued: once ahead of the
  // reissue and again just before "leave registry". It must therefore bear being called with
  // nothing subscribed.
  void unsubscribeFromEvents() override { note("unsubscribe"); }
  // Expected ahead of "reissue lightweight" in each row that ends in success, so the converted
  // vault is registered by the time the waiting operations are sent to the lightweight service.
  void registerConvertedVault() override { note("register converted"); }
  void actionTrackRecordedDrains() override { note("recorded drains"); }
  void actionTrackNodeThatDrainedEarly(const std::string& node) override {
    note("early " + node);
    ConvStateMachineImpl::actionTrackNodeThatDrainedEarly(node);
  }
  // Notes the call and then lets the real method run, because the state goes on to ask whether the
  // set is empty. With {"n1"} and the local flag set, the removal empties it and "prepare"
  // follows; with {"n1", "other0"} it does not. A version that merely took the note would stop the
  // machine from moving on.
  void actionRemoveNodeFromNodesToDrain(const std::string& node) override {
    note("drained " + node);
    ConvStateMachineImpl::actionRemoveNodeFromNodesToDrain(node);
  }
  // Stands for issuing the write, not for its result. The result reaches the state as a later Cae
  // event, and "local quiesced" is expected only then. The same split holds between "mark init"
  // and "local init".
  error_code actionMarkLocalNodeDrained() override { return step("mark drained"); }
  // The real method must run here too, since it sets the flag the state tests next to the node
  // set. That is why a matched Cae with no nodes awaited gives "local quiesced" and then "prepare"
  // within a single event.
  void actionCompleteLocalNodeQuiescence() override {
    note("local quiesced");
    ConvStateMachineImpl::actionCompleteLocalNodeQuiescence();
  }
  error_code actionCacheViewInformation(const View&) override { return step("cache view"); }
  void actionRemoveNodeFromNodesToInit(const std::string& node) override {
    note("initialised " + node);
    ConvStateMachineImpl::actionRemoveNodeFromNodesToInit(node);
  }
  error_code actionMarkLocalNodeNewVaultInitialized() override { return step("mark init"); }
  void actionCompleteLocalNodeNewVaultInit() override {
    note("local init");
    ConvStateMachineImpl::actionCompleteLocalNodeNewVaultInit();
  }
  // The error's number goes into the note so that rows can tell where it came from: "cleanup 5" is
  // the refused abort's EIO, while "cleanup 2" is the value of the result that came back for an
  // abort already issued.
  void actionCleanupAfterAbortError(const error_code& error) override {
    note("cleanup " + std::to_string(error.value()));
  }
  void actionPrepareToDestroy() override { note("leave registry"); }
  // Scripted by two different words. With failing set to "converted?" it reports EIO and returns
  // false; with "converted" it reports no error and returns true. On a Request both lead to
  // ConvFinalState, but on Started a vault found converted leads to an abort.
  bool isConvertedHere(error_code& error) override {
    note("converted?");
    error = failing == "converted?" ? kFailed : error_code();
    return converted;
  }
  // Answers with would-block, as the pend step does, but under a note of its own. The
  // ConvFinalState row can so check that an operation arriving after the end is reissued and not
  // pended on a finished machine.
  error_code reissueLateOperation(const std::shared_ptr<RaruOperation>&) override {
    note("late reissue");
    return error_code(boost::system::errc::operation_would_block,
                      boost::system::generic_category());
  }
  // The "#" keeps counters apart from steps in the lists. Which counter fits depends on the state:
  // an unmatched result counts as aborted in ConvAwaitingCompleteState but as success in
  // ConvAwaitingAbortState, since there it means the abort came too late.
  void countConversionSuccess() override { note("#success"); }
  void countConversionAborted() override { note("#aborted"); }
  void countConversionAbortedAsyncCaeMismatch() override { note("#mismatch"); }

  std::vector<std::string> notes;
  // Empty refuses nothing, because no step has an empty name. It holds a single name, so a row can
  // refuse one kind of step, and refuses it each time it is called.
  std::string failing;
  bool converted = false;

 private:
  void note(const std::string& what) { notes.push_back(what); }
  // The note is taken before the refusal, so a refused step still appears in the list. With
  // failing "start", a Request gives "start" and then the clean-up steps "unsubscribe" and "leave
  // registry".
  error_code step(const std::string& what) {
    note(what);
    return what == failing ? kFailed : error_code();
  }
};

// Each value selects one handler call in run(), with SetViewOp and ReadOp sharing
// onVaultOperation. Failure traces print the value as a number counted from 0, so Cae shows as 3
// and NodeInit as 11; a value inserted in the middle shifts those after it.
enum class Event {
  Request,
  Started,
  AbortRequest,
  Cae,
  SetViewOp,
  ReadOp,
  Drained,
  Timeout,
  ReadView,
  SetView,
  NodeDrained,
  NodeInit,
};

// Rows are filled by position, so the order of the fields matters. Example:
// {"ConvQuiescingGloballyState", NodeDrained, kSuccess, false, false, true, 1, ""} puts the
// machine in that state with its local part done and n1 and other0 awaited. Draining n1 leaves
// other0, so the steps are just "drained n1" and the state stays.
struct Row {
  const char* state;
  Event event;
  error_code ec;        // of a result event
  bool matched;         // compareMatched of a result event
  bool timedOut;        // the flag before the event
  bool localDone;       // the state's local flag before the event
  int nodesLeft;        // nodes still awaited besides "n1" (-1: none at all)
  const char* failing;  // the step refused at once, or "" ("converted":
                        // the legacy vault holds a completed record)
  std::vector<std::string> steps;
  const char* next;
};

class ConvStateTableTest : public testing::OpMachineTest {
 protected:
  void SetUp() override { start({{"V", {{"k", "v"}}}}); }

  // Looks through the machine's own states, so the reference returned is valid only as long as the
  // machine. A name that matches none throws, which googletest reports as a failure of the whole
  // test; the rows after it are then not run.
  ConvState& stateNamed(ScriptedSteps& m, const std::string& name) {
    for (ConvState* state :
         {&m.getInitialState(), &m.getAwaitingStartState(), &m.getQuiescingLocallyState(),
          &m.getQuiescingGloballyState(), &m.getAwaitingOldVaultReadViewState(),
          &m.getAwaitingNewVaultSetViewState(), &m.getAwaitingOldVaultReadState(),
          &m.getAwaitingNewVaultWriteState(), &m.getAwaitingGlobalNewVaultInitState(),
          &m.getAwaitingCompleteState(), &m.getAwaitingAbortState(), &m.getFinalState()}) {
      if (state->name() == name) return *state;
    }
    throw std::logic_error("no state " + name);
  }

  void run(const Row& row) {
    // All rows share the same two final checks, so without this trace a failure would not say
    // which row it belongs to.
    SCOPED_TRACE(std::string(row.state) + " event " + std::to_string(static_cast<int>(row.event)) +
                 " failing '" + row.failing + "' ec " + std::to_string(row.ec.value()));
    // A new machine for each row keeps flags, node sets and notes from leaking into the next. The
    // service is shared by the whole table, which is why the operation count raised below has to
    // be lowered again.
    auto m = std::make_shared<ScriptedSteps>(service_, "V");
    // Into the row's state without its entry step: one call in flight
    // keeps ConvQuiescingLocallyState waiting.
    RaruServiceDelegate& delegate = service_->getDelegate();
    delegate.incrementOpCount("V");
    ConvState& state = stateNamed(*m, row.state);
    // A new machine already stands in ConvInitialState, so rows for that state make no transition.
    // For ConvQuiescingLocallyState the raised count matters: with nothing in flight, entry goes
    // straight on to "mark drained" and ConvQuiescingGloballyState, as the successful ReadView row
    // shows.
    if (state != m->currentState()) m->transition(state);
    delegate.decrementOpCount("V");
    // Drops whatever entering the state noted, so that the row lists only what its event causes.
    // The settings below come after the transition for a like reason: entry must neither overwrite
    // them nor act on them.
    m->notes.clear();
    m->timedOut() = row.timedOut;
    if (row.localDone) {
      // Naming the base class bypasses the overrides, so setting the flags leaves no note. Both
      // local flags are set, whichever state is under test; a row's localDone thus means "own
      // drain done" for one state and "own new vault ready" for another.
      m->ConvStateMachineImpl::actionCompleteLocalNodeQuiescence();
      m->ConvStateMachineImpl::actionCompleteLocalNodeNewVaultInit();
    }
    // The node events below name n1, so it has to be in both sets for its removal to count.
    // Assigning replaces anything the entry into the state put there.
    m->nodesToDrain() = {"n1"};
    m->nodesToInit() = {"n1"};
    for (int i = 0; i < row.nodesLeft; ++i) {
      m->nodesToDrain().insert("other" + std::to_string(i));
      m->nodesToInit().insert("other" + std::to_string(i));
    }
    // Set after the transition so that no step taken on entry is refused, which could have moved
    // the machine out of the row's state before the event.
    m->failing = row.failing;
    // "converted" is not the name of a step, so step() refuses nothing for it; it only turns the
    // answer of isConvertedHere() to true.
    m->converted = std::string(row.failing) == "converted";
    // With -1 the loop above added nothing and n1 goes too, leaving both sets empty. This shows
    // that the local result alone moves the machine on when no other node is awaited.
    if (row.nodesLeft < 0) {
      m->nodesToDrain().clear();
      m->nodesToInit().clear();
    }

    std::vector<std::string> opNotes;
    error_code answer;
    // Taken once, before the event. The handler may change the machine's state, and the check at
    // the end therefore asks the machine again instead of using this reference.
    ConvState& current = m->currentState();
    switch (row.event) {
      case Event::Request:
        current.onConversionRequest(*m);
        break;
      case Event::Started:
        current.onNodeConversionStarted(*m, 77);
        break;
      case Event::AbortRequest:
        current.onAbortRequest(*m, 77);
        // Holds for both outcomes in the first table: the deadline is taken over whether the abort
        // is issued or refused. ConvFinalState does not take it over, so its row cannot come
        // through here.
        EXPECT_EQ(m->deadline(), 77);
        break;
      case Event::Cae:
        current.onCompareAndExecuteResult(*m, row.ec, row.matched, {});
        break;
      case Event::SetViewOp:
      case Event::ReadOp: {
        auto op = std::make_shared<NotedOperation>(
            row.event == Event::SetViewOp ? "SetView" : "Read", &opNotes);
        answer = current.onVaultOperation(*m, op);
        // The operation's notes are added after the machine's, whatever the real order between the
        // two was. A row can fix the order within each group, but not between an operation's call
        // and a machine's step.
        for (const auto& note : opNotes) m->notes.push_back(note);
        m->notes.push_back("answer " + std::to_string(answer.value()));
        break;
      }
      case Event::Drained:
        current.onVaultOpDrained(*m);
        break;
      case Event::Timeout:
        current.onTimeout(*m);
        break;
      case Event::ReadView:
        current.onReadViewResult(*m, row.ec, View(), 3);
        break;
      case Event::SetView:
        current.onSetViewResult(*m, row.ec);
        break;
      case Event::NodeDrained:
        current.onNodeDrained(*m, "n1");
        break;
      case Event::NodeInit:
        current.onNodeLightweightVaultInit(*m, "n1");
        break;
    }
    // Compares the full list in order, so an extra, missing or swapped step fails. Both checks are
    // EXPECTs, so a wrong next state is reported along with wrong steps.
    EXPECT_EQ(m->notes, row.steps);
    EXPECT_EQ(m->currentState().name(), row.next);
  }
};

const error_code kSuccess;
// Built from the same errc constant that the scripted pend and late reissue return, so the
// expected answers follow the platform's number instead of fixing one.
const int kWouldBlock = boost::system::errc::operation_would_block;
const std::string kBlock = "answer " + std::to_string(kWouldBlock);
const std::string kNotSupported =
    "answer " + std::to_string(boost::system::errc::operation_not_supported);

// Two patterns run through these rows. A Timeout while a result is outstanding takes no step; the
// abort comes when that result arrives with timedOut set. ConvQuiescingLocallyState awaits no
// result and aborts at once, as does ConvQuiescingGloballyState once its local part is done. And a
// refused abort ends differently by progress: up to ConvQuiescingLocallyState pending operations
// go back to the core service, while from ConvQuiescingGloballyState on the error goes to "cleanup
// 5".
TEST_F(ConvStateTableTest, StartAndQuiescence) {
  // clang-format off
  const Row rows[] = {
      // ConvInitialState
      {"ConvInitialState", Event::Request, kSuccess, false, false, false, 0, "",
       {"converted?", "subscribe", "start"}, "ConvAwaitingStartState"},
      {"ConvInitialState", Event::Request, kSuccess, false, false, false, 0, "start",
       {"converted?", "subscribe", "start", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvInitialState", Event::Request, kSuccess, false, false, false, 0, "converted",
       {"converted?", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvInitialState", Event::Request, kSuccess, false, false, false, 0, "converted?",
       {"converted?", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvInitialState", Event::Started, kSuccess, false, false, false, 0, "converted",
       {"converted?", "abort"}, "ConvAwaitingAbortState"},
      {"ConvInitialState", Event::Started, kSuccess, false, false, false, 0, "",
       {"converted?", "subscribe", "recorded drains", "read view", "timer"},
       "ConvAwaitingOldVaultReadViewState"},
      {"ConvInitialState", Event::Started, kSuccess, false, false, false, 0, "read view",
       {"converted?", "subscribe", "recorded drains", "read view", "unsubscribe", "leave registry"},
       "ConvFinalState"},
      {"ConvInitialState", Event::AbortRequest, kSuccess, false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvInitialState", Event::AbortRequest, kSuccess, false, false, false, 0, "abort",
       {"abort", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvInitialState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {kNotSupported}, "ConvInitialState"},
      // ConvAwaitingStartState
      {"ConvAwaitingStartState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"op reissued at once", "answer 0"}, "ConvAwaitingStartState"},
      {"ConvAwaitingStartState", Event::SetViewOp, kSuccess, false, false, false, 0, "",
       {"abort", "pend", kBlock}, "ConvAwaitingAbortState"},
      // A set-view whose abort cannot be issued hears the abort's error
      // once, as its answer.
      {"ConvAwaitingStartState", Event::SetViewOp, kSuccess, false, false, false, 0, "abort",
       {"abort", "unsubscribe", "leave registry", "answer 5"}, "ConvFinalState"},
      {"ConvAwaitingStartState", Event::NodeDrained, kSuccess, false, false, false, 0, "",
       {"early n1"}, "ConvAwaitingStartState"},
      {"ConvAwaitingStartState", Event::Cae, kFailed, false, false, false, 0, "",
       {"unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingStartState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"#mismatch", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingStartState", Event::Cae, kSuccess, true, false, false, 0, "",
       {"read view", "timer"}, "ConvAwaitingOldVaultReadViewState"},
      {"ConvAwaitingStartState", Event::Cae, kSuccess, true, false, false, 0, "read view",
       {"read view", "abort"}, "ConvAwaitingAbortState"},
      // ConvAwaitingOldVaultReadViewState
      {"ConvAwaitingOldVaultReadViewState", Event::ReadView, kSuccess, false, false, false, 0, "",
       {"cache view", "mark drained"}, "ConvQuiescingGloballyState"},
      {"ConvAwaitingOldVaultReadViewState", Event::ReadView, kSuccess, false, true, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingOldVaultReadViewState", Event::ReadView, kFailed, false, false, false, 0, "abort",
       {"abort", "unsubscribe", "reissue core", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingOldVaultReadViewState", Event::ReadView, kSuccess, false, false, false, 0, "cache view",
       {"cache view", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingOldVaultReadViewState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingOldVaultReadViewState"},
      {"ConvAwaitingOldVaultReadViewState", Event::NodeDrained, kSuccess, false, false, false, 0, "",
       {"early n1"}, "ConvAwaitingOldVaultReadViewState"},
      {"ConvAwaitingOldVaultReadViewState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingOldVaultReadViewState"},
      // ConvQuiescingLocallyState
      {"ConvQuiescingLocallyState", Event::Drained, kSuccess, false, false, false, 0, "",
       {"mark drained"}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingLocallyState", Event::Drained, kSuccess, false, false, false, 0, "mark drained",
       {"mark drained", "abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingLocallyState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingLocallyState", Event::Timeout, kSuccess, false, false, false, 0, "abort",
       {"abort", "unsubscribe", "reissue core", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvQuiescingLocallyState", Event::NodeDrained, kSuccess, false, false, false, 0, "",
       {"drained n1"}, "ConvQuiescingLocallyState"},
      {"ConvQuiescingLocallyState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvQuiescingLocallyState"},
      // ConvQuiescingGloballyState: the own write's result, then the keys.
      {"ConvQuiescingGloballyState", Event::Cae, kSuccess, true, false, false, 0, "",
       {"local quiesced"}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingGloballyState", Event::Cae, kSuccess, true, false, false, -1, "",
       {"local quiesced", "prepare"}, "ConvAwaitingNewVaultSetViewState"},
      {"ConvQuiescingGloballyState", Event::Cae, kSuccess, true, true, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingGloballyState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingGloballyState", Event::Cae, kFailed, true, false, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvQuiescingGloballyState", Event::NodeDrained, kSuccess, false, false, true, 0, "",
       {"drained n1", "prepare"}, "ConvAwaitingNewVaultSetViewState"},
      {"ConvQuiescingGloballyState", Event::NodeDrained, kSuccess, false, false, true, 1, "",
       {"drained n1"}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingGloballyState", Event::NodeDrained, kSuccess, false, false, false, 0, "",
       {"drained n1"}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingGloballyState", Event::NodeDrained, kSuccess, false, false, true, 0, "prepare",
       {"drained n1", "prepare", "abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingGloballyState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingGloballyState", Event::Timeout, kSuccess, false, false, true, 1, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvQuiescingGloballyState", Event::NodeInit, kSuccess, false, false, false, 0, "",
       {"initialised n1"}, "ConvQuiescingGloballyState"},
      {"ConvQuiescingGloballyState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvQuiescingGloballyState"},
      // ConvAwaitingNewVaultSetViewState
      {"ConvAwaitingNewVaultSetViewState", Event::SetView, kSuccess, false, false, false, 0, "",
       {"read old"}, "ConvAwaitingOldVaultReadState"},
      {"ConvAwaitingNewVaultSetViewState", Event::SetView, kSuccess, false, false, false, 0, "read old",
       {"read old", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingNewVaultSetViewState", Event::SetView, kFailed, false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingNewVaultSetViewState", Event::SetView, kSuccess, false, true, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingNewVaultSetViewState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingNewVaultSetViewState"},
      {"ConvAwaitingNewVaultSetViewState", Event::NodeInit, kSuccess, false, false, false, 0, "",
       {"initialised n1"}, "ConvAwaitingNewVaultSetViewState"},
      {"ConvAwaitingNewVaultSetViewState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingNewVaultSetViewState"},
  };
  // clang-format on
  for (const auto& row : rows) run(row);
}

// The same result means different things by state. Unmatched, it stops the copy in
// ConvAwaitingOldVaultReadState, yet ConvAwaitingNewVaultWriteState goes on to "mark init". In
// ConvAwaitingCompleteState a matched result is success and an unmatched one an abort; in
// ConvAwaitingAbortState it is the other way round.
TEST_F(ConvStateTableTest, CopyCompletionAndAbort) {
  // Counts as success in both ConvAwaitingCompleteState and ConvAwaitingAbortState. The rows with
  // the value 2 from other categories must not: they abort or go to "cleanup 2". The states
  // therefore have to compare category and value together, never the number alone.
  const error_code noSuchVault = makeRaruError(raru_no_such_vault);
  // clang-format off
  const Row rows[] = {
      // ConvAwaitingOldVaultReadState
      {"ConvAwaitingOldVaultReadState", Event::Cae, kSuccess, true, false, false, 0, "",
       {"write new"}, "ConvAwaitingNewVaultWriteState"},
      {"ConvAwaitingOldVaultReadState", Event::Cae, kSuccess, true, false, false, 0, "write new",
       {"write new", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingOldVaultReadState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"#mismatch", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingOldVaultReadState", Event::Cae, kSuccess, true, true, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingOldVaultReadState", Event::Cae, kFailed, false, false, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingOldVaultReadState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingOldVaultReadState"},
      {"ConvAwaitingOldVaultReadState", Event::NodeInit, kSuccess, false, false, false, 0, "",
       {"initialised n1"}, "ConvAwaitingOldVaultReadState"},
      {"ConvAwaitingOldVaultReadState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingOldVaultReadState"},
      // ConvAwaitingNewVaultWriteState: an unmatched write goes on.
      {"ConvAwaitingNewVaultWriteState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"mark init"}, "ConvAwaitingGlobalNewVaultInitState"},
      {"ConvAwaitingNewVaultWriteState", Event::Cae, kSuccess, true, false, false, 0, "mark init",
       {"mark init", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingNewVaultWriteState", Event::Cae, kSuccess, true, true, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingNewVaultWriteState", Event::Cae, kFailed, true, false, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingNewVaultWriteState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingNewVaultWriteState"},
      {"ConvAwaitingNewVaultWriteState", Event::NodeInit, kSuccess, false, false, false, 0, "",
       {"initialised n1"}, "ConvAwaitingNewVaultWriteState"},
      {"ConvAwaitingNewVaultWriteState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingNewVaultWriteState"},
      // ConvAwaitingGlobalNewVaultInitState
      {"ConvAwaitingGlobalNewVaultInitState", Event::Cae, kSuccess, true, false, false, 1, "",
       {"local init"}, "ConvAwaitingGlobalNewVaultInitState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::Cae, kSuccess, true, false, false, -1, "",
       {"local init", "complete"}, "ConvAwaitingCompleteState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::Cae, kSuccess, true, true, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::NodeInit, kSuccess, false, false, true, 0, "",
       {"initialised n1", "complete"}, "ConvAwaitingCompleteState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::NodeInit, kSuccess, false, false, true, 0, "complete",
       {"initialised n1", "complete", "abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::NodeInit, kSuccess, false, false, false, 0, "",
       {"initialised n1"}, "ConvAwaitingGlobalNewVaultInitState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::NodeInit, kSuccess, false, false, true, 1, "",
       {"initialised n1"}, "ConvAwaitingGlobalNewVaultInitState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingGlobalNewVaultInitState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::Timeout, kSuccess, false, false, true, 1, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingGlobalNewVaultInitState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingGlobalNewVaultInitState"},
      // ConvAwaitingCompleteState: only Raru 2 says the legacy vault is gone.
      {"ConvAwaitingCompleteState", Event::Cae, kSuccess, true, false, false, 0, "",
       {"#success", "unsubscribe", "register converted", "reissue lightweight", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingCompleteState", Event::Cae, noSuchVault, false, false, false, 0, "",
       {"#success", "unsubscribe", "register converted", "reissue lightweight", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingCompleteState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"#aborted", "unsubscribe", "reissue core", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingCompleteState", Event::Cae, makeRaruError(raru_timed_out), false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingCompleteState", Event::Cae, systemCode(ENOENT), false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingCompleteState", Event::Cae, error_code(2, boost::system::generic_category()), false, false, false, 0, "abort",
       {"abort", "cleanup 5", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingCompleteState", Event::Cae, net::messaging::makeErrorCode(2), false, false, false, 0, "",
       {"abort"}, "ConvAwaitingAbortState"},
      {"ConvAwaitingCompleteState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingCompleteState"},
      {"ConvAwaitingCompleteState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingCompleteState"},
      // ConvAwaitingAbortState
      {"ConvAwaitingAbortState", Event::Cae, kSuccess, true, false, false, 0, "",
       {"#aborted", "unsubscribe", "reissue core", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingAbortState", Event::Cae, kSuccess, false, false, false, 0, "",
       {"#success", "unsubscribe", "register converted", "reissue lightweight", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingAbortState", Event::Cae, noSuchVault, false, false, false, 0, "",
       {"#success", "unsubscribe", "register converted", "reissue lightweight", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingAbortState", Event::Cae, systemCode(ENOENT), false, false, false, 0, "",
       {"cleanup 2", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingAbortState", Event::Cae, net::messaging::makeErrorCode(2), false, false, false, 0, "",
       {"cleanup 2", "unsubscribe", "leave registry"}, "ConvFinalState"},
      {"ConvAwaitingAbortState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvAwaitingAbortState"},
      {"ConvAwaitingAbortState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"pend", kBlock}, "ConvAwaitingAbortState"},
      // ConvFinalState
      {"ConvFinalState", Event::ReadOp, kSuccess, false, false, false, 0, "",
       {"late reissue", kBlock}, "ConvFinalState"},
      {"ConvFinalState", Event::Timeout, kSuccess, false, false, false, 0, "",
       {}, "ConvFinalState"},
      {"ConvFinalState", Event::Cae, kSuccess, true, false, false, 0, "",
       {}, "ConvFinalState"},
      {"ConvFinalState", Event::AbortRequest, kSuccess, false, false, false, 0, "",
       {}, "ConvFinalState"},
  };
  // clang-format on
  for (const auto& row : rows) {
    // Handled apart because run() expects the deadline to become 77 on an abort request, which
    // ConvFinalState ignores. The test is on the event alone, so an AbortRequest row for another
    // state would also land here and its other columns would go unread.
    if (row.event == Event::AbortRequest) {
      // The default: nothing changes, the deadline stays.
      auto m = std::make_shared<ScriptedSteps>(service_, "V");
      m->transition(m->getFinalState());
      // Forgets the steps of entering ConvFinalState, so that an empty list below means the abort
      // request itself did nothing.
      m->notes.clear();
      m->currentState().onAbortRequest(*m, 77);
      EXPECT_TRUE(m->notes.empty());
      // 0 is the deadline of a machine that was never given one, so 77 was not taken over.
      EXPECT_EQ(m->deadline(), 0);
      continue;
    }
    run(row);
  }
}

}  // namespace
}  // namespace raru
