#pragma once

// The lightweight vault service as a legacy vault's conversion sees it: the
// machines' host, the delegate that diverts the vault's operations to the
// conversion, the legacy registries and the lightweight-only operations that
// fill the vault's new home. The conversion includes this header, never the
// service's own.

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "raru/delegate/picoservicedelegate.h"
#include "raru/machine/vaultmachinehost.h"
#include "raru/vault/raruservice.h"
#include "raru/vault/vaulttypes.h"
#include "raru/vault/view.h"

namespace raru {

// A converted legacy vault waiting for its destruction, and the deadline of
// its conversion (seconds in the clock of getSecondsSinceEpoch()).
struct ConvertedLegacyVault {
  std::string vaultId;
  std::int64_t deadline = 0;
};

// What a conversion asks of the service beyond what every machine asks
// (LightWeightRaruService says what each call does).
class ConversionHost : public VaultMachineHost {
 public:
  // The service itself as a vault service: where a completed conversion
  // reissues the operations it held.
  virtual detail::RaruService& lightweightService() = 0;
  virtual RaruServiceDelegate& getDelegate() = 0;
  virtual std::pair<boost::system::error_code, std::string> executeControlCommand(
      const std::string& command) = 0;
  virtual void decrementCounter(LightWeightRaruServiceCounter id) = 0;

  virtual bool isLegacyVault(const std::string& vaultId) = 0;
  virtual std::set<std::string>& getLegacyVaults() REQUIRES(mutex_) = 0;
  virtual std::list<ConvertedLegacyVault>& getConvertedLegacyVaults() REQUIRES(mutex_) = 0;
  virtual void setLegacyVaultCreationEnabled(bool enabled) = 0;
  virtual bool isLegacyVaultCreationEnabled() const = 0;
  virtual std::int32_t getConversionTimeout() const = 0;
  virtual std::int32_t getDrainTimeout() const = 0;

  virtual boost::system::error_code createVaultLightWeightOnly(const std::string& vaultId) = 0;
  virtual boost::system::error_code setViewLightWeightOnly(
      const std::string& vaultId, const View& view, detail::RaruService::SetViewCallback callback,
      bool isTransitionalView) = 0;
  virtual boost::system::error_code compareAndExecuteLightWeightOnly(
      const std::string& vaultId, const std::vector<Comparator>& comparators,
      const std::vector<Action>& actions,
      detail::RaruService::CompareAndExecuteCallback callback) = 0;
};

}  // namespace raru
