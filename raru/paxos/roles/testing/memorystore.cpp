#include "raru/paxos/roles/testing/memorystore.h"

#include <algorithm>
#include <cstring>

#include <thrift/Thrift.h>
#include <boost/make_shared.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"

namespace raru {
namespace paxos {
namespace testing {

// Counts the write, then lets it pass or throws; the caller changes data only after it returns.
// With crash_at_ at 3, writes 1 and 2 pass, and the third and later ones throw SimulatedCrash. A
// crash takes precedence over a failure planned for the same write number, which then stays in
// failures_.
void MemoryStore::write() {
  ++writes_;
  const bool struck = crashed_ || (crashedElsewhere && crashedElsewhere()) ||
                      (crash_at_ != 0 && writes_ >= crash_at_);
  if (!struck) {
    const auto failing = failures_.find(writes_);
    if (failing == failures_.end()) return;
    // The exception is copied out first because erasing the entry destroys the one in the map. A
    // planned failure strikes once, and later writes go on normally.
    const std::exception_ptr failure = failing->second;
    failures_.erase(failing);
    std::rethrow_exception(failure);
  }
  // The flag is set before the callback runs, so a write made inside onCrash throws without
  // calling onCrash again.
  if (!crashed_) {
    crashed_ = true;
    if (onCrash) onCrash();
  }
  throw SimulatedCrash();
}

// Crashes between writes: nothing is counted or thrown here, but the next write() throws
// SimulatedCrash. A second call does nothing, so onCrash runs once.
void MemoryStore::crashNow() {
  if (crashed_) return;
  crashed_ = true;
  if (onCrash) onCrash();
}

namespace {

struct ConstraintError : ConstraintViolation {
  const char* what() const noexcept override { return "constraint violation: the row exists"; }
};

// Makes 64-bit ids with the row's epoch in the high half and its counter in the low half. Only a
// change of epoch counts as a write; ordinary ids cannot fail.
class MemoryIdGenerator : public IdGenerator {
 public:
  MemoryIdGenerator(MemoryStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  std::int64_t next() override {
    auto& row = store_.rows[id_];
    // At the counter's end the next epoch begins. The write comes before both changes, so if it
    // throws, the row still holds the full counter and the next call tries again.
    if (row.counter == UINT32_MAX) {
      store_.write();
      ++row.epoch;
      row.counter = 0;
    }
    ++row.counter;
    // The cast comes before the shift so that the epoch moves within 64 bits. Epoch 2 and counter
    // 6 give 2 * 4294967296 + 6 = 8589934598.
    return (static_cast<std::int64_t>(row.epoch) << 32) | row.counter;
  }

 private:
  MemoryStore& store_;
  const std::string id_;
};

// Promises are kept per configuration and accepted values per slot, both in key order, which the
// lookups of the last promise and the lowest slot rely on. A state machine with no entry reads as
// null ballot, 0 or no values.
class MemoryAcceptorStorage : public Acceptor::Storage {
 public:
  MemoryAcceptorStorage(MemoryStore& store, std::string id) : store_(store), id_(std::move(id)) {}

  BallotNumber get_ballot_number(std::int64_t configurationId) override {
    const auto* data = stored();
    if (data == nullptr) return nullBallot;
    const auto found = data->promises.find(configurationId);
    return found == data->promises.end() ? nullBallot : found->second;
  }
  void set_ballot_number(std::int64_t configurationId, const BallotNumber& ballot) override {
    store_.write();
    store_.acceptorState[id_].promises[configurationId] = ballot;
  }
  std::int64_t last_promised_configuration() override {
    const auto* data = stored();
    return data == nullptr || data->promises.empty() ? 0 : data->promises.rbegin()->first;
  }
  void accept(const std::vector<PValue>& batch) override {
    // An empty batch is not a write, so it neither moves the write count nor meets a planned
    // failure.
    if (batch.empty()) return;
    store_.write();  // one transaction: all or nothing
    auto& accepted = store_.acceptorState[id_].accepted;
    // A later value for the same slot replaces the earlier one.
    for (const auto& value : batch) accepted[value.slot_number] = value;
  }
  void accepted_after(std::int64_t slot, std::set<PValue>& values) override {
    const auto* data = stored();
    if (data == nullptr) return;
    const auto& accepted = data->accepted;
    // The bound is exclusive: with slots 4, 5 and 7 accepted, asking after 5 yields only 7. Values
    // are added to what the set already holds.
    for (auto it = accepted.upper_bound(slot); it != accepted.end(); ++it)
      values.insert(it->second);
  }
  void erase_all() override {
    store_.write();
    store_.acceptorState.erase(id_);
  }
  std::int64_t min_accepted_slot() override {
    const auto* data = stored();
    return data == nullptr || data->accepted.empty() ? 0 : data->accepted.begin()->first;
  }
  // Removes accepted values up to and including `slot`, and leaves the promises alone. With slots
  // 3, 5 and 8, prune(5) leaves 8, while prune(2) finds nothing to remove and returns without
  // counting a write.
  void prune(std::int64_t slot) override {
    const auto found = store_.acceptorState.find(id_);
    if (found == store_.acceptorState.end()) return;
    auto& accepted = found->second.accepted;
    if (accepted.empty() || accepted.begin()->first > slot) return;
    store_.write();
    accepted.erase(accepted.begin(), accepted.upper_bound(slot));
  }

