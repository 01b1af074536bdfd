// The lightweight vault service's base-vault garbage collection: the delayed
// removal of a base vault's "_ERASE" records after a destruction in it, and
// the three collections an operator starts (unused base vaults of a removed
// node, old-style and expired new-style migration base vaults).
#include "raru/service/lightweightraruservice.h"

#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/classlib/text.h"
#include "raru/opmachines/opstatemachine.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"
#include "raru/vault/recordnumber.h"

namespace raru {

namespace {

using boost::system::error_code;

// An unsigned 64-bit decimal number with an optional leading sign; "-"
// wraps. False for anything else (empty, other characters, too large).
bool parseMarkerTime(const std::string& text, std::uint64_t& value) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!parseSignedDecimal(text, negative, magnitude)) return false;
  value = negative ? std::uint64_t{0} - magnitude : magnitude;
  return true;
}

}  // namespace

// --- _ERASE-record collection ------------------------------------------------------------------

void LightWeightRaruService::scheduleBaseVaultGarbageCollection(const std::string& baseVaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  if (base_vault_garbage_collection_timers_.count(baseVaultId) != 0) return;
  KELDA_LOG(logger_, LogLevel::info, "Scheduling garbage collection cleanup for base vault %1%",
            renderTraceText(baseVaultId));
  // Weakly held: a pending collection must not keep a dropped service.
  std::weak_ptr<LightWeightRaruService> weak = weak_from_this();
  auto timer = kelda::FunctionTimer::create(
      [weak, baseVaultId] {
        if (auto service = weak.lock()) service->garbageCollectEraseRecords(baseVaultId);
      },
      boost::posix_time::seconds(getBaseVaultCleanupTimeout()));
  base_vault_garbage_collection_timers_[baseVaultId] = timer;
  event_loop_->startTimer(timer, false);
}

void LightWeightRaruService::dropGarbageCollection(const std::string& baseVaultId) {
  std::shared_ptr<kelda::FunctionTimer> doomed;  // released after the lock
  kelda::RecursiveMutexLock lock(mutex_);
  const auto found = base_vault_garbage_collection_timers_.find(baseVaultId);
  if (found == base_vault_garbage_collection_timers_.end()) return;
  doomed = std::move(found->second);
  base_vault_garbage_collection_timers_.erase(found);
}

void LightWeightRaruService::garbageCollectEraseRecords(const std::string& baseVaultId) {
  const std::vector<Action> actions{makeEraseAction(scopeKey(kEraseRecord, "%"))};
  // The store reads the key as a LIKE pattern, which also selects keys that
  // are not "_ERASE" records (any first character, any case): such a
  // selection here means nothing is sent.
  error_code error;
  try {
    error = checkActionPatternReach(*this, logger_, nextCallNumber(), "", baseVaultId, actions);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::warn,
              "Unable to check the _ERASE records of base vault %1% before collecting them: %2%",
              renderTraceText(baseVaultId), renderTraceText(e.what()));
    error = error_code(EIO, boost::system::system_category());
  }
  if (!error) {
    std::weak_ptr<LightWeightRaruService> weak = weak_from_this();
    error = core_service_->compareAndExecute(
        baseVaultId, {}, actions,
        [weak, baseVaultId](const error_code& outcome, bool compareMatched, KeyValueSet& values) {
          if (auto service = weak.lock())
            service->completeBaseVaultGarbageCollection(baseVaultId, outcome, compareMatched,
                                                        values);
        });
    if (!error) {
      KELDA_LOG(logger_, LogLevel::info,
                "Issued CAE to garbage collect _ERASE records in base vault %1%",
                renderTraceText(baseVaultId));
      return;
    }
  }
  KELDA_LOG(logger_, LogLevel::info,
            "Failed to issue CAE to garbage collect _ERASE records in base vault %1% (error: %2%",
            renderTraceText(baseVaultId), describeCode(error));
  dropGarbageCollection(baseVaultId);
}

