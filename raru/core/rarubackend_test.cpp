/*
 * Tests the vault's replicated state machine on real SQLite files, mostly by performing encoded
 * requests at chosen slots. The helpers at the top build comparators and actions, write them as
 * request bytes and decode the result bytes. A test passes those bytes to a backend over a store
 * in a temporary directory, then compares what could drift apart: the returned result, the stored
 * rows, the slot cached by the backend, the slot in the store, the published events and the log
 * lines. Failures come from a faulty VFS below SQLite or from a store subclass that throws on
 * demand.
 */
#include "raru/core/rarubackend.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>
#include <boost/exception/all.hpp>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/persistence/sqlitestore.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace rarubackendtest {
namespace {

using paxos::sqlite::testing::RawDatabase;
using ::sqlite::testing::FaultVfs;

// Takes the type as a plain integer so that tests can also build types outside the enum, such as
// 15 and 99. Assigning a Thrift field directly leaves its presence flag alone, so the flags are
// set by hand; writeOperand() leaves out a field without one.
Comparator comparator(std::int32_t type, const std::string& key) {
  Comparator c;
  c.type = static_cast<ComparatorType::type>(type);
  c.keyName = key;
  c.__isset.type = c.__isset.keyName = true;
  return c;
}
// Sets the operand together with its flag. A numeric comparator built with comparator() alone
// reaches the backend with no operand, which some cases need.
Comparator intComparator(std::int32_t type, const std::string& key, std::int64_t value) {
  Comparator c = comparator(type, key);
  c.intValue = value;
  c.__isset.intValue = true;
  return c;
}
Comparator stringComparator(std::int32_t type, const std::string& key, const std::string& value) {
  Comparator c = comparator(type, key);
  c.stringValue = value;
  c.__isset.stringValue = true;
  return c;
}
// The counterpart of comparator(): the raw type admits the unknown action 4, and an action built
// here without a value gives the "no value" cases, where a SET or an ADD has nothing to write.
Action action(std::int32_t type, const std::string& key) {
  Action a;
  a.type = static_cast<ActionType::type>(type);
  a.keyName = key;
  a.__isset.type = a.__isset.keyName = true;
  return a;
}
Action setAction(const std::string& key, const std::string& value) {
  Action a = action(ActionType::SET, key);
  a.stringValue = value;
  a.__isset.stringValue = true;
  return a;
}
Action addAction(const std::string& key, std::int64_t value) {
  Action a = action(ActionType::ADD, key);
  a.intValue = value;
  a.__isset.intValue = true;
  return a;
}

// Puts the given structs back to back into one string, as a request is laid out: first the header,
// then the body. Tests use it to pair a body with a header that caeRequest() does not write.
template <typename... Structs>
std::string encode(const Structs&... values) {
  return net::messaging::serializeAll(values...);
}

// Writes only the fields whose presence flag is set, as a writer of
// another version may: the generated writer always writes every field.
template <typename Operand>
void writeOperand(net::messaging::ThriftSerializer::Protocol& out, const Operand& operand) {
  using apache::thrift::protocol::T_I32;
  using apache::thrift::protocol::T_I64;
  using apache::thrift::protocol::T_STRING;
  // The numbers 1, 2, 10 and 11 below are the field ids the decoder goes by; the names are left
  // empty because the binary encoding does not carry them. A field that is skipped here decodes
  // with its presence flag unset.
  out.writeStructBegin("");
  if (operand.__isset.type) {
    out.writeFieldBegin("", T_I32, 1);
    out.writeI32(static_cast<std::int32_t>(operand.type));
  }
  if (operand.__isset.keyName) {
    out.writeFieldBegin("", T_STRING, 2);
    out.writeString(operand.keyName);
  }
  if (operand.__isset.stringValue) {
    out.writeFieldBegin("", T_STRING, 10);
    out.writeString(operand.stringValue);
  }
  if (operand.__isset.intValue) {
    out.writeFieldBegin("", T_I64, 11);
    out.writeI64(operand.intValue);
  }
  out.writeFieldStop();
}

// Writes the list as a field of an enclosing struct but no field stop: the caller must end that
// struct after its last list. The element count goes out before the elements, so it has to match
// the number of operands written.
template <typename Operand>
void writeList(net::messaging::ThriftSerializer::Protocol& out, std::int16_t id,
               const std::vector<Operand>& operands) {
  out.writeFieldBegin("", apache::thrift::protocol::T_LIST, id);
  out.writeListBegin(apache::thrift::protocol::T_STRUCT,
                     static_cast<std::uint32_t>(operands.size()));
  for (const Operand& operand : operands) writeOperand(out, operand);
}

// Writes the header through its generated writer, then the body by hand: field 1 holds the
// comparators, field 2 the actions. Going through writeOperand() is what lets an operand without a
// value, or without a type, reach the backend as such.
std::string caeRequest(const std::vector<Comparator>& comparators,
                       const std::vector<Action>& actions) {
  net::messaging::ThriftSerializer serializer;
  msg::StateMachineRequestHeader header;
  header.type = msg::StateMachineRequestType::COMPARE_AND_EXECUTE;
  header.write(&serializer.protocol());
  writeList(serializer.protocol(), 1, comparators);
  writeList(serializer.protocol(), 2, actions);
  // Ends the body that the two lists belong to; the header has already written its own stop.
  // Without this byte the request would count as truncated.
  serializer.protocol().writeFieldStop();
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

// One client with a varying command number, so that slots performed in a loop carry distinct
// proposal ids.
paxos::ProposalId proposal(std::int64_t command) {
  return paxos::makeProposalId(std::string(16, '\xC1'), command);
}

// Turns the encoded result back into fields. The presence flags survive this, so a test can tell
// an index that was not sent from an index of 0.
msg::CompareAndExecuteResult decodeResult(const std::string& bytes) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  msg::CompareAndExecuteResult result;
  reader.read(result);
  return result;
}

// A configuration with a single replica of weight 1. Tests vary just the first slot, which is the
// value a conditional reconfiguration compares with its limit.
paxos::Configuration configuration(std::int64_t firstSlot) {
  return paxos::makeConfiguration(
      firstSlot, {paxos::makeWeightedReplica(paxos::makeAddress(std::string(16, '\x33'), "v"), 1)});
}

// The same id as proposal(1). Tests use it again for a retry after a failed perform, which works
// because a failed perform leaves no operation-log entry under it.
const paxos::ProposalId kProposal = paxos::makeProposalId(std::string(16, '\xC1'), 1);

// Every event of one backend as text, in publication order.
class Recorder : public SynchronousEventSubscriber<SetEvent>,
                 public SynchronousEventSubscriber<AddEvent>,
                 public SynchronousEventSubscriber<EraseEvent> {
 public:
  // The three bases have member functions of the same names, so each call has to name its base; an
  // unqualified subscribe() would be ambiguous.
  explicit Recorder(RaruBackend& backend) {
    SynchronousEventSubscriber<SetEvent>::subscribe(backend);
    SynchronousEventSubscriber<AddEvent>::subscribe(backend);
    SynchronousEventSubscriber<EraseEvent>::subscribe(backend);
    SynchronousEventSubscriber<SetEvent>::enable();
    SynchronousEventSubscriber<AddEvent>::enable();
    SynchronousEventSubscriber<EraseEvent>::enable();
  }
  // Unsubscribes while the recorder is still whole: once this body ends, `events` is destroyed,
  // and an event delivered after that would write to a dead vector.
  ~Recorder() override {
    SynchronousEventSubscriber<SetEvent>::unsubscribeAll();
    SynchronousEventSubscriber<AddEvent>::unsubscribeAll();
    SynchronousEventSubscriber<EraseEvent>::unsubscribeAll();
  }
  // Throws before it records, so a SET whose delivery failed leaves no trace in `events`. The
  // value is optional in the event; "?" would show up in a comparison if it were absent.
  void onEvent(const SetEvent& e) override {
    if (throwOnSet) throw std::runtime_error("subscriber trouble");
    events.push_back("set " + e.vaultId + " " + e.key + "=" + e.stringValue.value_or("?"));
  }
  // Gives both the increment and the outcome: adding 2 to 40 under key n in vault v reads "add v
  // n+2=42".
  void onEvent(const AddEvent& e) override {
    events.push_back("add " + e.vaultId + " " + e.key + "+" + std::to_string(e.increment) + "=" +
                     std::to_string(e.newValue));
  }
  void onEvent(const EraseEvent& e) override {
    events.push_back("erase " + e.vaultId + " " + e.key);
  }

  // Makes SET events fail while ADD and ERASE events are still recorded, so a test can see whether
  // publication goes on after a failure.
  bool throwOnSet = false;
  std::vector<std::string> events;
};

// Gives each test a fresh directory and a captured "raru.backend" log. The store is not opened
// here, because some tests need a VFS of their own or another store class.
class RaruBackendTest : public ::testing::Test {
 protected:
  // The comma operator runs TestInstance::get() before the logger is looked up; keep that order
  // when adding members that need the test instance.
  RaruBackendTest() : log_((TestInstance::get(), log4cxx::Logger::getLogger("raru.backend"))) {}

