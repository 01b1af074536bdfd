#pragma once

// The orderings of the consensus value types, declared ahead of the generated
// structs so that the generated code (std::set<WeightedReplica>) uses them.
// Defined in types.cpp; documented in types.h.
namespace raru {
namespace paxos {

class Address;
class BallotNumber;
class ProposalId;
class Proposal;
class PValue;
class WeightedReplica;
class Configuration;

bool operator<(const Address& a, const Address& b);
bool operator<(const BallotNumber& a, const BallotNumber& b);
bool operator<(const ProposalId& a, const ProposalId& b);
bool operator<(const Proposal& a, const Proposal& b);
bool operator<(const PValue& a, const PValue& b);
bool operator<(const WeightedReplica& a, const WeightedReplica& b);

}  // namespace paxos
}  // namespace raru
