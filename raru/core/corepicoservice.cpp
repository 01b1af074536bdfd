/*
 * Runs each vault as a replicated state machine on this node and turns vault calls into requests
 * to it, with the outcome given to the caller's callback. A call first passes CallGuard, which
 * refuses it unless the service is open and keeps what it uses alive; runOperation then registers
 * the callback with Outstanding, so that the completion and a stop cannot both answer it. Backend
 * events pass through the relays to the service's own subscribers. Starting opens both database
 * connections before the replicator and admits calls last; stopping goes the other way, and times
 * out the callbacks left over at the end. Reads of persisted records skip the state machines and
 * go straight to the local database.
 */
#include "raru/core/corepicoservice.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/exceptiontext.h"
#include "common/classlib/keldaconfig.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/settings.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/waitable.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "platform/file_modes.h"
#include "raru/core/rarubackend.h"
#include "raru/core/vaultrequestchecks.h"
#include "raru/paxos/roles/errorcode.h"
#include "raru/paxos/roles/storageerror.h"
#include "raru/vault/raruerrorcategory.h"

namespace raru {

namespace {

const char kCachedVaultCounter[] = "raru-cached-persisted-vaults";
// Peers add the weights of a configuration in 32 signed bits.
constexpr std::int64_t kMaxWeight = std::numeric_limits<std::int32_t>::max();

std::uint64_t quota(const settings::Setting<std::int64_t>& setting) {
  const std::int64_t value = setting.get();
  // A negative value must reach the loop's check as an invalid one, not as a
  // huge unsigned number.
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Throws std::runtime_error `text`, with `cause` (when there is one) nested
// in it, so that the owner can still tell what failed (a file it may not
// use, a full disk) below the text.
[[noreturn]] void throwWithCause(const std::string& text, const std::exception_ptr& cause) {
  if (!cause) throw std::runtime_error(text);
  // Rethrown only to be caught again: throw_with_nested attaches the exception being handled at
  // that moment, and a stored exception_ptr isn't being handled until it is thrown.
  try {
    std::rethrow_exception(cause);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(text));
  }
}

template <typename Body>
std::string encodeRequest(msg::StateMachineRequestType::type type, const Body& body) {
  net::messaging::ThriftSerializer serializer;
  msg::StateMachineRequestHeader header;
  // The header goes first into the same buffer, so that a reader learns the type before the body.
  // Nothing checks that `type` fits `Body`; each caller must pair them, READ_VALUES with a
  // ReadValuesRequest for example.
  header.type = type;
  header.write(&serializer.protocol());
  body.write(&serializer.protocol());
  return std::string(reinterpret_cast<const char*>(serializer.data()), serializer.size());
}

// A result may come from an operation log that a peer's state transfer
// filled, so it is read with the bounded reader: a count beyond the bytes
// present fails before anything is allocated. False when it does not decode.
template <typename Result>
bool decodeResult(const std::string& bytes, Result& result) {
  try {
    net::messaging::ThriftDeserializer reader;
    reader.reset(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    reader.read(result);
    return true;
  } catch (const std::exception&) {
    // A failed read may leave `result` partly filled, so callers use it only after true. They turn
    // false into EBADMSG.
    return false;
  }
}

}  // namespace

// The callbacks of the operations the state machines accepted and have not
// completed, so that each is called exactly once: by its completion, or by
// stop with Raru 4 when the completion can no longer come. Also the
// rate-limited log of exceptions that callers' callbacks and subscribers
// throw. Shared with the completions, which may run while the service stops.
// Any thread.
class CoreRaruService::Outstanding {
 public:
  struct Entry {
    std::uint64_t id = 0;
    // Atomic because a completion and a stop may reach for the same entry on different threads:
    // the first to exchange it owns the one call.
    std::atomic<bool> claimed{false};
    std::function<void()> timeOut;  // the caller's callback with Raru 4
  };

  explicit Outstanding(boost::shared_ptr<KeldaLogger> logger) : logger_(std::move(logger)) {}

  std::shared_ptr<Entry> add(std::function<void()> timeOut) EXCLUDES(mutex_) {
    auto entry = std::make_shared<Entry>();
    // Set before the entry enters the map, since timeOutAll may pick it up as soon as the lock is
    // released.
    entry->timeOut = std::move(timeOut);
    kelda::MutexLock lock(mutex_);
    entry->id = ++last_id_;
    entries_.emplace(entry->id, entry);
    return entry;
  }

  // True for the first claim of `entry` only; that claimant makes its one
  // call.
  bool claim(Entry& entry) EXCLUDES(mutex_) {
    // Decided by the flag and not by the map: if timeOutAll has already swapped the map away, the
    // erase below finds nothing, but the flag still lets just one side through.
    if (entry.claimed.exchange(true)) return false;
    kelda::MutexLock lock(mutex_);
    entries_.erase(entry.id);
    return true;
  }

