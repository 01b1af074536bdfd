#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/persistence/sqlitestatement.h"
#include "raru/persistence/sqlitestoreshadow.h"

namespace raru::persistence {

// Produces the state-transfer stream (statetransfer.h) of one state
// machine. open() takes a consistent snapshot of its rows (under the store's
// shared mutex, held exclusively, in one transaction) into the shadow
// tables and memory; read() then hands the stream out in chunks of the
// caller's size without any lock, so the vault keeps working meanwhile.
// Made by SqliteStore::createExporter.
//
// Thread-safety: one thread at a time.
class SqliteStoreExporter : public paxos::StateExporter, public SqliteStoreShadow {
 public:
  // `storeMutex`: the store's shared mutex; `vfsName` as for the store.
  SqliteStoreExporter(std::string inst, std::shared_ptr<kelda::SharedMutex> storeMutex,
                      const char* vfsName = nullptr);
  ~SqliteStoreExporter() override;

  // Opens the connection and takes the snapshot. Throws
  // PersistenceException ("getMetaStmt failed: ...", "getConfigsStmt
  // failed: ...", "copyPropertiesStmt failed: ...", "copyLogStmt failed:
  // ...", logged at fatal level; "begin txn failed: ...", "commit txn
  // failed: ...", "Failed to prepare SQL: ...", not logged; and the shadow's
  // open failures), or Thrift's decoding exception for a stored
  // configuration that does not decode; the store's mutex is released and
  // the snapshot transaction rolled back then.
  // REQUIRES: the caller does not hold the store's mutex.
  void open(const std::string& path) override;

  // The snapshot's last executed slot (0 when it had none).
  std::int64_t lastExecutedSeqno() override;
  // False once the last byte of the FINI record has been handed out, or a
  // read failed.
  bool hasMore() override;
  // Copies up to `length` next bytes of the stream to `buffer` and returns
  // the count; 0 for length 0 or at the end. Throws PersistenceException
  // "Failed to get next row: ..." (the stream then ends).
  std::uint32_t read(std::uint8_t* buffer, std::uint32_t length) override;

 private:
  enum State : int {
    PROPERTIES = 1,
    CONFIGURATIONS = 2,
    OPERATION_LOG = 3,
    FINI_RECORD = 4,
    SEND_HEADER = 5,
    SEND_PAYLOAD = 6,
    DONE = 7,
  };

  void takeSnapshot();
  // Writes the header of the record now in the payload serializer and
  // starts handing it out.
  void startRecord(std::int32_t type, int nextState);

  StatementFinalizer properties_stmt_;
  StatementFinalizer log_stmt_;
  int state_ = 0;
  int next_state_ = 0;
  net::messaging::ThriftSerializer header_;
  net::messaging::ThriftSerializer payload_;
  const std::uint8_t* pending_ = nullptr;
  std::uint32_t pending_count_ = 0;
};

}  // namespace raru::persistence
