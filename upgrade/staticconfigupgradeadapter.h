#pragma once

#include <functional>

#include <boost/shared_ptr.hpp>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "upgrade/featurelevel.h"

class KeldaLogger;

namespace platform {
class FileSyscalls;
}

// Keeps the static configuration at the current schema: in memory from the
// start, and on disk from the first change of a feature level on.
//
// The constructor installs `upgrade` as the static configuration's reload
// hook and reloads, so the document in memory is upgraded at every start; the
// file is not written then. On every FeatureLevelChangeEvent the file as it
// is on disk now (an operator's edits made while the process ran included) is
// loaded into a fresh document, upgraded, and saved over itself; the document
// in memory stays as it is. Subscribe it before any other subscriber, so the
// file is upgraded before they react.
//
// Thread-safety: made and destroyed by the owner; onFeatureLevelChange() runs
// on the committing thread under the feature level's commit lock.
class StaticConfigUpgradeAdapter : public SynchronousEventSubscriber<FeatureLevelChangeEvent> {
 public:
  using Upgrade = StaticConfig::ReloadHook;

  // Throws what the reload throws (the upgrade's error for a schema it does
  // not know, KeldaConfig::StatusEx for a file that does not load); nothing
  // is subscribed then. `publisher` must outlive the subscription;
  // `syscalls` (the system's unless given) must outlive the adapter.
  StaticConfigUpgradeAdapter(SingletonWrapper<StaticConfig> config, Upgrade upgrade,
                             EventPublisher<FeatureLevelChangeEvent>& publisher);
  StaticConfigUpgradeAdapter(SingletonWrapper<StaticConfig> config, Upgrade upgrade,
                             EventPublisher<FeatureLevelChangeEvent>& publisher,
                             platform::FileSyscalls& syscalls);
  ~StaticConfigUpgradeAdapter() override;

  void onEvent(const FeatureLevelChangeEvent& event) override { onFeatureLevelChange(event); }

  // Upgrades the file on disk. A file that no longer loads or upgrades is
  // left exactly as it is, with an error line, and the call returns
  // normally. A failed write throws KeldaConfig::StatusEx (which ends the
  // process through the feature level's publication).
  void onFeatureLevelChange(const FeatureLevelChangeEvent& event);

 private:
  SingletonWrapper<StaticConfig> config_;
  const Upgrade upgrade_;
  platform::FileSyscalls& syscalls_;
  const boost::shared_ptr<KeldaLogger> logger_;
};
