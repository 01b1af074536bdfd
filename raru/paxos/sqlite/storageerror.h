#pragma once

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

struct sqlite3;

namespace raru::paxos {

// The exception of the Paxos storage: a SQLite result that the storage did
// not expect. It has no text of its own; what went wrong is in its details
// (sqlite::tag_sqlite_errcode, sqlite::tag_sqlite_errmsg, or
// sqlite::tag_deserialize_err for a stored value that does not decode), with
// the throwing function, file and line. Read them with
// boost::diagnostic_information or boost::get_error_info.
struct StorageError : virtual boost::exception, virtual std::exception {};

// A constraint failure (for example a row whose primary key exists): callers
// tell an existing row apart from other storage failures by this type.
struct ConstraintViolation : virtual StorageError {};

}  // namespace raru::paxos

namespace raru::paxos::sqlite {

// SQLite's result code, as the connection reported it.
using tag_sqlite_errcode = boost::error_info<struct tag_sqlite_errcode_, int>;
// SQLite's message for that code, or the storage's own account of a result
// that SQLite did not report as an error (a missing row, a refused call).
using tag_sqlite_errmsg = boost::error_info<struct tag_sqlite_errmsg_, std::string>;
// Why a stored value could not be decoded.
using tag_deserialize_err = boost::error_info<struct tag_deserialize_err_, std::string>;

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

// Raises StorageError with `code` and `message` as its details.
[[noreturn]] void raiseStorageError(int code, const std::string& message);

}  // namespace raru::paxos::sqlite
