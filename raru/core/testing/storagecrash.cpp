/*
 * Serves the commands that a kill test sends to a node process, and prints a line for each thing
 * that must then be in the node's files. The acceptor commands feed seeded requests to two
 * Acceptors over one SQLite storage, whose replies come out through a printing sender; "acceptor
 * open" has to come before "run" and "dump". The backend commands open the store anew each time
 * and perform steps computed from a seed and a slot alone. A test can therefore repeat the same
 * steps on a store that was never killed and compare the two dumps line by line.
 */
#include "raru/core/testing/storagecrash.h"

#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/core/rarubackend.h"
#include "raru/paxos/host/messagedispatcher.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/testing/memorystore.h"
#include "raru/paxos/roles/types.h"
#include "raru/paxos/storage/sqlitestorageprovider.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/testing/compareandexecute.h"
#include "raru/vault/vaulttypes.h"

namespace raru::testing {

namespace {

// performStep makes its proposal ids from this client and dumpVault reads the operation log of the
// same one, so both have to keep using this constant.
const std::string kClient = "client-guid-0001";  // 16 bytes, as a Guid's

std::uint64_t toNumber(const std::string& text) {
  std::size_t used = 0;
  const unsigned long long value = std::stoull(text, &used, 10);
  // stoull stops at the first character that is no digit: for "12x" it returns 12 with `used` 2,
  // short of the size 3, and the text is refused. Text with no leading number, or one too large,
  // already throws inside stoull.
  if (used != text.size()) throw std::invalid_argument("bad number " + text);
  return value;
}

// The requests come from this leader, which their ballots name (an Acceptor
// drops a request whose ballot names another node).
const paxos::Address& leaderAddress() {
  static const paxos::Address address = paxos::makeAddress(std::string("leader-guid-0001"), "sm");
  return address;
}

// The ballots made here name one leader, so two of them differ only in their number.
paxos::BallotNumber ballot(std::int64_t number) {
  paxos::BallotNumber b;
  b.__set_number(number);
  b.__set_leader_address(leaderAddress());
  return b;
}

// Prints each reply the Acceptors send, read back from its bytes (the
// configuration id in front, then the msg_p1b or msg_p2b body), at the moment
// it is sent: a printed line is a reply that left the node.
class PrintingSender : public paxos::SendStrategy {
 public:
  explicit PrintingSender(std::function<void(const std::string&)> writeLine)
      : write_line_(std::move(writeLine)) {}

  using SendStrategy::send;
  boost::system::error_code send(
      const paxos::Address&, paxos::MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    // The body may come in several buffers while the reader takes one contiguous range, so they
    // are joined first. A null body leaves nothing to read.
    std::vector<std::uint8_t> bytes;
    if (body) {
      for (const auto& buffer : *body)
        bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
    }
    net::messaging::ThriftDeserializer reader;
    reader.reset(bytes.data(), bytes.size());
    // Reads have to follow the order of writing: PrependDelegatingSender put the configuration id
    // in front of the body.
    const std::string configuration = std::to_string(reader.readI64());
    if (type == paxos::msg_p1b) {
      const auto reply = paxos::read_p1b(reader);
      write_line_("promise " + configuration + " " + std::to_string(reply.ballot_number.number));
    } else if (type == paxos::msg_p2b) {
      // The slot lies before the vote in the body but is printed last: "accepted 1 305 7" is
      // configuration 1, ballot 305, slot 7. A rejection leaves the slot out, so its line has
      // three words.
      const std::int64_t slot = paxos::read_p2b_slot(reader);
      const auto vote = paxos::read_p2b_vote(reader);
      const std::string head = configuration + " " + std::to_string(vote.p2b_ballot_number.number);
      write_line_(vote.accepted ? "accepted " + head + " " + std::to_string(slot)
                                : "rejected " + head);
    } else {
      // The kill test knows no line of this form, so a reply of another type fails it instead of
      // passing unnoticed.
      write_line_("unexpected reply type " + std::to_string(static_cast<int>(type)));
    }
    return {};
  }

 private:
  const std::function<void(const std::string&)> write_line_;
};

// Ids kept in memory, starting at 1 in each process, just to satisfy the shared state. The ids
// that "acceptor run" prints come from the storage's generator instead.
class CountingIds : public paxos::IdGenerator {
 public:
  std::int64_t next() override { return ++last_; }

