/*
 * Gives each simulated node its state machine, either the in-memory one or a RaruBackend over a
 * raru.db in the node's own directory, and checks that the nodes agree. SimApp holds the
 * directory, and each factory() call opens a new store on the same file. The backends are wrapped
 * so that every execute result goes to SimPerformed, which compares it across nodes by state
 * machine and slot. checkSameStates compares the nodes' readable states wherever their executed
 * slots match, and simCommand draws the requests that drive it all.
 */
#include "tools/paxossim/simraruapp.h"

#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "raru/core/performturn.h"
#include "raru/core/rarubackend.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "raru/vault/vaulttypes.h"
#include "testsupport/temp_dir.h"

namespace raru {
namespace paxos {
namespace sim {

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char, as a negative char would index before the digits. "k0"
  // becomes "6b30".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

namespace {

// The keys the clients' requests touch, and one that never exists.
const char* const kKeys[] = {"k0", "k1", "k2", "k3"};

// Reports what each compare-and-execute returned, and tells `erased` when
// the state machine erases its rows (a destroy, or a clean-up).
class RecordingStateMachine : public StateMachineWrapper {
 public:
  RecordingStateMachine(boost::shared_ptr<StateMachine> wrapped, std::string id, int node,
                        SimPerformed& performed, std::function<void()> erased)
      : StateMachineWrapper(std::move(wrapped)),
        id_(std::move(id)),
        node_(node),
        performed_(performed),
        erased_(std::move(erased)) {}

  std::string execute(const ProposalId& id, std::int64_t slot,
                      const std::string& request) override {
    // The wrapped machine runs first, so a call that throws reports nothing. The result is
    // returned unchanged.
    std::string result = StateMachineWrapper::execute(id, slot, request);
    performed_.performed(node_, id_, slot, result);
    return result;
  }

  // The backend keeps its executed slot in memory, while its store holds
  // none any more.
  void eraseAll() override {
    // The mark is set only after the erase has returned; if it throws, executedSlots() goes on
    // listing this backend.
    StateMachineWrapper::eraseAll();
    erased_();
  }

 private:
  const std::string id_;
  const int node_;
  SimPerformed& performed_;
  const std::function<void()> erased_;
};

}  // namespace

// The node's directory, and the store and backend of its current life.
struct SimAppFiles {
  // Declared first and so destroyed last, after the reader below has let go of its connection to
  // the file in this directory.
  testsupport::TempDir dir;
  std::string stateMachineId;
  // Weak, as are the backends below, so that this record keeps nothing open once the life that
  // owns it ends. The checks lock the pointers and treat a dead one as a node with no state.
  std::weak_ptr<persistence::SqliteStore> store;
  // The open backend of each state machine, by id.
  std::map<std::string, boost::weak_ptr<RaruBackend>> backends;
  // Those of the open ones that erased their rows.
  std::set<std::string> erased;
  // The VFS the store opens through; empty: SQLite's default.
  std::string vfsName;
  // The simulator's own connection, outside the VFS (opened when needed).
  std::shared_ptr<persistence::SqliteStore> reader;
};

namespace {

// Makes a separate store object at each call. The VFS name is read at that moment, so a later
// change does not touch stores already open.
std::shared_ptr<persistence::SqliteStore> openStore(const SimAppFiles& files) {
  auto store = std::make_shared<persistence::SqliteStore>(
      (files.dir.path() / "raru.db").string(),
      files.vfsName.empty() ? nullptr : files.vfsName.c_str());
  if (!store->open()) throw std::runtime_error("raru.db does not open");
  return store;
}

// A RaruBackendFactory over a store opened for this life, its backends
// recorded.
class SimRaruFactory : public StateMachineFactory {
 public:
  // Members are initialised in the order they are declared, so store_ must stay above turn_, which
  // is built from it.
  SimRaruFactory(SimAppFiles& files, int node, SimPerformed& performed)
      : files_(files),
        store_(openStore(files)),
        turn_(std::make_shared<PerformTurn>(store_)),
        node_(node),
        performed_(performed) {
    files_.store = store_;
  }

