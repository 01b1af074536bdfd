#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/managedservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {
namespace detail {

// What a vault service offers: vaults made, changed, read and reconfigured
// by id.
//
// Results come in two steps: each call returns an immediate error code, and
// a call that started work reports its outcome later through its callback,
// exactly once, on the service's event loop thread. A call whose immediate
// result is an error never calls its callback. Callbacks must not call the
// service's blocking operations (they run on the loop those operations wait
// for).
class RaruService : public ManagedService {
 public:
  using ReadViewCallback =
      std::function<void(const boost::system::error_code&, const View&, std::int64_t viewId)>;
  using SetViewCallback = std::function<void(const boost::system::error_code&)>;
  using SetViewConditionalCallback =
      std::function<void(const boost::system::error_code&, bool reconfigured)>;
  using ReadCallback = std::function<void(const boost::system::error_code&, KeyValueSet&)>;
  using CompareAndExecuteCallback =
      std::function<void(const boost::system::error_code&, bool compareMatched, KeyValueSet&)>;
  using CompareAndExecuteExCallback =
      std::function<void(const boost::system::error_code&, int mismatchIndex, KeyValueSet&)>;

  explicit RaruService(std::string name) : ManagedService(std::move(name)) {}

  // Why the last start() failed, for the owner to report; empty when it did
  // not fail or the service keeps no reason. Any thread.
  virtual std::string startFailure() const { return std::string(); }
  // The exception behind that reason, for the owner to tell whether a
  // restart may mend it (a file the process may not use, a database of newer
  // software: no); null when the start did not fail or none is kept. Any
  // thread.
  virtual std::exception_ptr startFailureCause() const { return nullptr; }

  virtual std::filesystem::path getDataDirectory() = 0;
  virtual boost::system::error_code createVault(const std::string& vaultId) = 0;
  virtual boost::system::error_code createVaultWithView(const std::string& vaultId,
                                                        const View& view) = 0;
  virtual boost::system::error_code destroyVault(const std::string& vaultId) = 0;
  virtual boost::system::error_code readView(const std::string& vaultId,
                                             boost::posix_time::time_duration timeout,
                                             ReadViewCallback callback) = 0;
  virtual boost::system::error_code setView(const std::string& vaultId, const View& view,
                                            SetViewCallback callback, bool isTransitionalView) = 0;
  virtual boost::system::error_code setViewConditional(const std::string& vaultId, const View& view,
                                                       std::int64_t maxViewId,
                                                       SetViewConditionalCallback callback) = 0;
  virtual boost::system::error_code read(const std::string& vaultId,
                                         const std::vector<std::string>& keys,
                                         boost::posix_time::time_duration timeout,
                                         ReadCallback callback) = 0;
  virtual boost::system::error_code compareAndExecute(const std::string& vaultId,
                                                      const std::vector<Comparator>& comparators,
                                                      const std::vector<Action>& actions,
                                                      CompareAndExecuteCallback callback) = 0;
  virtual boost::system::error_code compareAndExecuteEx(const std::string& vaultId,
                                                        const std::vector<Comparator>& comparators,
                                                        const std::vector<Action>& actions,
                                                        CompareAndExecuteExCallback callback) = 0;
  virtual void logStats(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) = 0;
  virtual std::pair<boost::system::error_code, std::string> executeControlCommand(
      const std::string& command) = 0;
  virtual boost::system::error_code enumerateVaults(std::map<std::string, KeyValueSet>& vaults) = 0;
};

}  // namespace detail
}  // namespace raru