 private:
  std::int64_t last_ = 0;
};

// A fixed value, so the node has the same address each time the process starts again.
Guid acceptorNodeGuid() {
  Guid::Bytes bytes{};
  bytes[0] = 0x5a;
  bytes[15] = 1;
  return Guid(bytes);
}

}  // namespace

// What an Acceptor needs around it besides its storage: the shared state
// (its gc_out stays 0), over a dispatcher and state machine that the
// Acceptor never reaches, and the printing sender. Made once per process:
// the loop's counters take its name for good.
class StorageCommands::AcceptorNode {
 public:
  explicit AcceptorNode(std::function<void(const std::string&)> writeLine)
      : printer(boost::make_shared<PrintingSender>(std::move(writeLine))) {}

  // Members are built in the order they are declared, and later ones take references to earlier
  // ones: the loop needs the clock, the dispatcher the loop, and the shared state needs the
  // address, state machine and dispatcher. Keep that order when adding or moving one.
  kelda::ManualClock clock{1000000};
  kelda::EventLoop loop{"storkill", 20, 60, clock};
  paxos::MessageDispatcher dispatcher{acceptorNodeGuid(), nullptr, loop};
  paxos::testing::MemoryStore store;
  paxos::testing::MemoryStateMachine stateMachine{store, "sm"};
  const paxos::Address local = paxos::makeAddress(acceptorNodeGuid(), "sm");
  paxos::CrossReplicaSharedState shared{
      local, stateMachine, boost::make_shared<CountingIds>(), [](const paxos::Proposal&) {},
      32,    dispatcher};
  std::shared_ptr<kelda::TraceBuffer> trace = std::make_shared<kelda::TraceBuffer>("sm", 64);
  const boost::shared_ptr<paxos::SendStrategy> printer;  // a PrintingSender
};

namespace {

// Builds a request from the generator's next draws. The number and order of draws are part of the
// result: an extra one changes everything drawn after it, and the killed node and the reference
// store must run the same code to agree. Just six keys, k0 to k5, are used, so steps often meet
// values that earlier ones left.
std::string compareAndExecute(std::mt19937_64& random, std::int64_t slot) {
  const std::string key = "k" + std::to_string(random() % 6);
  std::vector<Comparator> comparators;
  if (random() % 3 == 0) {
    Comparator c;
    c.__set_type(ComparatorType::NUMERIC_GE);
    c.__set_keyName("k" + std::to_string(random() % 6));
    // Gives -5 to 34.
    c.__set_intValue(static_cast<std::int64_t>(random() % 40) - 5);
    comparators.push_back(c);
  }
  std::vector<Action> actions;
  const auto count = 1 + random() % 3;
  for (std::uint64_t i = 0; i < count; ++i) {
    Action a;
    // The first action takes the key drawn at the top without drawing again; later ones draw their
    // own.
    a.__set_keyName(i == 0 ? key : "k" + std::to_string(random() % 6));
    switch (random() % 4) {
      case 0:
        a.__set_type(ActionType::SET);
        a.__set_stringValue(std::to_string(slot % 17));
        break;
      case 1:
        a.__set_type(ActionType::ADD);
        a.__set_intValue(static_cast<std::int64_t>(random() % 11) - 3);
        break;
      case 2:
        a.__set_type(ActionType::ERASE);
        break;
      default:
        a.__set_type(ActionType::GET);
        // Replaces the single key set above with a pattern.
        a.__set_keyName("k%");
        break;
    }
    actions.push_back(a);
  }
  return compareAndExecuteRequest(comparators, actions);
}

}  // namespace

// Performs one slot's step, fully determined by the seed and slot: seed 77 and slot 5 start the
// generator at 77000236. Since no generator state carries over between slots, a run can resume at
// any slot after a kill. About seven steps in ten are plain requests; no-ops, configuration
// changes and work with the other vault take about one each.
void performStep(RaruBackend& vault, RaruBackend& other, std::uint64_t seed, std::int64_t slot) {
  std::mt19937_64 random(seed * 1000003u + static_cast<std::uint64_t>(slot));
  const auto id = paxos::makeProposalId(kClient, slot);
  switch (random() % 10) {
    case 0:
      vault.executeNoOps(slot);
      return;
    case 1: {
      std::set<paxos::WeightedReplica> replicas;
      replicas.insert(paxos::makeWeightedReplica(
          paxos::makeAddress(std::string("node-guid-000001"), vault.getId()), 1));
      std::string result;
      // Slot 12 passes either 12 or 0 here, with equal chance; the configuration is made with slot
      // 13 in both cases.
      const std::int64_t maxId = static_cast<std::int64_t>(random() % 2) == 0 ? slot : 0;
      vault.executeConditionalConfigurationChange(
          id, slot, maxId, paxos::makeConfiguration(slot + 1, replicas), result);
      return;
    }
    case 2: {
      // Another vault of the same store writes, and is erased or imported
      // here.
      // Erased first, so that a step repeated after a kill does not log
      // the same command twice.
      other.eraseAll();
      other.execute(id, slot, compareAndExecute(random, slot));
      switch (random() % 3) {
        case 0: {
          // This vault takes the other's state as a state transfer would
          // bring it (its slot is this step's, above this vault's).
          auto exporter = other.getStateExporter();
          auto importer = vault.getStateImporter();
          std::uint8_t buffer[4096];
          // read fills the buffer and returns the byte count before write is entered, so each
          // chunk of up to 4096 bytes is passed on at its real length.
          while (exporter->hasMore())
            importer->write(buffer, exporter->read(buffer, sizeof buffer));
          if (!importer->finish()) throw std::runtime_error("import refused");
          // No no-op follows on this path: the vault gets its slot from the imported state.
          return;
        }
        case 1:
          other.eraseAll();
          break;
        default:
          break;
      }
      // Just the other vault has written so far. The no-op uses up the slot in this one too, so
      // that its last executed slot keeps pace with the steps.
      vault.executeNoOps(slot);
      return;
    }
    default:
      vault.execute(id, slot, compareAndExecute(random, slot));
      return;
  }
}

// Lists a vault's state as text, in a fixed order of sections with the keys sorted by the map, so
// that dumps of two stores can be compared as plain vectors.
std::vector<std::string> dumpVault(persistence::KeyValueStore& store, const std::string& inst) {
  std::vector<std::string> lines;
  std::map<std::string, std::string> values;
  store.getMatching(inst, "%", values);
  for (const auto& entry : values) lines.push_back("key " + entry.first + "=" + entry.second);
  lines.push_back("executed " + std::to_string(store.getExecuted(inst)));
  std::deque<paxos::Configuration> configurations;
  store.getAllConfigs(inst, configurations);
  for (const auto& c : configurations)
    lines.push_back("configuration " + std::to_string(c.first_slot));
  std::vector<paxos::OperationLogEntry> log;
  store.readOperationLog(inst, kClient, 0, std::numeric_limits<std::int64_t>::max(), log);
  for (const auto& entry : log) {
    // Results may hold any bytes, line breaks included, and hex keeps each entry on one line. The
    // loop variable is unsigned so that byte 0xe9 gives the indexes 14 and 9, "e9", and not a
    // negative one.
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : entry.result) {
      hex.push_back(kDigits[c >> 4]);
      hex.push_back(kDigits[c & 15]);
    }
    lines.push_back("log " + std::to_string(entry.slot) + " " + hex);
  }
  return lines;
}

