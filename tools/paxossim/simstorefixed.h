#pragma once

#include <memory>
#include <string>

#include "tools/paxossim/simfixed.h"

// Fixed schedules that fail one call of a node's vault store on purpose,
// where a failure of the node's own store was once taken for the failure
// of the command or of a peer's message. Both run with --app raru and
// --store sqlite; the random faults stay off, and the clients write as in
// any schedule. Every invariant is checked as in a random schedule
// (unperformable-performed, destroyed-performed, memory-ahead-of-store,
// memory-behind-store among them); each schedule adds its own:
//   store-failure-exit  the node whose store failed went on, where its
//                       program must end (quorumd exits with status 244 and
//                       the unit starts it again from what it stored)
//   fixed-schedule      the failure never struck: give it more steps
// Test code; every call on the scheduler's thread.
namespace raru {
namespace paxos {
namespace sim {

// The names below.
bool isStoreFaultSchedule(const std::string& name);

// The schedule `name` for `nodes` nodes, null for another name:
//   prune-commit-fails  node 0's first garbage collection of the checked
//                       state machine that prunes while a perform of the
//                       loop turn is open in raru.db: the pruning's use of
//                       paxos.db ends the commit group early, and the
//                       partner commit of raru.db fails (its WAL write).
//                       Found by seed 300135 before the mend (node 0 took
//                       it for the command's failure: its caller heard
//                       "destroyed" while the others performed it, and its
//                       memory stood a slot ahead of its store).
//   install-commit-fails  the last node is down while node 0 takes 40 more
//                       writes (past what the acceptors keep); it restarts
//                       and catches up by state transfer, and the sync of
//                       raru.db at the install's commit fails. Seed 300291
//                       found the install's failures taken for the peer's
//                       before the mend: a read of raru.db right after the
//                       commit failed, the message handler dropped the
//                       snapshot as the peer's fault, and the store stood
//                       at the snapshot's slot with the memory at the old
//                       one. The install reads nothing after its commit
//                       now; a failure of the commit itself must still end
//                       the node.
std::unique_ptr<FixedSchedule> makeStoreFaultSchedule(const std::string& name, int nodes);

}  // namespace sim
}  // namespace paxos
}  // namespace raru
