#pragma once

#include <exception>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

namespace raru::paxos {

// Details of a StorageError, read with boost::get_error_info:
//   - what went wrong, in words: the storage's message (for SQLite, SQLite's
//     message for the result, or the storage's own account of a result that
//     SQLite did not report as an error);
using tag_storage_message = boost::error_info<struct tag_storage_message_, std::string>;
//   - why a stored value could not be decoded.
using tag_decode_error = boost::error_info<struct tag_decode_error_, std::string>;

// The exception of the Paxos storage: a storage result that the storage did
// not expect. What went wrong is in its details (the ones above; the storage
// adds its own, for SQLite sqlite::tag_sqlite_errcode and boost::errinfo_errno
// too), with the throwing function, file and line. Read them with
// boost::diagnostic_information or boost::get_error_info.
struct StorageError : virtual boost::exception, virtual std::exception {
  // The message detail, else the decoding one, else "Paxos storage error":
  // whoever knows only std::exception prints what went wrong. The text lives
  // as long as the exception (its details are shared by its copies).
  const char* what() const noexcept override {
    if (const std::string* message = boost::get_error_info<tag_storage_message>(*this)) {
      return message->c_str();
    }
    if (const std::string* decode = boost::get_error_info<tag_decode_error>(*this)) {
      return decode->c_str();
    }
    return "Paxos storage error";
  }
};

// A constraint failure (for example a row whose primary key exists): callers
// tell an existing row apart from other storage failures by this type.
struct ConstraintViolation : virtual StorageError {};

// A database written by newer software (a schema version above what this
// software knows): nothing this process does can open it, and a restart of
// the same software cannot either.
struct NewerSchema : virtual StorageError {};

}  // namespace raru::paxos
