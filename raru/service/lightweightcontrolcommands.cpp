// The lightweight vault service's operator commands.
#include "raru/service/lightweightraruservice.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <locale>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "raru/vault/raruerrorcategory.h"
#include "raru/vault/recordnumber.h"

namespace raru {

namespace {

using boost::system::error_code;

// The numbers are the ids that parseControlCommand hands out. None is 0, which stands for a line
// that matches no command.
enum ControlCommand : std::uint32_t {
  kTraceEnable = 1,
  kTraceDisable = 2,
  kLegacyCreateEnable = 3,
  kLegacyCreateDisable = 4,
  kLegacyConvert = 5,
  kConversionInfo = 6,
  kDrainTimeoutSet = 7,
  kUnusedBaseVaultsErase = 8,
  kOldMigrationBaseVaultsErase = 9,
  kNewMigrationBaseVaultsErase = 10,
};

// Filled during static initialisation and never changed; no name is a
// prefix of another.
const std::map<std::string, std::uint32_t> controlCommands = {
    {"trace enable", kTraceEnable},
    {"trace disable", kTraceDisable},
    {"legacy vault create enable", kLegacyCreateEnable},
    {"legacy vault create disable", kLegacyCreateDisable},
    {"legacy vault convert", kLegacyConvert},
    {"legacy vault conversion info", kConversionInfo},
    {"legacy vault drain timeout set", kDrainTimeoutSet},
    {"unused base vaults erase", kUnusedBaseVaultsErase},
    {"old migration base vaults erase", kOldMigrationBaseVaultsErase},
    {"new migration base vaults erase", kNewMigrationBaseVaultsErase},
};

// An unsigned 32-bit decimal number with an optional leading sign; "-"
// wraps ("-1" is 4294967295). An empty text when it converts, else why not.
std::string parseUnsigned32(const std::string& text, std::uint32_t& value) {
  // `value` is written only when the text converts; on a failure the caller's variable keeps what
  // it held.
  bool negative = false;
  std::uint64_t magnitude = 0;
  // The limit is applied to the magnitude before narrowing, so "4294967301" is reported as too
  // large instead of being cut down to 5.
  switch (readSignedDecimal(text, std::numeric_limits<std::uint32_t>::max(), negative, magnitude)) {
    case DecimalReading::kNoDigits:
      return "no digits";
    case DecimalReading::kNotDecimal:
      return "not a decimal number";
    case DecimalReading::kTooLarge:
      return "beyond 32 bits";
    case DecimalReading::kNumber:
      break;
  }
  const auto unsignedMagnitude = static_cast<std::uint32_t>(magnitude);
  // Unsigned subtraction is defined to wrap, so no signed overflow can occur for a negative
  // number.
  value = negative ? std::uint32_t{0} - unsignedMagnitude : unsignedMagnitude;
  return std::string();
}

}  // namespace

// Matches the start of the line against the command names and splits the rest into arguments. A
// recognised line yields at least one argument, which is empty when nothing follows the name; an
// unrecognised one yields id 0 and no arguments. No blank is required after the name, so "trace
// enablex" is "trace enable" with the argument "x".
void LightWeightRaruService::parseControlCommand(const std::string& line, std::uint32_t& id,
                                                 std::vector<std::string>& arguments) {
  id = 0;
  arguments.clear();
  const std::string* name = nullptr;
  for (const auto& command : controlCommands) {
    // A line shorter than the name compares unequal, so "trace" matches nothing. Leading blanks
    // and letter case count too.
    if (line.compare(0, command.first.size(), command.first) == 0) {
      name = &command.first;
      id = command.second;
      break;
    }
  }
  if (!name) return;
  // Trimming uses the global locale's idea of white space, which takes off tabs and a trailing
  // "\r\n". Commas are not trimmed: ",a" keeps its empty first argument.
  const std::locale locale;
  const auto space = [&locale](char c) { return std::isspace(c, locale); };
  std::size_t begin = name->size();
  std::size_t end = line.size();
  while (begin < end && space(line[begin])) ++begin;
  while (end > begin && space(line[end - 1])) --end;
  // Every separator splits: two blanks in a row give an empty argument.
  std::string current;
  for (std::size_t at = begin; at < end; ++at) {
    // Inside the arguments just the blank and the comma separate; a tab between two words stays
    // part of the argument.
    if (line[at] == ' ' || line[at] == ',') {
      arguments.push_back(current);
      current.clear();
    } else {
      current += line[at];
    }
  }
  // The last argument has no separator behind it and is added here. This is also what gives a bare
  // command its one empty argument.
  arguments.push_back(current);
}

// Keeps exceptions from reaching the caller: whatever runControlCommand throws is logged and
// answered with ECANCELED and an empty text. Effects that a command had before it threw are not
// undone.
std::pair<error_code, std::string> LightWeightRaruService::executeControlCommand(
    const std::string& command) {
  try {
    return runControlCommand(command);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::error, "Control command failed: %1%", renderTraceText(e.what()));
  } catch (...) {
    KELDA_LOG(logger_, LogLevel::error, "Control command failed");
  }
  return {systemError(ECANCELED), std::string()};
}