  boost::shared_ptr<StateMachine> create(const std::string& id,
                                         const Configuration& initialConfiguration) override {
    // The turn is shared by all backends of this factory, so it is settled before the
    // configuration is written straight to their common store. The configuration goes in before
    // open() builds the backend for it.
    turn_->settle();
    store_->addConfig(id, initialConfiguration);
    return open(id);
  }
  boost::shared_ptr<StateMachine> open(const std::string& id) override {
    auto backend = boost::make_shared<RaruBackend>(id, store_, turn_);
    // The bare backend is recorded and not its wrapper, so the checks can ask it for its executed
    // slot and their reads do not pass through the recorder.
    files_.backends[id] = backend;
    // A mark left by an earlier backend of this id must go, or executedSlots() would skip the new
    // one.
    files_.erased.erase(id);
    // The callback holds the files and not the factory, so a state machine may outlive its
    // factory, but not the files.
    SimAppFiles* const files = &files_;
    return boost::make_shared<RecordingStateMachine>(backend, id, node_, performed_,
                                                     [files, id] { files->erased.insert(id); });
  }
  // With the sqlite store the performs of a turn share a commit, as on a
  // real node.
  void useCommitGroup(const std::shared_ptr<sqlite::CommitGroup>& group) override {
    turn_->attach(group);
  }

