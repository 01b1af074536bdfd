#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/statemachine.h"
#include "tools/paxossim/checker.h"

// Several vaults per simulated node: beside the state machine the checker
// follows slot by slot (kCheckedStateMachine), each node hosts more vaults
// over its one "raru.db", run by the production roles. What they perform is
// checked per vault: each slot's result and the state after it, stops on a
// request no vault can perform, and clients' READ_VALUES reads against the
// states the vault went through. Test code; every call on the scheduler's
// thread (or a node's loop, which that thread steps).
namespace raru {
namespace paxos {
namespace sim {

class RecordingIds;

// What the extra vaults of one schedule did, on every node.
class SimVaults {
 public:
  // One execute that threw: the replica stops performing the vault there.
  struct Failure {
    int node = 0;
    std::int64_t slot = 0;
    std::string cause;
  };

  // `ids`: the extra vaults' ids. `checker` (not owned) outlives this.
  SimVaults(std::vector<std::string> ids, InvariantChecker& checker);

  const std::vector<std::string>& ids() const { return ids_; }

  // The state machines of node `node`: the checked one from `checked`;
  // each extra vault from `plain`, its executes and no-ops recorded here
  // (the READ_VALUES answer over the clients' keys after each, and each
  // failure with its cause).
  boost::shared_ptr<StateMachineFactory> route(boost::shared_ptr<StateMachineFactory> checked,
                                               boost::shared_ptr<StateMachineFactory> plain,
                                               int node);

  // The roles for a node: those of the checked state machine from
  // `checked`; every extra vault's from the production roles, but for the
  // Sergeant, taken from `checked` too (no state transfer in the
  // simulator yet). The extra vaults' proposal ids are drawn through this
  // (placed()).
  boost::shared_ptr<RoleFactory> routeRoles(boost::shared_ptr<RoleFactory> checked);

  // Runs `submit`, a submission to the extra vault of `local` (the node's
  // address of that vault), and returns the number of the proposal id it
  // drew: the client command it placed. -1 when it drew none.
  std::int64_t placed(const Address& local, const std::function<void()>& submit);

  // A READ_VALUES read of vault `id`, started at a node whose executed
  // slot of the vault was `floor`, ends now with `result`: the answer must
  // be the vault's state after some slot from `floor` up to the highest
  // slot performed anywhere now (a read never misses what its own node
  // performed before it began): `read-stale` otherwise.
  void readDone(const std::string& id, std::int64_t floor, const std::string& result);

  // The slot and the request at which the extra vault of `local` (a
  // node's address of it) stopped as unperformable in the node's current
  // life; none while it did not, or runs no more.
  std::optional<std::pair<std::int64_t, ProposalId>> unperformable(const Address& local) const;

  // Failures of vault `id`, in the order they happened.
  const std::vector<Failure>& failures(const std::string& id) { return vaults_[id].failures; }
  // The highest slot any node performed of vault `id` (0 before one).
  std::int64_t highestPerformed(const std::string& id) {
    const auto& states = vaults_[id].states;
    return states.empty() ? 0 : states.rbegin()->first;
  }
  std::uint64_t readsChecked() const { return reads_checked_; }

 private:
  class Recording;
  class Factory;
  struct Vault {
    // The READ_VALUES answer after each slot performed somewhere (the
    // first node's; state-divergence compares the rest).
    std::map<std::int64_t, std::string> states;
    std::vector<Failure> failures;
  };

  void performed(const std::string& id, int node, std::int64_t slot, const std::string& state);

  void failed(const std::string& id, int node, std::int64_t slot, const std::string& cause);

  const std::vector<std::string> ids_;
  InvariantChecker& checker_;
  std::map<std::string, Vault> vaults_;
  // Each extra vault's ids at each node, as its latest life draws them.
  std::map<Address, boost::weak_ptr<RecordingIds>> ids_drawn_;
  // Each extra vault's shared state at each node, of its latest life.
  std::map<Address, boost::weak_ptr<SharedStateRole>> shared_;
  std::uint64_t reads_checked_ = 0;
};

// The READ_VALUES request over every key the clients' requests use.
std::string simReadRequest();

}  // namespace sim
}  // namespace paxos
}  // namespace raru
