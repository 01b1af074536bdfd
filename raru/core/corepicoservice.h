#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/eventpublisher.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "raru/paxos/host/replicator.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/vault/raruservice.h"

namespace raru {

class RaruBackend;

// The vault service in which every vault is a replicated state machine of its
// own, hosted by this node's Replicator, with its key-value data in the
// SQLite file "raru.db" of the vault directory. Each vault operation becomes
// a call on the vault's replicated state machine (compare-and-execute a
// replicated command, read a quorum read, set-view a reconfiguration,
// read-view a configuration query); results are decoded, and consensus codes
// converted into vault codes (toRaruError). The service also relays the
// key-value events of every vault backend to its own subscribers.
//
// Errors: Raru 1 while not started (also when a call meets the service being
// stopped), Raru 2 for a vault this node does not host, the converted code of
// a refusal; system-category EEXIST (creation of an existing vault), ENOMEM
// (a creation beyond the node's bound on vaults), EINVAL
// (a view or id refused below), EDEADLK (a call that waits for "RaruSvc" made
// on "RaruSvc" itself), EBADMSG (a result that does not decode), EOPNOTSUPP
// (control commands).
//
// Threads: the owner constructs, starts, stops and destroys the service, one
// call at a time. Vault operations may come from any thread but "RaruSvc"
// (there they answer EDEADLK), also while stop runs. Every completion
// callback, the relay of events and every replicated state machine run on
// the "RaruSvc" event loop thread. An exception thrown by a caller's
// callback or by an event subscriber is logged (rate-limited) and goes no
// further.
class CoreRaruService : public detail::RaruService,
                        public EventPublisher<AddEvent>,
                        public EventPublisher<EraseEvent>,
                        public EventPublisher<SetEvent> {
 public:
  // Makes the node's Replicator at start: node id, the backend factory, the
  // vault directory (where the consensus storage lives), the "RaruSvc" loop
  // and whether Paxos messages are delivered at once. Runs on the owner's
  // thread; throws what the Replicator's creation throws.
  using ReplicatorMaker = std::function<boost::shared_ptr<paxos::Replicator>(
      const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
      const std::filesystem::path& directory, kelda::EventLoop& loop, bool start)>;

  // A vault id longer than this is refused by the creations (EINVAL), as the
  // replication host refuses to create one for a peer.
  static constexpr std::size_t kMaxVaultIdBytes = paxos::Replicator::kMaxStateMachineIdBytes;

  // Reads "/Raru/DirLocation" (the vault directory; default the instance
  // directory's "raru"), "/Raru/EventQuota" (20) and "/Raru/EventQuotaLimit"
  // (60) and builds the "RaruSvc" loop; starts nothing. Throws
  // std::invalid_argument when the quotas do not satisfy
  // 0 < quota < limit.
  explicit CoreRaruService(ReplicatorMaker makeReplicator);
  // Stops the service when it is still started.
  ~CoreRaruService() override;

  // start(true).
  int start() override;
  // Clears the started flag first (calls from then on answer Raru 1), stops
  // the loop and joins its thread (waiting calls then answer Raru 1), waits
  // until no call still uses the replicator, closes the relays, releases
  // the replicator and then completes every accepted operation whose
  // callback has not run with Raru 4 "Timed out": its outcome is unknown.
  // Returns 0. Also the clean-up of a failed start. The owner's thread
  // only, never "RaruSvc" (it joins that thread).
  int stop() override;

  // What start(bool) did.
  enum class StartResult {
    started,  // started now, or started already
    failed,   // a step failed: logged "Exception during startup: ...", stop run
  };
  // Resolves a symbolic link at the vault directory (a relative target
  // against the link's directory), creates the directory, links the default
  // directory to it when nothing is there, starts the loop thread, opens
  // "raru.db" and makes the replicator, which delivers Paxos messages once
  // `startReplicator` is set or startReplicator() is called.
  StartResult start(bool startReplicator);
  // The text of the exception that failed the last start (for "raru.db",
  // SQLite's reason with it; for "paxos.db", "Failed to open Paxos database
  // "<path>": " and the storage's reason); empty after a start that
  // succeeded.
  std::string startFailure() const override EXCLUDES(mutex_);
  // That exception; a failure to open either database carries what failed
  // it as its nested exception (std::nested_exception): the
  // sqlite::OpenError of "raru.db", the Paxos storage's StorageError of
  // "paxos.db". Null after a start that succeeded.
  std::exception_ptr startFailureCause() const override EXCLUDES(mutex_);
  // Lets the replicator deliver Paxos messages (once); nothing when not
  // started.
  void startReplicator();
  // Connects the three relays to `backend`'s publishers. Called by the
  // backend factory for every backend it opens ("RaruSvc").
  void subscribeTo(RaruBackend& backend);

  // The vault directory; after start the resolved one.
  std::filesystem::path getDataDirectory() override;

  // The creations: Raru 1, EDEADLK, EINVAL (an id over kMaxVaultIdBytes, or
  // for the view form a view checkView() refuses), EEXIST when the vault
  // exists, ENOMEM when the node holds as many vaults as it may (the
  // replicator's bound; nothing is made), else success once created. The
  // replicator's exceptions pass to the caller: std::logic_error "RSM <id>
  // exists or previously existed" (an id used before), std::runtime_error
  // "Failed to create RSM <id>: <reason>" (a creation that failed part
  // way, of which nothing is left).
  boost::system::error_code createVault(const std::string& vaultId) override;
  boost::system::error_code createVaultWithView(const std::string& vaultId,
                                                const View& view) override;
  // Raru 1, EDEADLK; success for a vault not hosted here; else the
  // replicator's result, unconverted (a consensus code).
  boost::system::error_code destroyVault(const std::string& vaultId) override;

  // Raru 1, EDEADLK, EINVAL (setView and setViewConditional: a view
  // checkView() refuses; the compare-and-executes: a request
  // checkCompareAndExecuteRequest refuses, which no replica could
  // perform), Raru 2, else the converted immediate result; on
  // success the callback follows as the interface says. The time-out of
  // readView is not used; isTransitionalView is not used.
  boost::system::error_code readView(const std::string& vaultId,
                                     boost::posix_time::time_duration timeout,
                                     ReadViewCallback callback) override;
  boost::system::error_code setView(const std::string& vaultId, const View& view,
                                    SetViewCallback callback, bool isTransitionalView) override;
  boost::system::error_code setViewConditional(const std::string& vaultId, const View& view,
                                               std::int64_t maxViewId,
                                               SetViewConditionalCallback callback) override;
  boost::system::error_code read(const std::string& vaultId, const std::vector<std::string>& keys,
                                 boost::posix_time::time_duration timeout,
                                 ReadCallback callback) override;
  // compareMatched is compareSuccess; mismatchIndex is -1 when every
  // comparator held, else the first failed comparator's index (0 when the
  // result names none).
  boost::system::error_code compareAndExecute(const std::string& vaultId,
                                              const std::vector<Comparator>& comparators,
                                              const std::vector<Action>& actions,
                                              CompareAndExecuteCallback callback) override;
  boost::system::error_code compareAndExecuteEx(const std::string& vaultId,
                                                const std::vector<Comparator>& comparators,
                                                const std::vector<Action>& actions,
                                                CompareAndExecuteExCallback callback) override;

  // The replicator's consensus statistics on `logger` at `level`; nothing
  // while not started.
  void logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) override;
  // Always (EOPNOTSUPP, "").
  std::pair<boost::system::error_code, std::string> executeControlCommand(
      const std::string& command) override;
  // Raru 1 (map emptied); else every vault of this node with records in
  // "raru.db" and success; sets "raru-cached-persisted-vaults" to their
  // number. Reads this node's store without consensus, under the store's
  // shared lock. Throws the store's PersistenceException. Not on "RaruSvc"
  // inside an event handler (the backend holds the store's lock then).
  boost::system::error_code enumerateVaults(std::map<std::string, KeyValueSet>& vaults) override;