 private:
  SimAppFiles& files_;
  const std::shared_ptr<persistence::SqliteStore> store_;
  const std::shared_ptr<PerformTurn> turn_;
  const int node_;
  SimPerformed& performed_;
};

}  // namespace

void SimPerformed::performed(int node, const std::string& stateMachineId, std::int64_t slot,
                             const std::string& result) {
  // emplace keeps the first result for a state machine and slot, and later ones are compared with
  // it. If node 0 returned "a" for slot 7 and node 1 then returns "b", the violation shows 62
  // against 61. A node that performs a slot again after a restart is checked the same way.
  const auto inserted =
      first_.emplace(std::make_pair(stateMachineId, slot), std::make_pair(node, result));
  const auto& first = inserted.first->second;
  if (!inserted.second && first.second != result) {
    checker_.violated("state-divergence",
                      stateMachineId + " slot " + std::to_string(slot) + " performed at node " +
                          std::to_string(node) + " returned " + hexOf(result) + ", at node " +
                          std::to_string(first.first) + " " + hexOf(first.second));
  }
}

SimApp::SimApp(const std::string& kind, testing::MemoryStore& store, int node,
               const std::string& stateMachineId, const Configuration& initial,
               SimPerformed& performed)
    : raru_(kind == "raru"), store_(store), node_(node), performed_(performed) {
  // The memory app has no files, so files_ stays null and the other methods must test raru_ before
  // they touch it.
  if (!raru_) return;
  files_ = std::make_unique<SimAppFiles>();
  files_->stateMachineId = stateMachineId;
  // The store used here is a temporary, released at the end of the statement; factory() opens its
  // own.
  openStore(*files_)->addConfig(stateMachineId, initial);
}

// Defined here because deleting the files needs the complete SimAppFiles type.
SimApp::~SimApp() = default;

boost::shared_ptr<StateMachineFactory> SimApp::factory() {
  if (!raru_) return boost::make_shared<testing::MemoryStateMachineFactory>(store_);
  return boost::make_shared<SimRaruFactory>(*files_, node_, performed_);
}

void SimApp::addStateMachine(const std::string& stateMachineId, const Configuration& initial) {
  if (raru_) openStore(*files_)->addConfig(stateMachineId, initial);
}

// Gives -1 for the memory app, for an id never opened and for a backend that is gone, so a caller
// cannot tell these apart.
std::int64_t SimApp::lastExecuted(const std::string& stateMachineId) {
  if (!raru_) return -1;
  const auto found = files_->backends.find(stateMachineId);
  const auto backend = found == files_->backends.end() ? nullptr : found->second.lock();
  return backend ? backend->getLastExecuted() : -1;
}

void SimApp::openThrough(const char* vfsName) {
  // Takes effect at the next openStore. A null name goes back to SQLite's default VFS.
  if (raru_) files_->vfsName = vfsName != nullptr ? vfsName : "";
}

// Pairs the slot each live backend holds in memory with the one its database file shows through a
// separate connection, so that a caller can compare them.
std::vector<SimApp::ExecutedSlots> SimApp::executedSlots() {
  std::vector<ExecutedSlots> out;
  if (!raru_) return out;
  // Opened once and kept for later calls, without the VFS name, so it reads by SQLite's default
  // VFS whatever the node's store uses.
  if (!files_->reader) {
    auto reader =
        std::make_shared<persistence::SqliteStore>((files_->dir.path() / "raru.db").string());
    if (!reader->openReader()) throw std::runtime_error("raru.db does not open to read");
    files_->reader = std::move(reader);
  }
  for (const auto& [id, weak] : files_->backends) {
    const auto backend = weak.lock();
    // An erased backend still remembers its slot while its rows are gone, so listing it would show
    // a difference that is no error.
    if (!backend || files_->erased.count(id) > 0) continue;
    out.push_back({id, backend->getLastExecuted(), files_->reader->getExecuted(id)});
  }
  return out;
}

std::string SimApp::state(std::int64_t& executed) {
  if (!raru_) return {};
  return state(executed, files_->stateMachineId);
}

// Describes a node's state as text that can be compared. Returns an empty string, with executed
// untouched, for the memory app or when the store or backend is gone.
std::string SimApp::state(std::int64_t& executed, const std::string& stateMachineId) {
  if (!raru_) return {};
  const auto store = files_->store.lock();
  const auto found = files_->backends.find(stateMachineId);
  const auto backend = found == files_->backends.end() ? nullptr : found->second.lock();
  if (!store || !backend) return {};
  msg::StateMachineRequestHeader header;
  header.__set_type(msg::StateMachineRequestType::READ_VALUES);
  msg::ReadValuesRequest read;
  read.__set_keyNames(std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
  // executeRead also fills executed, so it has to run before the text below is put together.
  const std::string values =
      backend->executeRead(net::messaging::serializeAll(header, read), executed);
  std::deque<Configuration> configurations;
  store->getAllConfigs(stateMachineId, configurations);
  // The last configuration in the list is taken as the newest. With none stored the text ends
  // right after " configuration ", which sameState relies on.
  std::string newest =
      configurations.empty() ? "" : net::messaging::serializeAll(configurations.back());
  return "executed " + std::to_string(executed) + " values " + hexOf(values) + " configuration " +
         hexOf(newest);
}

// For the memory app, command 17 of client 2 is "c2.17" and nothing is drawn. For raru the order
// of the draws is part of the result: one draw added or moved changes every later command that a
// seed gives.
std::string simCommand(const std::string& app, SimRandom& random, int client, std::int64_t number) {
  if (app != "raru") return "c" + std::to_string(client) + "." + std::to_string(number);
  // The 4 is the number of entries in kKeys, and the two must change together.
  const auto key = [&random] { return std::string(kKeys[random.below(4)]); };
  std::vector<Comparator> comparators;
  if (random.chance(0.4)) {
    Comparator c;
    switch (random.below(4)) {
      case 0:
        c.__set_type(ComparatorType::EXISTS);
        break;
      case 1:
        c.__set_type(ComparatorType::NOT_EXISTS);
        break;
      case 2:  // on a missing or non-integer key too
        c.__set_type(ComparatorType::NUMERIC_GE);
        // below(5) - 2 gives -2 to 2. The cast comes first because 0 - 2 would wrap in unsigned
        // arithmetic.
        c.__set_intValue(static_cast<std::int64_t>(random.below(5)) - 2);
        break;
      default:
        c.__set_type(ComparatorType::STRING_EQ);
        c.__set_stringValue("v" + std::to_string(random.below(3)));
        break;
    }
    c.__set_keyName(key());
    comparators.push_back(c);
  }
  // The two extremes make overflow common: a key at the maximum wraps to the minimum when 1 is
  // added.
  static const std::int64_t kAdds[] = {1, -1, std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
  std::vector<Action> actions;
  const std::uint64_t count = random.between(1, 3);
  for (std::uint64_t i = 0; i < count; ++i) {
    Action a;
    switch (random.below(6)) {
      case 0:
        a.__set_type(ActionType::SET);
        a.__set_keyName(key());
        a.__set_stringValue("v" + std::to_string(random.below(3)));
        break;
      case 1:
        a.__set_type(ActionType::ADD);  // wraps past the 64-bit range
        a.__set_keyName(key());
        a.__set_intValue(kAdds[random.below(4)]);
        break;
      case 2:
        a.__set_type(ActionType::ERASE);
        // One erase in five names "k%" and not a stored key; % and _ are the wildcards of SQL
        // LIKE.
        a.__set_keyName(random.chance(0.2) ? "k%" : key());
        break;
      case 3:
        a.__set_type(ActionType::GET);
        a.__set_keyName("k_");
        break;
      // Takes both 4 and 5, so a plain GET is drawn twice as often as each other kind.
      default:
        a.__set_type(ActionType::GET);
        a.__set_keyName(random.chance(0.5) ? key() : "missing");
        break;
    }
    actions.push_back(a);
  }
  return raru::testing::compareAndExecuteRequest(comparators, actions);
}

void checkSameStates(InvariantChecker& checker, const std::vector<SimApp*>& apps,
                     const std::string& stateMachineId) {
  std::vector<std::pair<std::int64_t, std::string>> states;
  for (SimApp* app : apps) {
    // An app without a state leaves this at 0, which does not count as slot 0: compareStates drops
    // the entry for its empty text.
    std::int64_t executed = 0;
    std::string state =
        stateMachineId.empty() ? app->state(executed) : app->state(executed, stateMachineId);
    states.emplace_back(executed, std::move(state));
  }
  compareStates(checker, states, stateMachineId);
}

namespace {

// A node may hold no stored configuration where another at its executed
// slot holds one: a state machine made again, empty, for the msg_join of a
// later configuration holds none until a snapshot comes. (A node behind the
// end of a configuration a peer reports defunct keeps the newest one that
// ended.) Dropping removes the oldest ones first, so two nodes that both
// still hold one hold the same newest.
bool sameState(const std::string& a, const std::string& b) {
  if (a == b) return true;
  static const std::string kConfiguration = " configuration ";
  const auto split = [](const std::string& state) {
    // Cuts at the last marker, so "executed 5 values 6b configuration " splits into "executed 5
    // values 6b" and an empty configuration, which then matches any other.
    const auto at = state.rfind(kConfiguration);
    return at == std::string::npos
               ? std::make_pair(state, std::string())
               : std::make_pair(state.substr(0, at), state.substr(at + kConfiguration.size()));
  };
  const auto first = split(a), second = split(b);
  return first.first == second.first && (first.second.empty() || second.second.empty());
}

}  // namespace

// Compares only states at the same executed slot, since nodes at different slots may rightly
// differ.
void compareStates(InvariantChecker& checker,
                   const std::vector<std::pair<std::int64_t, std::string>>& states,
                   const std::string& stateMachineId) {
  std::map<std::int64_t, std::vector<std::string>> byExecuted;
  for (const auto& entry : states) {
    if (entry.second.empty()) continue;
    std::vector<std::string>& seen = byExecuted[entry.first];
    // Every earlier state has to be tried, not just the first: one without a configuration matches
    // two nodes whose configurations differ from each other.
    for (const std::string& other : seen) {
      if (sameState(entry.second, other)) continue;
      checker.violated("state-divergence", (stateMachineId.empty() ? "" : stateMachineId + " ") +
                                               "at slot " + std::to_string(entry.first) +
                                               " one node holds " + entry.second + ", another " +
                                               other);
      // One report per state is enough. The state is still added below, so later nodes are
      // compared with it too.
      break;
    }
    seen.push_back(entry.second);
  }
}

}  // namespace sim
}  // namespace paxos
}  // namespace raru
