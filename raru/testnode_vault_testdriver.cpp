/*
 * Turns the words of one `vault` command into a call on CoreRaruService and the outcome into one
 * answer line. run() works on at most one service, held in State: start builds it around a lambda
 * that picks the replica's roles and storage, the other verbs need it, and stop drops it. Reads
 * and compare-and-execute finish in a callback, which an Answer turns back into a blocking wait;
 * the other verbs answer from the code the call returns. Item text comes in through split,
 * parseItems and fromHex, and records go out through pairs and toHex.
 */
#include "raru/testnode_vault_testdriver.h"

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "raru/corepicoservice.h"
#include "raru/paxos/defaultrolefactory.h"
#include "raru/paxos/messageservicesessionprovider.h"
#include "raru/paxos/testing/memorystore.h"
#include "raru/paxos/testing/testroles.h"
#include "raru/raruerrorcategory.h"

namespace {

// Longer than kReadTimeout, so that a read that runs out of time can still report its own error
// before the wait for its callback gives up.
constexpr auto kCallbackWait = std::chrono::seconds(30);
const boost::posix_time::time_duration kReadTimeout = boost::posix_time::seconds(5);

std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned: a negative char would index before the table. Byte 0xe9 gives
  // the digits 14 and 9, so "e9".
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

// Reverses toHex and takes upper case too: "4a" is 4 * 16 + 10 = 74. Odd length or another
// character throws std::invalid_argument, which leaves run(); empty text gives no bytes.
std::string fromHex(const std::string& hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not hex: " + std::string(1, c));
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
  return bytes;
}

// std::getline reports no part for empty text and none after a final separator: "a,b," gives two
// parts, while "a,,b" gives three with an empty one in the middle.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

std::string errorLine(const boost::system::error_code& code) {
  return std::string("error ") + code.category().name() + " " + std::to_string(code.value()) + " " +
         code.message();
}

// The count comes first, then the entries in key order: a single record a holding "one" gives "1
// a=6f6e65", and no records give "0".
std::string pairs(const raru::KeyValueSet& values) {
  std::string text = std::to_string(values.size());
  for (const auto& entry : values) text += " " + entry.first + "=" + toHex(entry.second);
  return text;
}

// Searches the value-to-name table backwards, comparing the text exactly, so lower-case type names
// are refused.
template <typename Map>
std::int32_t typeNamed(const Map& names, const std::string& name) {
  for (const auto& entry : names)
    if (name == entry.second) return entry.first;
  throw std::invalid_argument("unknown type " + name);
}

// TYPE:KEY[:OPERAND] items, or none for "-".
template <typename Item, typename Map>
std::vector<Item> parseItems(const std::string& text, const Map& names,
                             bool (*numeric)(std::int32_t)) {
  std::vector<Item> items;
  if (text == "-") return items;
  for (const auto& written : split(text, ',')) {
    const auto fields = split(written, ':');
    // Two fields are a type without operand, such as EXISTS:b; the operand members of the item
    // then keep their defaults.
    if (fields.size() < 2 || fields.size() > 3) throw std::invalid_argument("bad item " + written);
    Item item;
    item.type = static_cast<decltype(item.type)>(typeNamed(names, fields[0]));
    item.keyName = fields[1];
    if (fields.size() == 3) {
      // The type decides which member is filled and how it is read: ADD:n:-3 stores -3 in
      // intValue, SET:c:78 stores the byte 0x78 in stringValue.
      if (numeric(item.type)) {
        item.intValue = std::stoll(fields[2]);
      } else {
        item.stringValue = fromHex(fields[2]);
      }
    }
    items.push_back(item);
  }
  return items;
}

bool isNumericAction(std::int32_t type) {
  return type == raru::ActionType::ADD;
}

// Waits for a callback's answer line.
class Answer {
 public:
  void set(const std::string& line) {
    // A second call would be a fault of the service; the first answer stays.
    try {
      promise_->set_value(line);
    } catch (const std::future_error&) {
    }
  }
  // Call once per Answer, because a promise hands out its future only once. A line set before the
  // wait starts is kept in the promise and returned at once.
  std::string wait() {
    auto future = promise_->get_future();
    if (future.wait_for(kCallbackWait) != std::future_status::ready) return "error timeout";
    return future.get();
  }
  // Shared with the callback, which may come after the wait gave up.
  std::shared_ptr<std::promise<std::string>> promise_ =
      std::make_shared<std::promise<std::string>>();
};

}  // namespace

struct VaultCommands::State {
  State(const Guid& node, net::messaging::MessageServiceInterface& service)
      : node(node), provider(service) {
    roles->sequencing = true;
    // One node has no quorum-read roles yet: reads answer from its own state.
    roles->localReads = true;
  }

  const Guid node;
  raru::paxos::MessageServiceSessionProvider provider;
  // Belongs to State and not to the service, so stop leaves it in place and the next plain start
  // works on the same store.
  raru::paxos::testing::MemoryStore store;
  boost::shared_ptr<raru::paxos::testing::TestRoleFactory> roles =
      boost::make_shared<raru::paxos::testing::TestRoleFactory>(&store);
  // Declared last so that it is destroyed first: the replicas it creates use provider, store and
  // roles above.
  std::unique_ptr<raru::CoreRaruService> core;
};

VaultCommands::VaultCommands(const Guid& node, net::messaging::MessageServiceInterface& service)
    : state_(std::make_unique<State>(node, service)) {}

VaultCommands::~VaultCommands() {
  if (state_->core) state_->core->stop();
}

