#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace raru::paxos::sqlite {

class Connection;

// Group commit on one Connection: the storage calls that the acceptors make
// while answering the messages of one turn of the replication's event loop
// share one transaction, and whatever the node sends meanwhile (their
// replies first of all) leaves only after that transaction's commit, in the
// order it was sent. One sync then covers a turn's votes instead of one
// sync per vote.
//
// How a group lives:
//   - a Scope (one acceptor reply) opens the group when none is open:
//     "BEGIN DEFERRED TRANSACTION;", and asks the poster to run the group's
//     end at the end of the turn; its statements run inside the group;
//   - hold() keeps an action (a send) until the group ends; it returns false
//     when no group is open, and the caller acts at once;
//   - settle() commits the group, then runs the held actions in order. The
//     poster's task calls it at the end of the turn; so does any use of the
//     connection outside a Scope (another statement, another Transaction:
//     see Connection), so that nothing but acceptor replies ever reads or
//     builds on writes not yet committed, and every other write keeps its
//     own commit as before;
//   - a commit that fails, or a Scope left by an exception, fails the group:
//     it is rolled back, every held action is dropped (the replies are lost
//     as a crashed node's would be: no one hears of a vote that is not on
//     disk), the failure is logged, and settle() throws StorageError. Every
//     write the group held fails, as one failed write fails alone.
//
// Without a poster (the default) a Scope opens nothing: every statement
// commits on its own, as with no group at all.
//
// Owned by a std::shared_ptr (the end-of-turn task holds a weak handle).
// Attaches itself to the connection for its life. Used on the connection's
// thread (the replication's event loop) only; takes no lock. Held actions
// must not throw.
class CommitGroup : public std::enable_shared_from_this<CommitGroup> {
 public:
  using Action = std::function<void()>;
  // Runs an action after the work already queued on the loop.
  using Poster = std::function<void(Action)>;

  // REQUIRES: `connection` has no other group and is in no transaction.
  explicit CommitGroup(std::shared_ptr<Connection> connection);
  // Rolls back an open group (its held actions are dropped unrun) and
  // detaches from the connection. Never throws.
  ~CommitGroup();

  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // Enables grouping: `poster` schedules the end of each group. Call once,
  // before the first Scope.
  void setPoster(Poster poster);

  // The statements of one acceptor reply. Opens the group when grouping is
  // enabled and none is open (throws StorageError when the BEGIN fails;
  // nothing is open then). Its end fails the group when it is left by an
  // exception. Scopes may nest.
  class Scope {
   public:
    explicit Scope(CommitGroup* group);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CommitGroup* const group_;
    const int uncaught_;
  };

  // The two ends of a Scope, for a caller whose scope is not a C++ block.
  // Every beginScope() is followed by one endScope(); `failed`: the scope
  // ended in a failure (then the group fails).
  void beginScope();
  void endScope(bool failed) noexcept;

  // Keeps `action` until the open group ends; false (and `action` unused)
  // when none is open.
  bool hold(Action action);

  // Ends the open group now (nothing when none is open): commits, then runs
  // the held actions in order. Throws StorageError when the commit fails,
  // after failing the group as described above.
  void settle();

  // Whether a group is open.
  bool open() const { return open_; }
  // Whether statements run now belong to the open group (inside a Scope).
  bool inScope() const { return open_ && scopes_ > 0; }

  // How many groups were committed, and failed, since construction.
  std::uint64_t committed() const { return committed_; }
  std::uint64_t failed() const { return failed_; }

  // Fails the open group: rolls back and drops the held actions, logging
  // `why`. Nothing when none is open. Never throws.
  void fail(const char* why) noexcept;

 private:
  const std::shared_ptr<Connection> connection_;
  Poster poster_;
  bool open_ = false;
  int scopes_ = 0;
  std::uint64_t generation_ = 0;  // of the open (or last) group
  std::deque<Action> held_;
  std::uint64_t committed_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace raru::paxos::sqlite