  // Claims every entry left and calls each one's time-out.
  void timeOutAll() EXCLUDES(mutex_) {
    std::map<std::uint64_t, std::shared_ptr<Entry>> left;
    {
      // Only the swap happens under the lock. The callbacks run without it, because they are the
      // callers' code and may take long, and completions need the lock for their claims meanwhile.
      kelda::MutexLock lock(mutex_);
      left.swap(entries_);
    }
    // An entry taken by the swap may still be claimed by its completion before its turn comes, so
    // the flag is tested for each one.
    for (const auto& entry : left)
      if (!entry.second->claimed.exchange(true)) deliver("stop", "", entry.second->timeOut);
  }

  // Runs a caller's callback; what it throws is logged and goes no further.
  template <typename Call>
  void deliver(const char* operation, const std::string& vaultId, const Call& call) noexcept {
    try {
      call();
    } catch (...) {
      logEscaped(operation, vaultId);
    }
  }

  // Logs the exception being handled. REQUIRES: inside a catch block.
  void logEscaped(const char* where, const std::string& vaultId) noexcept {
    // The function is noexcept, so an exception thrown while the text is built or logged would end
    // the process; hence the outer catch.
    try {
      const std::string what = kelda::currentExceptionText();
      if (!limiter_.allowLine(logger_, LogLevel::error, kelda::Clock::monotonic().nowMicros(),
                              "exceptions from vault callbacks and subscribers")) {
        return;
      }
      KELDA_LOG(logger_, LogLevel::error, "Exception from the callback of %1% on vault %2%: %3%",
                where, renderTraceText(vaultId), renderTraceText(what));
    } catch (...) {
      // Nothing more can be done about a failing log.
    }
  }

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  // The second value is in microseconds, the unit of the nowMicros reading passed to allowLine: 60
  // * 1000 * 1000 is 60 seconds.
  net::messaging::LogRateLimiter limiter_{10, 60ull * 1000 * 1000};
  kelda::Mutex mutex_;
  std::uint64_t last_id_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_ GUARDED_BY(mutex_);
};

// Passes the events of every backend on to the service's own subscribers.
template <typename E>
class CoreRaruService::Relay : public SynchronousEventSubscriber<E> {
 public:
  explicit Relay(CoreRaruService& service) : service_(service) {}
  // Done here and not left to the base class, so that no event can call onEvent once this part of
  // the object is gone.
  ~Relay() override { this->unsubscribeAll(); }
  void onEvent(const E& event) override { service_.relay(event); }

 private:
  CoreRaruService& service_;
};

// Admits one vault operation while the service is open and holds what it
// uses: the replicator and the reading store stay alive, and stop waits for the
// operation, until the guard goes. Released before the count drops, so
// that stop's release of the replicator is the last one.
class CoreRaruService::CallGuard {
 public:
  explicit CallGuard(CoreRaruService& service) EXCLUDES(service.mutex_) : service_(service) {
    // The test of `open_`, the count and the two copies are made under one lock. A stop therefore
    // either comes first and the call is refused, or sees the count and waits for it.
    kelda::MutexLock lock(service.mutex_);
    if (!service.open_) return;
    ++service.in_flight_;
    replicator_ = service.replicator_;
    store_ = service.reader_;
    admitted_ = true;
  }

  ~CallGuard() EXCLUDES(service_.mutex_) {
    // A refused guard was never counted, so it must not lower the count.
    if (!admitted_) return;
    replicator_.reset();
    store_.reset();
    kelda::MutexLock lock(service_.mutex_);
    // The last guard to go wakes stop, which waits on `idle_` for the count to reach zero.
    if (--service_.in_flight_ == 0) service_.idle_.notifyAll();
  }

  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  bool admitted() const { return admitted_; }
  // Valid only when admitted() is true: a refused guard holds null pointers, so callers test that
  // first.
  paxos::Replicator& replicator() const { return *replicator_; }
  // The reading connection (see reader_).
  persistence::SqliteStore& store() const { return *store_; }