 private:
  // Reads never create an entry: an erased state machine stays absent.
  const MemoryStore::AcceptorData* stored() const {
    const auto found = store_.acceptorState.find(id_);
    return found == store_.acceptorState.end() ? nullptr : &found->second;
  }

  MemoryStore& store_;
  const std::string id_;
};

class MemoryReplicatorStorage : public ReplicatorStorage {
 public:
  explicit MemoryReplicatorStorage(MemoryStore& store) : store_(store) {}

  // Moves each row to a new epoch under a single write, deleted rows included, and reports only
  // those not deleted. Ids handed out afterwards are above the earlier ones: after epoch 2,
  // counter 9, the next id is epoch 3, counter 1. An empty store costs no write.
  void restoreAll(std::vector<LiveRow>& rows) override {
    if (!store_.rows.empty()) store_.write();
    for (auto& entry : store_.rows) {
      ++entry.second.epoch;
      entry.second.counter = 0;
      if (!entry.second.deleted) rows.push_back({entry.first, entry.second.highestDefunct});
    }
  }
  void insert(const std::string& id, std::int64_t highestDefunct) override {
    // A row marked deleted still counts as existing, so its id can be inserted again only once the
    // row is erased. The refusal comes before the write is counted.
    if (store_.rows.count(id) > 0) throw ConstraintError();
    store_.write();
    auto& row = store_.rows[id];
    const auto tombstone = store_.tombstones.find(id);
    if (tombstone == store_.tombstones.end()) return;
    // An id that comes back continues one epoch above its tombstone, so its new ids cannot repeat
    // those of its former life. The tombstone is used up by this.
    row.epoch = tombstone->second.epoch + 1;
    row.highestDefunct = highestDefunct;
    store_.tombstones.erase(tombstone);
  }
  bool exists(const std::string& id) override { return store_.rows.count(id) > 0; }
  // Only flags the row, which stays until it is erased, and drops the left-out records of this id.
  // An unknown id costs no write.
  void markDeleted(const std::string& id) override {
    const auto found = store_.rows.find(id);
    if (found == store_.rows.end()) return;
    store_.write();
    found->second.deleted = true;
    store_.leftOut.erase(id);
  }
  bool wasDeleted(const std::string& id) override {
    const auto found = store_.rows.find(id);
    return found != store_.rows.end() && found->second.deleted;
  }
  // Leaves no tombstone, unlike eraseAcceptorStateAndRow(), so a later insert of this id does not
  // continue its epoch.
  void erase(const std::string& id) override {
    store_.write();
    store_.rows.erase(id);
  }
  // Drops the acceptor state and turns the row into a tombstone under one write, so a crash leaves
  // both or neither in place. The tombstone keeps the epoch for insert() and the defunct
  // configuration for leftHighestDefunct().
  void eraseAcceptorStateAndRow(const std::string& id) override {
    store_.write();
    store_.acceptorState.erase(id);
    const auto found = store_.rows.find(id);
    if (found == store_.rows.end()) return;
    store_.tombstones[id] = found->second;
    store_.rows.erase(found);
  }
  boost::optional<std::int64_t> leftHighestDefunct(const std::string& id) override {
    const auto found = store_.tombstones.find(id);
    if (found == store_.tombstones.end()) return boost::none;
    return found->second.highestDefunct;
  }
  void setHighestDefunctConfiguration(const std::string& id,
                                      std::int64_t configurationId) override {
    store_.write();
    store_.rows[id].highestDefunct = configurationId;
  }
  void recordLeftOut(const std::string& id, const std::vector<LeftOutMember>& members) override {
    if (members.empty()) return;
    store_.write();
    auto& records = store_.leftOut[id];
    for (const auto& member : members) {
      const auto found = records.find(member.node);
      // The record with the higher configuration wins, and an equal one is replaced. With 7
      // stored, a member with 5 is ignored and one with 7 or 8 takes its place.
      if (found == records.end() || found->second.configurationId <= member.configurationId)
        records[member.node] = member;
    }
  }
  boost::optional<LeftOutMember> leftOut(const std::string& id, const std::string& node) override {
    const auto records = store_.leftOut.find(id);
    if (records == store_.leftOut.end()) return boost::none;
    const auto found = records->second.find(node);
    if (found == records->second.end()) return boost::none;
    return found->second;
  }
  void forgetLeftOut(const std::string& id, const std::vector<std::string>& nodes) override {
    if (nodes.empty()) return;
    store_.write();
    const auto records = store_.leftOut.find(id);
    if (records == store_.leftOut.end()) return;
    for (const auto& node : nodes) records->second.erase(node);
    // The entry of the id goes with its last node, so no empty map stays behind.
    if (records->second.empty()) store_.leftOut.erase(records);
  }
  // Counts the calls only; it does not pass through write(), so no planned failure or crash
  // strikes here.
  void upgradeSchema() override { ++store_.schemaUpgrades; }
  boost::shared_ptr<IdGenerator> makeIdGenerator(const std::string& id) override {
    return boost::make_shared<MemoryIdGenerator>(store_, id);
  }
  boost::shared_ptr<Acceptor::Storage> makeAcceptorStorage(const std::string& id) override {
    return boost::make_shared<MemoryAcceptorStorage>(store_, id);
  }

