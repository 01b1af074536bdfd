#pragma once

#include <cstdint>
#include <iosfwd>

#include "raru/persistence/statetransfer_types.h"

// The state-transfer stream: one vault's whole state as a sequence of
// records, each a 12-byte header followed by its payload:
//   magic          4 bytes, big-endian 0x5CA1AB1E
//   payload length 4 bytes, big-endian unsigned
//   record type    4 bytes, big-endian StateTransferRecordType
//   payload        one record struct (statetransfer.thrift), Thrift binary
// Records come as every PROPERTY, every CONFIGURATION (youngest first),
// every OPERATION_LOG_ENTRY, then exactly one FINI, which ends the stream;
// anything after it is ignored. Readers skip records of a type they do not
// know. The split of the bytes into pieces is the carrier's and never
// matters.
namespace raru::persistence {

inline constexpr std::int32_t stateTransferMagic = 0x5CA1AB1E;
inline constexpr std::uint32_t stateTransferHeaderSize = 12;

// Printed forms: the type's name ("PROPERTY", "CONFIGURATION",
// "OPERATION_LOG_ENTRY", "FINI") or its number; each struct as
// "<StructName>(<field>=<value>, ...)".
std::ostream& operator<<(std::ostream& out, const StateTransferRecordType::type& value);
std::ostream& operator<<(std::ostream& out, const StateTransferPropertyRecord& record);
std::ostream& operator<<(std::ostream& out, const StateTransferConfigurationRecord& record);
std::ostream& operator<<(std::ostream& out, const StateTransferOperationLogRecord& record);
std::ostream& operator<<(std::ostream& out, const StateTransferFiniRecord& record);

}  // namespace raru::persistence