// Throws instead of returning a store that did not open, so callers use the result unchecked.
std::shared_ptr<persistence::SqliteStore> openVaultStore(const std::string& dir) {
  auto store =
      std::make_shared<persistence::SqliteStore>((std::filesystem::path(dir) / "raru.db").string());
  if (!store->open()) throw std::runtime_error("raru.db does not open in " + dir);
  return store;
}

StorageCommands::StorageCommands(std::function<void(const std::string&)> writeLine)
    : write_line_(std::move(writeLine)) {}

// Goes through close so that the order of release does not depend on how the members are declared.
StorageCommands::~StorageCommands() {
  close();
}

// Releases users before what they use: the Acceptors before their storage, and the provider last.
// It may be called with nothing open. node_ stays, as it is made once per process.
void StorageCommands::close() {
  acceptors_.clear();
  ids_.reset();
  acceptor_storage_.reset();
  replicator_storage_.reset();
  provider_.reset();
}

// The number pairs match the shortest and longest argument lists the handlers take, verb included:
// "dump" alone up to "run" with three more. The lambdas hold `this`, so the map must not be used
// after this object is gone.
std::map<std::string, StorageCommands::Command> StorageCommands::commands() {
  return {
      {"acceptor", {1, 4, [this](const auto& args) { return acceptor(args); }}},
      {"backend", {2, 4, [this](const auto& args) { return backend(args); }}},
  };
}

