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
// synchronously on the publishing thread (the replication's event loop). A
// subscriber's exception is logged (rate-limited) and the others still get
// the event: nothing escapes into the replication, whose loop would end the
// process.
class SyncDoneEventPublisher : public Singleton<SyncDoneEventPublisher>,
                               public EventPublisher<SyncDoneEvent> {
 public:
  SyncDoneEventPublisher();
};

}  // namespace paxos
}  // namespace raru
