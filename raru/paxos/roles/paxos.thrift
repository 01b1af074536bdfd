// The consensus value types. Every Paxos message body and every stored Paxos
// record carries them in the binary protocol, so field ids and types never
// change. Orderings, printed forms, constants and helpers are written by hand
// in raru/paxos/types.h.
namespace cpp raru.paxos

// The generated std::set<WeightedReplica> needs our ordering where the
// generated reader inserts into it.
cpp_include "raru/paxos/roles/typeorder.h"

enum ProposalType {
  MODIFY = 0,
  RECONFIGURE = 1,
  NOOP = 2,
  DIE_YOU_GRAVY_SUCKING_PIG_DOG = 3,
  CONDITIONAL_RECONFIGURE = 4
}

struct Address {
  1: binary host_address,
  2: binary state_machine_id
}

struct BallotNumber {
  1: i64 number,
  2: Address leader_address
}

struct ProposalId {
  1: binary client_id,
  2: i64 client_command_id
}

struct Proposal {
  1: ProposalId id,
  2: ProposalType type,
  3: binary operation
}

struct PValue {
  1: BallotNumber ballot_number,
  2: i64 slot_number,
  3: Proposal proposal
}

struct WeightedReplica {
  1: Address address,
  2: i32 weight
}

struct Configuration {
  1: i64 first_slot,
  2: set<WeightedReplica> replicas
}
