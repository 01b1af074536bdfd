/*
 * Parses a pushed byte stream of header and payload pairs and collects its contents until they can
 * replace one state machine's rows. write() cuts the input into parts of needed_ bytes, and
 * parsePart() handles each part and sets needed_ and parse_state_ for the next one. Properties and
 * log entries go to the shadow tables, while configurations and the executed slot stay in memory.
 * The calls run open(), then write() until FINI has arrived, then finish(), which does the swap.
 * Input that breaks the format raises a different exception from a failing database, so callers
 * can tell the two apart.
 */
#include "raru/persistence/sqlitestoreimporter.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include <thrift/Thrift.h>
#include <boost/format.hpp>

#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "common/timer/monotonic.h"
#include "raru/persistence/keyvaluestore.h"
#include "raru/persistence/statetransfer.h"

namespace raru::persistence {

namespace {

// The range check keeps the narrowing cast lossless: 0 and 2147483648 both fall back to the
// default, while 2147483647 is still accepted.
std::uint32_t readMaxRecordSize(const boost::shared_ptr<KeldaLogger>& logger) {
  const std::int64_t value = settings::kMaxSyncStateSize.get();
  if (value < 1 || value > SqliteStoreImporter::kLargestMaxRecordSize) {
    KELDA_LOG(logger, LogLevel::warn, "%1% %2% is out of range, using %3%",
              settings::kMaxSyncStateSize.key, value, SqliteStoreImporter::kDefaultMaxRecordSize);
    return static_cast<std::uint32_t>(SqliteStoreImporter::kDefaultMaxRecordSize);
  }
  return static_cast<std::uint32_t>(value);
}

// Streams come from peers: a peer that keeps sending records of a type we
// do not know must not flood the log.
net::messaging::LogRateLimiter& unknownTypeLimiter() {
  // One limiter is shared by all importers in the process, so opening many streams does not
  // multiply the warnings. The second argument is 60,000,000, which is 60 seconds in the
  // microseconds that monotonicMicros() supplies.
  static net::messaging::LogRateLimiter limiter(20, 60ull * 1000 * 1000);
  return limiter;
}

// Decodes one record of the stream. Bytes that do not decode are the
// peer's, which sent them.
template <typename Record>
void decodeRecord(net::messaging::ThriftDeserializer& reader, Record& record) {
  // Only Thrift's exceptions are translated; others, such as a failed allocation, pass through
  // unchanged.
  try {
    reader.read(record);
  } catch (const apache::thrift::TException& e) {
    throw paxos::PeerInputRefused(std::string("State record does not decode: ") + e.what());
  }
}

}  // namespace

// The base must be constructed first, because readMaxRecordSize() logs through its logger_. The
// size of frame_ must match the initial value of capacity_, which parsePart() trusts when it
// decides whether to grow the buffer.
SqliteStoreImporter::SqliteStoreImporter(std::string inst,
                                         std::shared_ptr<kelda::SharedMutex> storeMutex,
                                         const char* vfsName)
    : SqliteStoreShadow(getLogger("raru.persistence.SqliteStoreImporter"), std::move(inst),
                        std::move(storeMutex), vfsName),
      max_record_size_(readMaxRecordSize(logger_)),
      frame_(new std::uint8_t[kInitialFrameBuffer]) {}

SqliteStoreImporter::~SqliteStoreImporter() {
  // Statements before the connection, which the base closes.
  operation_stmt_.reset();
  property_stmt_.reset();
}

void SqliteStoreImporter::open(const std::string& path) {
  SqliteStoreShadow::open(path);
  // With REPLACE, a record that collides with an earlier one on a unique key takes its place
  // instead of failing the insert.
  prepareStatement(property_stmt_, connection_,
                   "REPLACE INTO shadow.properties (name, value) VALUES (?, ?)");
  prepareStatement(operation_stmt_, connection_,
                   "REPLACE INTO shadow.operation_log VALUES (?, ?, ?, ?)");
  filled_ = 0;
  needed_ = stateTransferHeaderSize;
  // Set last: write() accepts bytes only from here on and throws while the state is still 0.
  parse_state_ = HEADER;
}

void SqliteStoreImporter::write(const std::uint8_t* data, std::uint32_t length) {
  std::uint32_t remaining = length;
  while (remaining > 0 && parse_state_ != FINI_RECEIVED) {
    if (parse_state_ != HEADER && parse_state_ != PAYLOAD) {
      throw PersistenceException("State importer is not open");
    }
    // Copying is needed only when a part is split across calls. Take needed_ = 100: a call with 30
    // bytes stores them in frame_, and a following call with 200 bytes adds 70, parses the part
    // and goes on with the remaining 130 as the next header.
    if (filled_ == 0 && remaining >= needed_) {
      // Whole in the caller's bytes: read in place.
      const std::uint8_t* part = data;
      // Advance before parsing, because parsePart() overwrites needed_ with the size of the next
      // part.
      data += needed_;
      remaining -= needed_;
      parsePart(part, needed_);
      continue;
    }
    const std::uint32_t count = std::min(remaining, needed_ - filled_);
    // Stays within frame_ for a payload, since parsePart() grew the buffer to at least needed_
    // when it read the header.
    std::memcpy(frame_.get() + filled_, data, count);
    data += count;
    remaining -= count;
    filled_ += count;
    if (filled_ < needed_) return;
    parsePart(frame_.get(), needed_);
  }
}

void SqliteStoreImporter::parsePart(const std::uint8_t* part, std::uint32_t size) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(part, size);
  if (parse_state_ == HEADER) {
    if (reader.readI32() != stateTransferMagic) {
      throw paxos::PeerInputRefused("Mangled state stream");
    }
    // The cast turns a negative length into a huge one, so the single comparison below refuses it
    // too: -1 becomes 4294967295, above any permitted maximum.
    const auto announced = static_cast<std::uint32_t>(reader.readI32());
    const std::int32_t type = reader.readI32();
    // Checked before the frame buffer grows to it: the length is the peer's
    // word only.
    if (announced > max_record_size_) {
      throw paxos::PeerInputRefused(
          (boost::format("State record too long: %1%") % announced).str());
    }
    needed_ = announced;
    record_type_ = type;
    if (capacity_ < needed_) {
      // The header being parsed may itself lie in frame_, and this frees it. All three fields
      // therefore have to be read before this point. The old contents need not be copied, as the
      // payload starts at offset 0.
      frame_.reset(new std::uint8_t[needed_]);
      capacity_ = needed_;
    }
    filled_ = 0;
    parse_state_ = PAYLOAD;
    return;
  }

