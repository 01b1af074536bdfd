/*
 * Builds the node's Raru service on first request, then starts and stops it as a managed service.
 * A replicator maker, supplied by the caller or built over the messaging service, is kept by the
 * provider and handed to whichever service variant the settings select. The service must have been
 * requested through getRaruService() or getRaru() before start(), because start() doesn't create
 * one and fails without it. The mutex guards the cached service, the cached Raru and the recorded
 * start failure.
 */
#include "raru/service/raruserviceprovider.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "common/classlib/settings.h"
#include "net/proto/managedmessageservice.h"
#include "raru/paxos/host/messageservicesessionprovider.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/roles/defaultrolefactory.h"
#include "raru/service/lightweightraruservice.h"

namespace raru {

namespace {

// The messaging session of the vaults' Paxos traffic.
constexpr std::uint32_t kPaxosSession = 15;

}  // namespace

Raru::Raru(RaruServiceProvider& provider) : service_(provider.getRaruService()) {}

std::shared_ptr<RaruServiceProvider> RaruServiceProvider::create(
    net::messaging::ManagedMessageService* messageService,
    std::optional<std::uint64_t> maxStateMachines) {
  // Checked before the dereference below, so a null service gives the caller an exception.
  if (messageService == nullptr) throw std::invalid_argument("messageService");
  // Passing false for inMemory makes each replicator use the directory it is given.
  return create(makeProductionReplicatorMaker(messageService->service(), false, maxStateMachines));
}

std::shared_ptr<RaruServiceProvider> RaruServiceProvider::create(
    CoreRaruService::ReplicatorMaker makeReplicator) {
  return std::make_shared<RaruServiceProvider>(std::move(makeReplicator));
}

CoreRaruService::ReplicatorMaker RaruServiceProvider::makeProductionReplicatorMaker(
    net::messaging::MessageServiceInterface& messages, bool inMemory,
    std::optional<std::uint64_t> maxStateMachines) {
  // Shared with the maker, so that it lives as long as the core service
  // that joins sessions through it.
  auto sessions = std::make_shared<paxos::MessageServiceSessionProvider>(messages);
  return [sessions, inMemory, maxStateMachines](
             const Guid& node, boost::shared_ptr<paxos::StateMachineFactory> factory,
             const std::filesystem::path& directory, kelda::EventLoop& loop, bool start) {
    // With inMemory set, the directory argument is ignored and ":memory:" takes its place as the
    // storage path.
    return paxos::Replicator::create(node, std::move(factory),
                                     boost::make_shared<paxos::DefaultRoleFactory>(),
                                     inMemory ? std::string(":memory:") : directory.string(),
                                     *sessions, kPaxosSession, loop, start, maxStateMachines);
  };
}

RaruServiceProvider::RaruServiceProvider(CoreRaruService::ReplicatorMaker makeReplicator)
    : ManagedService("RaruServiceProvider"),
      logger_(getLogger("raru.raruserviceprovider")),
      make_replicator_(std::move(makeReplicator)) {
  // An empty maker is refused at construction, so it can't surface later when a service first
  // needs a replicator.
  if (!make_replicator_) throw std::invalid_argument("makeReplicator");
}

RaruServiceProvider::~RaruServiceProvider() = default;

std::shared_ptr<detail::RaruService> RaruServiceProvider::makeService(bool lightweight) {
  if (lightweight) return std::make_shared<LightWeightRaruService>(make_replicator_);
  return std::make_shared<CoreRaruService>(make_replicator_);
}

std::shared_ptr<detail::RaruService> RaruServiceProvider::getRaruService() {
  kelda::RecursiveMutexLock lock(mutex_);
  if (!service_) {
    // Read only when the service is first made. Changing the setting afterwards doesn't switch the
    // variant, since service_ is never replaced.
    const bool lightweight = settings::kLightweightServiceEnabled.getStrict();
    service_ = makeService(lightweight);
    // The service is only made here; start() starts it.
    KELDA_LOG(logger_, LogLevel::info,
              lightweight ? "Started LightWeightRaruService." : "Started CoreRaruService.");
  }
  return service_;
}

std::shared_ptr<Raru> RaruServiceProvider::getRaru(const std::string&) {
  kelda::RecursiveMutexLock lock(mutex_);
  // The name argument is ignored, so every caller shares one Raru. Its constructor calls back into
  // getRaruService(), which locks mutex_ again on this thread; the mutex therefore has to be
  // recursive.
  if (!raru_) raru_ = std::make_shared<Raru>(*this);
  return raru_;
}

int RaruServiceProvider::start() {
  // A repeated start is a successful no-op and leaves the recorded failure untouched.
  if (isStarted()) return 0;
  std::shared_ptr<detail::RaruService> service;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    // The pointer is copied under the lock and used after its release, so the mutex isn't held
    // while the service starts. Clearing the old failure here keeps a retry from reporting the
    // previous attempt's reason.
    service = service_;
    start_failure_.clear();
    start_failure_cause_ = nullptr;
  }
  if (!service) {
    KELDA_LOG(logger_, LogLevel::error, "Cannot start provider without a RaruService instance");
    stop();
    kelda::RecursiveMutexLock lock(mutex_);
    start_failure_ = "Cannot start provider without a RaruService instance";
    return 1;
  }
  // A lightweight service that could not read its persisted vaults answers
  // 1 yet runs (and votes); one that did not start leaves the node off the
  // Paxos session, which the arbiter must hear of.
  service->start();
  // Success is judged by isStarted(), not by the result of start(), which is dropped: a service
  // that answers 1 but runs still makes this method return 0.
  if (!service->isStarted()) {
    KELDA_LOG(logger_, LogLevel::error, "Cannot start provider: %1% did not start",
              service->name());
    stop();
    kelda::RecursiveMutexLock lock(mutex_);
    start_failure_ = service->startFailure();
    start_failure_cause_ = service->startFailureCause();
    return 1;
  }
  setStarted(true);
  return 0;
}

std::string RaruServiceProvider::startFailure() const {
  kelda::RecursiveMutexLock lock(mutex_);
  return start_failure_;
}

std::exception_ptr RaruServiceProvider::startFailureCause() const {
  kelda::RecursiveMutexLock lock(mutex_);
  return start_failure_cause_;
}

int RaruServiceProvider::stop() {
  std::shared_ptr<detail::RaruService> service;
  {
    kelda::RecursiveMutexLock lock(mutex_);
    service = service_;
  }
  // The service may be null, as start() also comes here when none was made. service_ is kept, so a
  // later start() uses the same instance.
  if (service) service->stop();
  setStarted(false);
  return 0;
}

}  // namespace raru