 private:
  CoreRaruService& service_;
  bool admitted_ = false;
  boost::shared_ptr<paxos::Replicator> replicator_;
  std::shared_ptr<persistence::SqliteStore> store_;
};

// --- Life -----------------------------------------------------------------------------

CoreRaruService::CoreRaruService(ReplicatorMaker makeReplicator)
    : detail::RaruService("Raru Service"),
      logger_(getLogger("raru.corepicoservice")),
      make_replicator_(std::move(makeReplicator)),
      event_loop_("RaruSvc", quota(settings::kEventQuota), quota(settings::kEventQuotaLimit)),
      outstanding_(std::make_shared<Outstanding>(logger_)),
      add_relay_(std::make_unique<Relay<AddEvent>>(*this)),
      erase_relay_(std::make_unique<Relay<EraseEvent>>(*this)),
      set_relay_(std::make_unique<Relay<SetEvent>>(*this)),
      cached_vault_count_(Counter::find(kCachedVaultCounter)) {
  {
    kelda::MutexLock lock(mutex_);
    // The configured place, or "raru" below the instance directory when none is set.
    // prepareDirectories may replace it with the target of a symbolic link.
    data_directory_ = getStaticConfigValue<std::string>(
        "/Raru/DirLocation", (KeldaConfig::instanceDir() / "raru").string());
  }
  // Counters are looked up by name, so an existing one is used again and a new one is made only
  // when the lookup found none.
  if (!cached_vault_count_) cached_vault_count_ = makeCounter(0, kCachedVaultCounter, 0);
  // One subscriber's failure must neither keep the event from the others
  // nor reach the backend's publication or the loop.
  const auto outstanding = outstanding_;
  // Captures the shared Outstanding and not the service, so the handler doesn't depend on the
  // service's lifetime. The failure is rethrown because logEscaped works on the exception being
  // handled.
  const auto onFailure = [outstanding](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      outstanding->logEscaped("an event subscriber", "");
    }
  };
  EventPublisher<AddEvent>::isolateSubscribers(onFailure);
  EventPublisher<EraseEvent>::isolateSubscribers(onFailure);
  EventPublisher<SetEvent>::isolateSubscribers(onFailure);
}

CoreRaruService::~CoreRaruService() {
  // The thread counts too, since it runs before the service is marked as started. A stop clears
  // both, so a service already stopped isn't stopped again.
  bool running = isStarted() || thread_started_;
  if (running) stop();
}

int CoreRaruService::start() {
  return start(true) == StartResult::started ? 0 : 1;
}

CoreRaruService::StartResult CoreRaruService::start(bool startReplicator) {
  // A second start changes nothing and reports success, whatever `startReplicator` says. The
  // failure of an earlier attempt is cleared only when a new attempt really begins.
  if (isStarted()) return StartResult::started;
  {
    kelda::MutexLock lock(mutex_);
    start_failure_.clear();
    start_failure_cause_ = nullptr;
  }
  try {
    // First, because it settles the directory that getDataDirectory returns below; both databases
    // are opened there.
    prepareDirectories();
    kelda::startEventLoopThread(event_loop_, loop_thread_);
    // Set only after the thread has been started, because stop joins the thread whenever this is
    // true.
    thread_started_ = true;
    const std::filesystem::path directory = getDataDirectory();
    auto store = std::make_shared<persistence::SqliteStore>((directory / "raru.db").string());
    {
      kelda::MutexLock lock(mutex_);
      store_ = store;
    }
    if (!store->open()) {
      // open() reports failure by returning false, with the text and the cause kept in the store.
      // Both go into the exception, so that startFailureCause still leads to the original error.
      throwWithCause("Failed to open Raru database: " + store->openFailure(),
                     store->openFailureCause());
    }
    // A second connection to the same file, opened once the first has succeeded. CallGuard hands
    // it to the calls that read persisted records, while the first belongs to the backends.
    auto reader = std::make_shared<persistence::SqliteStore>((directory / "raru.db").string());
    if (!reader->openReader()) {
      throwWithCause("Failed to open Raru database: " + reader->openFailure(),
                     reader->openFailureCause());
    }
    {
      kelda::MutexLock lock(mutex_);
      reader_ = reader;
    }
    // The factory calls subscribeTo for a backend it opens, which connects it to the three relays
    // without the replicator knowing of them.
    auto factory = boost::make_shared<RaruBackendFactory>(
        store, [this](RaruBackend& backend) { subscribeTo(backend); });
    // Open before the replicator restores the vaults, so that every backend
    // it opens is relayed from the start.
    set_relay_->enable();
    erase_relay_->enable();
    add_relay_->enable();
    boost::shared_ptr<paxos::Replicator> replicator;
    try {
      replicator = make_replicator_(getNodeId(), factory, directory, event_loop_, startReplicator);
    } catch (const paxos::StorageError& e) {
      // The storage's own text names neither the file nor, for a schema
      // or a corrupt file, that it is the consensus database.
      std::throw_with_nested(std::runtime_error("Failed to open Paxos database \"" +
                                                (directory / "paxos.db").string() +
                                                "\": " + e.what()));
    }
    if (!replicator) throw std::runtime_error("No replicator was made");
    {
      // Both are set under one lock, so a guard that finds the service open also finds its
      // replicator. Up to this point vault calls are refused with raru_not_started.
      kelda::MutexLock lock(mutex_);
      replicator_ = std::move(replicator);
      open_ = true;
    }
    setStarted(true);
    return StartResult::started;
  } catch (const std::exception& e) {
    // Called inside the handler because failStart takes the current exception, which would be null
    // outside it.
    return failStart(e);
  }
}

CoreRaruService::StartResult CoreRaruService::failStart(const std::exception& failure) {
  if (logger_->isEnabled(LogLevel::error)) {
    KELDA_LOG(logger_, LogLevel::error, "Exception during startup: %1%",
              boost::diagnostic_information(failure));
  }
  std::exception_ptr cause = std::current_exception();
  // Undoes whatever part of the start was done; stop copes with a missing thread and a null
  // replicator. It takes `mutex_` itself, so the lock below may only be taken afterwards.
  stop();
  kelda::MutexLock lock(mutex_);
  start_failure_ = failure.what();
  start_failure_cause_ = std::move(cause);
  return StartResult::failed;
}

std::string CoreRaruService::startFailure() const {
  kelda::MutexLock lock(mutex_);
  return start_failure_;
}

std::exception_ptr CoreRaruService::startFailureCause() const {
  kelda::MutexLock lock(mutex_);
  return start_failure_cause_;
}

void CoreRaruService::prepareDirectories() {
  namespace fs = std::filesystem;
  fs::path directory = getDataDirectory();
  // The link is resolved by hand so that a missing target can be created, where creating a
  // directory at the link's own path would fail. With a link /a/raru to "b", the directory becomes
  // /a/b. Only one link is followed.
  if (fs::is_symlink(directory)) {
    fs::path target = fs::read_symlink(directory);
    // A relative target names a place beside the link, not in the working
    // directory.
    if (target.is_relative()) target = directory.parent_path() / target;
    directory = target;
  }
  // symlink_status doesn't follow links, so a target that is itself a link counts as present and
  // nothing is created over it.
  if (!fs::exists(fs::symlink_status(directory))) {
    std::error_code error;
    platform::createPrivateDirectory(directory, error);
    if (error) throw fs::filesystem_error("Cannot create the vault directory", directory, error);
  }
  {
    // From now on getDataDirectory returns the resolved directory, which is why start asks for it
    // only after this method.
    kelda::MutexLock lock(mutex_);
    data_directory_ = directory;
  }
  const fs::path defaultDirectory = KeldaConfig::instanceDir() / "raru";
  if (defaultDirectory != directory) {
    // One call that fails when anything is there (a dangling link too):
    // nothing that exists is ever replaced, and nothing can appear between
    // a check and the creation.
    std::error_code error;
    // The target is made absolute because a relative one would be resolved from the place of the
    // link, not from the working directory.
    fs::create_directory_symlink(fs::absolute(directory), defaultDirectory, error);
    // Something already standing at the default place isn't an error: it stays, and the service
    // uses `directory` in any case.
    if (error && error != std::errc::file_exists) {
      throw fs::filesystem_error("Cannot link the default vault directory", defaultDirectory,
                                 directory, error);
    }
  }
}

int CoreRaruService::stop() {
  {
    kelda::MutexLock lock(mutex_);
    // Closed first, so that no new guard is admitted and `in_flight_` can only fall from here on.
    // A second stop finds nothing left to end and goes through without effect.
    open_ = false;
    setStarted(false);
  }
  if (thread_started_) {
    // Calls waiting for the loop end with EventLoopStopped (Raru 1).
    event_loop_.stop();
    // The loop is stopped and joined before the wait below, since an admitted call may be waiting
    // for the loop and would otherwise never finish. It follows that stop must not be called on
    // the loop's thread.
    loop_thread_.join();
    thread_started_ = false;
  }
  {
    // The wait gives up the lock, which ~CallGuard needs to lower the count. A thread that itself
    // holds a guard must not call stop: it would wait for its own call.
    kelda::MutexLock lock(mutex_);
    while (in_flight_ > 0) idle_.wait(lock);
  }
  // Cut off while the replicator still exists, and only after the loop and the admitted calls have
  // ended, so events raised by them are still passed on.
  set_relay_->unsubscribeAll();
  erase_relay_->unsubscribeAll();
  add_relay_->unsubscribeAll();
  boost::shared_ptr<paxos::Replicator> released;
  {
    kelda::MutexLock lock(mutex_);
    // Swapped out under the lock but destroyed after it, so that the replicator's destructor
    // doesn't run with `mutex_` held. The guards have dropped their copies by now.
    released.swap(replicator_);
  }
  released.reset();
  // What the state machines accepted and never completed may still be
  // decided by the other replicas: its caller hears "Timed out", once.
  outstanding_->timeOutAll();
  return 0;
}

void CoreRaruService::startReplicator() {
  // For a service started with start(false). When the service isn't open, the call has no effect
  // and reports nothing.
  CallGuard guard(*this);
  if (guard.admitted()) guard.replicator().start();
}

void CoreRaruService::subscribeTo(RaruBackend& backend) {
  // The backend publishes three kinds of event through separate bases; the casts pick the one that
  // each relay listens to.
  add_relay_->subscribe(static_cast<EventPublisher<AddEvent>&>(backend));
  erase_relay_->subscribe(static_cast<EventPublisher<EraseEvent>&>(backend));
  set_relay_->subscribe(static_cast<EventPublisher<SetEvent>&>(backend));
}

template <typename E>
void CoreRaruService::relay(const E& event) {
  // Runs within the backend's own publication, so whatever escapes the subscribers has to end here
  // and is logged with the event's vault id.
  try {
    EventPublisher<E>::publish(event);
  } catch (...) {
    outstanding_->logEscaped("an event subscriber", event.vaultId);
  }
}

std::filesystem::path CoreRaruService::getDataDirectory() {
  kelda::MutexLock lock(mutex_);
  return data_directory_;
}

bool CoreRaruService::checkView(const View& view) {
  if (view.empty()) return false;
  // Summed in 64 bits, so that the total can be compared before it is narrowed. Two weights of
  // 2147483647 and 1 pass one by one, but their total of 2147483648 is refused. A weight of 0 is
  // accepted as long as the total is above 0.
  std::int64_t total = 0;
  for (const auto& member : view) {
    if (member.second > kMaxWeight) return false;
    total += member.second;
  }
  return total > 0 && total <= kMaxWeight;
}

// --- Vault operations -------------------------------------------------------------------

namespace {

// True when the calling thread is the one running `loop`. Calls that may wait for the loop are
// refused there with EDEADLK, since the loop could never do the work its own thread is waiting
// for.
bool onLoop(const kelda::EventLoop& loop) {
  return kelda::EventLoop::current() == &loop;
}

}  // namespace

boost::system::error_code CoreRaruService::createVault(const std::string& vaultId) {
  return create(vaultId, nullptr);
}

boost::system::error_code CoreRaruService::createVaultWithView(const std::string& vaultId,
                                                               const View& view) {
  return create(vaultId, &view);
}

boost::system::error_code CoreRaruService::create(const std::string& vaultId, const View* view) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  if (onLoop(event_loop_)) return systemError(EDEADLK);
  // A null `view` means that none was given and skips the check; an empty one was given and is
  // refused with EINVAL.
  if (vaultId.size() > kMaxVaultIdBytes || (view != nullptr && !checkView(*view)))
    return systemError(EINVAL);
  if (guard.replicator().getStateMachine(vaultId)) return systemError(EEXIST);
  try {
    if (view == nullptr) {
      guard.replicator().createStateMachine(vaultId);
    } else {
      // The weights fit 32 signed bits because checkView bounded each of them, so the cast keeps
      // their values.
      std::map<Guid, std::int32_t> members;
      for (const auto& member : *view)
        members.emplace(member.first, static_cast<std::int32_t>(member.second));
      guard.replicator().createStateMachine(vaultId, members);
    }
  } catch (const kelda::EventLoopStopped&) {
    // A stop that comes while the call waits for the loop is reported just like a service that was
    // never started.
    return makeRaruError(raru_not_started);
  } catch (const paxos::StateMachineBoundReached&) {
    // The node's memory holds no more (see the replicator's bound).
    return systemError(ENOMEM);
  }
  return {};
}

