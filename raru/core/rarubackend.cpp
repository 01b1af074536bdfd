#include "raru/core/rarubackend.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <sstream>
#include <utility>

#include <sqlite3.h>
#include <thrift/Thrift.h>
#include <boost/exception/all.hpp>
#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "common/classlib/mutex.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/core/performturn.h"
#include "raru/core/vaultrequestchecks.h"
#include "raru/paxos/roles/fatalstoragefailure.h"
#include "raru/persistence/sqlitestoreimporter.h"

namespace raru {

namespace {

// The integer text of vault values: an optional sign, then one or more
// decimal digits, within the signed 64-bit range; nothing else.
bool parseInteger(const std::string& text, std::int64_t& value) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  if (at == text.size()) return false;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  std::uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

template <typename Struct>
std::string encode(const Struct& value) {
  net::messaging::ThriftSerializer serializer;
  value.write(&serializer.protocol());
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

[[noreturn]] void raiseUnknown(const char* text, std::int32_t type) {
  BOOST_THROW_EXCEPTION(paxos::CommandRefused() << raru::message(text) << raru::type_id(type));
}

// Reads the header and the body that follows it from the request bytes,
// with the bounded reader: counts and lengths beyond the bytes present fail
// before anything is allocated. Bytes that do not decode are the command's
// fault (CommandRefused); a failure to allocate is not, and passes as it
// is.
template <typename Body>
void decodeRequest(const std::string& request, msg::StateMachineRequestType::type expected,
                   Body& body) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
  msg::StateMachineRequestHeader header;
  try {
    reader.read(header);
    if (header.type == expected) reader.read(body);
  } catch (const apache::thrift::TException&) {
    BOOST_THROW_EXCEPTION(paxos::CommandRefused()
                          << raru::message("The request does not decode")
                          << boost::errinfo_nested_exception(boost::current_exception()));
  }
  if (header.type != expected) raiseUnknown("Unknown operation type", header.type);
}

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::exception& e) {
    std::string text = boost::diagnostic_information(e, false);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Refuses a GET or ERASE of `keyName` whose LIKE pattern is longer than the
// store takes.
void refuseUnperformablePattern(const std::string& keyName) {
  // SQLite fails such a LIKE on every replica, but with a code that does
  // not say whether the command or the store failed: refused here, by name.
  if (isUnperformablePatternKey(keyName)) {
    BOOST_THROW_EXCEPTION(paxos::CommandRefused()
                          << raru::message("Pattern longer than LIKE takes"));
  }
}

// The vault's last executed slot as committed: an open turn ends first.
std::int64_t committedExecuted(PerformTurn* turn, persistence::KeyValueStore& store,
                               const std::string& id) {
  if (turn != nullptr) turn->settle();
  return store.getExecuted(id);
}

// Whether `failure` is the command's own: refused the same way on every
// replica. Anything else that fails a perform (any SQLite code, an
// exhausted memory, an exception of any other kind) comes from this node's
// disk, files or memory: its peers perform the same command without it, so
// taking it for the command's would stop this replica alone and tell its
// callers a wrong outcome.
bool refusedCommand(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const paxos::CommandRefused&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Raises StateMachineError with the failure being handled nested, marked
// as the node's own with the FatalStorageFailure of `subject` and `slot`.
// Call it only from a handler.
[[noreturn]] void raiseOwnFailure(const std::string& subject, std::int64_t slot) {
  const std::exception_ptr cause = std::current_exception();
  paxos::StateMachineError error;
  error << boost::errinfo_nested_exception(boost::current_exception())
        << paxos::errinfo_fatal_storage_failure({subject, slot, describe(cause)});
  BOOST_THROW_EXCEPTION(error);
}

// Runs `begin`, `body`, then `keep`. When `begin` throws, nothing of the
// command has run and nothing is written: the failure refuses no command,
// it is the node's own and raised so, as below, with no `undo`. When `body`
// or `keep` throws, runs `undo` (which must not throw; false when it could
// not undo the perform alone). A command refused (CommandRefused from
// `body`) and undone alone passes as it is: the replica stops the vault at
// the slot, as on every replica. Any other failure is the node's own and
// raised as StateMachineError with the failure nested and the
// FatalStorageFailure of `subject` and `slot`. A template: the frame of a
// perform wraps nothing in std::function.
template <typename Begin, typename Keep, typename Undo>
void performFramed(Begin&& begin, const std::function<void()>& body, Keep&& keep, Undo&& undo,
                   const std::string& subject, std::int64_t slot) {
  try {
    begin();
  } catch (...) {
    raiseOwnFailure(subject, slot);
  }
  bool storing = false;
  try {
    body();
    storing = true;
    keep();
  } catch (...) {
    const boost::exception_ptr failure = boost::current_exception();
    const std::exception_ptr cause = std::current_exception();
    const bool undoneAlone = undo();
    if (!storing && undoneAlone && refusedCommand(cause)) throw;
    paxos::StateMachineError error;
    error << boost::errinfo_nested_exception(failure)
          << paxos::errinfo_fatal_storage_failure({subject, slot, describe(cause)});
    BOOST_THROW_EXCEPTION(error);
  }
}

}  // namespace

RaruBackend::RaruBackend(std::string id, std::shared_ptr<persistence::KeyValueStore> store,
                         std::shared_ptr<PerformTurn> turn)
    : logger_(getLogger("raru.backend")),
      id_(std::move(id)),
      last_executed_(committedExecuted(turn.get(), *store, id_)),
      store_(std::move(store)),
      turn_(std::move(turn)) {}

RaruBackend::~RaruBackend() = default;

std::int64_t RaruBackend::getLastExecuted() {
  return last_executed_;
}

std::string RaruBackend::getId() {
  return id_;
}

void RaruBackend::whenDurable(std::function<void()> done, DurableFailure failed) {
  if (turn_) {
    turn_->hold(std::move(done), std::move(failed));
    return;
  }
  done();
}

bool RaruBackend::isPattern(const std::string& keyName) {
  for (std::size_t at = 0; at < keyName.size(); ++at) {
    if (keyName[at] == '\\') {
      ++at;  // the next character is ordinary
    } else if (keyName[at] == '%' || keyName[at] == '_') {
      return true;
    }
  }
  return false;
}

void RaruBackend::logUnperformable(std::int64_t slot, const std::string& cause) const {
  KELDA_LOG(logger_, LogLevel::error, "Vault %1% cannot perform slot %2%: %3%", id_, slot, cause);
}

void RaruBackend::settleTurn() const {
  if (turn_) turn_->settle();
}

void RaruBackend::guardedWrite(std::int64_t slot, const std::function<void()>& body,
                               std::vector<Publication>* publications) {
  if (turn_ && turn_->grouping()) {
    kelda::WriterLock lock(store_->mutex());
    const std::int64_t before = last_executed_;
    performFramed([this] { turn_->begin(); }, body, [this] { turn_->end(); },
                  [this] { return turn_->undo(); }, "vault " + id_, slot);
    // In the turn's transaction: the slot is performed unless the turn's
    // commit fails, which stops the replicas of the vault. That commit may
    // also fail early, when a use of the consensus database in the same
    // perform (the acceptor's pruning) settles the turn: the memory goes
    // back with the store then, so that nothing reads or announces a slot
    // the store does not hold.
    last_executed_ = slot;
    const std::weak_ptr<const void> alive = lifetime_;
    std::vector<Publication> held;
    if (publications != nullptr) held = std::move(*publications);
    turn_->hold(
        [this, alive, slot, held = std::move(held)] {
          if (!alive.expired() && !held.empty()) publish(slot, held);
        },
        [this, alive, before](const std::string&) {
          if (!alive.expired()) last_executed_ = std::min(last_executed_, before);
        });
    return;
  }
  kelda::WriterLock lock(store_->mutex());
  performFramed(
      [this] { store_->beginTransaction(); }, body, [this] { store_->commitTransaction(); },
      [this] {
        try {
          store_->rollbackTransaction();
          return true;
        } catch (const std::exception& e) {
          // The caller sees the first failure; the store refuses further
          // calls when the rollback left it inside the transaction.
          KELDA_LOG(logger_, LogLevel::error,
                    "Rollback after a failed write of vault %1% failed: %2%", id_, e.what());
          return false;
        }
      },
      "vault " + id_, slot);
  // Committed: the slot is performed whatever a subscriber does, so the
  // replica never performs it again.
  last_executed_ = slot;
  if (publications != nullptr) publish(slot, *publications);
}

void RaruBackend::publish(std::int64_t slot, const std::vector<Publication>& publications) {
  for (const Publication& publication : publications) {
    try {
      publication();
    } catch (const std::exception& e) {
      KELDA_LOG(logger_, LogLevel::error,
                "A subscriber failed on an event of vault %1% slot %2%: %3%", id_, slot, e.what());
    } catch (...) {
      KELDA_LOG(logger_, LogLevel::error,
                "A subscriber failed on an event of vault %1% slot %2%: unknown exception", id_,
                slot);
    }
  }
}

std::string RaruBackend::execute(const paxos::ProposalId& id, std::int64_t slot,
                                 const std::string& request) {
  msg::CompareAndExecuteRequest body;
  try {
    decodeRequest(request, msg::StateMachineRequestType::COMPARE_AND_EXECUTE, body);
  } catch (const paxos::CommandRefused&) {
    logUnperformable(slot, describe(std::current_exception()));
    throw;
  } catch (...) {
    // Memory, not the bytes: the node's own failure.
    raiseOwnFailure("vault " + id_, slot);
  }

  msg::CompareAndExecuteResult result;
  std::vector<Publication> publications;
  std::string encoded;
  try {
    guardedWrite(
        slot,
        [&] {
          if (logger_->isEnabled(LogLevel::trace)) {
            std::ostringstream proposal;
            proposal << id;
            KELDA_LOG(logger_, LogLevel::trace, "executing CAE for proposal %1% slot %2%",
                      proposal.str(), slot);
          }
          runCompareAndExecute(slot, body, publications, result);
          encoded = encode(result);
          store_->setExecuted(id_, slot);
          store_->appendToOperationLog(id_, id, slot, encoded);
        },
        &publications);
  } catch (const paxos::StateMachineError& e) {
    logUnperformable(slot, describe(std::current_exception()));
    throw;
  }
  return encoded;
}

void RaruBackend::runCompareAndExecute(std::int64_t slot,
                                       const msg::CompareAndExecuteRequest& request,
                                       std::vector<Publication>& publications,
                                       msg::CompareAndExecuteResult& result) {
  result.compareSuccess = true;
  result.firstMismatchComparatorIndex = -1;
  result.__isset.firstMismatchComparatorIndex = false;
  for (std::size_t index = 0; index < request.comparators.size(); ++index) {
    const Comparator& comparator = request.comparators[index];
    result.compareSuccess = checkComparator(comparator);
    if (!result.compareSuccess) {
      result.__set_firstMismatchComparatorIndex(static_cast<std::int32_t>(index));
      KELDA_LOG(logger_, LogLevel::trace,
                "Comparator %1% (index %2%) failed for vault %3% slot %4% key %5%", comparator.type,
                index, id_, slot, comparator.keyName);
      return;
    }
  }
  KELDA_LOG(logger_, LogLevel::trace, "executing CAE actions for CAE in slot %1%", slot);
  for (const Action& action : request.actions) runAction(action, publications, result);
}

bool RaruBackend::checkComparator(const Comparator& comparator) {
  if (!comparator.__isset.type || !comparator.__isset.keyName) return false;
  const std::int32_t type = comparator.type;
  const std::string& key = comparator.keyName;
  std::string stored;
  const bool exists = store_->get(id_, key, stored);
  std::int64_t number = 0;
  const bool isInteger = exists && parseInteger(stored, number);
  const std::int64_t operand = comparator.intValue;
  const std::string& text = comparator.stringValue;

  auto numericParseError = [&] {
    KELDA_LOG(logger_, LogLevel::trace,
              "Numeric comparator %1% for vault %2% key %3% parsing error (keyExists: %4%, "
              "value: \"%5%\")",
              comparator.type, id_, key, exists, stored);
    return false;
  };
  auto numeric = [&](bool holds, const char* name) {
    if (!holds) {
      KELDA_LOG(logger_, LogLevel::trace,
                "Numeric comparator %1% for vault %2% key %3% failed (value: %4%, expected "
                "value: %5%)",
                name, id_, key, number, operand);
    }
    return holds;
  };
  auto string = [&](bool holds, const char* name) {
    if (!holds) {
      KELDA_LOG(logger_, LogLevel::trace,
                "String comparator %1% for vault %2% key %3% failed (value: \"%4%\", expected "
                "value: \"%5%\")",
                name, id_, key, stored, text);
    }
    return holds;
  };

  if (type >= ComparatorType::NUMERIC_EQ && type <= ComparatorType::NUMERIC_GE) {
    if (!exists || !comparator.__isset.intValue || !isInteger) return numericParseError();
  } else if (type >= ComparatorType::STRING_EQ && type <= ComparatorType::STRING_GE) {
    if (!exists || !comparator.__isset.stringValue) {
      KELDA_LOG(logger_, LogLevel::trace,
                "String comparator %1% for vault %2% key %3% parsing error (keyExists: %4%, "
                "value: \"%5%\")",
                comparator.type, id_, key, exists, stored);
      return false;
    }
  } else if (type == ComparatorType::NUMERIC_LT_OR_NOT_EXISTS) {
    if (exists && (!comparator.__isset.intValue || !isInteger)) return numericParseError();
  }

  switch (type) {
    case ComparatorType::NUMERIC_EQ:
      return numeric(number == operand, "EQ");
    case ComparatorType::NUMERIC_NEQ:
      return numeric(number != operand, "NEQ");
    case ComparatorType::NUMERIC_LT:
      return numeric(number < operand, "LT");
    case ComparatorType::NUMERIC_GT:
      return numeric(number > operand, "GT");
    case ComparatorType::NUMERIC_LE:
      return numeric(number <= operand, "LE");
    case ComparatorType::NUMERIC_GE:
      return numeric(number >= operand, "GE");
    // std::string compares its bytes as unsigned values, a proper prefix
    // first.
    case ComparatorType::STRING_EQ:
      return string(stored == text, "EQ");
    case ComparatorType::STRING_NEQ:
      return string(stored != text, "NEQ");
    case ComparatorType::STRING_LT:
      return string(stored < text, "LT");
    case ComparatorType::STRING_GT:
      return string(stored > text, "GT");
    case ComparatorType::STRING_LE:
      return string(stored <= text, "LE");
    case ComparatorType::STRING_GE:
      return string(stored >= text, "GE");
    case ComparatorType::EXISTS:
      if (!exists) {
        KELDA_LOG(logger_, LogLevel::trace, "Comparator EXISTS for vault %1% key %2% failed", id_,
                  key);
      }
      return exists;
    case ComparatorType::NOT_EXISTS:
      if (exists) {
        KELDA_LOG(logger_, LogLevel::trace, "Comparator NOT_EXISTS for vault %1% key %2% failed",
                  id_, key);
      }
      return !exists;
    case ComparatorType::NUMERIC_LT_OR_NOT_EXISTS: {
      const bool holds = !exists || number < operand;
      if (!holds) {
        KELDA_LOG(logger_, LogLevel::trace,
                  "Numeric comparator LT_OR_NOT_EXISTS for vault %1% key %2% failed (exists: "
                  "%3%, value: %4%, expected value: %5%)",
                  id_, key, exists, number, operand);
      }
      return holds;
    }
    default:
      raiseUnknown("Unknown comparator type", type);
  }
}

void RaruBackend::runAction(const Action& action, std::vector<Publication>& publications,
                            msg::CompareAndExecuteResult& result) {
  if (!action.__isset.type || !action.__isset.keyName) {
    KELDA_LOG(logger_, LogLevel::trace,
              "unable to run CAE action: vaultId: %1% type: %2% keyName: %3%", id_,
              action.__isset.type ? actionTypeName(action.type) : "<unknown>",
              action.__isset.keyName ? action.keyName : std::string("<unknown>"));
    return;
  }
  const std::string& key = action.keyName;
  switch (action.type) {
    case ActionType::SET: {
      if (!action.__isset.stringValue) {
        KELDA_LOG(logger_, LogLevel::trace,
                  "unable to run CAE SET action without a string value: vaultId: %1% keyName: "
                  "%2%",
                  id_, key);
        return;
      }
      KELDA_LOG(logger_, LogLevel::trace,
                "executing CAE SET action: vaultId: %1% keyName: %2% value: %3%", id_, key,
                action.stringValue);
      store_->set(id_, key, action.stringValue);
      SetEvent event{id_, key, boost::none, action.stringValue};
      publications.emplace_back([this, event] { EventPublisher<SetEvent>::publish(event); });
      return;
    }
    case ActionType::GET: {
      KELDA_LOG(logger_, LogLevel::trace, "executing CAE GET action: vaultId: %1% keyName: %2%",
                id_, key);
      refuseUnperformablePattern(key);
      if (!isPattern(key)) {
        auto entry = result.values.emplace(key, std::string()).first;
        if (store_->get(id_, key, entry->second)) {
          KELDA_LOG(logger_, LogLevel::trace,
                    "CAE GET action for vaultId: %1% succeeded (keyName: %2%, value: %3%)", id_,
                    key, entry->second);
        } else {
          result.values.erase(entry);
          KELDA_LOG(logger_, LogLevel::trace,
                    "CAE GET action for vaultId: %1% failed (could not get keyName: %2%)", id_,
                    key);
        }
        return;
      }
      std::map<std::string, std::string> matches;
      if (store_->getMatching(id_, key, matches)) {
        std::string listed;
        for (const auto& [name, value] : matches) {
          result.values.emplace(name, value);
          listed += name + " = " + value + "; ";
        }
        KELDA_LOG(logger_, LogLevel::trace, "CAE GET action for vaultId: %1% succeeded [ %2%]", id_,
                  listed);
      } else {
        KELDA_LOG(logger_, LogLevel::trace,
                  "CAE GET action for vaultId: %1% failed (could not get keys for pattern %2%)",
                  id_, key);
      }
      result.__isset.values = true;
      return;
    }
    case ActionType::ERASE: {
      KELDA_LOG(logger_, LogLevel::trace, "executing CAE ERASE action: vaultId: %1% keyName: %2%",
                id_, key);
      refuseUnperformablePattern(key);
      if (!isPattern(key)) {
        store_->erase(id_, key);
        KELDA_LOG(logger_, LogLevel::trace,
                  "CAE ERASE action for vaultId: %1% succeeded (keyName: %2%)", id_, key);
        EraseEvent event{id_, key};
        publications.emplace_back([this, event] { EventPublisher<EraseEvent>::publish(event); });
        return;
      }
      std::map<std::string, std::string> matches;
      if (store_->getMatching(id_, key, matches)) {
        for (const auto& [name, value] : matches) {
          store_->erase(id_, name);
          KELDA_LOG(logger_, LogLevel::trace,
                    "CAE ERASE action for vaultId: %1% succeeded (keyName: %2%, value %3%)", id_,
                    name, value);
          EraseEvent event{id_, name};
          publications.emplace_back([this, event] { EventPublisher<EraseEvent>::publish(event); });
        }
      }
      return;
    }
    case ActionType::ADD: {
      if (!action.__isset.intValue) {
        KELDA_LOG(logger_, LogLevel::trace,
                  "unable to run CAE ADD action without an int value: vaultId: %1% keyName: %2%",
                  id_, key);
        return;
      }
      KELDA_LOG(logger_, LogLevel::trace,
                "executing CAE ADD action: vaultId: %1% keyName: %2% value: %3%", id_, key,
                action.intValue);
      std::string stored;
      std::int64_t number = 0;
      if (!store_->get(id_, key, stored) || !parseInteger(stored, number)) return;
      // Two's-complement wrap, computed unsigned as every replica does.
      const auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(number) +
                                                 static_cast<std::uint64_t>(action.intValue));
      store_->set(id_, key, std::to_string(sum));
      AddEvent event{id_, key, action.intValue, sum};
      publications.emplace_back([this, event] { EventPublisher<AddEvent>::publish(event); });
      return;
    }
    default:
      raiseUnknown("Unknown action type", action.type);
  }
}

bool RaruBackend::executeConditionalConfigurationChange(const paxos::ProposalId& id,
                                                        std::int64_t slot,
                                                        std::int64_t maxConfigurationId,
                                                        const paxos::Configuration& configuration,
                                                        std::string& result) {
  msg::ConditionalReconfigureResult outcome;
  guardedWrite(
      slot,
      [&] {
        paxos::Configuration youngest = paxos::nullConfiguration;
        store_->getYoungestConfig(id_, youngest);
        outcome.reconfigureOccurred = youngest.first_slot <= maxConfigurationId;
        if (outcome.reconfigureOccurred) store_->addConfig(id_, configuration);
        result = encode(outcome);
        store_->setExecuted(id_, slot);
        store_->appendToOperationLog(id_, id, slot, result);
      },
      nullptr);
  return outcome.reconfigureOccurred;
}

void RaruBackend::executeNoOps(std::int64_t slot) {
  guardedWrite(
      slot, [&] { store_->setExecuted(id_, slot); }, nullptr);
}

std::string RaruBackend::executeRead(const std::string& request, std::int64_t& lastExecuted) const {
  // The answer leaves at once: it may tell nothing not yet committed.
  settleTurn();
  msg::ReadValuesRequest body;
  decodeRequest(request, msg::StateMachineRequestType::READ_VALUES, body);
  msg::ReadValuesResult result;
  readValues(body, result, lastExecuted);
  return encode(result);
}

void RaruBackend::readValues(const msg::ReadValuesRequest& request, msg::ReadValuesResult& result,
                             std::int64_t& lastExecuted) const {
  kelda::ReaderLock lock(store_->mutex());
  lastExecuted = last_executed_;
  std::string listed;
  for (const std::string& name : request.keyNames) {
    std::string value;
    if (store_->get(id_, name, value)) {
      result.values[name] = value;
      listed += name + " = " + value + "; ";
    } else {
      listed += name + " = <unknown>; ";
    }
  }
  KELDA_LOG(logger_, LogLevel::trace, "read values for vault %1% (lastExecutedslot: %2%): [ %3%]",
            id_, lastExecuted, listed);
}

void RaruBackend::getOperationResult(const std::string& clientId, std::int64_t fromSlot,
                                     std::int64_t toSlot,
                                     std::vector<paxos::OperationLogEntry>& entries) {
  settleTurn();
  store_->readOperationLog(id_, clientId, fromSlot, toSlot, entries);
}

std::optional<paxos::OperationLogEntry> RaruBackend::findPerformed(const paxos::ProposalId& id,
                                                                   std::int64_t fromSlot) {
  // No settle: the lookup belongs to the perform that follows, and a failed
  // turn fails them both.
  kelda::ReaderLock lock(store_->mutex());
  std::optional<paxos::OperationLogEntry> entry = store_->findInOperationLog(id_, id);
  if (entry && entry->slot < fromSlot) entry.reset();
  return entry;
}

void RaruBackend::pruneOperationLog(const std::string& clientId, std::int64_t slot) {
  settleTurn();
  store_->pruneOperationLog(id_, clientId, slot);
}

void RaruBackend::getConfigurations(std::deque<paxos::Configuration>& configurations) {
  settleTurn();
  store_->getAllConfigs(id_, configurations);
}

void RaruBackend::pruneConfigurations(std::int64_t defunctConfigurationId) {
  settleTurn();
  store_->pruneConfigurations(id_, defunctConfigurationId);
}

void RaruBackend::eraseAll() {
  settleTurn();
  // Apart from other vaults' writes, which run in transactions of their own
  // on the same connection.
  kelda::WriterLock lock(store_->mutex());
  try {
    store_->eraseAll(id_);
  } catch (...) {
    // A destroy refuses nothing: whatever fails its erasure is this node's
    // own, while its peers erase the vault.
    raiseOwnFailure("vault " + id_, 0);
  }
}

boost::shared_ptr<paxos::StateExporter> RaruBackend::getStateExporter() {
  settleTurn();
  return store_->createExporter(id_);
}

boost::shared_ptr<paxos::StateImporter> RaruBackend::getStateImporter() {
  settleTurn();
  return boost::make_shared<ImporterWrapper>(*this, store_->createImporter(id_));
}

RaruBackend::ImporterWrapper::ImporterWrapper(RaruBackend& backend,
                                              boost::shared_ptr<paxos::StateImporter> importer)
    : backend_(backend),
      importer_(std::move(importer)),
      vault_importer_(dynamic_cast<persistence::SqliteStoreImporter*>(importer_.get())) {}

void RaruBackend::ImporterWrapper::write(const std::uint8_t* data, std::uint32_t length) {
  // The importer writes through a connection of its own: no transaction of
  // the turn may stand in its way.
  backend_.settleTurn();
  importer_->write(data, length);
}

bool RaruBackend::ImporterWrapper::finish() {
  backend_.settleTurn();
  const auto* store = vault_importer_;
  if (store != nullptr && store->complete() &&
      store->receivedLastExecuted() <= backend_.last_executed_) {
    KELDA_LOG(backend_.logger_, LogLevel::warn,
              "State of vault %1% up to slot %2% not installed: slot %3% is already performed",
              backend_.id_, store->receivedLastExecuted(), backend_.last_executed_);
    return false;
  }
  // Nothing installed, whether it returns false or throws: the store keeps
  // its rows, and the memory agrees with them as before.
  if (!importer_->finish()) return false;
  // Committed. The memory takes the installed slot from the importer
  // itself: read back from the store, a read that failed after the commit
  // would leave it at the slot before, and the replica would perform the
  // snapshot's commands a second time over the installed state. Only
  // another kind of importer is read back; that read's failure is the
  // node's own, which ends the process before anything performs.
  backend_.last_executed_ =
      store != nullptr ? store->receivedLastExecuted() : backend_.store_->getExecuted(backend_.id_);
  return true;
}

RaruBackendFactory::RaruBackendFactory(std::shared_ptr<persistence::KeyValueStore> store,
                                       SubscribeTo subscribeTo)
    : store_(std::move(store)),
      subscribe_to_(std::move(subscribeTo)),
      turn_(std::make_shared<PerformTurn>(store_)) {}

namespace {

// A store whose memory ran out fails every vault's writes alike: the
// node's own failure (raiseOwnFailure), not the creation's. Returns for any
// other failure, which the caller passes on. Call it only from a handler.
void raiseOwnIfOutOfMemory(const std::string& subject) {
  try {
    throw;
  } catch (const persistence::PersistenceException& e) {
    if ((e.sqliteCode() & 0xff) == SQLITE_NOMEM) raiseOwnFailure(subject, 0);
  } catch (...) {
  }
}

}  // namespace

boost::shared_ptr<paxos::StateMachine> RaruBackendFactory::create(
    const std::string& id, const paxos::Configuration& initialConfiguration) {
  turn_->settle();
  try {
    store_->addConfig(id, initialConfiguration);
  } catch (...) {
    raiseOwnIfOutOfMemory("vault " + id);
    throw;
  }
  try {
    return open(id);
  } catch (...) {
    // The caller has no state machine to erase it through: what was stored
    // goes here, or the failure is the node's own.
    try {
      store_->eraseAll(id);
    } catch (...) {
      raiseOwnFailure("vault " + id, 0);
    }
    throw;
  }
}

boost::shared_ptr<paxos::StateMachine> RaruBackendFactory::open(const std::string& id) {
  boost::shared_ptr<RaruBackend> backend;
  try {
    backend = boost::make_shared<RaruBackend>(id, store_, turn_);
  } catch (...) {
    raiseOwnIfOutOfMemory("vault " + id);
    throw;
  }
  if (subscribe_to_) subscribe_to_(*backend);
  return backend;
}

void RaruBackendFactory::useCommitGroup(const std::shared_ptr<paxos::sqlite::CommitGroup>& group) {
  turn_->attach(group);
}

}  // namespace raru