  // Also handed to RawDatabase, which opens the same file beside the store to write what the
  // store's own calls would not.
  std::string path() const { return (dir_ / "raru.db").string(); }

  // `vfs` names the SQLite VFS to open the file through; null takes the default one. A test that
  // passes its own VFS must drop store_ before that VFS is destroyed.
  void openStore(const char* vfs = nullptr) {
    store_ = std::make_shared<persistence::SqliteStore>(path(), vfs);
    ASSERT_TRUE(store_->open());
  }

  // The constructor reads the last executed slot from the store, so calling this again after
  // changing the stored slot yields a backend that knows the new one. No turn is passed, hence
  // each perform commits on its own.
  std::shared_ptr<RaruBackend> backend(const std::string& id) {
    return std::make_shared<RaruBackend>(id, store_);
  }

  // The pattern "%" matches keys of whatever length, so this returns the vault's complete
  // contents, read from the store and not through the backend.
  std::map<std::string, std::string> rows(const std::string& id) {
    std::map<std::string, std::string> all;
    store_->getMatching(id, "%", all);
    return all;
  }

  // The capture lasts for the whole test, so counts add up over a loop. Cases that log the same
  // text compare with a count taken beforehand.
  int logged(const std::string& text) const { return log_.count(text); }

  // Members are destroyed in reverse order, so the store is released before the directory that
  // holds its file is removed. Keep dir_ ahead of store_.
  testsupport::TempDir dir_;
  CaptureGuard log_;
  std::shared_ptr<persistence::SqliteStore> store_;
};

// Comparators as every replica evaluates them, against a fixture of stored
// values (one stored as TEXT by an older writer).
TEST_F(RaruBackendTest, ComparatorsOnEveryKindOfStoredValue) {
  openStore();
  // The texts lie on both sides of what reads as a 64-bit integer. A sign and leading zeros are
  // accepted, so "+5" is 5, "-0" is 0 and "007" is 7. A leading blank, a hex prefix, the empty
  // text and 9223372036854775808, one above the largest value, are not. "bytes" is built with an
  // explicit length because it starts with a NUL.
  const std::map<std::string, std::string> values = {{"int", "5"},
                                                     {"plus", "+5"},
                                                     {"negzero", "-0"},
                                                     {"zeros", "007"},
                                                     {"blank", " 5"},
                                                     {"hex", "0x1"},
                                                     {"min", "-9223372036854775808"},
                                                     {"maxplus", "9223372036854775808"},
                                                     {"empty", ""},
                                                     {"abc", "abc"},
                                                     {"bytes", std::string("\x00\x80", 2)}};
  for (const auto& [key, value] : values) store_->set("v", key, value);
  // Written through a separate connection, since set() gives no choice of the column type. The
  // value must still read as the number 12 below.
  RawDatabase(path()).exec("INSERT INTO properties VALUES ('v', 'text', CAST('12' AS TEXT))");
  auto vault = backend("v");

  using C = ComparatorType;
  // Taken from numeric_limits because the smallest value cannot be written as a literal: the minus
  // sign would apply to 9223372036854775808, which does not fit.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const struct {
    Comparator comparator;
    bool holds;
  } cases[] = {
      // A missing key: only NOT_EXISTS and LT_OR_NOT_EXISTS hold.
      {intComparator(C::NUMERIC_NEQ, "missing", 1), false},
      {stringComparator(C::STRING_NEQ, "missing", "x"), false},
      {comparator(C::EXISTS, "missing"), false},
      {comparator(C::NOT_EXISTS, "missing"), true},
      {comparator(C::NUMERIC_LT_OR_NOT_EXISTS, "missing"), true},
      // Integer texts.
      {intComparator(C::NUMERIC_EQ, "int", 5), true},
      {intComparator(C::NUMERIC_EQ, "plus", 5), true},
      {intComparator(C::NUMERIC_EQ, "negzero", 0), true},
      {intComparator(C::NUMERIC_EQ, "zeros", 7), true},
      {intComparator(C::NUMERIC_EQ, "min", min), true},
      {intComparator(C::NUMERIC_EQ, "text", 12), true},
      {intComparator(C::NUMERIC_LT, "int", 6), true},
      {intComparator(C::NUMERIC_GT, "int", 5), false},
      {intComparator(C::NUMERIC_LE, "int", 5), true},
      {intComparator(C::NUMERIC_GE, "int", 6), false},
      {intComparator(C::NUMERIC_LT_OR_NOT_EXISTS, "int", 5), false},
      {intComparator(C::NUMERIC_LT_OR_NOT_EXISTS, "int", 6), true},
      // Not integers: every numeric comparator fails, NEQ included.
      {intComparator(C::NUMERIC_NEQ, "blank", 0), false},
      {intComparator(C::NUMERIC_NEQ, "hex", 0), false},
      {intComparator(C::NUMERIC_NEQ, "maxplus", 0), false},
      {intComparator(C::NUMERIC_NEQ, "empty", 0), false},
      {intComparator(C::NUMERIC_LT_OR_NOT_EXISTS, "abc", 0), false},
      {comparator(C::NUMERIC_EQ, "int"), false},  // no operand
      {comparator(C::NUMERIC_LT_OR_NOT_EXISTS, "int"), false},
      // Strings: bytes unsigned, a proper prefix first.
      {stringComparator(C::STRING_EQ, "empty", ""), true},
      {comparator(C::NOT_EXISTS, "empty"), false},
      {stringComparator(C::STRING_LT, "abc", "abcd"), true},
      {stringComparator(C::STRING_GT, "bytes", std::string("\x00\x7F", 2)), true},
      {stringComparator(C::STRING_GT, "bytes", "z"), false},
      {stringComparator(C::STRING_LE, "abc", "abc"), true},
      {stringComparator(C::STRING_GE, "abc", "abd"), false},
      {stringComparator(C::STRING_NEQ, "abc", "ABC"), true},
      {comparator(C::STRING_EQ, "abc"), false},  // no operand
      {Comparator(), false},                     // no type, no key
  };
  // Counts performed slots. It rises for a comparator that does not hold as well, because a
  // mismatch is still a performed slot.
  std::int64_t slot = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.comparator.type) + " " + c.comparator.keyName);
    // A single comparator guards one SET, so the key "ran" exists afterwards exactly when the
    // comparator held. This checks the effect on the store besides the flag in the result.
    const auto result = decodeResult(vault->execute(
        proposal(slot + 1), slot + 1, caeRequest({c.comparator}, {setAction("ran", "yes")})));
    ++slot;
    EXPECT_EQ(result.compareSuccess, c.holds);
    // The mismatch index is present just when the comparison failed. Its absence, not a special
    // number, marks success.
    EXPECT_EQ(result.__isset.firstMismatchComparatorIndex, !c.holds);
    std::string ran;
    EXPECT_EQ(store_->get("v", "ran", ran), c.holds);
    // Removed directly in the store, without using up a slot, so that a later case cannot find the
    // key left by an earlier one.
    store_->erase("v", "ran");
    // The cached slot and the stored one are checked separately: they are written at different
    // moments, the cached one after the commit.
    EXPECT_EQ(vault->getLastExecuted(), slot);
    EXPECT_EQ(store_->getExecuted("v"), slot);
  }
}

