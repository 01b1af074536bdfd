#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// What the vault service can ask of one replicated state machine. Obtained
// from the Replicator; owned through shared pointers.
//
// The four operations other than getId() carry their work to the
// replication's event loop and block until it has run there. They must not be
// called on that loop's thread (std::logic_error, nothing done) and throw
// kelda::EventLoopStopped when the loop is not running or drops the work; an
// exception raised by the work itself is re-thrown to the caller. `ec`
// receives a raru::paxos::ErrorCode in the paxos category (also 0).
// Callbacks run later on the loop's thread and must not call these blocking
// operations.
class ReplicatedStateMachine {
 public:
  using ResultCallback = std::function<void(const boost::system::error_code&, const std::string&)>;
  using ConfigurationCallback = std::function<void(const boost::system::error_code&, std::int64_t,
                                                   std::map<Guid, std::int32_t>)>;

  virtual ~ReplicatedStateMachine() = default;

  // The state machine id. Any thread; does not wait.
  virtual std::string getId() = 0;
  // Proposes `request` as a client command. 0: the callback runs exactly once
  // later, with (0, result) once performed, (5, "") when a re-proposal finds
  // no replica, (1, "") when a re-proposal finds no room, (8, "") when the
  // state machine is destroyed before this node performs it (performed
  // here, it completes with its result then), (2, "") when the state
  // machine ends here without this node knowing the outcome (it was left
  // out, or a peer told it of the destroy). 1, 5, 8: the callback never
  // runs.
  virtual void execute(const std::string& request, ResultCallback callback,
                       boost::system::error_code& ec) = 0;
  // A quorum read. 0: the callback runs once later with (0, value) or (2, "").
  // 5, 8: never.
  virtual void read(const std::string& request, boost::posix_time::time_duration timeout,
                    ResultCallback callback, boost::system::error_code& ec) = 0;
  // Proposes a change of the replica set, applied only when
  // `maxConfigurationId` is not below the youngest configuration's id.
  // Callback as for execute. 0, 1, 5, 7, 8.
  virtual void reconfigure(const std::set<WeightedReplica>& replicas,
                           std::int64_t maxConfigurationId, ResultCallback callback,
                           boost::system::error_code& ec) = 0;
  // The newest configuration this node serves: the callback runs before the
  // call returns, with (0, id, node -> weight) or (6, -1, {}); never with 8.
  virtual void getConfiguration(ConfigurationCallback callback, boost::system::error_code& ec) = 0;
};

}  // namespace paxos
}  // namespace raru