  switch (record_type_) {
    case StateTransferRecordType::PROPERTY: {
      StateTransferPropertyRecord record;
      decodeRecord(reader, record);
      insertProperty(record);
      break;
    }
    case StateTransferRecordType::CONFIGURATION: {
      StateTransferConfigurationRecord record;
      decodeRecord(reader, record);
      configurations_.push_back(std::move(record.configuration));
      break;
    }
    case StateTransferRecordType::OPERATION_LOG_ENTRY: {
      StateTransferOperationLogRecord record;
      decodeRecord(reader, record);
      insertOperation(record);
      break;
    }
    case StateTransferRecordType::FINI: {
      StateTransferFiniRecord record;
      decodeRecord(reader, record);
      // Returns without going back to HEADER, so write() stops consuming and finish() becomes
      // effective.
      seqno_ = record.lastExecutedSeqno;
      parse_state_ = FINI_RECEIVED;
      return;
    }
    default: {
      // The payload of an unknown record has already been consumed by its announced length.
      // Skipping it therefore leaves the stream aligned on the next header.
      if (unknownTypeLimiter().allowLine(logger_, LogLevel::warn, kelda::monotonicMicros(),
                                         "unknown record types")) {
        KELDA_LOG(logger_, LogLevel::warn, "Unknown record type (%1%)", record_type_);
      }
      break;
    }
  }
  // The payload has been dealt with, so the next part is a header, collected from the start of the
  // buffer.
  filled_ = 0;
  needed_ = stateTransferHeaderSize;
  parse_state_ = HEADER;
}

void SqliteStoreImporter::insertProperty(const StateTransferPropertyRecord& record) {
  // One prepared statement serves all property records, and SQLite refuses new bindings on a
  // statement that was stepped but not reset.
  StatementResetter resetter(property_stmt_.get());
  bindText(property_stmt_.get(), 1, record.name);
  bindBlob(property_stmt_.get(), 2, record.value.data(), record.value.size());
  if (sqlite3_step(property_stmt_.get()) != SQLITE_DONE) {
    // The error text is copied before any further SQLite call on this connection can change it.
    const std::string message =
        std::string("insertProperty failed: ") + sqlite3_errmsg(connection_);
    KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
    throw PersistenceException(message);
  }
}

