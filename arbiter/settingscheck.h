#pragma once

#include <string>
#include <vector>

class KeldaConfig;

namespace arbiter {

// One setting that a component of the arbiter reads as a number or a
// boolean, and how its reader converts it.
struct CheckedSetting {
  // The key as its reader writes it.
  const char* key;
  // Reads the key from the document as its reader does; throws
  // KeldaConfig::BadValue when the text does not convert, nothing when the
  // key is missing.
  void (*read)(const KeldaConfig& config, const char* key);
};

// Every setting that the components of the arbiter (message service,
// negotiation, channels, group RPC, the vault service and its Paxos roles,
// SQLite and logging) read as a number or a boolean while they start or
// later, at connection or vault time, with the type each reader converts it
// to. Most of these readers take their default for a text that does not
// convert, and some fail the operation that reads them; checking them all at
// the start turns either into one failed start that names the setting. The
// listen port and addresses are not here: the start reads them anyway.
const std::vector<CheckedSetting>& checkedSettings();

// Reads every setting of checkedSettings() from `config`. Throws the
// KeldaConfig::BadValue of the first one whose text does not convert (its
// what() names the key and the text). A missing setting is fine: its reader
// takes its default. Ranges are not checked here; each reader keeps its own
// rule for a value outside its range. Any thread.
void checkSettings(const KeldaConfig& config);

}  // namespace arbiter