boost::system::error_code CoreRaruService::destroyVault(const std::string& vaultId) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  if (onLoop(event_loop_)) return systemError(EDEADLK);
  const auto rsm = guard.replicator().getStateMachine(vaultId);
  // Destroying a vault this node doesn't have is a success, so a caller may repeat the call after
  // an unclear outcome.
  if (!rsm) return {};
  boost::system::error_code ec;
  try {
    guard.replicator().destroyStateMachine(rsm, ec);
  } catch (const kelda::EventLoopStopped&) {
    return makeRaruError(raru_not_started);
  }
  return ec;
}

// The frame around each operation that answers through a callback. An error returned from here is
// itself the answer, so the failing paths claim the entry to keep a completion or a stop from
// calling the callback as well. `refusal` is an argument error found by the caller; it is reported
// only after the service and loop checks, so a closed service always answers raru_not_started.
template <typename Call>
boost::system::error_code CoreRaruService::runOperation(const std::string& vaultId,
                                                        const boost::system::error_code& refusal,
                                                        std::function<void()> timeOut,
                                                        const Call& call) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  if (onLoop(event_loop_)) return systemError(EDEADLK);
  if (refusal) return refusal;
  const auto rsm = guard.replicator().getStateMachine(vaultId);
  if (!rsm) return makeRaruError(raru_no_such_vault);
  // Registered before the request is made, because the completion may run on the loop's thread
  // before `call` returns.
  const auto entry = outstanding_->add(std::move(timeOut));
  boost::system::error_code ec = paxos::makeErrorCode(paxos::err_success);
  try {
    call(*rsm, entry, ec);
  } catch (const kelda::EventLoopStopped&) {
    // The return value is the answer now. Without the claim, the entry would stay behind and stop
    // would call the callback too.
    outstanding_->claim(*entry);
    return makeRaruError(raru_not_started);
  } catch (...) {
    // The caller gets the exception itself; the entry must still be taken off the books first.
    outstanding_->claim(*entry);
    throw;
  }
  // A refused operation never completes; one whose outcome came before the
  // return (a configuration query) has claimed its entry already.
  if (ec) outstanding_->claim(*entry);
  return toRaruError(ec);
}

