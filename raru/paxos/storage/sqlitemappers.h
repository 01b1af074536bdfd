#pragma once

#include <cstdint>
#include <string>

#include <sqlite3.h>

#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/types.h"

// Row mappers of "paxos.db": they turn the columns of a row on which a
// statement stands into our values. Stored BLOBs are read like any file
// input: through the capped reader, so a truncated value or one announcing
// a length larger than the bytes it has fails at once, without allocating
// that length. A value that does not decode throws StorageError carrying the
// mapper's text and the reader's message under tag_deserialize_err.
// One thread at a time (the one running the statement).
namespace raru::paxos {

// Column 0 as a BallotNumber ("Error reading ballot_number: %1%").
class BNMapper {
 public:
  BallotNumber operator()(sqlite3_stmt* row);

 private:
  net::messaging::ThriftDeserializer reader_;
};

// Columns 0 (ballot), 1 (slot) and 2 (proposal) as a PValue ("Error reading
// pvalue.ballot_number: %1%", "Error reading pvalue.proposal: %1%").
class PValueMapper {
 public:
  PValue operator()(sqlite3_stmt* row);

 private:
  net::messaging::ThriftDeserializer reader_;
};

// Column `column` as a stored state machine id, a binary-protocol string
// ("Error reading rsm_id: %1%").
std::string readStateMachineId(net::messaging::ThriftDeserializer& reader, sqlite3_stmt* row,
                               int column);

// Points `reader` at the bytes of column `column` of `row`.
void resetToColumn(net::messaging::ThriftDeserializer& reader, sqlite3_stmt* row, int column);

// Raises StorageError with `what` under tag_deserialize_err.
[[noreturn]] void raiseDeserializeError(const std::string& what);

}  // namespace raru::paxos