TEST_F(RaruBackendTest, ActionsResultsRowsAndEvents) {
  openStore();
  // The keys are chosen for LIKE matching, where "_" stands for one character and ASCII case is
  // ignored: "a_%" covers a_x, A_Y and aXb alike. The key with a backslash before its "_" is no
  // pattern and is looked up as it stands.
  store_->set("v", "a_x", "1");
  store_->set("v", "A_Y", "2");
  store_->set("v", "a\\_b", "exact");
  store_->set("v", "aXb", "lookalike");
  // The largest 64-bit value. Adding 5 wraps around to the smallest value plus 4, which is
  // -9223372036854775804, and the event and the stored row must both show that.
  store_->set("v", "max", "9223372036854775807");
  auto vault = backend("v");
  Recorder recorder(*vault);

  // An action without its type flag is passed over and the request goes on. An action with a type
  // that is set but unknown refuses the whole request instead.
  Action noType;
  noType.keyName = "k";
  noType.__isset.keyName = true;
  // The actions run in order, and each sees what the earlier ones wrote: n becomes 40 and then 42.
  // Slot 7 is the first one performed here, so the backend does not insist on starting at 1.
  const std::string encoded = vault->execute(
      kProposal, 7,
      caeRequest({comparator(ComparatorType::EXISTS, "max")},
                 {setAction("s", "v1"), addAction("s", 1) /* not an integer */,
                  setAction("n", "40"), addAction("n", 2), addAction("max", 5),
                  addAction("missing", 1), action(ActionType::SET, "no value"),
                  action(ActionType::ADD, "no value"), noType, action(ActionType::GET, "a_%"),
                  action(ActionType::GET, "a_x"), action(ActionType::GET, "a\\_b"),
                  action(ActionType::ERASE, "a\\_b"), action(ActionType::GET, "a\\_b"),
                  action(ActionType::ERASE, "gone"), action(ActionType::ERASE, "A_%")}));
  const auto result = decodeResult(encoded);
  // The flag speaks for the comparators alone. It stays true although several actions had no
  // effect, such as the ADD on "v1", the ADD on a missing key and the SET without a value.
  EXPECT_TRUE(result.compareSuccess);
  EXPECT_FALSE(result.__isset.firstMismatchComparatorIndex);
  // "a_%" matches "aXb" and "a\\_b" too; the exact GET of "a\\_b" after its
  // ERASE drops it from the values again.
  EXPECT_EQ(result.values,
            (std::map<std::string, std::string>{{"A_Y", "2"}, {"aXb", "lookalike"}, {"a_x", "1"}}));
  // Actions without effect publish nothing, with one exception: an exact ERASE is announced even
  // when its key, here "gone", does not exist. The pattern "A_%" gives one event for each key it
  // removed, in byte order: A_Y, then aXb, then a_x, as "X" sorts before "_".
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{
                "set v s=v1", "set v n=40", "add v n+2=42", "add v max+5=-9223372036854775804",
                "erase v a\\_b", "erase v gone", "erase v A_Y", "erase v aXb", "erase v a_x"}));
  EXPECT_EQ(rows("v"), (std::map<std::string, std::string>{
                           {"max", "-9223372036854775804"}, {"n", "42"}, {"s", "v1"}}));
  std::vector<paxos::OperationLogEntry> logEntries;
  // Both bounds are inclusive, so 7 to 7 asks for that single slot. The entry must hold the very
  // bytes that execute() returned, so that a repeated request can be given the same answer.
  vault->getOperationResult(kProposal.client_id, 7, 7, logEntries);
  ASSERT_EQ(logEntries.size(), 1u);
  EXPECT_EQ(logEntries[0].result, encoded);
}

