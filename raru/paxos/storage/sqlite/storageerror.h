#pragma once

#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "raru/paxos/roles/storageerror.h"

struct sqlite3;

namespace raru::paxos::sqlite {

// SQLite's result code, as the connection reported it.
using tag_sqlite_errcode = boost::error_info<struct tag_sqlite_errcode_, int>;
// SQLite's message for that code, or the storage's own account of a result
// that SQLite did not report as an error (a missing row, a refused call): the
// error's what().
using tag_sqlite_errmsg = tag_storage_message;
// Why a stored value could not be decoded.
using tag_deserialize_err = tag_decode_error;

// Returns when `result` is acceptable, raises otherwise:
//   - any constraint failure (low 8 bits 19, SQLITE_CONSTRAINT and every
//     extended constraint code) raises ConstraintViolation, even when 19 was
//     expected;
//   - else `result` == `expected` returns;
//   - else StorageError.
// The details are the connection's current code (sqlite3_errcode) and
// message; with no `handle`, `result` itself and SQLite's text for it.
// Thread: the one using the connection.
void check(int result, sqlite3* handle, int expected = 0);

// Raises StorageError with `code` and `message` as its details, and
// `systemError` (an errno value) as boost::errinfo_errno when it is not 0.
[[noreturn]] void raiseStorageError(int code, const std::string& message, int systemError = 0);

}  // namespace raru::paxos::sqlite