  // Raru 1; else the ids of every vault of this node, ascending.
  boost::system::error_code listVaultIds(std::deque<std::string>& ids);
  // Raru 1 (records untouched); Raru 2 when "raru.db" holds no record of the
  // vault; else success with its records. As enumerateVaults for threads,
  // locks and failures.
  boost::system::error_code readPersistedVault(const std::string& vaultId, KeyValueSet& records);
  // As above for the records whose keys match `pattern` (the store's LIKE,
  // as the backend runs a GET or ERASE pattern): Raru 2 when none does.
  // This node's copy only.
  virtual boost::system::error_code readPersistedVault(const std::string& vaultId,
                                                       const std::string& pattern,
                                                       KeyValueSet& records);
  // Raru 1 (value untouched); Raru 2 when "raru.db" holds no record named
  // exactly `key` in the vault; else success with its value. As
  // enumerateVaults for threads, locks and failures.
  boost::system::error_code readPersistedRecord(const std::string& vaultId, const std::string& key,
                                                std::string& value);
  // Raru 1 (members untouched); Raru 2 when "raru.db" holds no
  // configuration of the vault with a member; else success with the
  // members of the youngest configuration stored for it: the one its
  // replicas here last performed (or were created with), node -> weight
  // (read as unsigned; a node listed twice keeps its weight in the
  // configuration's order, as readView does). What the vault decided, not
  // what a peer proposed or a join brought. As enumerateVaults for
  // threads, locks and failures; also from an event handler on
  // "RaruSvc", as it reads through the reading connection.
  boost::system::error_code readMembers(const std::string& vaultId, View& members);