std::string StorageCommands::acceptor(const std::vector<std::string>& args) {
  const std::string& verb = args[0];
  if (verb == "open" && args.size() == 3) {
    // A second open in the same process starts from the files again, not from objects still in
    // memory.
    close();
    provider_ = std::make_unique<paxos::SqliteStorageProvider>(args[1], nullptr);
    replicator_storage_ = provider_->makeReplicatorStorage();
    std::vector<paxos::ReplicatorStorage::LiveRow> rows;
    replicator_storage_->restoreAll(rows);
    state_machine_id_ = args[2];
    // Just the first start on a directory inserts the row; a restart after a kill finds it and
    // keeps what is stored.
    if (!replicator_storage_->exists(state_machine_id_))
      replicator_storage_->insert(state_machine_id_, 0);
    acceptor_storage_ = replicator_storage_->makeAcceptorStorage(state_machine_id_);
    ids_ = replicator_storage_->makeIdGenerator(state_machine_id_);
    if (!node_) node_ = std::make_unique<AcceptorNode>(write_line_);
    // Both Acceptors share one storage and one printer; the configuration id is what tells their
    // promises and replies apart.
    for (std::int64_t configuration : {1, 2}) {
      acceptors_[configuration] = std::make_unique<paxos::Acceptor>(
          node_->local, configuration,
          boost::make_shared<paxos::PrependDelegatingSender<std::int64_t>>(node_->printer,
                                                                           configuration),
          acceptor_storage_, node_->shared, node_->trace);
    }
    return "ok";
  }
  if (!acceptor_storage_) return "error acceptor is not open";
  if (verb == "run" && args.size() == 4) {
    std::mt19937_64 random(toNumber(args[1]));
    const auto from = static_cast<std::int64_t>(toNumber(args[2]));
    const auto count = static_cast<std::int64_t>(toNumber(args[3]));
    for (std::int64_t i = 0; i < count; ++i) {
      const std::int64_t configuration = 1 + static_cast<std::int64_t>(random() % 2);
      // Ballots rise by one with each turn, whether or not the turn uses its number: FROM 301 and
      // N 300 cover 301 to 600. A caller that moves FROM past the last range never repeats a
      // ballot.
      const std::int64_t number = from + i;
      paxos::Acceptor& acceptor = *acceptors_.at(configuration);
      switch (random() % 3) {
        case 0:
          acceptor.handle_p1a(leaderAddress(), ballot(number), 0);
          break;
        case 1: {
          paxos::PValue value;
          value.__set_ballot_number(ballot(number));
          // Slots 1 to 40 only, so a long run accepts again and again in the same slots under
          // higher ballots.
          value.__set_slot_number(1 + static_cast<std::int64_t>(random() % 40));
          paxos::Proposal proposal;
          proposal.__set_id(paxos::makeProposalId(kClient, number));
          proposal.__set_operation("value " + std::to_string(number));
          value.__set_proposal(proposal);
          acceptor.handle_p2a(leaderAddress(), value);
          break;
        }
        default:
          // The line is written after next() has returned, so an id that was printed must not be
          // handed out again after a restart.
          write_line_("id " + std::to_string(ids_->next()));
          break;
      }
    }
    return "ok";
  }
  if (verb == "dump" && args.size() == 1) {
    for (std::int64_t configuration : {1, 2}) {
      write_line_("promise " + std::to_string(configuration) + " " +
                  std::to_string(acceptor_storage_->get_ballot_number(configuration).number));
    }
    std::set<paxos::PValue> values;
    // Slots are drawn from 1 up, so 0 lies below them all.
    acceptor_storage_->accepted_after(0, values);
    for (const auto& value : values) {
      write_line_("stored " + std::to_string(value.slot_number) + " " +
                  std::to_string(value.ballot_number.number));
    }
    return "end";
  }
  return "error usage: acceptor open DIR SMID | acceptor run SEED FROM N | acceptor dump";
}

std::string StorageCommands::backend(const std::vector<std::string>& args) {
  const std::string& verb = args[0];
  if (verb == "run" && args.size() == 4) {
    auto store = openVaultStore(args[1]);
    RaruBackend vault("vault", store);
    RaruBackend other("other", store);
    const std::uint64_t seed = toNumber(args[2]);
    const auto count = static_cast<std::int64_t>(toNumber(args[3]));
    // Continues after the slot the store has reached, so a run following a kill repeats a step
    // that did not get that far.
    const std::int64_t first = vault.getLastExecuted() + 1;
    for (std::int64_t slot = first; slot < first + count; ++slot) {
      performStep(vault, other, seed, slot);
      // Printed once the step is done. A kill between the two leaves the store one slot ahead of
      // the output, which is why the test asks for at least the printed slot.
      write_line_("slot " + std::to_string(slot));
    }
    return "ok";
  }
  if (verb == "last" && args.size() == 2) {
    auto store = openVaultStore(args[1]);
    return "last " + std::to_string(store->getExecuted("vault"));
  }
  if (verb == "dump" && args.size() == 2) {
    auto store = openVaultStore(args[1]);
    for (const auto& line : dumpVault(*store, "vault")) write_line_(line);
    return "end";
  }
  return "error usage: backend run DIR SEED N | backend last DIR | backend dump DIR";
}

}  // namespace raru::testing