// Carries out one command and returns its error code and answer text. The text is filled by the
// conversion info command alone.
std::pair<error_code, std::string> LightWeightRaruService::runControlCommand(
    const std::string& line) {
  std::uint32_t id = 0;
  std::vector<std::string> arguments;
  parseControlCommand(line, id, arguments);
  // Commands that take an argument read the first one and ignore the others, so "legacy vault
  // convert W,V" converts W. The list is empty only for an unrecognised line.
  const std::string first = arguments.empty() ? std::string() : arguments.front();
  // Starts as success, which the switch commands leave as it is because their setters report
  // nothing here.
  std::pair<error_code, std::string> result{error_code(0, boost::system::system_category()),
                                            std::string()};
  error_code& ec = result.first;
  switch (id) {
    case kTraceEnable:
      setCallTracingEnabled(true);
      KELDA_LOG(logger_, LogLevel::info, "Raru call tracing enabled");
      break;
    case kTraceDisable:
      setCallTracingEnabled(false);
      KELDA_LOG(logger_, LogLevel::info, "Raru call tracing disabled");
      break;
    case kLegacyCreateEnable:
      setLegacyVaultCreationEnabled(true);
      KELDA_LOG(logger_, LogLevel::info, "Enabled legacy vault creation");
      break;
    case kLegacyCreateDisable:
      setLegacyVaultCreationEnabled(false);
      KELDA_LOG(logger_, LogLevel::info, "Disabled legacy vault creation");
      break;
    case kLegacyConvert:
      ec = startConversion(first);
      break;
    case kConversionInfo:
      result.second = reportConversionStatus();
      break;
    case kDrainTimeoutSet:
      ec = setDrainTimeoutCommand(first);
      break;
    case kUnusedBaseVaultsErase:
      ec = eraseUnusedBaseVaultsCommand(first);
      break;
    case kOldMigrationBaseVaultsErase:
      KELDA_LOG(logger_, LogLevel::info, "Garbage collecting old-style migration base vaults");
      ec = eraseOldMigrationBaseVaults();
      break;
    case kNewMigrationBaseVaultsErase:
      KELDA_LOG(logger_, LogLevel::info, "Garbage collecting new-style migration base vaults");
      ec = eraseNewMigrationBaseVaults();
      break;
    // Id 0 ends here: an unknown line is answered with EINVAL and not logged.
    default:
      ec = systemError(EINVAL);
      break;
  }
  return result;
}

// Logs the status with '|' in place of its line feeds, which keeps it on one log line, and returns
// the unchanged text to the operator.
std::string LightWeightRaruService::reportConversionStatus() {
  const std::string status = getConversionStatus();
  std::string flat = status;
  for (char& c : flat) {
    if (c == '\n') c = '|';
  }
  KELDA_LOG(logger_, LogLevel::info, "Vault conversion status: %1%", flat);
  return status;
}