boost::system::error_code CoreRaruService::readView(const std::string& vaultId,
                                                    boost::posix_time::time_duration,
                                                    ReadViewCallback callback) {
  // The callbacks capture this shared pointer and not the service, because a completion may come
  // while the service stops or later.
  const auto outstanding = outstanding_;
  // The answer for a stop that finds the request unfinished: an empty view and view id -1. The
  // unnamed duration parameter has no part in it.
  auto timeOut = [outstanding, callback, vaultId] {
    outstanding->deliver("readView", vaultId,
                         [&] { callback(makeRaruError(raru_timed_out), View(), -1); });
  };
  return runOperation(
      vaultId, {}, timeOut,
      [&](paxos::ReplicatedStateMachine& rsm, const std::shared_ptr<Outstanding::Entry>& entry,
          boost::system::error_code& ec) {
        rsm.getConfiguration(
            [outstanding, entry, callback, vaultId](const boost::system::error_code& delivered,
                                                    std::int64_t viewId,
                                                    std::map<Guid, std::int32_t> weights) {
              // A lost claim means that the caller has been answered already, so a late result is
              // dropped.
              if (!outstanding->claim(*entry)) return;
              View view;
              // After an error the view stays empty, so callers must look at the code before the
              // members.
              if (!delivered) {
                for (const auto& member : weights)
                  view.insert(member.first, static_cast<std::uint32_t>(member.second));
              }
              const auto code = toRaruError(delivered);
              outstanding->deliver("readView", vaultId, [&] { callback(code, view, viewId); });
            },
            ec);
      });
}

