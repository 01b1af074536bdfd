/*
 * Gives the consensus value types their order, equality and printed text, and builds and queries
 * them. These parts lean on each other: the order of weighted replicas fixes both a replica's
 * position in a configuration and the sequence in which the configuration prints. The printed text
 * is then hashed, and the rotation index combines that hash with the position. A change to a
 * comparison or to a single printed character can therefore change which index a node computes for
 * itself and its peers.
 */
#include "raru/paxos/roles/types.h"

#include <algorithm>
#include <ostream>
#include <sstream>

#include <boost/lexical_cast.hpp>

namespace raru {
namespace paxos {

namespace {

// The host is the nil Guid's 16 bytes, not an empty string. An empty host_address also reads as
// the nil Guid through hostGuid, but does not compare equal to this one.
Address buildNullAddress() {
  Address address;
  address.host_address = toBinaryString(nilGuid);
  return address;
}

// Both fields must match: number 0 with a real leader is an ordinary ballot.
bool isNullBallot(const BallotNumber& ballot) {
  return ballot == nullBallot;
}

}  // namespace

// Objects in one source file are initialised from top to bottom, so nullAddress has to stay above
// nullBallot, which copies it.
const Address nullAddress = buildNullAddress();
const BallotNumber nullBallot = makeBallotNumber(0, nullAddress);
const Configuration nullConfiguration;

// --- Orderings ---------------------------------------------------------------

bool operator<(const Address& a, const Address& b) {
  if (a.host_address != b.host_address) return a.host_address < b.host_address;
  return a.state_machine_id < b.state_machine_id;
}

bool operator<(const BallotNumber& a, const BallotNumber& b) {
  // The null ballot is the bottom: a leader's first ballot must beat it even
  // when its number is negative.
  if (isNullBallot(b)) return false;
  // b is known not to be null here, so a null a is below it: against number -5 the null ballot's
  // own 0 would otherwise sort higher. Testing b first also makes null < null false, as std::set
  // and std::map require.
  if (isNullBallot(a)) return true;
  if (a.number != b.number) return a.number < b.number;
  return a.leader_address < b.leader_address;
}

bool operator<(const ProposalId& a, const ProposalId& b) {
  if (a.client_id != b.client_id) return a.client_id < b.client_id;
  return a.client_command_id < b.client_command_id;
}

bool operator<(const Proposal& a, const Proposal& b) {
  if (a.id != b.id) return a.id < b.id;
  if (a.type != b.type)
    return static_cast<std::int32_t>(a.type) < static_cast<std::int32_t>(b.type);
  return a.operation < b.operation;
}

bool operator<(const PValue& a, const PValue& b) {
  // The ballot outranks the slot: in a std::set<PValue>, ballot 1 at slot 9 comes before ballot 2
  // at slot 1.
  if (a.ballot_number != b.ballot_number) return a.ballot_number < b.ballot_number;
  if (a.slot_number != b.slot_number) return a.slot_number < b.slot_number;
  return a.proposal < b.proposal;
}

bool operator<(const WeightedReplica& a, const WeightedReplica& b) {
  // Weight 1 on a high address sorts before weight 2 on a low one. The same address with two
  // weights makes two distinct set elements.
  if (a.weight != b.weight) return a.weight < b.weight;
  return a.address < b.address;
}

// --- Equality ----------------------------------------------------------------

bool operator==(const Address& a, const Address& b) {
  return a.host_address == b.host_address && a.state_machine_id == b.state_machine_id;
}

bool operator==(const BallotNumber& a, const BallotNumber& b) {
  return a.number == b.number && a.leader_address == b.leader_address;
}

bool operator==(const ProposalId& a, const ProposalId& b) {
  return a.client_id == b.client_id && a.client_command_id == b.client_command_id;
}

bool operator==(const Proposal& a, const Proposal& b) {
  return a.id == b.id && a.type == b.type && a.operation == b.operation;
}

bool operator==(const PValue& a, const PValue& b) {
  return a.ballot_number == b.ballot_number && a.slot_number == b.slot_number &&
         a.proposal == b.proposal;
}

bool operator==(const WeightedReplica& a, const WeightedReplica& b) {
  return a.address == b.address && a.weight == b.weight;
}

bool operator==(const Configuration& a, const Configuration& b) {
  // The sizes are compared before std::equal runs, because it takes no end for the second range
  // and would read past a shorter one. Comparing pairwise is enough since both sets are sorted by
  // the same operator<.
  return a.first_slot == b.first_slot && a.replicas.size() == b.replicas.size() &&
         std::equal(a.replicas.begin(), a.replicas.end(), b.replicas.begin(),
                    [](const WeightedReplica& x, const WeightedReplica& y) { return x == y; });
}

// --- Printed forms -----------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const ProposalType::type& value) {
  const char* name = proposalTypeName(static_cast<std::int32_t>(value));
  // A null char pointer must not be streamed, hence the number for a value without a name.
  if (name != nullptr) return out << name;
  return out << static_cast<std::int32_t>(value);
}

std::ostream& operator<<(std::ostream& out, const Address& obj) {
  return out << "{ host_address = " << hostGuid(obj)
             << "; state_machine_id = " << obj.state_machine_id << "; }";
}

std::ostream& operator<<(std::ostream& out, const BallotNumber& obj) {
  return out << "{number: " << obj.number << ", leader_address: " << obj.leader_address << "}";
}

std::ostream& operator<<(std::ostream& out, const ProposalId& obj) {
  return out << "{ client_id = " << guidFromBinaryString(obj.client_id)
             << "; client_command_id = " << obj.client_command_id << "; }";
}

std::ostream& operator<<(std::ostream& out, const Proposal& obj) {
  // Proposals that differ only in their operation print alike, so the text cannot stand in for
  // operator==.
  return out << "{ id = " << obj.id << "; type = " << obj.type << "; }";
}

std::ostream& operator<<(std::ostream& out, const PValue& obj) {
  return out << "{ ballot = " << obj.ballot_number << "; slot = " << obj.slot_number
             << "; proposal = " << obj.proposal << "; }";
}

std::ostream& operator<<(std::ostream& out, const WeightedReplica& obj) {
  return out << "{ address = " << obj.address << "; weight = " << obj.weight << "; }";
}

std::ostream& operator<<(std::ostream& out, const Configuration& obj) {
  // configurationHash hashes this exact text, so the spaces, the punctuation and the trailing ";
  // }" all count towards the result.
  out << "{ first_slot = " << obj.first_slot << "; replicas = [";
  const char* separator = "";
  for (const WeightedReplica& replica : obj.replicas) {
    out << separator << replica;
    separator = ", ";
  }
  return out << "]; }";
}

// --- Helpers -----------------------------------------------------------------

const char* proposalTypeName(std::int32_t type) {
  // Looked up with find, so an unknown number gives null and adds nothing to the table.
  const auto found = _ProposalType_VALUES_TO_NAMES.find(type);
  return found == _ProposalType_VALUES_TO_NAMES.end() ? nullptr : found->second;
}

Address makeAddress(const Guid& node, const std::string& stateMachineId) {
  return makeAddress(toBinaryString(node), stateMachineId);
}

Address makeAddress(const std::string& hostBytes, const std::string& stateMachineId) {
  Address address;
  address.host_address = hostBytes;
  address.state_machine_id = stateMachineId;
  return address;
}

Guid hostGuid(const Address& address) {
  return guidFromBinaryString(address.host_address);
}

std::string stateMachineId(const Address& address) {
  return address.state_machine_id;
}

std::string toBinaryString(const Guid& guid) {
  // The length is passed explicitly because a Guid may contain zero bytes, at which a plain C
  // string would end.
  return std::string(reinterpret_cast<const char*>(guid.bytes().data()), guid.bytes().size());
}

Guid guidFromBinaryString(const std::string& bytes) {
  // Only a faulty or hostile peer sends another length; reading it as "no
  // node" keeps it from ever matching a real node.
  if (bytes.size() != Guid::Bytes().size()) return nilGuid;
  // fromBytes gets a bare pointer without a length, so the size check has to come first.
  return Guid::fromBytes(bytes.data());
}

BallotNumber makeBallotNumber(std::int64_t number, const Address& leader) {
  BallotNumber ballot;
  ballot.number = number;
  ballot.leader_address = leader;
  return ballot;
}

ProposalId makeProposalId(const std::string& clientBytes, std::int64_t commandId) {
  ProposalId id;
  id.client_id = clientBytes;
  id.client_command_id = commandId;
  return id;
}

Proposal makeProposal(const std::string& clientBytes, std::int64_t commandId, std::int32_t type,
                      const std::string& operation) {
  Proposal proposal;
  proposal.id = makeProposalId(clientBytes, commandId);
  proposal.type = static_cast<ProposalType::type>(type);
  proposal.operation = operation;
  return proposal;
}

Proposal makeProposal(const Guid& client, std::int64_t commandId, std::int32_t type,
                      const std::string& operation) {
  return makeProposal(toBinaryString(client), commandId, type, operation);
}

WeightedReplica makeWeightedReplica(const Address& address, std::int32_t weight) {
  WeightedReplica replica;
  replica.address = address;
  replica.weight = weight;
  return replica;
}

Configuration makeConfiguration(std::int64_t firstSlot, const std::set<WeightedReplica>& replicas) {
  Configuration configuration;
  configuration.first_slot = firstSlot;
  configuration.replicas = replicas;
  return configuration;
}

bool isIssuedBy(const ProposalId& id, const Address& address) {
  // Compares raw bytes, not Guids: two different ids of wrong length would both read as the nil
  // Guid, yet do not match here. The state machine id plays no part, so every address on the same
  // node gives the same answer.
  return id.client_id == address.host_address;
}

bool isIssuedBy(const Proposal& proposal, const Address& address) {
  return isIssuedBy(proposal.id, address);
}

std::int64_t proposalSlotCount(const Proposal& proposal) {
  // A NOOP with operation "5" covers 5 slots. For other types the operation is never parsed, so it
  // may hold arbitrary bytes.
  if (proposal.type != ProposalType::NOOP) return 1;
  return boost::lexical_cast<std::int64_t>(proposal.operation);
}

std::int64_t configurationId(const Configuration& configuration) {
  // The first slot alone is the id, so configurations that differ only in their replicas share it.
  return configuration.first_slot;
}

std::size_t replicaCount(const Configuration& configuration) {
  return configuration.replicas.size();
}

// A linear walk, because the set is sorted by weight first and cannot be searched by address
// alone. If an address occurs with several weights, the lowest one is found. On failure `position`
// is left as it was.
bool findReplica(const Configuration& configuration, const Address& address,
                 std::size_t& position) {
  std::size_t index = 0;
  for (const WeightedReplica& replica : configuration.replicas) {
    if (replica.address == address) {
      position = index;
      return true;
    }
    ++index;
  }
  return false;
}

bool containsReplica(const Configuration& configuration, const Address& address) {
  std::size_t position = 0;
  return findReplica(configuration, address, position);
}

bool isNullConfiguration(const Configuration& configuration) {
  return configuration == nullConfiguration;
}

std::uint64_t configurationHash(const Configuration& configuration) {
  // A new stream has default formatting, so the numbers print in decimal whatever flags other
  // streams carry.
  std::ostringstream printed;
  printed << configuration;
  return detail::hashText(printed.str());
}

std::uint64_t rotationIndex(const Address& address, const Configuration& configuration) {
  std::size_t position = 0;
  // An empty configuration has no member to rotate (and h mod 0 is undefined).
  if (!findReplica(configuration, address, position)) return 0;
  // At least 1 from here on, since a replica was found, so the modulo is defined.
  const std::uint64_t n = replicaCount(configuration);
  const std::uint64_t r = configurationHash(configuration) % n;
  const std::uint64_t p = position;
  // The values are unsigned, so p - r would wrap when p < r; adding n first avoids that. With n =
  // 5 and r = 3, position 4 gives 1 and position 1 gives 1 + 5 - 3 = 3. The replica at position r
  // gets 0, and the results run over 0 to n - 1 without repeats.
  return p >= r ? p - r : p + n - r;
}

namespace detail {

std::uint64_t hashText(const std::string& text) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  // Also the result for an empty text.
  std::uint64_t h = 0;
  for (const char c : text) {
    // Every node hashes the byte as a signed char, sign-extended: a byte
    // above 0x7f contributes as a negative value.
    std::uint64_t k =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
    // Byte 0xff arrives here as 0xffffffffffffffff, not as 255. The arithmetic is unsigned, so
    // overflow wraps modulo 2^64 and the shift below brings in zeros.
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    // Makes zero bytes count: a single zero byte leaves k and h at 0 up to this line, and the hash
    // becomes 0xe6546b64 instead of the empty text's 0.
    h += 0xe6546b64ULL;
  }
  return h;
}

}  // namespace detail

}  // namespace paxos
}  // namespace raru
