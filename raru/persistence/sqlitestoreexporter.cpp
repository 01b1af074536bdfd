/*
 * Copies one state machine's rows aside and then serves them as framed records, building each
 * record only when the caller asks for bytes. open() has to succeed first: it fills the shadow
 * tables, configurations_ and seqno_ and sets the state that read() works from. read() then walks
 * properties, configurations, operation log and a closing FINI record. Each of these writes its
 * body to payload_, startRecord() frames it in header_, and the send states drain both buffers
 * before the source state resumes. The position lives in members, so a record may span several
 * calls.
 */
#include "raru/persistence/sqlitestoreexporter.h"

#include <algorithm>
#include <cstring>

#include <sqlite3.h>

#include <boost/format.hpp>

#include "raru/persistence/keyvaluestore.h"
#include "raru/persistence/statetransfer.h"

namespace raru::persistence {

SqliteStoreExporter::SqliteStoreExporter(std::string inst,
                                         std::shared_ptr<kelda::SharedMutex> storeMutex,
                                         const char* vfsName)
    : SqliteStoreShadow(getLogger("raru.persistence.SqliteStoreExporter"), std::move(inst),
                        std::move(storeMutex), vfsName) {}

SqliteStoreExporter::~SqliteStoreExporter() {
  // Statements before the connection, which the base closes.
  log_stmt_.reset();
  properties_stmt_.reset();
}

void SqliteStoreExporter::open(const std::string& path) {
  SqliteStoreShadow::open(path);
  takeSnapshot();
  prepareStatement(properties_stmt_, connection_, "SELECT name, value FROM shadow.properties");
  prepareStatement(log_stmt_, connection_,
                   "SELECT client_id, client_proposal_id, slot_number, result   FROM "
                   "shadow.operation_log");
  // Set last, so that if the steps above throw on a first open, read() still finds state 0 and
  // returns 0 bytes.
  state_ = PROPERTIES;
}

void SqliteStoreExporter::takeSnapshot() {
  StatementFinalizer getMeta, getConfigs, copyProperties, copyLog;
  prepareStatement(getMeta, connection_, "SELECT seqno FROM meta WHERE inst=?");
  prepareStatement(getConfigs, connection_, "SELECT data FROM configurations WHERE inst=?");
  prepareStatement(copyProperties, connection_,
                   "INSERT INTO shadow.properties SELECT name, value FROM properties WHERE inst=?");
  prepareStatement(copyLog, connection_,
                   "INSERT INTO shadow.operation_log SELECT client_id, client_proposal_id, "
                   "slot_number, result   FROM operation_log where inst=?");
  // Each of the four statements takes inst_ as its only parameter. Preparing and binding them
  // before the lock keeps the exclusive section down to the copying itself.
  for (sqlite3_stmt* statement :
       {getMeta.get(), getConfigs.get(), copyProperties.get(), copyLog.get()}) {
    bindText(statement, 1, inst_);
  }

  TransactionGuard transaction(connection_);
  kelda::WriterLock lock(*store_mutex_);
  // Begun with the mutex already held, so that the seqno, the configurations and both copies
  // describe the same moment. A seqno read apart from the rows could claim slots whose effects are
  // missing from the copy.
  transaction.begin();

  int result = sqlite3_step(getMeta.get());
  if (result == SQLITE_ROW) {
    seqno_ = sqlite3_column_int64(getMeta.get(), 0);
  } else if (result == SQLITE_DONE) {
    // A missing meta row is not an error: it counts as slot 0.
    seqno_ = 0;
  } else {
    fail("getMetaStmt failed");
  }

  // The query sets no order, and read() takes configurations from the back: rows read as A, B, C
  // are sent as C, B, A.
  while ((result = sqlite3_step(getConfigs.get())) == SQLITE_ROW) {
    configurations_.push_back(columnConfiguration(getConfigs.get(), 0));
  }
  if (result != SQLITE_DONE) fail("getConfigsStmt failed");

  // An INSERT ... SELECT runs to its end in a single step, so any result but SQLITE_DONE means the
  // copy failed.
  if (sqlite3_step(copyProperties.get()) != SQLITE_DONE) fail("copyPropertiesStmt failed");
  if (sqlite3_step(copyLog.get()) != SQLITE_DONE) fail("copyLogStmt failed");

  // The copies are done; the statements must not keep the read open.
  sqlite3_reset(getMeta.get());
  sqlite3_reset(getConfigs.get());
  transaction.commit();
}

std::int64_t SqliteStoreExporter::lastExecutedSeqno() {
  return seqno_;
}

bool SqliteStoreExporter::hasMore() {
  return state_ != DONE;
}

// Expects the complete record body in payload_, because the length field is taken from its size
// here. pending_ points straight into header_, which must stay unchanged until it has been sent.
// nextState is where read() resumes after the payload: a property passes PROPERTIES to fetch the
// next row, FINI passes DONE.
void SqliteStoreExporter::startRecord(std::int32_t type, int nextState) {
  header_.protocol().writeI32(stateTransferMagic);
  header_.protocol().writeI32(static_cast<std::int32_t>(payload_.size()));
  header_.protocol().writeI32(type);
  pending_ = header_.data();
  pending_count_ = static_cast<std::uint32_t>(header_.size());
  next_state_ = nextState;
  state_ = SEND_HEADER;
}

std::uint32_t SqliteStoreExporter::read(std::uint8_t* buffer, std::uint32_t length) {
  std::uint32_t copied = 0;
  // A state with nothing left to send only changes state_ and loops, so one call can pass over
  // empty sources and still fill the buffer. With length 0 the loop is not entered and no row is
  // consumed.
  while (copied < length) {
    switch (state_) {
      case PROPERTIES: {
        const int result = sqlite3_step(properties_stmt_.get());
        if (result == SQLITE_ROW) {
          StateTransferPropertyRecord record;
          record.name = columnBytes(properties_stmt_.get(), 0);
          record.value = columnBytes(properties_stmt_.get(), 1);
          record.write(&payload_.protocol());
          startRecord(StateTransferRecordType::PROPERTY, PROPERTIES);
        } else if (result == SQLITE_DONE) {
          state_ = CONFIGURATIONS;
        } else {
          // Ends the stream before throwing, so that hasMore() turns false and later reads return
          // 0 instead of stepping the failed statement again.
          state_ = DONE;
          throw PersistenceException(
              (boost::format("Failed to get next row: %1%") % sqlite3_errmsg(connection_)).str());
        }
        break;
      }
      case CONFIGURATIONS: {
        if (configurations_.empty()) {
          state_ = OPERATION_LOG;
          break;
        }
        StateTransferConfigurationRecord record;
        record.configuration = std::move(configurations_.back());
        configurations_.pop_back();
        record.write(&payload_.protocol());
        startRecord(StateTransferRecordType::CONFIGURATION, CONFIGURATIONS);
        break;
      }
      case OPERATION_LOG: {
        const int result = sqlite3_step(log_stmt_.get());
        if (result == SQLITE_ROW) {
          StateTransferOperationLogRecord record;
          record.client_id = columnBytes(log_stmt_.get(), 0);
          record.client_proposal_id = sqlite3_column_int64(log_stmt_.get(), 1);
          record.slot_number = sqlite3_column_int64(log_stmt_.get(), 2);
          record.result = columnBytes(log_stmt_.get(), 3);
          record.write(&payload_.protocol());
          startRecord(StateTransferRecordType::OPERATION_LOG_ENTRY, OPERATION_LOG);
        } else if (result == SQLITE_DONE) {
          state_ = FINI_RECORD;
        } else {
          state_ = DONE;
          throw PersistenceException(
              (boost::format("Failed to get next row: %1%") % sqlite3_errmsg(connection_)).str());
        }
        break;
      }
      case FINI_RECORD: {
        StateTransferFiniRecord record;
        // Goes out after all the data it covers; the next state DONE ends the stream once these
        // bytes are sent.
        record.lastExecutedSeqno = seqno_;
        record.write(&payload_.protocol());
        startRecord(StateTransferRecordType::FINI, DONE);
        break;
      }
      case SEND_HEADER:
      case SEND_PAYLOAD: {
        // Takes what fits: with 100 bytes pending, length 64 and 24 already copied, count is 40.
        // The buffer is then full and 60 bytes wait for the next call, which continues in the same
        // state.
        const std::uint32_t count = std::min(pending_count_, length - copied);
        std::memcpy(buffer + copied, pending_, count);
        copied += count;
        pending_ += count;
        pending_count_ -= count;
        if (pending_count_ > 0) break;
        if (state_ == SEND_HEADER) {
          pending_ = payload_.data();
          pending_count_ = static_cast<std::uint32_t>(payload_.size());
          state_ = SEND_PAYLOAD;
        } else {
          // Both buffers must be empty before the next record. Bytes left in payload_ would be
          // sent again and counted in the next length field.
          header_.reset();
          payload_.reset();
          pending_ = nullptr;
          state_ = next_state_;
        }
        break;
      }
      default:  // DONE, or read before open
        return copied;
    }
  }
  return copied;
}

}  // namespace raru::persistence
