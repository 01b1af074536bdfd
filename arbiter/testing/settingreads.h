#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The settings that the sources read, found by reading the sources: test
// code, so that a test can hold the start's check of settings against what
// the services read. Not a C++ parser: a small lexer (comments, literals and
// preprocessor lines understood) and a few rules, which say so when they
// cannot follow a key.
//
// A read is a call of one of the readers below whose key argument is
//   - one or more adjacent string literals (on any lines);
//   - a constant, plain or qualified (`kKey`, `Replica::kKey`), declared
//     const or constexpr with a literal in the same file or, when the name
//     is unique, in any scanned file;
//   - a parameter of the function that makes the call, whose own calls in
//     the same file give the key (followed through such helpers, as deep as
//     they go). A function that is itself a reader is its own business and
//     gives no read.
// The readers: getStaticConfigValue<T>, getStaticConfigValueStrict<T> and
// KeldaConfig::getValue<T> (the type as written, or "" when T is a template
// parameter of the file: the helper's caller decides it); the Paxos roles'
// read_seconds_setting, read_milliseconds_setting and
// read_retry_seconds_setting (the type "whole number": a signed 32-bit
// text); and a configuration's get() (a receiver whose name holds "config",
// the type "": the text is converted, if at all, by the caller).
// Any other key argument is reported as unresolved, naming the file and line.
//
// Pure functions; any thread.
namespace arbiter::testing {

struct SettingRead {
  std::string key;    // as the source writes it
  std::string type;   // see above
  std::string where;  // "<file>:<line>" of the literal or constant's use
};

struct SettingReadScan {
  std::vector<SettingRead> reads;
  // "<file>:<line>: <why>" for each read whose key the rules cannot follow.
  std::vector<std::string> unresolved;
};

// Scans `sources` (a file name, for messages, to its text).
SettingReadScan scanSettingReads(const std::map<std::string, std::string>& sources);

// The code that runs in the programs, below `root` (the checkout): every
// .cpp and .h of the components (platform, common, net, raru, upgrade,
// arbiter), without tests, fuzz targets, test drivers and test helpers
// (folders named testing or sim); keys are relative paths. Throws
// std::runtime_error when a file cannot be read.
std::map<std::string, std::string> programSources(const std::filesystem::path& root);

}  // namespace arbiter::testing
