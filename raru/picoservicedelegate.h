#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/mutex.h"
#include "raru/raruservice.h"
#include "raru/vaulttypes.h"
#include "raru/view.h"

namespace raru {

// The machine that converts one legacy vault into a lightweight vault; the
// delegate only keeps it in its conversion registry.
class ConvStateMachine;

// Carries the lightweight vault service's calls on legacy vaults (vaults of
// the inner core service that are not base vaults) to that inner service.
// Every vault operation takes the next number of the owner's call sequence,
// so that the owner's calls and the delegate's are numbered from one
// sequence, and is then passed unchanged to the inner service's operation of
// the same name: its immediate result and its callback are the inner
// service's.
//
// The delegate also keeps the conversion registry (legacy vault id ->
// its running conversion machine), which its owner and the machines change
// under getMutex(); the delegate never changes it.
//
// Threads: any thread may call the vault operations, concurrently too; they
// take no lock of the delegate's. The callbacks run where the inner service
// runs them. The delegate lives as long as its owner; the inner service and
// the call sequence must outlive it.
class RaruServiceDelegate {
 public:
  using ConversionMap = std::map<std::string, std::shared_ptr<ConvStateMachine>>;

  // `service` is the inner service (shared), `callSequence` the owner's call
  // sequence (not owned). Tracing is off, the conversion registry empty.
  RaruServiceDelegate(std::shared_ptr<detail::RaruService> service,
                      std::atomic<std::uint64_t>* callSequence);
  virtual ~RaruServiceDelegate();

  RaruServiceDelegate(const RaruServiceDelegate&) = delete;
  RaruServiceDelegate& operator=(const RaruServiceDelegate&) = delete;

  // The inner service's operations of the same names, each numbered from
  // the call sequence first. What the inner service throws passes through.
  virtual boost::system::error_code createVault(const std::string& vaultId);
  virtual boost::system::error_code destroyVault(const std::string& vaultId);
  virtual boost::system::error_code readView(const std::string& vaultId,
                                             boost::posix_time::time_duration timeout,
                                             detail::RaruService::ReadViewCallback callback);
  virtual boost::system::error_code setView(const std::string& vaultId, const View& view,
                                            detail::RaruService::SetViewCallback callback,
                                            bool isTransitionalView);
  virtual boost::system::error_code setViewConditional(
      const std::string& vaultId, const View& view, std::int64_t maxViewId,
      detail::RaruService::SetViewConditionalCallback callback);
  virtual boost::system::error_code read(const std::string& vaultId,
                                         const std::vector<std::string>& keys,
                                         boost::posix_time::time_duration timeout,
                                         detail::RaruService::ReadCallback callback);
  virtual boost::system::error_code compareAndExecute(
      const std::string& vaultId, const std::vector<Comparator>& comparators,
      const std::vector<Action>& actions, detail::RaruService::CompareAndExecuteCallback callback);

  // The delegate's own tracing flag (atomic; any thread).
  virtual void setCallTracing(bool on);
  virtual bool isCallTracing() const;

  // The inner service (not owned by the caller).
  virtual detail::RaruService& getService();

  // The conversion registry; the caller holds getMutex() while it uses it.
  virtual ConversionMap& getConversions() REQUIRES(mutex_);

  // Guards the conversion registry. Taken after the lightweight service's
  // own mutex, never before it.
  kelda::Mutex& getMutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 protected:
  // The next call number (atomic pre-increment: the first is 1).
  std::uint64_t nextCallNumber();

 private:
  const boost::shared_ptr<KeldaLogger> logger_;
  const std::shared_ptr<detail::RaruService> service_;
  std::atomic<bool> callTracing_{false};
  std::atomic<std::uint64_t>* const callSequence_;
  kelda::Mutex mutex_;
  ConversionMap conversions_ GUARDED_BY(mutex_);
};

}  // namespace raru
