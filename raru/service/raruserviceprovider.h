#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/classlib/logger.h"
#include "common/classlib/managedservice.h"
#include "common/classlib/mutex.h"
#include "common/classlib/recursive_mutex.h"
#include "raru/core/corepicoservice.h"
#include "raru/vault/raruservice.h"

namespace net::messaging {
class ManagedMessageService;
class MessageServiceInterface;
}  // namespace net::messaging

namespace raru {

class RaruServiceProvider;

// A plain handle on the node's vault service. Copies share the service.
class Raru {
 public:
  // Takes the provider's vault service (made on first use; throws what
  // getRaruService throws).
  explicit Raru(RaruServiceProvider& provider);

  const std::shared_ptr<detail::RaruService>& service() const { return service_; }

 private:
  std::shared_ptr<detail::RaruService> service_;
};

// The managed service through which the arbiter obtains the node's single
// vault service: the lightweight vault service, or the core vault service
// when "/Raru/LightweightService/Enabled" is false (read once, on first
// use). Its start and stop start and stop that service; its start fails
// when the service did not start (a lightweight service that started
// without its persisted vaults counts as started).
//
// Threads: getRaruService and getRaru from any thread; start and stop from
// the owner's thread, one at a time.
class RaruServiceProvider : public ManagedService {
 public:
  // A provider over `messageService` (not owned; must outlive the vault
  // service): its vault service replicates on the production consensus
  // roles over "paxos.db" in the vault directory, on session 15, and holds
  // at most `maxStateMachines` vaults (without it, as the replicator reads
  // it).
  static std::shared_ptr<RaruServiceProvider> create(
      net::messaging::ManagedMessageService* messageService,
      std::optional<std::uint64_t> maxStateMachines = std::nullopt);
  // A provider whose vault service makes its replicator with
  // `makeReplicator`.
  static std::shared_ptr<RaruServiceProvider> create(
      CoreRaruService::ReplicatorMaker makeReplicator);

  // The production replicator: the default consensus roles over "paxos.db"
  // in the vault directory (or, `inMemory`, over a private in-memory
  // database that nothing outlives), joined to session 15 of `messages`
  // (not owned; must outlive every service made with the maker), with the
  // bound `maxStateMachines` (see Replicator::create).
  static CoreRaruService::ReplicatorMaker makeProductionReplicatorMaker(
      net::messaging::MessageServiceInterface& messages, bool inMemory = false,
      std::optional<std::uint64_t> maxStateMachines = std::nullopt);

  explicit RaruServiceProvider(CoreRaruService::ReplicatorMaker makeReplicator);
  ~RaruServiceProvider() override;

  // 0 when started (or started already). 1 without a vault service ("Cannot
  // start provider without a RaruService instance") and when the vault
  // service did not start; the provider then stops and stays stopped.
  int start() override;
  // Why the last start() failed (the vault service's own reason, such as
  // SQLite's for "raru.db"), for the owner to report; empty when it did not
  // fail or no reason is known.
  std::string startFailure() const EXCLUDES(mutex_);
  // The exception behind that reason (RaruService::startFailureCause); null
  // when the start did not fail or none is known.
  std::exception_ptr startFailureCause() const EXCLUDES(mutex_);
  // Stops the vault service when there is one; clears the started flag.
  // Always 0.
  int stop() override;

  // The handle, made on first call; `name` is not used.
  virtual std::shared_ptr<Raru> getRaru(const std::string& name);
  // The vault service, made on first call. Throws std::bad_cast for a
  // "/Raru/LightweightService/Enabled" that is not a boolean, and what the
  // service's construction throws; nothing is kept then.
  virtual std::shared_ptr<detail::RaruService> getRaruService();

 protected:
  // Builds the vault service of the configured kind over the provider's
  // replicator maker, owned by a shared pointer. Tests build it otherwise.
  virtual std::shared_ptr<detail::RaruService> makeService(bool lightweight);

  const CoreRaruService::ReplicatorMaker& replicatorMaker() const { return make_replicator_; }

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  const CoreRaruService::ReplicatorMaker make_replicator_;
  // Recursive: getRaru makes the handle through getRaruService.
  mutable kelda::RecursiveMutex mutex_;
  std::shared_ptr<detail::RaruService> service_ GUARDED_BY(mutex_);
  std::shared_ptr<Raru> raru_ GUARDED_BY(mutex_);
  std::string start_failure_ GUARDED_BY(mutex_);
  std::exception_ptr start_failure_cause_ GUARDED_BY(mutex_);
};

}  // namespace raru