void LightWeightRaruService::completeBaseVaultGarbageCollection(const std::string& baseVaultId,
                                                                const error_code& error, bool,
                                                                const KeyValueSet&) {
  if (error) {
    KELDA_LOG(logger_, LogLevel::info,
              "Garbage collection for base vault %1% failed with error %2%",
              renderTraceText(baseVaultId), describeCode(error));
  } else {
    KELDA_LOG(logger_, LogLevel::info, "Garbage collection for base vault %1% succeeded",
              renderTraceText(baseVaultId));
  }
  dropGarbageCollection(baseVaultId);
}

// --- Operator collections ----------------------------------------------------------------------

// One operator collection: which base vaults it takes and its log texts.
struct LightWeightRaruService::BaseVaultCollection {
  // The view text to log when the base vault's records select it.
  std::function<std::optional<std::string>(const std::string& id, const KeyValueSet& records)>
      select;
  const char* selectedText;
  const char* destroyingText;
  const char* failureText;
};

error_code LightWeightRaruService::collectBaseVaults(const BaseVaultCollection& collection) {
  std::map<std::string, KeyValueSet> vaults;
  error_code error;
  std::string failure;
  try {
    error = core_service_->enumerateVaults(vaults);
    if (error) failure = describeCode(error);
  } catch (const std::exception& e) {
    failure = e.what();
    error = error_code(EIO, boost::system::system_category());
  }
  if (!failure.empty()) {
    KELDA_LOG(logger_, LogLevel::error, "Failed to get persisted vault information: %1%",
              renderTraceText(failure));
    incrementCounter(LightWeightRaruServiceCounter::EnumerateVaultFailures);
    return error;
  }
  KELDA_LOG(logger_, LogLevel::debug, "Found %1% persisted vaults", vaults.size());

  std::set<std::string> candidates;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    for (const auto& vault : vaults) {
      if (!isBaseVault(vault.first)) continue;
      const auto view = collection.select(vault.first, vault.second);
      if (!view) continue;
      KELDA_LOG(logger_, LogLevel::info, collection.selectedText, renderTraceText(vault.first),
                renderTraceText(*view));
      candidates.insert(vault.first);
    }
  }

  error = error_code();
  for (const auto& candidate : candidates) {
    // A set-view may have moved a vault in since the enumeration; a
    // destroyed base-vault id can never be created again, so each candidate
    // is judged once more on what the store holds now.
    KeyValueSet records;
    const error_code read = core_service_->readPersistedVault(candidate, records);
    if (read || !collection.select(candidate, records)) {
      KELDA_LOG(logger_, LogLevel::info, "Keeping base vault %1%: no longer selected",
                renderTraceText(candidate));
      continue;
    }
    KELDA_LOG(logger_, LogLevel::info, collection.destroyingText, renderTraceText(candidate));
    error = core_service_->destroyVault(candidate);
    // A success reads as the errno-style success, whichever layer said so.
    if (!error) error = error_code();
    if (error) {
      KELDA_LOG(logger_, LogLevel::warn, collection.failureText, renderTraceText(candidate),
                describeCode(error));
      incrementCounter(LightWeightRaruServiceCounter::DestroyBaseVaultFailures);
    }
  }
  return error;
}

error_code LightWeightRaruService::eraseUnusedBaseVaults(const std::string& removedNodeId) {
  std::string needle;
  try {
    needle = Guid::fromString(removedNodeId).toString();
  } catch (const std::exception&) {
    // A part of an id would select the base vaults of unrelated views, whose
    // ids could then never be used again.
    KELDA_LOG(logger_, LogLevel::error, "Invalid removed node argument '%1%': not a node id",
              renderTraceText(removedNodeId));
    return error_code(EINVAL, boost::system::system_category());
  }
  BaseVaultCollection collection;
  collection.select = [&needle](const std::string&,
                                const KeyValueSet& records) -> std::optional<std::string> {
    std::string view;
    for (const auto& record : records) {
      if (record.first != kViewRecord || record.second.find(needle) == std::string::npos)
        return std::nullopt;
      view = record.second;
    }
    if (view.empty()) return std::nullopt;
    return view;
  };
  collection.selectedText = "Found unused vault %1% with view %2%";
  collection.destroyingText = "Destroying unused vault %1%";
  collection.failureText = "Failed to garbage collect base vault %1%, err=%2%";
  return collectBaseVaults(collection);
}