  // Whether `view` can be proposed: not empty, every weight at most
  // 2^31 - 1 and the sum of the weights above 0 and at most 2^31 - 1 (peers
  // add the weights in 32 bits). A member of weight 0 is allowed. A view
  // that fails would stall the vault for good.
  static bool checkView(const View& view);

 private:
  class Outstanding;
  template <typename E>
  class Relay;
  class CallGuard;
  // The outcome of a compare-and-execute: code, compareMatched,
  // mismatchIndex, values.
  using CaeOutcome = std::function<void(const boost::system::error_code&, bool, int, KeyValueSet&)>;

  // On failure of a step of start: logs and stops; returns failed. Call
  // inside the handler of `failure`, which it keeps as the cause.
  StartResult failStart(const std::exception& failure);
  // Start steps 1 to 3: resolves the vault directory, creates it, links the
  // default directory to it.
  void prepareDirectories() EXCLUDES(mutex_);
  boost::system::error_code create(const std::string& vaultId, const View* view);
  // The course every operation on a state machine shares: Raru 1,
  // EDEADLK, `refusal`, Raru 2; then `call` (state machine, outstanding
  // entry, immediate code) and the converted immediate code. `timeOut` runs
  // the caller's callback with Raru 4 when stop finds it still owed.
  template <typename Call>
  boost::system::error_code runOperation(const std::string& vaultId,
                                         const boost::system::error_code& refusal,
                                         std::function<void()> timeOut, const Call& call);
  boost::system::error_code execute(const std::string& vaultId,
                                    const std::vector<Comparator>& comparators,
                                    const std::vector<Action>& actions, const char* operation,
                                    const CaeOutcome& outcome);
  // Publishes a backend's event to this service's subscribers ("RaruSvc").
  template <typename E>
  void relay(const E& event);

  const boost::shared_ptr<KeldaLogger> logger_;
  const ReplicatorMaker make_replicator_;
  kelda::EventLoop event_loop_;
  boost::thread loop_thread_;  // owner's thread only
  bool thread_started_ = false;
  const std::shared_ptr<Outstanding> outstanding_;
  std::unique_ptr<Relay<AddEvent>> add_relay_;
  std::unique_ptr<Relay<EraseEvent>> erase_relay_;
  std::unique_ptr<Relay<SetEvent>> set_relay_;
  boost::intrusive_ptr<Counter> cached_vault_count_;

  // Guards what a vault operation reads while start or stop may change it,
  // and the count of operations under way; never held across a call into
  // the replicator, the store or a callback.
  mutable kelda::Mutex mutex_;
  kelda::CondVar idle_;
  std::filesystem::path data_directory_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;  // operations admitted
  std::uint64_t in_flight_ GUARDED_BY(mutex_) = 0;
  boost::shared_ptr<paxos::Replicator> replicator_ GUARDED_BY(mutex_);
  std::shared_ptr<persistence::SqliteStore> store_ GUARDED_BY(mutex_);
  // A second connection on "raru.db" for the reads of other threads: it
  // sees only what the loop committed, never the loop's open transaction
  // of a turn's performs.
  std::shared_ptr<persistence::SqliteStore> reader_ GUARDED_BY(mutex_);
  std::string start_failure_ GUARDED_BY(mutex_);
  std::exception_ptr start_failure_cause_ GUARDED_BY(mutex_);
};

}  // namespace raru
