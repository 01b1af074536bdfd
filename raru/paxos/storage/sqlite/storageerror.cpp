#include "raru/paxos/storage/sqlite/storageerror.h"

#include <sqlite3.h>
#include <boost/exception/errinfo_errno.hpp>
#include <boost/throw_exception.hpp>

namespace raru::paxos::sqlite {

void check(int result, sqlite3* handle, int expected) {
  // Read from the connection, which knows more than the bare result (the
  // message names the constraint or the file). Without a connection there
  // is only the result to report; SQLite would answer "out of memory" for
  // any result then.
  const bool constraint = (result & 0xff) == SQLITE_CONSTRAINT;
  if (!constraint && result == expected) return;
  const int code = handle != nullptr ? sqlite3_errcode(handle) : result;
  const std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(result);
  if (constraint) {
    BOOST_THROW_EXCEPTION(ConstraintViolation()
                          << tag_sqlite_errcode(code) << tag_sqlite_errmsg(message));
  }
  BOOST_THROW_EXCEPTION(StorageError() << tag_sqlite_errcode(code) << tag_sqlite_errmsg(message));
}

void raiseStorageError(int code, const std::string& message, int systemError) {
  if (systemError != 0) {
    BOOST_THROW_EXCEPTION(StorageError() << tag_sqlite_errcode(code) << tag_sqlite_errmsg(message)
                                         << boost::errinfo_errno(systemError));
  }
  BOOST_THROW_EXCEPTION(StorageError() << tag_sqlite_errcode(code) << tag_sqlite_errmsg(message));
}

}  // namespace raru::paxos::sqlite
