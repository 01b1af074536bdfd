#pragma once

// The names of the records the vault service itself keeps beside its
// callers' keys. Peers read and write these texts, so they are part of the
// stored format: change none of them.
//
// A base vault holds, for itself, "_VIEW" (its view's text) and, for each
// lightweight vault L it holds, records scoped by L (scopeKey(name, L):
// name, "+", L): "_VIEW_ID+L", "_MAPPED_CONFIGURATION+L", "_ERASE+L" and
// "_MIGRATION_VIEW_MARKER+L". A legacy vault under conversion holds the
// "_C_" records, each followed by the vault's id (and, for the per-node
// ones, "+" and the node).

namespace raru {

// --- Records of a base vault --------------------------------------------------

// The view's text.
inline constexpr char kViewRecord[] = "_VIEW";
// A lightweight vault's view id (decimal).
inline constexpr char kViewIdRecord[] = "_VIEW_ID";
// The 40-digit digest naming the base vault of a lightweight vault's view.
inline constexpr char kMappedConfigurationRecord[] = "_MAPPED_CONFIGURATION";
// Left by a lightweight vault's destruction until the base vault's clean-up.
inline constexpr char kEraseRecord[] = "_ERASE";
// When a lightweight vault moved away during a migration (seconds).
inline constexpr char kMigrationViewMarkerRecord[] = "_MIGRATION_VIEW_MARKER";

// --- Records of a legacy vault under conversion --------------------------------

// What every conversion record begins with.
inline constexpr char kConversionRecordPrefix[] = "_C_";
inline constexpr char kConversionStartPrefix[] = "_C_START+";
inline constexpr char kConversionAbortedPrefix[] = "_C_ABORTED+";
inline constexpr char kConversionCompletedPrefix[] = "_C_COMPLETED+";
inline constexpr char kConversionDrainedPrefix[] = "_C_OP_DRAINED+";
inline constexpr char kConversionInitializedPrefix[] = "_C_NEW_VAULT_INITIALIZED+";
// The first record of the vault a conversion fills (with its deadline).
inline constexpr char kConversionInitializedRecord[] = "_INITIALIZED";

}  // namespace raru
