/*
 * Turns the command line into a SimOptions in two stages: a loop reads the arguments one by one,
 * checks each value on its own and stores it, then the rules that tie several options together are
 * checked once all of them are known, so flags may come in any order. The first failure ends the
 * parse with its text; an empty string means success. Numbers pass through readUnsigned or
 * readChance, which accept fewer spellings than the library calls beneath them.
 */
#include "tools/paxossim/simoptions.h"

#include <cerrno>
#include <cstdlib>

#include "tools/paxossim/simfixed.h"

namespace raru {
namespace paxos {
namespace sim {

const char* const kSimUsage =
    "usage: paxossim --seed S --schedules K [--nodes 3|5] [--clients C] [--steps T] [--loss P] "
    "[--dup P] [--reorder] [--partitions] [--crashes] [--permanent-crashes] [--store "
    "memory|sqlite] "
    "[--app memory|raru] [--vaults V] [--schedule tombstone|unperformable|unperformable-lagging] "
    "[--trace]";

namespace {

// Whole decimal digits only: strtoull alone takes signs, blanks and hex.
bool readUnsigned(const std::string& text, std::uint64_t& value) {
  // Twenty digits are enough for 18446744073709551615, the largest 64-bit value. Empty text must
  // be refused here, since the loop would pass it and strtoull would make it 0.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtoull reports overflow through errno and does not clear it on success, so a stale error
  // would refuse a good number. 18446744073709551616 has twenty digits, passes the checks above
  // and is caught by this one.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

// Lets only digits and one dot reach strtod, which would also take signs, exponents, hex, "inf"
// and "nan". So ".05" passes while "-0.1" and "1e-3" do not.
bool readChance(const std::string& text, double& value) {
  if (text.empty()) return false;
  bool dot = false;
  for (char c : text) {
    // A second dot falls through to the digit test and fails there, as in "0.1.2".
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  // A lone dot passes the loop without a single digit, and strtod would turn it into 0.
  if (text == ".") return false;
  value = std::strtod(text.c_str(), nullptr);
  return value >= 0 && value < 1;
}

}  // namespace

// Each flag with a value checks that one more argument exists before ++i steps onto it. The value
// is taken as it stands, even if it looks like a flag: "--log --trace" names a log file "--trace".
// A repeated flag overwrites the earlier value.
std::string parseSimOptions(const std::vector<std::string>& args, SimOptions& options) {
  bool haveSeed = false;
  bool haveSchedules = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--reorder") {
      options.reorder = true;
      continue;
    }
    if (name == "--partitions") {
      options.partitions = true;
      continue;
    }
    if (name == "--crashes") {
      options.crashes = true;
      continue;
    }
    if (name == "--trace") {
      options.trace = true;
      continue;
    }
    if (name == "--permanent-crashes") {
      options.permanentCrashes = true;
      continue;
    }
    // Left out of the usage line, as --command-bytes is.
    if (name == "--destroys") {
      options.destroys = true;
      continue;
    }
    // Left out of the usage line as well.
    if (name == "--joins") {
      options.joins = true;
      continue;
    }
    // Left out of the usage line too: a reading aid for one seed.
    if (name == "--log") {
      if (i + 1 == args.size()) return name + " needs a value";
      options.logFile = args[++i];
      continue;
    }
    if (name == "--store") {
      if (i + 1 == args.size()) return name + " needs a value";
      // Stored before it is checked, so after an error the options hold the refused name.
      options.store = args[++i];
      if (options.store != "memory" && options.store != "sqlite")
        return "--store is memory or sqlite, not " + options.store;
      continue;
    }
    if (name == "--app") {
      if (i + 1 == args.size()) return name + " needs a value";
      options.app = args[++i];
      if (options.app != "memory" && options.app != "raru")
        return "--app is memory or raru, not " + options.app;
      continue;
    }
    if (name == "--schedule") {
      if (i + 1 == args.size()) return name + " needs a value";
      options.fixed = args[++i];
      if (!isFixedSchedule(options.fixed))
        return "--schedule is tombstone, tombstone-restart, unperformable, "
               "unperformable-lagging, prune-commit-fails or install-commit-fails, not " +
               options.fixed;
      continue;
    }
    // --command-bytes is left out of the usage line, which every argument
    // error prints: the runs' outputs from before it stay byte for byte.
    const bool known = name == "--seed" || name == "--schedules" || name == "--nodes" ||
                       name == "--clients" || name == "--steps" || name == "--loss" ||
                       name == "--dup" || name == "--vaults" || name == "--command-bytes" ||
                       name == "--store-faults";
    if (!known) return "unknown argument " + name;
    if (i + 1 == args.size()) return name + " needs a value";
    const std::string& value = args[++i];
    std::uint64_t number = 0;
    // --store-faults is left out of the usage line too.
    if (name == "--loss" || name == "--dup" || name == "--store-faults") {
      double chance = 0;
      if (!readChance(value, chance)) return name + " takes a chance in [0, 1), not " + value;
      (name == "--loss"  ? options.loss
       : name == "--dup" ? options.dup
                         : options.storeFaults) = chance;
      continue;
    }
    if (!readUnsigned(value, number)) return name + " takes a whole number, not " + value;
    if (name == "--seed") {
      options.seed = number;
      haveSeed = true;
    } else if (name == "--schedules") {
      if (number == 0) return "--schedules must be at least 1";
      options.schedules = number;
      haveSchedules = true;
    } else if (name == "--nodes") {
      // The limits are tested on the 64-bit number before the cast: 4294967299 (2^32 + 3) could
      // otherwise narrow to 3 and pass.
      if (number != 3 && number != 5) return "--nodes is 3 or 5, not " + value;
      options.nodes = static_cast<int>(number);
    } else if (name == "--clients") {
      if (number > 64) return "--clients is at most 64, not " + value;
      options.clients = static_cast<int>(number);
    } else if (name == "--command-bytes") {
      if (number > 65536) return "--command-bytes is 0..65536, not " + value;
      options.commandBytes = number;
    } else if (name == "--vaults") {
      if (number == 0 || number > 8) return "--vaults is 1..8, not " + value;
      options.vaults = static_cast<int>(number);
    } else {
      // Only --steps can arrive here, as the other known names are handled above.
      if (number == 0 || number > 10000000) return "--steps is 1..10000000, not " + value;
      options.steps = number;
    }
  }
  // A flag records that the seed was given, because 0 is both a valid seed and the default.
  if (!haveSeed) return "--seed is required";
  if (!haveSchedules) return "--schedules is required";
  if (options.vaults > 1 && options.app != "raru") return "--vaults above 1 needs --app raru";
  // The raru app's commands are structured (filler would break them).
  if (options.commandBytes > 0 && options.app != "memory")
    return "--command-bytes needs --app memory";
  if (options.fixed == "tombstone-restart" && options.nodes != 3)
    return "--schedule tombstone-restart needs --nodes 3";
  // rfind from position 0 is a prefix test, so it covers unperformable and unperformable-lagging
  // alike. Two vaults already imply --app raru through the check above.
  if (options.fixed.rfind("unperformable", 0) == 0 && options.vaults < 2)
    return "--schedule " + options.fixed + " needs --vaults 2 or more";
  if (options.destroys && !options.fixed.empty())
    return "--destroys goes with random schedules, not --schedule " + options.fixed;
  // The vault store and the consensus store of the production
  // configuration; a fixed schedule scripts its crashes itself.
  if (options.storeFaults > 0 && (options.app != "raru" || options.store != "sqlite"))
    return "--store-faults needs --app raru and --store sqlite";
  if (plansStoreFaults(options.fixed) && (options.app != "raru" || options.store != "sqlite"))
    return "--schedule " + options.fixed + " needs --app raru and --store sqlite";
  // Tests the chance and not the flag's presence, so "--store-faults 0" passes with a fixed
  // schedule.
  if (options.storeFaults > 0 && !options.fixed.empty())
    return "--store-faults goes with random schedules, not --schedule " + options.fixed;
  return {};
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