std::optional<View> LightWeightRaruService::parseStoredView(const std::string& text) {
  try {
    return View(text);
  } catch (const std::exception&) {
    // View's text constructor throws runtime_error, or bad_lexical_cast for
    // a weight beyond 32 bits.
    KELDA_LOG(logger_, LogLevel::debug, "Unable to parse a malformed view %1%",
              renderTraceText(text));
    return std::nullopt;
  }
}

error_code LightWeightRaruService::eraseOldMigrationBaseVaults() {
  BaseVaultCollection collection;
  collection.select = [this](const std::string& id,
                             const KeyValueSet& records) -> std::optional<std::string> {
    bool migration = false;
    bool sameDigest = false;
    std::string text;
    for (const auto& record : records) {
      if (record.first != kViewRecord) return std::nullopt;
      const auto view = parseStoredView(record.second);
      if (!view) return std::nullopt;
      migration = view->isMigrationView();
      sameDigest = view->digest() == id.substr(baseVaultPrefix.size());
      text = view->toString();
    }
    if (!migration || !sameDigest) return std::nullopt;
    return text;
  };
  collection.selectedText = "Found old-style migration base vault %1% with view %2%";
  collection.destroyingText = "Destroying old-style migration base vault %1%";
  collection.failureText = "Failed to garbage collect old-style migration base vault %1%, err=%2%";
  return collectBaseVaults(collection);
}

error_code LightWeightRaruService::eraseNewMigrationBaseVaults() {
  const auto now = static_cast<std::uint64_t>(static_cast<std::int64_t>(getSecondsSinceEpoch()));
  const auto timeout =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(getMigrationBaseVaultCleanupTimeout()));
  BaseVaultCollection collection;
  collection.select = [this, now, timeout](
                          const std::string& id,
                          const KeyValueSet& records) -> std::optional<std::string> {
    bool migration = false;
    bool digestDiffers = false;
    bool expired = false;
    std::string text;
    for (const auto& record : records) {
      if (record.first == kViewRecord) {
        const auto view = parseStoredView(record.second);
        if (!view) return std::nullopt;
        migration = view->isMigrationView();
        digestDiffers = view->digest() != id.substr(baseVaultPrefix.size());
        text = view->toString();
        if (!migration || !digestDiffers) return std::nullopt;
      } else if (kelda::startsWith(record.first, kMigrationViewMarkerRecord)) {
        std::uint64_t marked = 0;
        if (!parseMarkerTime(record.second, marked)) {
          // Unreadable: not known to be expired, so the base vault stays.
          KELDA_LOG(logger_, LogLevel::debug, "Unable to parse a malformed marker %1% = %2%",
                    renderTraceText(record.first), renderTraceText(record.second));
          return std::nullopt;
        }
        if (marked == 0 || now <= timeout || marked >= now - timeout) return std::nullopt;
        expired = true;
      } else {
        return std::nullopt;
      }
    }
    if (!migration || !digestDiffers || !expired) return std::nullopt;
    return text;
  };
  collection.selectedText = "Found expired new-style migration base vault %1% with view %2%";
  collection.destroyingText = "Destroying new-style migration base vault %1%";
  collection.failureText = "Failed to garbage collect new-style migration base vault %1%, err=%2%";
  return collectBaseVaults(collection);
}

}  // namespace raru