namespace {

// Each address joins a member's Guid with the id of the state machine itself, which the callers
// take from rsm.getId() and not from the vault's name. The weights are narrowed without a check,
// which relies on runOperation having refused a view that checkView rejects before this runs.
std::set<paxos::WeightedReplica> replicasOf(const View& view, const std::string& id) {
  std::set<paxos::WeightedReplica> replicas;
  for (const auto& member : view)
    replicas.insert(paxos::makeWeightedReplica(paxos::makeAddress(member.first, id),
                                               static_cast<std::int32_t>(member.second)));
  return replicas;
}

}  // namespace

boost::system::error_code CoreRaruService::setView(const std::string& vaultId, const View& view,
                                                   SetViewCallback callback, bool) {
  const auto outstanding = outstanding_;
  auto timeOut = [outstanding, callback, vaultId] {
    outstanding->deliver("setView", vaultId, [&] { callback(makeRaruError(raru_timed_out)); });
  };
  return runOperation(
      vaultId, checkView(view) ? boost::system::error_code() : systemError(EINVAL), timeOut,
      [&](paxos::ReplicatedStateMachine& rsm, const std::shared_ptr<Outstanding::Entry>& entry,
          boost::system::error_code& ec) {
        // The largest possible view id as the limit makes the change unconditional. The result's
        // bytes are ignored for the same reason: there is no condition to report on.
        rsm.reconfigure(
            replicasOf(view, rsm.getId()), std::numeric_limits<std::int64_t>::max(),
            [outstanding, entry, callback, vaultId](const boost::system::error_code& delivered,
                                                    const std::string&) {
              if (!outstanding->claim(*entry)) return;
              const auto code = toRaruError(delivered);
              outstanding->deliver("setView", vaultId, [&] { callback(code); });
            },
            ec);
      });
}

boost::system::error_code CoreRaruService::setViewConditional(const std::string& vaultId,
                                                              const View& view,
                                                              std::int64_t maxViewId,
                                                              SetViewConditionalCallback callback) {
  const auto outstanding = outstanding_;
  auto timeOut = [outstanding, callback, vaultId] {
    outstanding->deliver("setViewConditional", vaultId,
                         [&] { callback(makeRaruError(raru_timed_out), false); });
  };
  return runOperation(
      vaultId, checkView(view) ? boost::system::error_code() : systemError(EINVAL), timeOut,
      [&](paxos::ReplicatedStateMachine& rsm, const std::shared_ptr<Outstanding::Entry>& entry,
          boost::system::error_code& ec) {
        // The same request as setView's, but with the caller's limit, so it may be performed
        // without changing the view. The reply's bytes then tell which of the two happened.
        rsm.reconfigure(
            replicasOf(view, rsm.getId()), maxViewId,
            [outstanding, entry, callback, vaultId](const boost::system::error_code& delivered,
                                                    const std::string& bytes) {
              if (!outstanding->claim(*entry)) return;
              boost::system::error_code code = delivered;
              // False without an error means that the condition did not hold. With an error it
              // carries no information.
              bool reconfigured = false;
              if (!code) {
                msg::ConditionalReconfigureResult result;
                if (decodeResult(bytes, result)) {
                  reconfigured = result.reconfigureOccurred;
                } else {
                  code = systemError(EBADMSG);
                }
              }
              code = toRaruError(code);
              outstanding->deliver("setViewConditional", vaultId,
                                   [&] { callback(code, reconfigured); });
            },
            ec);
      });
}

