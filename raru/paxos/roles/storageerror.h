#pragma once

#include <exception>

#include <boost/exception/exception.hpp>

namespace raru::paxos {

// The exception of the Paxos storage: a storage result that the storage did
// not expect. It has no text of its own; what went wrong is in its details
// (the storage adds its own, for SQLite sqlite::tag_sqlite_errcode,
// sqlite::tag_sqlite_errmsg or sqlite::tag_deserialize_err), with the
// throwing function, file and line. Read them with
// boost::diagnostic_information or boost::get_error_info.
struct StorageError : virtual boost::exception, virtual std::exception {};

// A constraint failure (for example a row whose primary key exists): callers
// tell an existing row apart from other storage failures by this type.
struct ConstraintViolation : virtual StorageError {};

}  // namespace raru::paxos
