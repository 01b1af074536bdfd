#pragma once

#include <string>

#include "common/classlib/eventpublisher.h"
#include "common/classlib/singleton.h"

namespace raru {
namespace paxos {

// A replicated state machine has installed a newer snapshot of its state
// from another replica.
struct SyncDoneEvent {
  std::string stateMachineId;
};

// The process-wide publisher of SyncDoneEvent, reached through
// SingletonWrapper<SyncDoneEventPublisher>. publish() runs every subscriber
// synchronously on the publishing thread (the replication's event loop).
class SyncDoneEventPublisher : public Singleton<SyncDoneEventPublisher>,
                               public EventPublisher<SyncDoneEvent> {
 public:
  SyncDoneEventPublisher() = default;
};

}  // namespace paxos
}  // namespace raru
