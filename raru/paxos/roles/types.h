#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

#include "common/classlib/guid.h"
#include "raru/paxos/roles/paxos_types.h"
#include "raru/paxos/roles/typeorder.h"

// The consensus value types (generated from paxos.thrift) and what we add to
// them by hand: orderings, equality, printed forms, constants and helpers.
//
// Everything here is a value or a pure function: any thread, no locks. The
// orderings and printed forms are part of what peers and stored records rely
// on; they never change.
//
// Byte strings (host_address, state_machine_id, client_id, operation) compare
// as unsigned bytes, a proper prefix first. `host_address` and `client_id`
// hold a node Guid's 16 raw bytes; a value of any other length (only a
// faulty or hostile peer sends one) reads as the nil Guid wherever a Guid is
// taken from it: in hostGuid, guidFromBinaryString and the printers.
namespace raru {
namespace paxos {

// Orderings (declared in typeorder.h so the generated set uses them):
//   Address          host_address, then state_machine_id
//   BallotNumber     nullBallot below every other ballot (also those with a
//                    negative number) and no ballot below it; otherwise
//                    number (signed), then leader_address
//   ProposalId       client_id, then client_command_id (signed)
//   Proposal         id, then type (signed), then operation
//   PValue           ballot_number, then slot_number (signed), then proposal
//   WeightedReplica  weight (signed) first, then address: the order of a
//                    Configuration's replicas

// Field-wise equality over all fields (presence flags excluded).
bool operator==(const Address& a, const Address& b);
bool operator==(const BallotNumber& a, const BallotNumber& b);
bool operator==(const ProposalId& a, const ProposalId& b);
bool operator==(const Proposal& a, const Proposal& b);
bool operator==(const PValue& a, const PValue& b);
bool operator==(const WeightedReplica& a, const WeightedReplica& b);
bool operator==(const Configuration& a, const Configuration& b);
inline bool operator!=(const Address& a, const Address& b) {
  return !(a == b);
}
inline bool operator!=(const BallotNumber& a, const BallotNumber& b) {
  return !(a == b);
}
inline bool operator!=(const ProposalId& a, const ProposalId& b) {
  return !(a == b);
}
inline bool operator!=(const Proposal& a, const Proposal& b) {
  return !(a == b);
}
inline bool operator!=(const PValue& a, const PValue& b) {
  return !(a == b);
}
inline bool operator!=(const WeightedReplica& a, const WeightedReplica& b) {
  return !(a == b);
}
inline bool operator!=(const Configuration& a, const Configuration& b) {
  return !(a == b);
}

// Printed forms (the generated header declares these; we define them):
//   Address          "{ host_address = <guid>; state_machine_id = <id>; }"
//   BallotNumber     "{number: <n>, leader_address: <address>}"
//   ProposalId       "{ client_id = <guid>; client_command_id = <n>; }"
//   Proposal         "{ id = <proposal id>; type = <type name>; }" (no operation)
//   PValue           "{ ballot = <ballot>; slot = <n>; proposal = <proposal>; }"
//   WeightedReplica  "{ address = <address>; weight = <n>; }"
//   Configuration    "{ first_slot = <n>; replicas = [<replica>, <replica>]; }"
//   ProposalType     its name, or its number when it has none
// They write nothing else and may throw only what the stream throws.

// The constants. Built during static initialisation of this library and
// never changed; do not read them from other static initialisers.
extern const Address nullAddress;              // nil Guid host, empty id
extern const BallotNumber nullBallot;          // number 0, nullAddress
extern const Configuration nullConfiguration;  // first_slot 0, no replicas

// The name of a ProposalType value, or null when it has none.
const char* proposalTypeName(std::int32_t type);

Address makeAddress(const Guid& node, const std::string& stateMachineId);
// Takes `hostBytes` as host_address unchanged.
Address makeAddress(const std::string& hostBytes, const std::string& stateMachineId);
// The Guid held in host_address; the nil Guid unless it holds 16 bytes.
Guid hostGuid(const Address& address);
std::string stateMachineId(const Address& address);
// The 16 raw bytes of `guid`, the form of host_address and client_id.
std::string toBinaryString(const Guid& guid);
// The Guid of 16 raw bytes; the nil Guid for any other length.
Guid guidFromBinaryString(const std::string& bytes);

BallotNumber makeBallotNumber(std::int64_t number, const Address& leader);
ProposalId makeProposalId(const std::string& clientBytes, std::int64_t commandId);
Proposal makeProposal(const std::string& clientBytes, std::int64_t commandId, std::int32_t type,
                      const std::string& operation);
Proposal makeProposal(const Guid& client, std::int64_t commandId, std::int32_t type,
                      const std::string& operation);
WeightedReplica makeWeightedReplica(const Address& address, std::int32_t weight);
Configuration makeConfiguration(std::int64_t firstSlot, const std::set<WeightedReplica>& replicas);

// True when the command came from the node of `address` (client_id equals
// its host_address).
bool isIssuedBy(const ProposalId& id, const Address& address);
bool isIssuedBy(const Proposal& proposal, const Address& address);

// The number of slots `proposal` covers: for NOOP its operation read as a
// signed decimal 64-bit number (optional sign, digits only), else 1.
// Throws boost::bad_lexical_cast when a NOOP's operation is empty, malformed
// or out of range.
std::int64_t proposalSlotCount(const Proposal& proposal);

std::int64_t configurationId(const Configuration& configuration);
std::size_t replicaCount(const Configuration& configuration);
// Looks for `address` among the replicas in set order (the weight is
// ignored); on success `position` is its 0-based index.
bool findReplica(const Configuration& configuration, const Address& address, std::size_t& position);
bool containsReplica(const Configuration& configuration, const Address& address);
bool isNullConfiguration(const Configuration& configuration);

// The 64-bit hash of the configuration's printed form (see hashText).
std::uint64_t configurationHash(const Configuration& configuration);
// The rotation index of `address` in `configuration`: (p - h) mod n, with p
// its position, h the configuration hash and n the replica count; 0 for an
// address that is not a replica and for an empty configuration.
std::uint64_t rotationIndex(const Address& address, const Configuration& configuration);

namespace detail {
// The hash configurationHash applies to the printed form: from h = 0, for
// each byte b taken as a signed 8-bit value, with M = 0xc6a4a7935bd1e995
// (all modulo 2^64): k = b*M; k ^= k >> 47; k *= M; h ^= k; h *= M;
// h += 0xe6546b64. Every node computes the same value.
std::uint64_t hashText(const std::string& text);
}  // namespace detail

}  // namespace paxos
}  // namespace raru
