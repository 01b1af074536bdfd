#include "raru/paxos/sqlite/commitgroup.h"

#include <exception>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "common/classlib/logger.h"
#include "raru/paxos/sqlite/connection.h"

namespace raru::paxos::sqlite {

namespace {

const char* const kLoggerName = "paxos.sqlite.connection";

// Logs one error line; never throws (callers are destructors and failure
// paths).
template <typename... Args>
void logError(const char* format, const Args&... args) noexcept {
  try {
    auto logger = getLogger(kLoggerName);
    KELDA_LOG(logger, LogLevel::error, format, args...);
  } catch (...) {
    // No logging service in this process: the caller's outcome stands.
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
    // stopped node's would, and the votes with them.
    open_ = false;
    held_.clear();
    connection_->abandonTransaction();
  }
  connection_->group_ = nullptr;
}

void CommitGroup::setPoster(Poster poster) {
  poster_ = std::move(poster);
}

CommitGroup::Scope::Scope(CommitGroup* group)
    : group_(group), uncaught_(std::uncaught_exceptions()) {
  if (group_ != nullptr) group_->beginScope();
}

CommitGroup::Scope::~Scope() {
  if (group_ != nullptr) group_->endScope(std::uncaught_exceptions() > uncaught_);
}

void CommitGroup::beginScope() {
  if (!poster_) return;
  if (!open_) {
    connection_->begin(TransactionMode::DEFERRED);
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
  ++scopes_;
}

void CommitGroup::endScope(bool failed) noexcept {
  if (!poster_ || scopes_ == 0) return;
  --scopes_;
  if (failed) fail("a reply failed inside it");
}

bool CommitGroup::hold(Action action) {
  if (!open_) return false;
  held_.push_back(std::move(action));
  return true;
}

void CommitGroup::settle() {
  if (!open_) return;
  // Closed before the commit, so that the commit's own statement does not
  // come back here through Connection::enter.
  open_ = false;
  std::deque<Action> held;
  held.swap(held_);
  try {
    connection_->commit();
  } catch (const std::exception& e) {
    ++failed_;
    connection_->abandonTransaction();
    logError("Group commit failed; %1% messages held for it are dropped: %2%", held.size(),
             boost::diagnostic_information(e));
    throw;
  }
  ++committed_;
  for (auto& action : held) action();
}

void CommitGroup::fail(const char* why) noexcept {
  if (!open_) return;
  open_ = false;
  ++failed_;
  const std::size_t dropped = held_.size();
  held_.clear();
  connection_->abandonTransaction();
  logError("Group commit abandoned because %1%; %2% messages held for it are dropped", why,
           dropped);
}

}  // namespace raru::paxos::sqlite