TEST_F(RaruBackendTest, AMismatchRecordsTheSlotAndChangesNothing) {
  openStore();
  auto vault = backend("v");
  Recorder recorder(*vault);
  // Neither a nor b exists, so the first two comparators hold; c is missing too, so the third
  // fails at index 2, counted from 0. Evaluation stops there. Were the type 99 behind it looked
  // at, the request would be refused instead of answered.
  const std::string encoded = vault->execute(
      kProposal, 3,
      caeRequest(
          {comparator(ComparatorType::NOT_EXISTS, "a"), comparator(ComparatorType::NOT_EXISTS, "b"),
           comparator(ComparatorType::EXISTS, "c"), comparator(99, "never evaluated")},
          {setAction("a", "1")}));
  // The bytes every replica returns and logs: compareSuccess false, no
  // values, firstMismatchComparatorIndex 2.
  EXPECT_EQ(encoded, std::string("\x02\x00\x01\x00"
                                 "\x0D\x00\x02\x0B\x0B\x00\x00\x00\x00"
                                 "\x08\x00\x03\x00\x00\x00\x02\x00",
                                 21));
  const auto result = decodeResult(encoded);
  EXPECT_FALSE(result.compareSuccess);
  EXPECT_EQ(result.firstMismatchComparatorIndex, 2);
  EXPECT_TRUE(rows("v").empty());
  EXPECT_TRUE(recorder.events.empty());
  // The slot counts as executed although no key changed. A vault that left it out would fall
  // behind replicas that recorded the mismatch.
  EXPECT_EQ(vault->getLastExecuted(), 3);
  // With no comparators there is nothing to fail, so the empty request succeeds, and it takes slot
  // 4 like any other.
  const auto empty = decodeResult(
      vault->execute(paxos::makeProposalId(kProposal.client_id, 2), 4, caeRequest({}, {})));
  EXPECT_TRUE(empty.compareSuccess);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(vault->getLastExecuted(), 4);
}