boost::system::error_code CoreRaruService::read(const std::string& vaultId,
                                                const std::vector<std::string>& keys,
                                                boost::posix_time::time_duration timeout,
                                                ReadCallback callback) {
  const auto outstanding = outstanding_;
  auto timeOut = [outstanding, callback, vaultId] {
    KeyValueSet none;
    outstanding->deliver("read", vaultId, [&] { callback(makeRaruError(raru_timed_out), none); });
  };
  return runOperation(
      vaultId, {}, timeOut,
      [&](paxos::ReplicatedStateMachine& rsm, const std::shared_ptr<Outstanding::Entry>& entry,
          boost::system::error_code& ec) {
        msg::ReadValuesRequest body;
        body.keyNames = keys;
        // Here the caller's time-out is passed on to the state machine, unlike in readView. Stop's
        // time-out remains the fallback when no completion comes at all.
        rsm.read(
            encodeRequest(msg::StateMachineRequestType::READ_VALUES, body), timeout,
            [outstanding, entry, callback, vaultId](const boost::system::error_code& delivered,
                                                    const std::string& bytes) {
              if (!outstanding->claim(*entry)) return;
              boost::system::error_code code = delivered;
              KeyValueSet values;
              if (!code) {
                msg::ReadValuesResult result;
                if (decodeResult(bytes, result)) {
                  values = std::move(result.values);
                } else {
                  // An undecodable reply becomes an error with no values, instead of looking like
                  // a read that found nothing.
                  code = systemError(EBADMSG);
                }
              }
              code = toRaruError(code);
              outstanding->deliver("read", vaultId, [&] { callback(code, values); });
            },
            ec);
      });
}

boost::system::error_code CoreRaruService::execute(const std::string& vaultId,
                                                   const std::vector<Comparator>& comparators,
                                                   const std::vector<Action>& actions,
                                                   const char* operation,
                                                   const CaeOutcome& outcome) {
  const auto outstanding = outstanding_;
  auto timeOut = [outstanding, outcome, vaultId, operation] {
    // A named object is needed because the outcome takes the values by non-const reference, which
    // a temporary can't bind to.
    KeyValueSet none;
    outstanding->deliver(operation, vaultId,
                         [&] { outcome(makeRaruError(raru_timed_out), false, -1, none); });
  };
  // A request no replica can perform would stop the vault at its slot on
  // every member: it is refused before it is proposed.
  return runOperation(
      vaultId, checkCompareAndExecuteRequest(comparators, actions), timeOut,
      [&](paxos::ReplicatedStateMachine& rsm, const std::shared_ptr<Outstanding::Entry>& entry,
          boost::system::error_code& ec) {
        msg::CompareAndExecuteRequest body;
        body.comparators = comparators;
        body.actions = actions;
        rsm.execute(
            encodeRequest(msg::StateMachineRequestType::COMPARE_AND_EXECUTE, body),
            [outstanding, entry, outcome, vaultId, operation](
                const boost::system::error_code& delivered, const std::string& bytes) {
              if (!outstanding->claim(*entry)) return;
              boost::system::error_code code = delivered;
              KeyValueSet values;
              bool matched = false;
              // Stays -1 when the comparison matched and also after any error. On a mismatch it's
              // the index from the result, 2 for instance, or 0 when the result carries none.
              // Callers must therefore look at the code before reading -1 as a match.
              int mismatchIndex = -1;
              if (!code) {
                msg::CompareAndExecuteResult result;
                if (decodeResult(bytes, result)) {
                  values = std::move(result.values);
                  matched = result.compareSuccess;
                  if (!matched) {
                    mismatchIndex = result.__isset.firstMismatchComparatorIndex
                                        ? result.firstMismatchComparatorIndex
                                        : 0;
                  }
                } else {
                  code = systemError(EBADMSG);
                }
              }
              code = toRaruError(code);
              outstanding->deliver(operation, vaultId,
                                   [&] { outcome(code, matched, mismatchIndex, values); });
            },
            ec);
      });
}