 private:
  MemoryStore& store_;
};

constexpr std::uint32_t kMagic = 0x5CA1AB1E;
constexpr std::int32_t kConfigurationRecord = 1;
constexpr std::int32_t kLogRecord = 2;
constexpr std::int32_t kFinalRecord = 3;
// Three 32-bit fields of 4 bytes each: magic, payload length, record type.
constexpr std::size_t kHeaderSize = 12;

// Frames one record. The length covers the payload alone, without the header, and the field order
// must match the offsets 0, 4 and 8 that MemoryImporter::write() reads.
void appendRecord(std::string& stream, std::int32_t type, net::messaging::ThriftBuffer& payload) {
  net::messaging::ThriftBuffer header;
  header.protocol().writeI32(static_cast<std::int32_t>(kMagic));
  header.protocol().writeI32(static_cast<std::int32_t>(payload.size()));
  header.protocol().writeI32(type);
  stream.append(reinterpret_cast<const char*>(header.data()), header.size());
  stream.append(reinterpret_cast<const char*>(payload.data()), payload.size());
}

// Needs four bytes from `at` on, which the caller checks. Each byte is made unsigned first, since
// a negative char would fill the upper bits with ones. The bytes 0, 0, 1, 2 give 258.
std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// Hands out a fixed copy of the stream in pieces of the reader's choosing. The last piece may be
// shorter than asked for, and once all is read, read() returns 0.
class MemoryExporter : public StateExporter {
 public:
  MemoryExporter(std::string stream, std::int64_t lastExecuted)
      : stream_(std::move(stream)), last_executed_(lastExecuted) {}
  std::int64_t lastExecutedSeqno() override { return last_executed_; }
  bool hasMore() override { return position_ < stream_.size(); }
  std::uint32_t read(std::uint8_t* buffer, std::uint32_t length) override {
    const std::size_t n = std::min<std::size_t>(length, stream_.size() - position_);
    std::memcpy(buffer, stream_.data() + position_, n);
    position_ += n;
    return static_cast<std::uint32_t>(n);
  }

 private:
  const std::string stream_;
  const std::int64_t last_executed_;
  std::size_t position_ = 0;
};

// Parses records as soon as they are whole; keeps only the unparsed tail.
class MemoryImporter : public StateImporter {
 public:
  MemoryImporter(MemoryStore& store, std::string id) : store_(store), id_(std::move(id)) {}

  void write(const std::uint8_t* data, std::uint32_t length) override {
    if (finished_) return;  // bytes after the final record change nothing
    pending_.append(reinterpret_cast<const char*>(data), length);
    // One call may complete several records or none, so the loop runs while a whole header is
    // pending. It also keeps the subtraction below from wrapping around. With 30 bytes pending and
    // 20 announced, only 18 of the payload are there, and the record waits for the next call.
    while (!finished_ && pending_.size() >= kHeaderSize) {
      if (bigEndian32(pending_, 0) != kMagic) throw PeerInputRefused("Mangled state stream");
      const std::size_t announced = bigEndian32(pending_, 4);
      if (pending_.size() - kHeaderSize < announced) return;
      // The stream is the peer's: what does not decode is its fault.
      try {
        parse(static_cast<std::int32_t>(bigEndian32(pending_, 8)),
              pending_.substr(kHeaderSize, announced));
      } catch (const apache::thrift::TException& e) {
        throw PeerInputRefused(e.what());
      }
      // Dropped only after parsing, so the next record's header starts at offset 0 again.
      pending_.erase(0, kHeaderSize + announced);
    }
  }

