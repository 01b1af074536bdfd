#include "raru/paxos/storage/sqlite/commitgroup.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>
#include <boost/throw_exception.hpp>

#include "common/classlib/logger.h"
#include "raru/paxos/storage/sqlite/connection.h"
#include "raru/paxos/storage/sqlite/storageerror.h"

namespace raru::paxos::sqlite {

namespace {

const char* const kConnectionLoggerName = "paxos.sqlite.connection";

// Logs one error line under the connection's logger; never throws (callers are
// destructors and failure paths).
template <typename... Args>
void logGroupCommitError(const char* format, const Args&... args) noexcept {
  try {
    auto logger = getLogger(kConnectionLoggerName);
    KELDA_LOG(logger, LogLevel::error, format, args...);
  } catch (...) {
    // No logging service in this process: the caller's outcome stands.
  }
}

// SQLite's account of a failed commit, on one line: the message and code of
// a consensus database failure, else the exception's own text (the vault
// store's names the call and SQLite's message).
std::string failureReason(const std::exception& e) noexcept {
  try {
    const std::string* message = boost::get_error_info<tag_sqlite_errmsg>(e);
    const int* code = boost::get_error_info<tag_sqlite_errcode>(e);
    if (message != nullptr) {
      return code == nullptr ? *message : *message + " (SQLite code " + std::to_string(*code) + ")";
    }
    return e.what();
  } catch (...) {
    return std::string();
  }
}

}  // namespace

CommitGroup::CommitGroup(std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)) {
  connection_->group_ = this;
}

CommitGroup::~CommitGroup() {
  if (open_) {
    // The loop is going with the node: the held replies go unsent, as a
    // stopped node's would, and the votes and performs with them.
    open_ = false;
    held_.clear();
    if (transaction_) {
      transaction_ = false;
      connection_->abandonTransaction();
    }
    if (partner_.abandon) partner_.abandon();
  }
  connection_->group_ = nullptr;
}

void CommitGroup::setPoster(Poster poster) {
  poster_ = std::move(poster);
}

void CommitGroup::setPartner(Partner partner) {
  partner_ = std::move(partner);
}

CommitGroup::Scope::Scope(CommitGroup* group)
    : group_(group), uncaught_(std::uncaught_exceptions()) {
  if (group_ != nullptr) group_->beginScope();
}

CommitGroup::Scope::~Scope() {
  if (group_ != nullptr) group_->endScope(std::uncaught_exceptions() > uncaught_);
}

void CommitGroup::openGroup() {
  open_ = true;
  ++generation_;
  // The end of the turn: the work already queued (the messages that
  // arrived with this one) runs first and joins the group.
  const std::weak_ptr<CommitGroup> weak = weak_from_this();
  const std::uint64_t generation = generation_;
  poster_([weak, generation] {
    const std::shared_ptr<CommitGroup> group = weak.lock();
    // Ended early already (another use of the connection settled it).
    if (!group || !group->open_ || group->generation_ != generation) return;
    try {
      group->settle();
    } catch (const std::exception&) {
      // Logged by settle(); the replies are dropped, as after a failed
      // write.
    }
  });
}

bool CommitGroup::join() {
  if (!poster_) return false;
  if (!open_) openGroup();
  return true;
}

void CommitGroup::beginScope() {
  if (!poster_) return;
  if (!transaction_) {
    connection_->begin(TransactionMode::DEFERRED);
    transaction_ = true;
    if (!open_) openGroup();
  }
  ++scopes_;
}

void CommitGroup::endScope(bool failed) noexcept {
  if (!poster_ || scopes_ == 0) return;
  --scopes_;
  if (failed) fail("a reply failed inside it");
}

bool CommitGroup::hold(Action action, FailureAction onFailure) {
  if (!open_) return false;
  held_.push_back({std::move(action), std::move(onFailure)});
  return true;
}

void CommitGroup::failHeld(std::deque<Held>& held, const std::string& reason) noexcept {
  if (partner_.abandon) partner_.abandon();
  for (auto& entry : held) {
    if (entry.onFailure) entry.onFailure(reason);
  }
}

void CommitGroup::settle() {
  if (!open_) return;
  // Closed before the commits, so that the commit's own statement does not
  // come back here through Connection::enter.
  open_ = false;
  std::deque<Held> held;
  held.swap(held_);
  try {
    if (transaction_) {
      transaction_ = false;
      connection_->commit();
    }
  } catch (const std::exception& e) {
    ++failed_;
    connection_->abandonTransaction();
    logGroupCommitError("Group commit failed; %1% actions held for it are dropped: %2%",
                        held.size(), boost::diagnostic_information(e));
    failHeld(held, failureReason(e));
    throw;
  }
  try {
    if (partner_.commit) partner_.commit();
  } catch (...) {
    ++failed_;
    // Raised as this storage's own failure, with the partner's nested: a
    // caller anywhere (a statement of an acceptor, in the middle of a
    // perform, settles the group early) sees a failure of the node's store
    // by its type, whatever the partner throws.
    std::string reason;
    try {
      throw;
    } catch (const std::exception& e) {
      logGroupCommitError(
          "Group commit of the partner database failed; %1% actions held for it are dropped: "
          "%2%",
          held.size(), boost::diagnostic_information(e));
      reason = failureReason(e);
    } catch (...) {
      logGroupCommitError(
          "Group commit of the partner database failed; %1% actions held for it are dropped: "
          "an exception of unknown type",
          held.size());
    }
    failHeld(held, reason);
    BOOST_THROW_EXCEPTION(StorageError()
                          << tag_storage_message("the commit of the partner database failed: " +
                                                 reason)
                          << boost::errinfo_nested_exception(boost::current_exception()));
  }
  ++committed_;
  for (auto& entry : held) entry.action();
}

void CommitGroup::fail(const char* why, const std::string& cause) noexcept {
  if (!open_) return;
  open_ = false;
  ++failed_;
  std::deque<Held> held;
  held.swap(held_);
  if (transaction_) {
    transaction_ = false;
    connection_->abandonTransaction();
  }
  logGroupCommitError("Group commit abandoned because %1%; %2% actions held for it are dropped",
                      why, held.size());
  std::string reason;
  try {
    reason = cause.empty() ? std::string(why) : cause;
  } catch (...) {
    // Out of memory: the failure actions hear no reason.
  }
  failHeld(held, reason);
}

}  // namespace raru::paxos::sqlite
