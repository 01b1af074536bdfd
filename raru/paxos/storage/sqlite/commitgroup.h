#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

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
// A partner database (the vault store: its performs of the turn in one
// transaction of its own) joins the same group: join() opens the group
// without a transaction on this connection, settle() commits this
// connection's transaction first, then the partner's, then runs the held
// actions; a failure of either commit, or of the group, rolls back both and
// runs, in order, the failure actions given with the held ones instead (a
// partner's writes are gone then, and whoever counted on them must hear it,
// with the failure's reason: SQLite's message, or why the group was
// abandoned).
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
  // Run instead of a held action when its group fails; `reason` says why
  // (SQLite's account of the failed commit, or why the group was
  // abandoned).
  using FailureAction = std::function<void(const std::string& reason)>;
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
  // Whether grouping is enabled.
  bool grouping() const { return static_cast<bool>(poster_); }

  // The partner database's two ends of its transaction of the turn; each is
  // called at every end of a group and does nothing when the partner has no
  // transaction open. `commit` throws when its commit fails (after which
  // `abandon` is called); `abandon` rolls back and never throws. Call once,
  // before the first join().
  struct Partner {
    std::function<void()> commit;
    std::function<void()> abandon;
  };
  void setPartner(Partner partner);

  // Opens the group when grouping is enabled and none is open, without a
  // transaction on this connection (the partner writes under it). False
  // when grouping is off: nothing opened.
  bool join();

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
  // when none is open. `onFailure`, if any, runs instead of `action` when
  // the group fails (not when the group is destroyed unsettled: the node is
  // going then). Neither may throw.
  bool hold(Action action, FailureAction onFailure = nullptr);

  // Ends the open group now (nothing when none is open): commits this
  // connection's transaction, then the partner's, then runs the held
  // actions in order. Throws StorageError when a commit fails, after
  // failing the group as described above: this connection's own, or one
  // that names the partner's failure (nested in it, whatever its type), so
  // that every caller that settles the group, early or at the end of the
  // turn, sees a failure of the node's store.
  void settle();

  // Whether a group is open (with or without a transaction on this
  // connection).
  bool open() const { return open_; }
  // Whether statements run now belong to the open group (inside a Scope).
  bool inScope() const { return transaction_ && scopes_ > 0; }

  // How many groups were committed, and failed, since construction.
  std::uint64_t committed() const { return committed_; }
  std::uint64_t failed() const { return failed_; }

  // Fails the open group: rolls back both databases, drops the held actions
  // and runs their failure actions, logging `why`. Nothing when none is
  // open. `cause`, when given, is the failure behind `why` and is what the
  // failure actions hear; else they hear `why`. Never throws.
  void fail(const char* why, const std::string& cause = std::string()) noexcept;

 private:
  struct Held {
    Action action;
    FailureAction onFailure;
  };

  // Opens the group and posts its end. REQUIRES: grouping, none open.
  void openGroup();
  // The partner's rollback, then the failure actions of `held`, in order,
  // each told `reason`.
  void failHeld(std::deque<Held>& held, const std::string& reason) noexcept;

  const std::shared_ptr<Connection> connection_;
  Poster poster_;
  Partner partner_;
  bool open_ = false;
  bool transaction_ = false;  // this connection's transaction is open
  int scopes_ = 0;
  std::uint64_t generation_ = 0;  // of the open (or last) group
  std::deque<Held> held_;
  std::uint64_t committed_ = 0;
  std::uint64_t failed_ = 0;
};

}  // namespace raru::paxos::sqlite
