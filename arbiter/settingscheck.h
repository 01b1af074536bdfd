#pragma once

class KeldaConfig;

namespace arbiter {

// Reads from `config` every setting that the components of the arbiter
// (message service, negotiation, channels, group RPC, the vault service and
// its Paxos roles, SQLite and logging) read as a number or a boolean: the
// declared ones (settings::kDeclared, from common/classlib/settings.def),
// each converted as its readers convert it, since they read through the same
// declaration. Most readers take their default for a text that does not
// convert, and some fail the operation that reads them, at connection or
// vault time; checking them all at the start turns either into one failed
// start that names the setting. The listen port and addresses are not
// declared there: the start reads them itself.
//
// Throws the KeldaConfig::BadValue of the first setting whose text does not
// convert (its what() names the key and the text). A missing setting is fine:
// its readers take its default. Ranges are not checked here; each reader keeps
// its own rule for a value outside its range. Any thread.
void checkSettings(const KeldaConfig& config);

}  // namespace arbiter