std::string VaultCommands::run(const std::vector<std::string>& args) {
  static const char kUsage[] =
      "error usage: vault start [paxos] | stop | create ID [GUID:WEIGHT,...] | destroy ID | put ID "
      "KEY "
      "HEX | get ID KEY... | cae ID CMPS ACTS | dump ID";
  if (args.empty()) return kUsage;
  const std::string& verb = args[0];
  auto& core = state_->core;
  if (verb == "start" && (args.size() == 1 || (args.size() == 2 && args[1] == "paxos"))) {
    if (core) return "error vault is started already";
    // The lambdas below refer to State, which outlives the service because it owns it. They pass
    // the node's own Guid and leave the one handed to them unused.
    State& state = *state_;
    if (args.size() == 2) {
      core = std::make_unique<raru::CoreRaruService>(
          [&state](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                   const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
            return raru::paxos::Replicator::create(
                state.node, std::move(factory),
                boost::make_shared<raru::paxos::DefaultRoleFactory>(), directory.string(),
                state.provider, 15, loop, start);
          });
    } else {
      // The directory goes unused here, since the consensus storage is state.store.
      core = std::make_unique<raru::CoreRaruService>(
          [&state](const Guid&, boost::shared_ptr<raru::paxos::StateMachineFactory> factory,
                   const std::filesystem::path&, kelda::EventLoop& loop, bool start) {
            return raru::paxos::Replicator::create(
                state.node, std::move(factory), state.roles,
                boost::make_shared<raru::paxos::testing::MemoryStorageProvider>(state.store),
                state.provider, 15, loop, start);
          });
    }
    // A service that failed to start is dropped, otherwise the next start would be refused as
    // started already and other verbs would reach it.
    if (core->start() != 0) {
      core.reset();
      return "error vault start failed";
    }
    return "ok";
  }
  if (!core) return "error vault is not started";
  if (verb == "stop" && args.size() == 1) {
    core->stop();
    core.reset();
    return "ok";
  }
  if (args.size() < 2) return kUsage;
  const std::string& id = args[1];
  if (verb == "create" && args.size() <= 3) {
    boost::system::error_code code;
    if (args.size() == 2) {
      code = core->createVault(id);
    } else {
      raru::View view;
      for (const auto& member : split(args[2], ',')) {
        // The last colon ends the Guid and the weight follows it. A member without a colon answers
        // the usage line, while a weight that is no number throws from std::stoul.
        const auto colon = member.rfind(':');
        if (colon == std::string::npos) return kUsage;
        view.insert(Guid::fromString(member.substr(0, colon)),
                    static_cast<std::uint32_t>(std::stoul(member.substr(colon + 1))));
      }
      code = core->createVaultWithView(id, view);
    }
    return code ? errorLine(code) : "ok";
  }
  if (verb == "destroy" && args.size() == 2) {
    const auto code = core->destroyVault(id);
    return code ? errorLine(code) : "ok";
  }
  if (verb == "dump" && args.size() == 2) {
    raru::KeyValueSet records;
    const auto code = core->readPersistedVault(id, records);
    // A vault that does not exist counts as an empty one and answers "records 0", so a caller can
    // poll dump until a destruction has taken effect.
    if (code && code != raru::makeRaruError(raru::raru_no_such_vault)) return errorLine(code);
    return "records " + pairs(records);
  }
  if (verb == "get" && args.size() >= 3) {
    Answer answer;
    const auto promise = answer.promise_;
    const auto code =
        core->read(id, std::vector<std::string>(args.begin() + 2, args.end()), kReadTimeout,
                   [promise](const boost::system::error_code& result, raru::KeyValueSet& values) {
                     // The outer Answer may be gone by now, so a new one takes over the shared
                     // promise; set() then also absorbs a second call.
                     Answer later;
                     later.promise_ = promise;
                     later.set(result ? errorLine(result) : "values " + pairs(values));
                   });
    // An error returned by the call itself is answered at once, without waiting for a callback.
    return code ? errorLine(code) : answer.wait();
  }
  if ((verb == "put" && args.size() == 4) || (verb == "cae" && args.size() == 4)) {
    std::vector<raru::Comparator> comparators;
    std::vector<raru::Action> actions;
    if (verb == "put") {
      // A put is a compare-and-execute with no comparators and a single SET, so it shares the path
      // of cae from here on.
      actions.push_back(raru::makeSetAction(args[2], fromHex(args[3])));
    } else {
      comparators = parseItems<raru::Comparator>(args[2], raru::_ComparatorType_VALUES_TO_NAMES,
                                                 &raru::isNumericComparator);
      actions =
          parseItems<raru::Action>(args[3], raru::_ActionType_VALUES_TO_NAMES, &isNumericAction);
    }
    Answer answer;
    const auto promise = answer.promise_;
    // Copied into a bool because `verb` refers into `args`, which may no longer exist when a late
    // callback runs.
    const bool put = verb == "put";
    const auto code = core->compareAndExecuteEx(
        id, comparators, actions,
        [promise, put](const boost::system::error_code& result, int mismatchIndex,
                       raru::KeyValueSet& values) {
          Answer later;
          later.promise_ = promise;
          if (result) {
            later.set(errorLine(result));
          } else if (put) {
            later.set("ok");
          } else {
            // The index is -1 when every comparator held, otherwise the zero-based position of the
            // failing one: EXISTS:a,NOT_EXISTS:b with both keys present gives "cae 1 0".
            later.set("cae " + std::to_string(mismatchIndex) + " " + pairs(values));
          }
        });
    return code ? errorLine(code) : answer.wait();
  }
  return kUsage;
}