boost::system::error_code CoreRaruService::compareAndExecute(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteCallback callback) {
  // Both public forms share execute and differ only in what they pass on: this one drops the index
  // of the mismatch and keeps the flag.
  return execute(vaultId, comparators, actions, "compareAndExecute",
                 [callback](const boost::system::error_code& code, bool matched, int,
                            KeyValueSet& values) { callback(code, matched, values); });
}

boost::system::error_code CoreRaruService::compareAndExecuteEx(
    const std::string& vaultId, const std::vector<Comparator>& comparators,
    const std::vector<Action>& actions, CompareAndExecuteExCallback callback) {
  // The flag is dropped because the index already tells it: without an error, -1 means that the
  // comparison matched.
  return execute(vaultId, comparators, actions, "compareAndExecuteEx",
                 [callback](const boost::system::error_code& code, bool, int mismatchIndex,
                            KeyValueSet& values) { callback(code, mismatchIndex, values); });
}

void CoreRaruService::logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  CallGuard guard(*this);
  if (guard.admitted()) guard.replicator().logStats(logger, level);
}

std::pair<boost::system::error_code, std::string> CoreRaruService::executeControlCommand(
    const std::string&) {
  // No control command is supported, so the text isn't even looked at.
  return {systemError(EOPNOTSUPP), std::string()};
}

// --- This node's records -----------------------------------------------------------------

boost::system::error_code CoreRaruService::listVaultIds(std::deque<std::string>& ids) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  // The ids come from the replicator's state machines, not from the database, so a vault with no
  // persisted records is listed too.
  guard.replicator().getStateMachineIds(ids);
  return {};
}

boost::system::error_code CoreRaruService::readPersistedVault(const std::string& vaultId,
                                                              KeyValueSet& records) {
  // "%" is the SQL LIKE pattern for any text, so no key is left out.
  return readPersistedVault(vaultId, "%", records);
}

boost::system::error_code CoreRaruService::readPersistedVault(const std::string& vaultId,
                                                              const std::string& pattern,
                                                              KeyValueSet& records) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  // Cleared only after admission: a call refused by a closed service leaves the caller's records
  // as they were.
  records.clear();
  bool found = false;
  // Through the reading connection: only what the loop committed.
  found = guard.store().getMatching(vaultId, pattern, records);
  // raru_no_such_vault covers more than its name says: a vault that exists but has no record
  // matching the pattern gets the same answer.
  return found ? boost::system::error_code() : makeRaruError(raru_no_such_vault);
}

boost::system::error_code CoreRaruService::readPersistedRecord(const std::string& vaultId,
                                                               const std::string& key,
                                                               std::string& value) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  std::string found;
  bool exists = false;
  exists = guard.store().get(vaultId, key, found);
  // A missing key is reported in the same way as a missing vault. `value` is written on success
  // only.
  if (!exists) return makeRaruError(raru_no_such_vault);
  value = std::move(found);
  return {};
}

boost::system::error_code CoreRaruService::readMembers(const std::string& vaultId, View& members) {
  CallGuard guard(*this);
  if (!guard.admitted()) return makeRaruError(raru_not_started);
  // Taken from this node's database without asking the other members, so it may lag behind what
  // readView reports. A configuration without replicas is answered as an unknown vault.
  paxos::Configuration youngest = paxos::nullConfiguration;
  guard.store().getYoungestConfig(vaultId, youngest);
  if (youngest.replicas.empty()) return makeRaruError(raru_no_such_vault);
  View found;
  for (const auto& replica : youngest.replicas)
    found.insert(paxos::hostGuid(replica.address), static_cast<std::uint32_t>(replica.weight));
  members = std::move(found);
  return {};
}

boost::system::error_code CoreRaruService::enumerateVaults(
    std::map<std::string, KeyValueSet>& vaults) {
  vaults.clear();
  std::deque<std::string> ids;
  // Each step takes a guard of its own, so the service may stop or a vault may vanish between the
  // listing and a read. The loop below handles both cases.
  if (const auto error = listVaultIds(ids)) return error;
  for (const auto& id : ids) {
    // A set for each vault, so that only one read without error is moved into the result. A vault
    // without records is left out and doesn't fail the whole call.
    KeyValueSet records;
    const auto error = readPersistedVault(id, records);
    if (!error) {
      vaults.emplace(id, std::move(records));
    } else if (error == makeRaruError(raru_no_such_vault)) {
      KELDA_LOG(logger_, LogLevel::debug,
                "enumerateVaults: no matching k-v data found for vault %1%", renderTraceText(id));
    } else {
      // Stopped meanwhile.
      vaults.clear();
      return error;
    }
  }
  KELDA_LOG(logger_, LogLevel::info, "enumerateVaults: setting cached vault count to %1%",
            vaults.size());
  // Set only when the enumeration ran to its end. It counts the vaults that had records: three ids
  // of which one has none give 2.
  cached_vault_count_->set(vaults.size());
  return {};
}

}  // namespace raru
