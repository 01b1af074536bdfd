/*
 * Turns state-transfer records and their type numbers into readable text, the record printers
 * streaming their fields directly.
 */
#include "raru/persistence/statetransfer.h"

#include <ostream>

#include "raru/paxos/roles/types.h"

namespace raru::persistence {

// Looks the value up in the name map that Thrift generates. A number without an entry, such as one
// from a newer peer, still prints: 3 gives FINI, 7 gives 7.
std::ostream& operator<<(std::ostream& out, const StateTransferRecordType::type& value) {
  const auto found = _StateTransferRecordType_VALUES_TO_NAMES.find(static_cast<int>(value));
  if (found != _StateTransferRecordType_VALUES_TO_NAMES.end()) return out << found->second;
  return out << static_cast<std::int32_t>(value);
}

// Name and value go out raw, without quoting or escaping, so NUL and high bytes reach the stream
// unchanged.
std::ostream& operator<<(std::ostream& out, const StateTransferPropertyRecord& record) {
  return out << "StateTransferPropertyRecord(name=" << record.name << ", value=" << record.value
             << ")";
}

std::ostream& operator<<(std::ostream& out, const StateTransferConfigurationRecord& record) {
  return out << "StateTransferConfigurationRecord(configuration=" << record.configuration << ")";
}

std::ostream& operator<<(std::ostream& out, const StateTransferOperationLogRecord& record) {
  return out << "StateTransferOperationLogRecord(client_id=" << record.client_id
             << ", client_proposal_id=" << record.client_proposal_id
             << ", slot_number=" << record.slot_number << ", result=" << record.result << ")";
}

std::ostream& operator<<(std::ostream& out, const StateTransferFiniRecord& record) {
  return out << "StateTransferFiniRecord(lastExecutedSeqno=" << record.lastExecutedSeqno << ")";
}

}  // namespace raru::persistence
