// The records of the state-transfer stream: one vault's whole state as a
// sequence of framed records (header written by hand in
// raru/persistence/statetransfer.h, payload one of these structs). Peers of
// every version read these bytes, so field ids and types never change.
// Printed forms are written by hand in raru/persistence/statetransfer.cpp.
namespace cpp raru.persistence

include "../paxos/roles/paxos.thrift"

enum StateTransferRecordType {
  PROPERTY = 0,
  CONFIGURATION = 1,
  OPERATION_LOG_ENTRY = 2,
  FINI = 3
}

struct StateTransferPropertyRecord {
  1: string name,
  2: string value
}

struct StateTransferConfigurationRecord {
  1: paxos.Configuration configuration
}

struct StateTransferOperationLogRecord {
  1: binary client_id,
  2: i64 client_proposal_id,
  3: i64 slot_number,
  4: binary result
}

struct StateTransferFiniRecord {
  1: i64 lastExecutedSeqno
}