void SqliteStoreImporter::insertOperation(const StateTransferOperationLogRecord& record) {
  StatementResetter resetter(operation_stmt_.get());
  // The INSERT names no columns, so parameters 1 to 4 must follow the column order of
  // shadow.operation_log. The id and the result are bound as blobs because they are byte strings,
  // not necessarily text.
  bindBlob(operation_stmt_.get(), 1, record.client_id.data(), record.client_id.size());
  bindInt64(operation_stmt_.get(), 2, record.client_proposal_id);
  bindInt64(operation_stmt_.get(), 3, record.slot_number);
  bindBlob(operation_stmt_.get(), 4, record.result.data(), record.result.size());
  if (sqlite3_step(operation_stmt_.get()) != SQLITE_DONE) {
    const std::string message =
        std::string("insertOperation failed: ") + sqlite3_errmsg(connection_);
    KELDA_LOG(logger_, LogLevel::fatal, "%1%", message);
    throw PersistenceException(message);
  }
}

bool SqliteStoreImporter::finish() {
  if (parse_state_ != FINI_RECEIVED) return false;

  StatementFinalizer clearProperties, clearConfigurations, clearLog, copyProperties, insertMeta,
      insertConfig, copyLog;
  // Preparing and binding happen before the mutex is taken, so other users of the store are shut
  // out only while rows change.
  prepareStatement(clearProperties, connection_, "DELETE FROM properties WHERE inst=?");
  prepareStatement(clearConfigurations, connection_, "DELETE FROM configurations WHERE inst=?");
  prepareStatement(clearLog, connection_, "DELETE FROM operation_log WHERE inst=?");
  prepareStatement(copyProperties, connection_,
                   "INSERT INTO properties (inst, name, value) SELECT ?, name, value from "
                   "shadow.properties");
  prepareStatement(insertMeta, connection_, "REPLACE INTO meta (inst, seqno) VALUES (?, ?)");
  prepareStatement(insertConfig, connection_,
                   "INSERT INTO configurations (inst, firstslot, data) VALUES (?, ?, ?)");
  prepareStatement(copyLog, connection_,
                   "INSERT INTO operation_log (inst, client_id, client_proposal_id, slot_number, "
                   "result)SELECT ?, client_id, client_proposal_id, slot_number, result   FROM "
                   "shadow.operation_log");
  for (sqlite3_stmt* statement :
       {clearProperties.get(), clearConfigurations.get(), clearLog.get(), copyProperties.get(),
        insertMeta.get(), insertConfig.get(), copyLog.get()}) {
    bindText(statement, 1, inst_);
  }
  bindInt64(insertMeta.get(), 2, seqno_);

  // Locked before the guard is created, so on an exception the guard is destroyed first and the
  // transaction ends while the mutex is still held.
  kelda::WriterLock lock(*store_mutex_);
  TransactionGuard transaction(connection_);
  transaction.begin();

  // The old rows must go before the new ones are inserted, or entries absent from the stream would
  // survive. A stream holding nothing but FINI with slot 57 thus leaves seqno 57 and no
  // properties, configurations or log entries.
  if (sqlite3_step(clearProperties.get()) != SQLITE_DONE) fail("clear properties failed");
  if (sqlite3_step(clearConfigurations.get()) != SQLITE_DONE) fail("clear configurations failed");
  if (sqlite3_step(clearLog.get()) != SQLITE_DONE) fail("clear operation log failed");

  net::messaging::ThriftSerializer encoded;
  for (const paxos::Configuration& configuration : configurations_) {
    configuration.write(&encoded.protocol());
    // The slot comes from the configuration itself, so the order in which configurations arrived
    // does not matter.
    if (sqlite3_bind_int64(insertConfig.get(), 2, configuration.first_slot) != SQLITE_OK) {
      throw PersistenceException("Failed to bind parameter 2");
    }
    // SQLITE_STATIC makes SQLite read the bytes in place, so encoded may be cleared only after the
    // step below.
    if (sqlite3_bind_blob64(insertConfig.get(), 3, encoded.data(), encoded.size(), SQLITE_STATIC) !=
        SQLITE_OK) {
      fail("bind_blob failed");
    }
    if (sqlite3_step(insertConfig.get()) != SQLITE_DONE) fail("insert configuration failed");
    encoded.reset();
    // Resetting keeps the bindings: inst_ stays in parameter 1, and the next round replaces only 2
    // and 3.
    if (sqlite3_reset(insertConfig.get()) != SQLITE_OK) fail("insertConfigStmt reset failed");
  }

  if (sqlite3_step(insertMeta.get()) != SQLITE_DONE) fail("insert meta failed");
  if (sqlite3_step(copyProperties.get()) != SQLITE_DONE) fail("copy properties failed");
  if (sqlite3_step(copyLog.get()) != SQLITE_DONE) fail("copy operation log failed");

  // Deletes and inserts become visible together here, with the mutex still held.
  transaction.commit();
  return true;
}

}  // namespace raru::persistence
