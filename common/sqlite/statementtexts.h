#pragma once

#include <array>

// SQL statements shared by the modules that keep SQLite databases. Constant
// texts, usable from any thread and during static initialisation.
namespace sqlite::statementTexts {

inline constexpr const char* journalModeMemory = "PRAGMA journal_mode = MEMORY";
inline constexpr const char* journalModeWal = "PRAGMA journal_mode = WAL";
inline constexpr const char* journalSizeLimit = "PRAGMA journal_size_limit = 16777216";  // 16 MiB
inline constexpr const char* quickCheck = "PRAGMA quick_check";
inline constexpr const char* secureDeleteOff = "PRAGMA secure_delete = 0";
inline constexpr const char* synchronousFull = "PRAGMA synchronous = FULL";
inline constexpr const char* synchronousNormal = "PRAGMA synchronous = NORMAL";
inline constexpr const char* synchronousOff = "PRAGMA synchronous = OFF";
// Plain VACUUM: current SQLite reads a word after VACUUM as a schema name, so
// "VACUUM DATABASE" would fail as an unknown database instead of vacuuming
// the main one.
inline constexpr const char* vacuum = "VACUUM";
inline constexpr const char* analyze = "ANALYZE";
inline constexpr const char* shrinkMemory = "PRAGMA shrink_memory";

// What a database is put through when it is opened by the key-value store or
// the Paxos storage, each statement on its own and in this order; a failing
// statement fails the open.
inline constexpr std::array<const char*, 6> openSequence = {
    journalModeWal, synchronousFull, journalSizeLimit, secureDeleteOff, vacuum, analyze,
};

}  // namespace sqlite::statementTexts
