// The lightweight vault service's registry upkeep: the five event handlers
// that keep lightweightVaults, baseVaults and legacyVaults in step with the
// vaults of the inner core service after start.
#include "raru/service/lightweightraruservice.h"

#include <string>

#include "common/classlib/settings.h"
#include "common/classlib/text.h"
#include "raru/service/basevaultclaims.h"
#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnames.h"

namespace raru {

namespace {

// The value of "No such vault" as the store read reports a vault without
// records (the category is not compared: a destroyed vault reads the same
// whichever layer says so).
constexpr int kNoSuchVaultValue = 2;

std::string valueText(const SetEvent& event) {
  if (event.stringValue) return *event.stringValue;
  if (event.intValue) return std::to_string(*event.intValue);
  return std::string();
}

}  // namespace

void LightWeightRaruService::onAddEvent(const AddEvent& event) {
  KELDA_LOG(
      logger_, LogLevel::debug, "Ignoring AddEvent: vault %1%, key %2%, increment %3%, value %4%",
      renderTraceText(event.vaultId), renderTraceText(event.key), event.increment, event.newValue);
}

void LightWeightRaruService::onEraseEvent(const EraseEvent& event) {
  KELDA_LOG(logger_, LogLevel::debug, "Processing EraseEvent: vault %1%, key %2%",
            renderTraceText(event.vaultId), renderTraceText(event.key));
  if (!isBaseVault(event.vaultId)) return;
  auto vaultId = scopedVaultId(event.key, kMappedConfigurationRecord);
  if (!vaultId) vaultId = scopedVaultId(event.key, kViewIdRecord);
  if (!vaultId) return;
  kelda::RecursiveMutexLock lock(mutex_);
  // What this base vault no longer holds cannot be its mapping of the vault.
  held_back_mappings_.erase({event.vaultId, *vaultId});
  if (!kelda::startsWith(event.key, kMappedConfigurationRecord)) return;
  const auto found = lightweight_vaults_.find(*vaultId);
  if (found == lightweight_vaults_.end()) return;
  // Only the base vault the vault is held in speaks of its move.
  if (!mappingErasureCounts(&found->second, event.vaultId)) return;
  const std::string& moving = found->second.newBaseVaultId;
  // A vault on its way to a base vault this node does not hold cannot be
  // found there once the mapping that named it is gone.
  if (moving.empty() || base_vaults_.count(moving) != 0) return;
  KELDA_LOG(logger_, LogLevel::info,
            "Erased lightweight vault %1% because its new base vault %2% is not tracked on this "
            "node",
            renderTraceText(*vaultId), renderTraceText(moving));
  dropLightweightVault(found);
}

void LightWeightRaruService::takeEraseMark(const std::string& baseVaultId,
                                           const std::string& vaultId) {
  kelda::RecursiveMutexLock lock(mutex_);
  const auto found = lightweight_vaults_.find(vaultId);
  if (found == lightweight_vaults_.end()) return;
  // A destruction marks the vault in the base vault it lives in; the mark
  // of any other base vault is not the vault's own.
  if (!eraseMarkCounts(&found->second, baseVaultId)) {
    warnRefusedRecord(baseVaultId, scopeKey(kEraseRecord, vaultId), vaultId);
    return;
  }
  KELDA_LOG(logger_, LogLevel::info, "Erased lightweight vault %1% (%2%, %3%)",
            renderTraceText(vaultId), renderTraceText(found->second.baseVaultId),
            found->second.viewId);
  dropLightweightVault(found);
}

void LightWeightRaruService::onSetEvent(const SetEvent& event) {
  const std::string value = valueText(event);
  KELDA_LOG(logger_, LogLevel::debug, "Processing SetEvent: vault %1%, key %2%, value %3%",
            renderTraceText(event.vaultId), renderTraceText(event.key), renderTraceText(value));
  if (!isBaseVault(event.vaultId)) {
    addLegacyVault(event.vaultId, event.key, value);
    return;
  }
  if (const auto erased = scopedVaultId(event.key, kEraseRecord)) {
    takeEraseMark(event.vaultId, *erased);
    return;
  }
  kelda::RecursiveMutexLock lock(mutex_);
  // Delivered while stop unsubscribed: the registries it would fill are
  // emptied already.
  if (registries_closed_) return;
  base_vaults_.insert(event.vaultId);
  KELDA_LOG(logger_, LogLevel::debug, "Added base vault %1%", renderTraceText(event.vaultId));
  processMappingRecord(event.vaultId, event.key, value);
}

void LightWeightRaruService::onSyncDoneEvent(const paxos::SyncDoneEvent& event) {
  const std::string& vaultId = event.stateMachineId;
  KELDA_LOG(logger_, LogLevel::debug, "Processing SyncDoneEvent: vault %1%",
            renderTraceText(vaultId));
  // Held across the read, so that no event of the vault slips between the
  // store's new contents and the registries built from them.
  kelda::RecursiveMutexLock lock(mutex_);
  if (registries_closed_) return;
  KeyValueSet records;
  const boost::system::error_code error = core_service_->readPersistedVault(vaultId, records);
  const bool base = isBaseVault(vaultId);
  if (error && error.value() != kNoSuchVaultValue) {
    KELDA_LOG(logger_, LogLevel::warn, "Unable to read vault %1%: %2%", renderTraceText(vaultId),
              error.message());
    return;
  }
  if (base) {
    // The store holds what it holds now: mappings held back from before
    // the transfer are read again below, or are gone.
    for (auto it = held_back_mappings_.begin(); it != held_back_mappings_.end();) {
      if (it->first.first == vaultId) {
        it = held_back_mappings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!error) {
    if (base) {
      base_vaults_.insert(vaultId);
      KELDA_LOG(logger_, LogLevel::debug, "Added base vault %1%", renderTraceText(vaultId));
      // A vault held here whose mapping the transferred state lacks left
      // this base vault while this node was behind (its move's clean-up
      // came with the state; the move itself did not).
      for (auto it = lightweight_vaults_.begin(); it != lightweight_vaults_.end();) {
        const auto entry = it++;
        if (entry->second.baseVaultId != vaultId ||
            records.count(scopeKey(kMappedConfigurationRecord, entry->first)) != 0) {
          continue;
        }
        takeVaultGone(entry);
      }
      for (const auto& record : records) {
        if (const auto erased = scopedVaultId(record.first, kEraseRecord)) {
          takeEraseMark(vaultId, *erased);
        } else {
          processMappingRecord(vaultId, record.first, record.second);
        }
      }
    } else {
      // Each record on its own: a bad one is skipped, the rest still count.
      for (const auto& record : records) addLegacyVault(vaultId, record.first, record.second);
    }
    return;
  }
  if (base) {
    base_vaults_.erase(vaultId);
    KELDA_LOG(logger_, LogLevel::info, "Erased base vault %1%, which has been destroyed",
              renderTraceText(vaultId));
    // Only the vaults held there; those merely moving to it stay. A vault
    // of the null base vault's id is nobody's base vault: the vaults whose
    // view is not set yet stay.
    if (vaultId == nullBaseVaultId) return;
    for (auto it = lightweight_vaults_.begin(); it != lightweight_vaults_.end();) {
      if (it->second.baseVaultId != vaultId) {
        ++it;
        continue;
      }
      KELDA_LOG(logger_, LogLevel::info, "Erased lightweight vault %1% (%2%, %3%)",
                renderTraceText(it->first), renderTraceText(it->second.baseVaultId),
                it->second.viewId);
      const auto doomed = it++;
      dropLightweightVault(doomed);
    }
    return;
  }
  // The counter mirrors the set: it only goes down with what leaves it.
  if (legacy_vaults_.erase(vaultId) != 0)
    decrementCounter(LightWeightRaruServiceCounter::CachedPersistedLegacyVaults);
  KELDA_LOG(logger_, LogLevel::info, "Erased legacy vault %1%, which has been destroyed",
            renderTraceText(vaultId));
}

void LightWeightRaruService::onFeatureLevelChangeEvent(const FeatureLevelChangeEvent& event) {
  KELDA_LOG(logger_, LogLevel::debug,
            "Processing FeatureLevelChangeEvent: previousLevel %1%, currentLevel %2%",
            event.oldCurrent, event.newCurrent);
  if (event.oldCurrent >= kFeatureLevelLegacyCreationSetting ||
      event.newCurrent < kFeatureLevelLegacyCreationSetting) {
    return;
  }
  // The lenient read: this runs inside the feature level's commit, where a
  // throw would take the node down; a value that does not convert counts as
  // the default, as a missing one does.
  legacy_vault_creation_enabled_.exchange(settings::kLegacyCreateVaultEnabled.get());
}

}  // namespace raru