  // Returns false until the final record has come, and then changes nothing in the store.
  // Otherwise it replaces the whole application state of this id under one write, so a partly
  // received stream never shows in the store.
  bool finish() override {
    if (!finished_) return false;
    store_.write();
    store_.apps[id_] = state_;
    return true;
  }

 private:
  // Decodes one payload into the importer's own state. The fields must be read in the order in
  // which exportStream() writes them.
  void parse(std::int32_t type, const std::string& payload) {
    net::messaging::ThriftDeserializer reader;
    reader.reset(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    switch (type) {
      case kConfigurationRecord: {
        Configuration configuration;
        reader.read(configuration);
        state_.configurations.push_back(configuration);
        break;
      }
      case kLogRecord: {
        OperationLogEntry entry;
        reader.read(entry.id);
        entry.slot = reader.readI64();
        entry.result = reader.readString();
        state_.log.push_back(entry);
        break;
      }
      case kFinalRecord:
        state_.lastExecuted = reader.readI64();
        // Ends the loop in write() and lets finish() succeed.
        finished_ = true;
        break;
      default:
        break;  // an unknown record is skipped
    }
  }

  MemoryStore& store_;
  const std::string id_;
  std::string pending_;
  MemoryStore::AppData state_;
  bool finished_ = false;
};

}  // namespace

boost::shared_ptr<ReplicatorStorage> MemoryStorageProvider::makeReplicatorStorage() {
  return boost::make_shared<MemoryReplicatorStorage>(store_);
}

// Returns 0 for a state machine without stored state, and creates none by asking.
std::int64_t MemoryStateMachine::getLastExecuted() {
  const auto found = store_.apps.find(id_);
  return found == store_.apps.end() ? 0 : found->second.lastExecuted;
}

std::string MemoryStateMachine::execute(const ProposalId& id, std::int64_t slot,
                                        const std::string& request) {
  // The last executed slot and the log entry change together after this one write, so a crash here
  // leaves the operation wholly unexecuted.
  store_.write();
  auto& app = store_.apps[id_];
  app.lastExecuted = slot;
  app.log.push_back({id, slot, "done:" + request});
  return "done:" + request;
}

bool MemoryStateMachine::executeConditionalConfigurationChange(const ProposalId& id,
                                                               std::int64_t slot,
                                                               std::int64_t maxConfigurationId,
                                                               const Configuration& configuration,
                                                               std::string& result) {
  store_.write();
  auto& app = store_.apps[id_];
  // The change is accepted only if its proposer knew the latest configuration, which is identified
  // by its first slot. With the latest at 10, a maximum of 9 is refused and 10 accepted. With no
  // configurations stored, it is accepted.
  const bool accepted =
      app.configurations.empty() || maxConfigurationId >= app.configurations.back().first_slot;
  if (accepted) app.configurations.push_back(configuration);
  result = accepted ? "accepted" : "refused";
  // A refused change uses up its slot and is logged too, so findPerformed() finds it with its
  // result.
  app.lastExecuted = slot;
  app.log.push_back({id, slot, result});
  return accepted;
}

// Advances the last executed slot without a log entry.
void MemoryStateMachine::executeNoOps(std::int64_t slot) {
  store_.write();
  store_.apps[id_].lastExecuted = slot;
}

// Ignores the request and returns the logged results in order, joined by commas, such as
// "done:a,done:b", so the value shows what was executed and in which order. The two switches make
// it fail before `lastExecuted` is touched: one with a plain runtime error, the other with an
// UnperformableCommand.
std::string MemoryStateMachine::executeRead(const std::string&, std::int64_t& lastExecuted) const {
  if (readThrows) throw std::runtime_error("read failed");
  if (readRefuses) {
    struct Refused : UnperformableCommand {
      const char* what() const noexcept override { return "request refused"; }
    };
    throw Refused();
  }
  std::string value;
  const auto found = store_.apps.find(id_);
  lastExecuted = 0;
  if (found == store_.apps.end()) return value;
  lastExecuted = found->second.lastExecuted;
  for (const auto& entry : found->second.log) {
    if (!value.empty()) value += ",";
    value += entry.result;
  }
  return value;
}

// Both slot bounds are inclusive, and matches are appended to `entries` in log order.
void MemoryStateMachine::getOperationResult(const std::string& clientId, std::int64_t fromSlot,
                                            std::int64_t toSlot,
                                            std::vector<OperationLogEntry>& entries) {
  for (const auto& entry : store_.apps[id_].log)
    if (entry.id.client_id == clientId && entry.slot >= fromSlot && entry.slot <= toSlot)
      entries.push_back(entry);
}

std::optional<OperationLogEntry> MemoryStateMachine::findPerformed(const ProposalId& id,
                                                                   std::int64_t fromSlot) {
  const auto found = store_.apps.find(id_);
  if (found == store_.apps.end()) return std::nullopt;
  // The log runs in slot order: the search stops below `fromSlot`.
  const auto& log = found->second.log;
  // Runs from the newest entry back, so the latest match is returned. With slots 3, 7 and 9 and
  // `fromSlot` 7, it looks at 9 and 7 and stops at 3.
  for (auto entry = log.rbegin(); entry != log.rend() && entry->slot >= fromSlot; ++entry)
    if (entry->id == id) return *entry;
  return std::nullopt;
}

// Keeps the log whole, so executeRead() and the export still show every logged result.
void MemoryStateMachine::pruneOperationLog(const std::string&, std::int64_t) {}

void MemoryStateMachine::getConfigurations(std::deque<Configuration>& configurations) {
  const auto found = store_.apps.find(id_);
  if (found == store_.apps.end()) return;
  configurations.insert(configurations.end(), found->second.configurations.begin(),
                        found->second.configurations.end());
}

void MemoryStateMachine::pruneConfigurations(std::int64_t defunct) {
  store_.write();
  auto& configurations = store_.apps[id_].configurations;
  // Looks only at the front, which relies on the configurations standing in order of first slot.
  // With first slots 1, 10 and 20, a `defunct` of 10 leaves only 20.
  while (!configurations.empty() && configurations.front().first_slot <= defunct)
    configurations.pop_front();
}

// Removes the application state only; the row and the acceptor state of this id belong to the
// replicator storage.
void MemoryStateMachine::eraseAll() {
  store_.write();
  store_.apps.erase(id_);
}

// Writes configurations, then the log, then the final record, which must come last because the
// importer ignores what follows it. Without stored state the stream is just a final record with 0,
// which an importer can still finish.
std::string MemoryStateMachine::exportStream() const {
  std::string stream;
  const auto found = store_.apps.find(id_);
  std::int64_t lastExecuted = 0;
  if (found != store_.apps.end()) {
    for (const auto& configuration : found->second.configurations) {
      net::messaging::ThriftBuffer payload;
      configuration.write(&payload.protocol());
      appendRecord(stream, kConfigurationRecord, payload);
    }
    for (const auto& entry : found->second.log) {
      net::messaging::ThriftBuffer payload;
      entry.id.write(&payload.protocol());
      payload.protocol().writeI64(entry.slot);
      payload.serializer().writeString(entry.result);
      appendRecord(stream, kLogRecord, payload);
    }
    lastExecuted = found->second.lastExecuted;
  }
  net::messaging::ThriftBuffer payload;
  payload.protocol().writeI64(lastExecuted);
  appendRecord(stream, kFinalRecord, payload);
  return stream;
}

// When `exportedBytes` is set, it replaces the real stream, while the last executed slot still
// comes from the store.
boost::shared_ptr<StateExporter> MemoryStateMachine::getStateExporter() {
  // The bytes are taken now: a snapshot, whatever executes later.
  return boost::make_shared<MemoryExporter>(exportedBytes ? *exportedBytes : exportStream(),
                                            getLastExecuted());
}

boost::shared_ptr<StateImporter> MemoryStateMachine::getStateImporter() {
  return boost::make_shared<MemoryImporter>(store_, id_);
}

boost::shared_ptr<StateMachine> MemoryStateMachineFactory::create(
    const std::string& id, const Configuration& initialConfiguration) {
  store_.write();
  // Sets only the configurations, after the write, so a crash above leaves no trace of the new
  // state machine.
  store_.apps[id].configurations = {initialConfiguration};
  return open(id);
}

// Gives a new object over whatever the store holds for the id, without checking that there is any
// state and without a write. Each one is also noted in `opened`, including those made through
// create().
boost::shared_ptr<StateMachine> MemoryStateMachineFactory::open(const std::string& id) {
  auto made = boost::make_shared<MemoryStateMachine>(store_, id);
  opened.push_back(made);
  return made;
}

}  // namespace testing
}  // namespace paxos
}  // namespace raru
