#pragma once

class KeldaConfig;

namespace arbiter {

// Reads from `config` every setting that the components of the arbiter
// (message service, negotiation, channels, group RPC, the vault service and
// its Paxos roles, SQLite and logging) read as a number or a boolean: the
// declared ones (settings::kDeclared, from common/classlib/settings.def),
// each converted as its readers convert it, since they read through the same
// declaration, and held to the range that its readers can use. Most readers
// take their default for a text that does not convert, some replace, clamp
// or wrap a value outside that range, and some fail the operation that reads
// them, at connection or vault time, or refuse every peer; checking them all
// at the start turns each into one failed start that names the setting. The
// listen port and addresses are not declared there: the start reads them
// itself.
//
// Throws, for the first setting in the table's order that fails:
// KeldaConfig::BadValue when its text does not convert, or is a boolean word
// ("true", "false") for a number (what() names the key and the text);
// settings::OutOfRange when its value lies outside its range (what():
// "<key>: "<text>" is out of range: it must be from <minimum> to
// <maximum>"). Then the one rule between two settings that a reader meets by
// failing: settings::OutOfRange "/Raru/EventQuotaLimit (<limit>) must be
// above /Raru/EventQuota (<quota>)", since a vault service's loop refuses to
// be made otherwise. A missing setting is fine: its readers take its
// default. Any thread.
void checkSettings(const KeldaConfig& config);

}  // namespace arbiter