// Requests that no replica can perform: execute throws with one error line,
// stores nothing, and the other vaults on the same store go on.
TEST_F(RaruBackendTest, UnperformableRequestsStopOnlyThatVault) {
  openStore();
  auto vault = backend("v");
  auto other = backend("w");
  Recorder recorder(*vault);
  store_->set("v", "k", "before");
  // Written behind the backend's back, which has cached 0 by then. The backend is therefore made
  // anew on the next line, to start from slot 10.
  store_->setExecuted("v", 10);
  vault = backend("v");
  // Subscriptions belong to one backend object, so the replacement needs a recorder of its own;
  // the checks in the loop read this one.
  Recorder fresh(*vault);

  // A request type that exists but belongs to executeRead(), against the 7 below, which is in no
  // enum. execute() must refuse both.
  msg::StateMachineRequestHeader read;
  read.type = msg::StateMachineRequestType::READ_VALUES;
  msg::StateMachineRequestHeader seven;
  seven.type = static_cast<msg::StateMachineRequestType::type>(7);
  // Sets k to "after", so that a part of the request that slipped through would show in the stored
  // value. The truncated cases are cut from these bytes.
  const std::string valid = caeRequest({}, {setAction("k", "after")});
  // Header type 0, then field 1 (list of 2^31-1 structs) in 20 bytes.
  const std::string hugeCount(
      "\x08\x00\x01\x00\x00\x00\x00\x00"
      "\x0F\x00\x01\x0C\x7F\xFF\xFF\xFF\x00\x00\x00\x00",
      20);
  // The rows fail at different depths: at the header, while decoding the body, and inside the
  // transaction. In the last two rows a SET has already run when the refusal comes, so its write
  // must be rolled back. Keep "header 7" second, because cases[1] is performed again after the
  // loop.
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"header READ_VALUES", encode(read, msg::CompareAndExecuteRequest())},
      {"header 7", encode(seven, msg::CompareAndExecuteRequest())},
      {"truncated in the header", valid.substr(0, 3)},
      {"truncated in the body", valid.substr(0, valid.size() - 4)},
      {"2^31 comparators in 20 bytes", hugeCount},
      {"unknown comparator after a holding one",
       caeRequest({comparator(ComparatorType::EXISTS, "k"), comparator(15, "k")},
                  {setAction("k", "after")})},
      {"unknown action after a SET", caeRequest({}, {setAction("k", "after"), action(4, "k")})},
      {"pattern over the LIKE limit",
       caeRequest({}, {setAction("k", "after"), action(ActionType::GET, std::string(50001, '%'))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int linesBefore = logged("Vault v cannot perform slot 11: ");
    // The same proposal and slot serve each row, which works because a refused request leaves
    // neither a slot nor a log entry behind.
    EXPECT_THROW(vault->execute(kProposal, 11, c.request), std::exception);
    EXPECT_EQ(logged("Vault v cannot perform slot 11: "), linesBefore + 1);
    std::string value;
    EXPECT_TRUE(store_->get("v", "k", value));
    EXPECT_EQ(value, "before");
    EXPECT_EQ(vault->getLastExecuted(), 10);
    EXPECT_EQ(store_->getExecuted("v"), 10);
    std::vector<paxos::OperationLogEntry> entries;
    // The range 0 to 100 covers slot 11, so an entry left by the refused request would be found.
    vault->getOperationResult(kProposal.client_id, 0, 100, entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(fresh.events.empty());
  }
  // The details say why.
  try {
    // The loop has shown that this request throws, so here just the details are read: the text and
    // the raw type number taken from the header.
    vault->execute(kProposal, 11, cases[1].request);
  } catch (const paxos::StateMachineError& e) {
    EXPECT_EQ(*boost::get_error_info<raru::message>(e), "Unknown operation type");
    EXPECT_EQ(*boost::get_error_info<raru::type_id>(e), 7);
  }

  // The other vault shares the store but has its own slots. It performs slot 1 under the same
  // proposal id, which also shows that the refusals left no transaction open.
  EXPECT_EQ(decodeResult(other->execute(kProposal, 1, caeRequest({}, {setAction("k", "w")})))
                .compareSuccess,
            true);
  EXPECT_EQ(other->getLastExecuted(), 1);
}

// A subscriber that throws after the commit changes nothing of the
// outcome: the slot is performed, later events are still published, and
// the next slot performs normally.
TEST_F(RaruBackendTest, AThrowingSubscriberLeavesTheSlotPerformed) {
  openStore();
  auto vault = backend("v");
  Recorder recorder(*vault);
  recorder.throwOnSet = true;
  // The SET's subscriber throws, yet execute() must return normally: by then the commit is done,
  // and an exception would make a performed slot look failed.
  EXPECT_NO_THROW(vault->execute(
      kProposal, 1, caeRequest({}, {setAction("k", "1"), action(ActionType::ERASE, "x")})));
  EXPECT_EQ(vault->getLastExecuted(), 1);
  EXPECT_EQ(store_->getExecuted("v"), 1);
  // The ERASE event follows the failed SET event and still arrives, because each publication's
  // failure is caught on its own.
  EXPECT_EQ(recorder.events, std::vector<std::string>{"erase v x"});
  EXPECT_EQ(logged("A subscriber failed on an event of vault v slot 1: subscriber trouble"), 1);
  recorder.throwOnSet = false;
  EXPECT_NO_THROW(vault->execute(paxos::makeProposalId(kProposal.client_id, 2), 2,
                                 caeRequest({}, {setAction("k", "2")})));
  EXPECT_EQ(vault->getLastExecuted(), 2);
}

// A commit that fails leaves nothing performed; the backend and the store
// go on once the disk works again.
TEST_F(RaruBackendTest, AFailedCommitLeavesTheSlotUnperformed) {
  FaultVfs vfs("backend-commit");
  openStore(vfs.name());
  auto vault = backend("v");
  Recorder recorder(*vault);
  // Both codes are tried at slot 1 under the same proposal. The second round thus also checks that
  // the first one left the store able to begin a transaction again.
  for (const int code : {SQLITE_FULL, SQLITE_BUSY}) {
    SCOPED_TRACE(code);
    // The first write after this call fails with `code`. The error comes from the file layer, so
    // SQLite's own handling of it takes part in the test.
    vfs.failAt(FaultVfs::Operation::write, 1, code);
    EXPECT_THROW(vault->execute(kProposal, 1, caeRequest({}, {setAction("k", "1")})),
                 paxos::StateMachineError);
    vfs.disarm();
    // The cached slot moves after the commit, so a failed commit must leave it at 0, with no event
    // published and no row stored.
    EXPECT_EQ(vault->getLastExecuted(), 0);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(rows("v").empty());
  }
  // Slot 1 is performed a third time with a working disk. Exactly one event shows that nothing
  // held over from the failed attempts was published late.
  vault->execute(kProposal, 1, caeRequest({}, {setAction("k", "1")}));
  EXPECT_EQ(vault->getLastExecuted(), 1);
  EXPECT_EQ(recorder.events, std::vector<std::string>{"set v k=1"});
  // The backend shares ownership of the store, so it has to go first; otherwise the reset below
  // would not close the database.
  vault.reset();
  store_.reset();  // before its VFS goes
}

// A perform that fails in the node's own store (a full disk, a failed
// sync) carries the fatal storage failure that the replica reports, with
// the vault, the slot and SQLite's reason; one that fails for its command
// (every replica alike, SQLite's refusals included) does not.
TEST_F(RaruBackendTest, AFailureOfTheStoreIsMarkedFatalButNotOneOfTheCommand) {
  FaultVfs vfs("backend-fatal");
  openStore(vfs.name());
  auto vault = backend("v");
  // A row with code 0 arms no fault, and its `operation` is not used: the request itself is what
  // fails. For the other rows the request is a valid SET and the disk fails.
  const struct {
    const char* name;
    FaultVfs::Operation operation;
    int code;
    std::string request;
    const char* reason;  // null: not marked
  } cases[] = {
      {"the commit finds the disk full", FaultVfs::Operation::write, SQLITE_FULL,
       caeRequest({}, {setAction("k", "1")}),
       "Unable to commit transaction: database or disk is full"},
      {"the commit's sync fails", FaultVfs::Operation::sync, SQLITE_IOERR_FSYNC,
       caeRequest({}, {setAction("k", "1")}), "Unable to commit transaction: disk I/O error"},
      {"a pattern SQLite refuses", FaultVfs::Operation::write, 0,
       caeRequest({}, {setAction("k", "1"), action(ActionType::GET, std::string(50001, '%'))}),
       nullptr},
      {"an unknown action", FaultVfs::Operation::write, 0, caeRequest({}, {action(4, "k")}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code != 0) vfs.failAt(c.operation, 1, c.code);
    try {
      vault->execute(kProposal, 1, c.request);
      ADD_FAILURE() << "performed";
    } catch (const paxos::StateMachineError& e) {
      // Yields null when the exception does not carry the mark, which is the expected outcome for
      // a refused command.
      const auto* fatal = boost::get_error_info<paxos::errinfo_fatal_storage_failure>(e);
      if (c.reason == nullptr) {
        EXPECT_EQ(fatal, nullptr);
      } else if (fatal == nullptr) {
        ADD_FAILURE() << "not marked";
      } else {
        // The mark has to say on its own which vault and slot failed and why, so the three parts
        // are compared one by one, the reason with SQLite's message included.
        EXPECT_EQ(fatal->subject, "vault v");
        EXPECT_EQ(fatal->slot, 1);
        EXPECT_EQ(fatal->reason, c.reason);
      }
    }
    vfs.disarm();
    EXPECT_EQ(vault->getLastExecuted(), 0);
  }
  vault.reset();
  store_.reset();  // before its VFS goes
}

// The vault store with a failure armed for its next call of `call` (set(),
// beginTransaction() or eraseAll()): what a perform meets when the node's
// disk, files or memory fail under it.
class FailingCallStore : public persistence::SqliteStore {
 public:
  using SqliteStore::SqliteStore;
  // Raises before it delegates, so an armed failure means the store was not touched by this call.
  // The other two overrides do the same.
  void set(const std::string& inst, const std::string& name, const std::string& value) override {
    raiseArmed("set");
    SqliteStore::set(inst, name, value);
  }
  void beginTransaction() override {
    raiseArmed("beginTransaction");
    SqliteStore::beginTransaction();
  }
  void eraseAll(const std::string& inst) override {
    raiseArmed("eraseAll");
    SqliteStore::eraseAll(inst);
  }
  // Good for one throw, and null means none. Being an exception_ptr it can hold a thrown value of
  // whatever type, even the plain int that one case uses.
  std::exception_ptr failure;
  // Must equal the name an override passes to raiseArmed(). While another call is armed, the rest
  // reach the real store.
  std::string call = "set";

 private:
  // Clears `failure` before throwing, so that the rollback and the checks that follow meet a
  // working store. The local copy keeps the exception alive after the member is cleared.
  void raiseArmed(const char* name) {
    if (!failure || call != name) return;
    const std::exception_ptr armed = failure;
    failure = nullptr;
    std::rethrow_exception(armed);
  }
};

// Only a command refused by itself, as every replica refuses it, leaves a
// failed perform unmarked (the replica then stops the vault at the slot and
// tells its callers). Whatever else fails the perform (every SQLite code,
// memory, an exception of any kind) is the node's own: marked with the fatal
// storage failure that ends the process, never taken for the command's.
TEST_F(RaruBackendTest, OnlyARefusedCommandIsUnperformableAndEveryOtherFailureIsTheNodes) {
  const auto store = std::make_shared<FailingCallStore>(path());
  ASSERT_TRUE(store->open());
  RaruBackend vault("v", store);
  const auto sqlite = [](int code) {
    return std::make_exception_ptr(persistence::PersistenceException("store says no", code));
  };
  const std::string set = caeRequest({}, {setAction("k", "1")});
  msg::StateMachineRequestHeader seven;
  seven.type = static_cast<msg::StateMachineRequestType::type>(7);
  // The verdict goes by the type of the exception, not by its origin: a CommandRefused thrown by
  // the store counts as the command's, while a plain StateMachineError from the same place counts
  // as the node's. Rows with a null `failure` are refused for their own contents. No row succeeds,
  // so slot 1 can be used throughout.
  const struct {
    const char* name;
    std::exception_ptr failure;  // thrown by the store's set; null: none
    std::string request;
    bool nodes;  // the node's own failure (marked fatal)
  } cases[] = {
      {"SQLITE_NOMEM", sqlite(SQLITE_NOMEM), set, true},
      {"SQLITE_BUSY", sqlite(SQLITE_BUSY), set, true},
      {"SQLITE_LOCKED", sqlite(SQLITE_LOCKED), set, true},
      {"SQLITE_CORRUPT", sqlite(SQLITE_CORRUPT), set, true},
      {"SQLITE_NOTADB", sqlite(SQLITE_NOTADB), set, true},
      {"SQLITE_READONLY", sqlite(SQLITE_READONLY), set, true},
      {"SQLITE_PERM", sqlite(SQLITE_PERM), set, true},
      {"SQLITE_FULL", sqlite(SQLITE_FULL), set, true},
      {"SQLITE_IOERR", sqlite(SQLITE_IOERR), set, true},
      {"SQLITE_IOERR_FSYNC", sqlite(SQLITE_IOERR_FSYNC), set, true},
      {"SQLITE_CANTOPEN", sqlite(SQLITE_CANTOPEN), set, true},
      {"SQLITE_PROTOCOL", sqlite(SQLITE_PROTOCOL), set, true},
      {"SQLITE_SCHEMA", sqlite(SQLITE_SCHEMA), set, true},
      {"SQLITE_INTERRUPT", sqlite(SQLITE_INTERRUPT), set, true},
      {"SQLITE_ABORT", sqlite(SQLITE_ABORT), set, true},
      {"SQLITE_MISUSE", sqlite(SQLITE_MISUSE), set, true},
      {"SQLITE_ERROR", sqlite(SQLITE_ERROR), set, true},
      {"SQLITE_CONSTRAINT", sqlite(SQLITE_CONSTRAINT), set, true},
      {"SQLITE_TOOBIG", sqlite(SQLITE_TOOBIG), set, true},
      {"no SQLite code", sqlite(0), set, true},
      {"std::bad_alloc", std::make_exception_ptr(std::bad_alloc()), set, true},
      {"std::runtime_error", std::make_exception_ptr(std::runtime_error("trouble")), set, true},
      {"std::logic_error", std::make_exception_ptr(std::logic_error("bug")), set, true},
      {"a StateMachineError that is no refusal",
       std::make_exception_ptr(paxos::StateMachineError() << raru::message("inner")), set, true},
      {"not a std::exception", std::make_exception_ptr(7), set, true},
      {"CommandRefused", std::make_exception_ptr(paxos::CommandRefused()), set, false},
      {"an unknown action", nullptr, caeRequest({}, {setAction("k", "1"), action(4, "k")}), false},
      {"an unknown comparator", nullptr, caeRequest({comparator(15, "k")}, {}), false},
      {"a GET pattern longer than LIKE takes", nullptr,
       caeRequest({}, {setAction("k", "1"), action(ActionType::GET, std::string(50001, '%'))}),
       false},
      {"an ERASE pattern longer than LIKE takes", nullptr,
       caeRequest({}, {setAction("k", "1"), action(ActionType::ERASE, std::string(50001, '_'))}),
       false},
      {"an unknown operation type", nullptr, encode(seven, msg::CompareAndExecuteRequest()), false},
      {"bytes that do not decode", nullptr, set.substr(0, set.size() - 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned for each row, null included, so nothing armed for an earlier row can fire in a
    // later one.
    store->failure = c.failure;
    const int unperformableLines = logged("Vault v cannot perform slot 1: ");
    try {
      // Whatever the store threw, down to the int, must arrive as a StateMachineError. Another
      // type would pass the handler below and fail the test.
      vault.execute(kProposal, 1, c.request);
      ADD_FAILURE() << "performed";
    } catch (const paxos::StateMachineError& e) {
      const auto* fatal = boost::get_error_info<paxos::errinfo_fatal_storage_failure>(e);
      EXPECT_EQ(fatal != nullptr, c.nodes);
      if (fatal != nullptr) {
        EXPECT_EQ(fatal->subject, "vault v");
        EXPECT_EQ(fatal->slot, 1);
      }
    }
    // Both kinds of failure write this line exactly once. The log alone therefore does not tell
    // them apart; the mark does.
    EXPECT_EQ(logged("Vault v cannot perform slot 1: "), unperformableLines + 1);
    EXPECT_EQ(vault.getLastExecuted(), 0);
    EXPECT_EQ(store->getExecuted("v"), 0);
    std::string value;
    // The key was not there before, so finding it would mean that a SET survived its failed
    // perform.
    EXPECT_FALSE(store->get("v", "k", value));
  }
}

// The store failing around the command rather than in it (the begin of a
// perform's transaction, a destroy's erasure) refuses no command: the
// failure is marked as the node's own, with the vault and the slot (none
// for the erasure), and nothing changes.
TEST_F(RaruBackendTest, AFailureOfTheStoreAroundTheCommandIsTheNodesOwn) {
  const auto store = std::make_shared<FailingCallStore>(path());
  ASSERT_TRUE(store->open());
  // Gives the erasure something to lose and the failed SET something to overwrite; the value must
  // still be "0" after each row.
  store->set("v", "k", "0");
  RaruBackend vault("v", store);
  std::string result;
  // Covers the three kinds of perform and the destroy. An erasure belongs to no slot, so its mark
  // carries 0, while the performs carry the slot they were given.
  const struct {
    const char* name;
    const char* call;  // of the store, that fails
    std::function<void()> run;
    std::int64_t slot;  // of the mark
  } cases[] = {
      {"a command's transaction does not begin", "beginTransaction",
       [&] { vault.execute(kProposal, 1, caeRequest({}, {setAction("k", "1")})); }, 1},
      {"a reconfiguration's transaction does not begin", "beginTransaction",
       [&] {
         vault.executeConditionalConfigurationChange(kProposal, 1, 0, configuration(1), result);
       },
       1},
      {"a NOOP's transaction does not begin", "beginTransaction", [&] { vault.executeNoOps(1); },
       1},
      {"a destroy's erasure fails", "eraseAll", [&] { vault.eraseAll(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->call = c.call;
    store->failure = std::make_exception_ptr(
        persistence::PersistenceException("store says no", SQLITE_IOERR_READ));
    try {
      c.run();
      ADD_FAILURE() << "performed";
    } catch (const std::exception& e) {
      // The handler takes std::exception and checks the type here, so a failure that came through
      // unwrapped is reported with its text and the remaining rows still run.
      EXPECT_NE(dynamic_cast<const paxos::StateMachineError*>(&e), nullptr) << e.what();
      const auto* fatal = boost::get_error_info<paxos::errinfo_fatal_storage_failure>(e);
      if (fatal == nullptr) {
        ADD_FAILURE() << "not marked";
      } else {
        EXPECT_EQ(fatal->subject, "vault v");
        EXPECT_EQ(fatal->slot, c.slot);
        // The text is the store's own message, which shows that the mark was filled from the
        // nested failure and not from the wrapper around it.
        EXPECT_EQ(fatal->reason, "store says no");
      }
    }
    EXPECT_EQ(vault.getLastExecuted(), 0);
    EXPECT_EQ(store->getExecuted("v"), 0);
    std::string value;
    EXPECT_TRUE(store->get("v", "k", value));
    EXPECT_EQ(value, "0");
  }
}

TEST_F(RaruBackendTest, NoOpsReadsAndConditionalReconfiguration) {
  openStore();
  auto vault = backend("v");
  // Jumps from 0 to 5: the slot is recorded as given, without the ones in between.
  vault->executeNoOps(5);
  EXPECT_EQ(vault->getLastExecuted(), 5);
  EXPECT_EQ(store_->getExecuted("v"), 5);

  std::string result;
  // With no configuration stored, the youngest first slot counts as 0: a limit of -1 is refused
  // and a limit of 0 accepted. After 100 is stored, the limit 99 is refused and 100 accepted,
  // since equality is enough.
  EXPECT_FALSE(
      vault->executeConditionalConfigurationChange(kProposal, 6, -1, configuration(1), result));
  EXPECT_TRUE(vault->executeConditionalConfigurationChange(
      paxos::makeProposalId(kProposal.client_id, 2), 7, 0, configuration(100), result));
  EXPECT_FALSE(vault->executeConditionalConfigurationChange(
      paxos::makeProposalId(kProposal.client_id, 3), 8, 99, configuration(200), result));
  EXPECT_TRUE(vault->executeConditionalConfigurationChange(
      paxos::makeProposalId(kProposal.client_id, 4), 9, 100, configuration(200), result));
  std::deque<paxos::Configuration> all;
  vault->getConfigurations(all);
  // The refused configurations, first slot 1 at slot 6 and first slot 200 at slot 8, must not
  // appear.
  EXPECT_EQ(all, (std::deque<paxos::Configuration>{configuration(100), configuration(200)}));
  EXPECT_EQ(vault->getLastExecuted(), 9);

  // Stores a key that looks like a pattern, which a SET takes literally. The read below can then
  // show whether "a%" is treated as a name or as a pattern.
  vault->execute(paxos::makeProposalId(kProposal.client_id, 5), 10,
                 caeRequest({}, {setAction("a%", "1"), setAction("ab", "2")}));
  msg::StateMachineRequestHeader header;
  header.type = msg::StateMachineRequestType::READ_VALUES;
  msg::ReadValuesRequest read;
  // The names are looked up exactly, so "a%" gives its own value and does not bring in ab. The
  // missing key is left out of the answer, and the repeated ab appears once because the values
  // form a map.
  read.keyNames = {"a%", "missing", "ab", "ab"};
  std::int64_t last = 0;
  const std::string bytes = vault->executeRead(encode(header, read), last);
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  msg::ReadValuesResult values;
  reader.read(values);
  EXPECT_EQ(values.values, (std::map<std::string, std::string>{{"a%", "1"}, {"ab", "2"}}));
  // The read reports slot 10, the one its values reflect, and does not take a slot itself.
  EXPECT_EQ(last, 10);
  // A compare-and-execute request is refused on the read path, so it cannot change keys without a
  // decided slot.
  EXPECT_THROW(vault->executeRead(caeRequest({}, {}), last), paxos::StateMachineError);
}

// A received state must not undo slots this replica has performed.
TEST_F(RaruBackendTest, AStaleStateIsNotInstalled) {
  openStore();
  // The state is made in another vault of the same store. The stream goes under the id of the
  // vault that imports it, so it can be installed into "v" below.
  store_->set("source", "k", "old");
  store_->setExecuted("source", 5);
  auto exporter = store_->createExporter("source");
  std::vector<std::uint8_t> stream(4096);
  // One read is enough for a state this small; the buffer is cut to the bytes actually delivered,
  // as the rest is padding.
  stream.resize(exporter->read(stream.data(), 4096));

  auto vault = backend("v");
  // Brings v to slot 5, the same slot as the stream. An equal slot is already stale, because
  // installing it would replace "performed" with "old".
  vault->execute(kProposal, 5, caeRequest({}, {setAction("k", "performed")}));
  auto importer = vault->getStateImporter();
  importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
  // Refusal is a return value here, not an exception: false, with one warning, and both the store
  // and the cached slot unchanged.
  EXPECT_FALSE(importer->finish());
  EXPECT_EQ(logged("State of vault v up to slot 5 not installed"), 1);
  std::string value;
  EXPECT_TRUE(store_->get("v", "k", value));
  EXPECT_EQ(value, "performed");
  EXPECT_EQ(vault->getLastExecuted(), 5);

  // A newer one is, and the backend reloads its slot.
  vault->executeNoOps(4);  // stored as given
  // Each attempt gets an importer of its own, and the stream is written to it again from the
  // start.
  importer = vault->getStateImporter();
  importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
  EXPECT_TRUE(importer->finish());
  EXPECT_TRUE(store_->get("v", "k", value));
  EXPECT_EQ(value, "old");
  EXPECT_EQ(vault->getLastExecuted(), 5);
}

// A lagging vault at slot 1 installs the state of a source at slot 10 (SET
// n 0 at slot 1, ADD n 1 at slots 2 to 10: n = 9), one read of its store
// failing at each read of the install's finish in turn. Whatever happens,
// its memory agrees with its store afterwards: the install failed whole
// (the node's own failure, after which the process restarts from its
// store), or it stands at slot 10. Performing decisions 2 to 10 from the
// backend's last executed slot, as the replica does, then leaves n = 9 at
// slot 10, as at the source; were the memory left at slot 1 over the
// installed state, they would make it 18.
TEST_F(RaruBackendTest, AReadFailureAnywhereInAnInstallLeavesTheMemoryWithTheStore) {
  // ADD is used because repeating it shows: nine ADDs after the SET give 9, and a decision
  // performed twice would push n higher.
  const auto add = [](std::int64_t slot) {
    return slot == 1 ? caeRequest({}, {setAction("n", "0")}) : caeRequest({}, {addAction("n", 1)});
  };
  // A separate file opened through the default VFS, so the faults injected later cannot reach the
  // source.
  persistence::SqliteStore source((dir_ / "source.db").string());
  ASSERT_TRUE(source.open());
  {
    // The source lives on the stack, so the shared pointer gets a deleter that does nothing. The
    // inner block ends the backend before the store can go.
    auto sourceStore = std::shared_ptr<persistence::SqliteStore>(&source, [](auto*) {});
    RaruBackend performer("v", sourceStore);
    for (std::int64_t slot = 1; slot <= 10; ++slot)
      performer.execute(proposal(slot), slot, add(slot));
  }
  std::vector<std::uint8_t> stream;
  {
    auto exporter = source.createExporter("v");
    // Reads pieces of at most 4096 bytes until the exporter has no more, each cut to its real
    // length before it is appended.
    while (exporter->hasMore()) {
      std::vector<std::uint8_t> piece(4096);
      piece.resize(exporter->read(piece.data(), 4096));
      stream.insert(stream.end(), piece.begin(), piece.end());
    }
  }
  FaultVfs vfs("backend-install");
  // Installs `stream` at a lagging vault in a store of its own, its k-th read
  // from the start of the finish failing (none for 0); `reads` receives how
  // many reads the finish made.
  const auto install = [&](std::uint64_t k, std::uint64_t& reads) {
    // The number in the name gives each run a new database, so a failed install cannot influence
    // the next, and lets the VFS single out this file.
    const std::string name = "lagging" + std::to_string(k) + ".db";
    const std::string file = (dir_ / name).string();
    SCOPED_TRACE(name);
    {
      auto store = std::make_shared<persistence::SqliteStore>(file, vfs.name());
      EXPECT_TRUE(store->open());
      auto lagging = std::make_shared<RaruBackend>("v", store);
      lagging->execute(proposal(1), 1, add(1));
      auto importer = lagging->getStateImporter();
      importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
      // Set before counting or arming, so that reads of other files neither add to the count nor
      // use up the fault.
      vfs.onlyFiles(name);
      if (k == 0) {
        vfs.resetCounts();
      } else {
        vfs.failAt(FaultVfs::Operation::read, k, SQLITE_IOERR_READ);
      }
      // Either outcome is allowed when a read fails: the install may throw or may survive it.
      // Which one happened decides below whether the backend is made anew.
      bool failed = false;
      try {
        EXPECT_TRUE(importer->finish());
      } catch (const std::exception& e) {
        failed = true;
        EXPECT_EQ(k != 0, true) << e.what();
      }
      // Taken before disarm() and before the checks, which read the database themselves and would
      // raise the count.
      reads = vfs.count(FaultVfs::Operation::read);
      vfs.disarm();
      if (k != 0) {
        // Proves that the k-th read really took place and failed. Without this, a run whose fault
        // never fired would pass while testing nothing.
        EXPECT_EQ(vfs.failures(), 1u);
      }
      // Asks the file itself through a separate connection, so the cached slot is compared with
      // what is on disk and not with the store object's view.
      const std::vector<std::string> stored =
          RawDatabase(file).column("SELECT seqno FROM meta WHERE inst='v'");
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(std::to_string(lagging->getLastExecuted()), stored[0])
          << "the memory disagrees with the store";
      // The node's own failure ends the process, which starts again from
      // its store.
      if (failed) lagging = std::make_shared<RaruBackend>("v", store);
      // After a successful install this starts at 11 and performs nothing. After a failed one it
      // starts at 2 and adds 1 nine times. Both ways n must be 9.
      for (std::int64_t slot = lagging->getLastExecuted() + 1; slot <= 10; ++slot)
        lagging->execute(proposal(slot), slot, add(slot));
      std::string n;
      EXPECT_TRUE(store->get("v", "n", n));
      EXPECT_EQ(n, "9");
      EXPECT_EQ(store->getExecuted("v"), 10);
    }
  };
  std::uint64_t reads = 0;
  // The run without a fault measures how many reads a finish makes, which sets the range for the
  // runs that follow.
  install(0, reads);
  ASSERT_GT(reads, 0u);
  for (std::uint64_t k = 1; k <= reads; ++k) {
    // The count of a failing run is not used: a finish that broke off early reads less, and would
    // shorten the loop if it were stored in `reads`.
    std::uint64_t ignored = 0;
    install(k, ignored);
  }
}

TEST_F(RaruBackendTest, FactoryStoresTheInitialConfigurationAndSubscribes) {
  openStore();
  std::vector<std::string> subscribed;
  // Runs once for each backend handed out. create() goes through open(), so one create and one
  // open give two entries.
  RaruBackendFactory factory(store_, [&](RaruBackend& b) { subscribed.push_back(b.getId()); });
  auto created = factory.create("v", configuration(1));
  std::deque<paxos::Configuration> all;
  created->getConfigurations(all);
  EXPECT_EQ(all, std::deque<paxos::Configuration>{configuration(1)});
  auto opened = factory.open("v");
  // Storing the initial configuration performs no slot, so the reopened vault still starts at 0.
  EXPECT_EQ(opened->getLastExecuted(), 0);
  EXPECT_EQ(subscribed, (std::vector<std::string>{"v", "v"}));
  store_->set("v", "k", "x");
  // Called on the second backend of the vault. The rows belong to the vault id in the store, not
  // to the backend that wrote them.
  opened->eraseAll();
  EXPECT_TRUE(rows("v").empty());
}

}  // namespace
}  // namespace rarubackendtest
}  // namespace raru
