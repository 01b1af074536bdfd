#pragma once

#include <boost/shared_ptr.hpp>

#include "common/classlib/logger.h"

namespace sqlite {

// Routes SQLite's error log into a logger. SQLite's log callback is a
// process-wide setting made once, before SQLite initialises; the bridge
// object designates the logger the callback writes to. While no bridge exists
// (before the first, after the last) the callback drops SQLite's messages.
//
// Levels by the code's primary part: SQLITE_OK and SQLITE_NOTICE at info,
// SQLITE_CONSTRAINT at debug, every other code at error; the text is
// "<sqlite3_errstr(code)> (<code>) <message>" ("NULL" for a missing message).
//
// Thread-safety: the constructor and destructor run on the starting thread;
// the callback runs on whichever thread SQLite logs from, also while a bridge
// is being destroyed (it then logs through the logger it already took, or
// drops the message).
class SqliteLogBridge {
 public:
  // Installs the callback (unless already installed) and makes this bridge
  // the one the callback writes to; logs "SQLite log bridge installed
  // successfully.". When SQLite refuses the callback (it is already
  // initialised without it), logs "Could not assign SQLite log bridge (error
  // code N)" at fatal level and ends the process with status 240.
  // REQUIRES: `logger` is not empty.
  explicit SqliteLogBridge(boost::shared_ptr<KeldaLogger> logger);

  // Stops the callback from writing to this bridge's logger. SQLite keeps the
  // callback, which then drops messages until another bridge is made.
  ~SqliteLogBridge();

  SqliteLogBridge(const SqliteLogBridge&) = delete;
  SqliteLogBridge& operator=(const SqliteLogBridge&) = delete;

  // Installs the callback with sqlite3_config(SQLITE_CONFIG_LOG) once per
  // process; later calls return SQLITE_OK at once. Returns SQLite's result
  // (SQLITE_MISUSE when SQLite has been initialised before). Any thread.
  static int installCallback();

  // The callback SQLite calls. Never lets an exception out: one that escapes
  // the logging ends the process through abortWithContext. Any thread.
  static void sqlite_log_bridge_impl(void* context, int code, const char* message) noexcept;

 private:
  boost::shared_ptr<KeldaLogger> logger_;
};

}  // namespace sqlite