// Changes the timeout only after both checks pass; a refused argument leaves the earlier timeout
// in force.
error_code LightWeightRaruService::setDrainTimeoutCommand(const std::string& argument) {
  std::uint32_t seconds = 0;
  const std::string failure = parseUnsigned32(argument, seconds);
  if (!failure.empty()) {
    KELDA_LOG(logger_, LogLevel::error, "Invalid vault conversion drain timeout '%1%': %2%",
              renderTraceText(argument), failure);
    return systemError(EINVAL);
  }
  // One comparison covers both ends of the range: 0 - 1 wraps to 4294967295 and is refused, 60 - 1
  // is 59 and passes, 61 - 1 is 60 and is refused.
  if (seconds - 1 > 59) {
    KELDA_LOG(logger_, LogLevel::error,
              "Vault conversion drain timeout value %1% is out of range [1..60]", seconds);
    return systemError(EINVAL);
  }
  setDrainTimeout(static_cast<std::int32_t>(seconds));
  KELDA_LOG(logger_, LogLevel::info, "Vault conversion drain timeout set to %1% seconds", seconds);
  return error_code(0, boost::system::system_category());
}

// Checks only that an argument is there, so that a missing one gets its own message;
// eraseUnusedBaseVaults decides whether it is a node id.
error_code LightWeightRaruService::eraseUnusedBaseVaultsCommand(const std::string& removedNodeId) {
  if (removedNodeId.empty()) {
    KELDA_LOG(logger_, LogLevel::error, "Missing the removed node argument");
    return systemError(EINVAL);
  }
  KELDA_LOG(logger_, LogLevel::info,
            "Garbage collecting unused base vaults associated with removed node %1%",
            renderTraceText(removedNodeId));
  return eraseUnusedBaseVaults(removedNodeId);
}

// Refuses a vault that is not legacy or is busy, then makes a machine and registers it, which also
// starts it. The checks run under two locks taken one after the other, so their answers can be out
// of date by the time of registration, and registerConversion has the final say.
error_code LightWeightRaruService::startConversion(const std::string& vaultId) {
  KELDA_LOG(logger_, LogLevel::info, "Starting legacy vault conversion: vaultId=%1%",
            renderTraceText(vaultId));
  // Shared by the early check and the registration, so a stop is logged and answered alike
  // whichever of them meets it.
  const auto stopped = [this, &vaultId] {
    KELDA_LOG(logger_, LogLevel::error, "Cannot convert vault %1%: service stopped",
              renderTraceText(vaultId));
    return makeRaruError(raru_not_started);
  };
  const auto underway = [this, &vaultId] {
    KELDA_LOG(logger_, LogLevel::error,
              "Vault %1% is already undergoing conversion. New conversion request rejected.",
              renderTraceText(vaultId));
    return systemError(EINPROGRESS);
  };
  {
    // Held over the stop, legacy, set-view and recovery checks so that they see one state;
    // released before the delegate's mutex is taken.
    kelda::RecursiveMutexLock lock(mutex_);
    if (registries_closed_) return stopped();
    if (!isLegacyVault(vaultId)) {
      KELDA_LOG(logger_, LogLevel::error, "Vault %1% is not a valid legacy vault",
                renderTraceText(vaultId));
      return systemError(EINVAL);
    }
    if (set_views_in_progress_.count(vaultId) != 0) {
      KELDA_LOG(logger_, LogLevel::error, "setView for vault %1% is in progress",
                renderTraceText(vaultId));
      return systemError(EINPROGRESS);
    }
    if (isRecoveryInProgress(vaultId)) {
      KELDA_LOG(logger_, LogLevel::error, "Failure recovery for vault %1% is in progress",
                renderTraceText(vaultId));
      return systemError(EINPROGRESS);
    }
  }
  {
    // An early look that saves making a machine for a vault already under conversion; it reserves
    // nothing.
    kelda::MutexLock lock(delegate_.getMutex());
    if (delegate_.getConversions().count(vaultId) != 0) return underway();
  }
  // Made outside the locks; a stop or another conversion of the vault that
  // comes meanwhile is met when it registers.
  std::shared_ptr<ConvStateMachine> machine = createConvStateMachine(vaultId);
  // A subclass that offers no conversions makes no machine: nothing is
  // registered.
  if (!machine) return error_code(EOPNOTSUPP, boost::system::generic_category());
  // The callback passes the conversion request to the machine as part of registering it, so a
  // refused machine is not started from here.
  const error_code refused = registerConversion(
      vaultId, machine, [](ConvStateMachine& registered) { registered.onConversionRequest(); });
  // The stop has to be told apart first, because any other refusal is reported as a conversion
  // already under way.
  if (refused == makeRaruError(raru_not_started)) return stopped();
  if (refused) return underway();
  return error_code();
}

}  // namespace raru
