#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/classlib/settings.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/persistence/sqlitestatement.h"
#include "raru/persistence/sqlitestoreshadow.h"
#include "raru/persistence/statetransfer_types.h"

namespace raru::persistence {

// Consumes a state-transfer stream (statetransfer.h) of one state machine
// and, on finish(), replaces that state machine's rows in the store with it
// in one transaction under the store's shared mutex, held exclusively.
// Until then properties and log entries go to the shadow tables and
// configurations and the last executed slot to memory; the store is not
// touched. Made by SqliteStore::createImporter. One stream per importer; one
// whose write() or finish() threw is discarded.
//
// The stream is outside input: a header announcing a payload above the
// configured maximum ("/Raru/Paxos/MaxSyncStateSize", default 256 MiB, at
// most 2 GiB - 1) is refused before anything is allocated for it.
//
// Thread-safety: one thread at a time.
class SqliteStoreImporter : public paxos::StateImporter, public SqliteStoreShadow {
 public:
  static constexpr std::uint32_t kInitialFrameBuffer = 256;
  static constexpr std::int64_t kDefaultMaxRecordSize = settings::kMaxSyncStateSize.defaultValue;
  static constexpr std::int64_t kLargestMaxRecordSize = 2147483647;

  // Reads the maximum record size from the static configuration (a value
  // out of 1 .. 2^31-1 is logged and replaced by the default).
  SqliteStoreImporter(std::string inst, std::shared_ptr<kelda::SharedMutex> storeMutex,
                      const char* vfsName = nullptr);
  ~SqliteStoreImporter() override;

  // Opens the connection and prepares the shadow inserts. Throws the
  // shadow's open failures and "Failed to prepare SQL: ..." as
  // PersistenceException.
  void open(const std::string& path) override;

  // Takes the next `length` bytes of the stream, split anywhere. Ignores
  // bytes after FINI. Throws paxos::PeerInputRefused, the peer's fault, for
  // bytes that are no stream: "Mangled state stream" (bad magic), "State
  // record too long: <n>" (above the maximum), "State record does not
  // decode: ..." (a payload that does not decode). Throws
  // PersistenceException, the node's own, when the store fails:
  // "insertProperty failed: ..." / "insertOperation failed: ..." (logged at
  // fatal level). Skips a record of unknown type with the warning "Unknown
  // record type (<type>)", rate-limited.
  void write(const std::uint8_t* data, std::uint32_t length) override;

  // Before FINI: false, nothing changes. After it: replaces the state
  // machine's properties, configurations, operation log and executed slot
  // with the received ones in one transaction and returns true; throws
  // PersistenceException on failure, the store then keeping its rows.
  // REQUIRES: the caller does not hold the store's mutex.
  bool finish() override;

  // Whether the FINI record has arrived, and the last executed slot it
  // carries (0 before it).
  bool complete() const { return parse_state_ == FINI_RECEIVED; }
  std::int64_t receivedLastExecuted() const { return seqno_; }

 private:
  enum ParseState : int { HEADER = 1, PAYLOAD = 2, FINI_RECEIVED = 3 };

  // Handles one whole header or payload.
  void parsePart(const std::uint8_t* part, std::uint32_t size);
  void insertProperty(const StateTransferPropertyRecord& record);
  void insertOperation(const StateTransferOperationLogRecord& record);

  const std::uint32_t max_record_size_;
  int parse_state_ = 0;
  StatementFinalizer property_stmt_;
  StatementFinalizer operation_stmt_;
  std::unique_ptr<std::uint8_t[]> frame_;
  std::uint32_t capacity_ = kInitialFrameBuffer;
  std::uint32_t filled_ = 0;
  std::uint32_t needed_ = 0;
  std::int32_t record_type_ = 0;
};

}  // namespace raru::persistence
