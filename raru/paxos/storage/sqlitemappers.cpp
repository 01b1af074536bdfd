/*
 * Decodes BLOB columns of the row a statement stands on into ballots, pvalues and state machine
 * ids. Each decode takes the same path: the reader is pointed at the column's bytes, the value is
 * read, and a std::exception on the way becomes a StorageError whose text names the field. One
 * reader serves several columns in turn, so each read has to start with its own reset.
 */
#include "raru/paxos/storage/sqlitemappers.h"

#include <exception>

#include <boost/format.hpp>
#include <boost/throw_exception.hpp>

#include "raru/paxos/storage/sqlite/storageerror.h"

namespace raru::paxos {

void raiseDeserializeError(const std::string& what) {
  BOOST_THROW_EXCEPTION(StorageError() << sqlite::tag_deserialize_err(what));
}

// SQLite's pointer holds only until the statement is stepped, reset or finalized, so the value
// must be read out before the row is left.
void resetToColumn(net::messaging::ThriftDeserializer& reader, sqlite3_stmt* row, int column) {
  // The blob pointer first, then its size: asking for the size first could
  // make SQLite convert the value behind a pointer already taken.
  const void* data = sqlite3_column_blob(row, column);
  const int size = sqlite3_column_bytes(row, column);
  // SQLite gives a null pointer for a zero-length BLOB as well as for NULL; the reader then gets a
  // real address with length 0.
  static const std::uint8_t kNothing = 0;
  reader.reset(data == nullptr ? &kNothing : static_cast<const std::uint8_t*>(data),
               data == nullptr || size < 0 ? 0 : static_cast<std::uint64_t>(size));
}

namespace {

template <typename Struct>
Struct readStruct(net::messaging::ThriftDeserializer& reader, sqlite3_stmt* row, int column,
                  const char* text) {
  Struct value;
  try {
    resetToColumn(reader, row, column);
    reader.read(value);
  } catch (const std::exception& e) {
    raiseDeserializeError((boost::format(text) % e.what()).str());
  }
  return value;
}

}  // namespace

BallotNumber BNMapper::operator()(sqlite3_stmt* row) {
  return readStruct<BallotNumber>(reader_, row, 0, "Error reading ballot_number: %1%");
}

PValue PValueMapper::operator()(sqlite3_stmt* row) {
  PValue value;
  value.__set_ballot_number(
      readStruct<BallotNumber>(reader_, row, 0, "Error reading pvalue.ballot_number: %1%"));
  // The slot is a plain integer column and needs no decoding; a NULL there would read as 0.
  value.__set_slot_number(sqlite3_column_int64(row, 1));
  value.__set_proposal(readStruct<Proposal>(reader_, row, 2, "Error reading pvalue.proposal: %1%"));
  return value;
}

std::string readStateMachineId(net::messaging::ThriftDeserializer& reader, sqlite3_stmt* row,
                               int column) {
  try {
    resetToColumn(reader, row, column);
    return reader.readString();
  } catch (const std::exception& e) {
    raiseDeserializeError((boost::format("Error reading rsm_id: %1%") % e.what()).str());
  }
}

}  // namespace raru::paxos
