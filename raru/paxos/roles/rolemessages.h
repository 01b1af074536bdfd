#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/types.h"

// The bodies of the consensus messages that the roles send and read.
//
// A body is Thrift binary-protocol values back to back: no header, no
// enclosing struct, no stop byte. Structs (BallotNumber, PValue, Proposal,
// ProposalId, Configuration, Address) are written whole, field headers and
// stop byte included. A set of PValues is the byte 12, an int32 count and
// the elements in PValue order; the slot-status map is the bytes 12 and 12
// (the value byte says struct although the values are int64: that is what
// every peer writes), an int32 count and the entries in Address order.
//
// The configuration id that prefixes the messages of a configuration's roles
// is not part of these bodies: the configuration's PrependDelegatingSender
// writes it, and the host reads it before a role sees the rest.
//
// Pure functions over their arguments: any thread. A writer returns a new
// buffer that the caller owns (and hands to its sender); it throws only
// std::bad_alloc.
namespace raru {
namespace paxos {

using BodyBuffer = boost::intrusive_ptr<net::messaging::ThriftBuffer>;

// --- Writers ------------------------------------------------------------------

// msg_finished: the successor's configuration id, then the sender's own.
BodyBuffer serialize_finished(std::int64_t successorConfigId, std::int64_t finishedConfigId);
// One string: msg_read after the spy prefix, msg_sync_request, msg_defunct
// (the form a replica sends to itself), msg_state_machine_destroyed.
BodyBuffer serialize_string(const std::string& value);
// msg_join.
BodyBuffer serialize_configuration(const Configuration& configuration);
// msg_p2a.
BodyBuffer serialize_pvalue(const PValue& pvalue);
// msg_propose and msg_decision.
BodyBuffer serialize_slot_proposal(std::int64_t slot, const Proposal& proposal);
// msg_heartbeat after its prefix.
BodyBuffer serialize_heartbeat(std::int64_t leaderLastExecuted, const BallotNumber& ballot);
// msg_p1a.
BodyBuffer serialize_p1a(const BallotNumber& ballot, std::int64_t highestKnownSlot);
// The accepting msg_p1b: the promise, the accepted values, gc_out.
BodyBuffer serialize_p1b_promise(const BallotNumber& ballot, const std::set<PValue>& pvals,
                                 std::int64_t gcOut);
// The rejecting msg_p1b: the higher promise and the values (empty when the
// acceptor sends it); it carries no gc_out.
BodyBuffer serialize_p1b_rejection(const BallotNumber& ballot, const std::set<PValue>& pvals);
// msg_p2b.
BodyBuffer serialize_p2b(std::int64_t slot, const BallotNumber& ballot, bool accepted);
// msg_slot_status: the sender's last executed slot and what it knows of
// each replica's.
BodyBuffer serialize_slot_status(std::int64_t lastExecuted,
                                 const std::map<Address, std::int64_t>& knownLastExecuted);
// msg_read_response: spy id, the slot the read ran at, the value.
BodyBuffer serialize_read_response(std::int64_t spyId, std::int64_t slot, const std::string& value);
// msg_performed after its prefix.
BodyBuffer serialize_performed(const ProposalId& pid, std::int64_t slot);
// msg_sync_response.
BodyBuffer serialize_sync_response(const std::string& syncId, std::int64_t syncLastExec,
                                   const std::string& data);
// msg_sync_response_frag up to its data: the sender then writes the
// fragment's bytes as one string into the same buffer.
BodyBuffer serialize_sync_response_frag(const std::string& syncId, std::int64_t syncLastExec,
                                        std::int32_t fragmentCount, bool lastFragment);

// --- Readers ------------------------------------------------------------------
//
// Each reader reads the fields of one body in wire order from `reader`,
// positioned after the routing fields the host has read, each field by
// itself. A field that cannot be read (the body ends early, a count is
// negative or longer than the body, a type byte names no Thrift type) throws
// BodyReadError naming that field; the receiver then logs "Error reading
// <field>: <error>" at warn (rate-limited: the input is a peer's) and drops
// the message, having acted on nothing. Optional trailing fields never throw:
// a body that ends before them gives their default.

// A field of a received body could not be read. what() is the underlying
// error's text; field() the name the log line uses.
class BodyReadError : public std::runtime_error {
 public:
  BodyReadError(const char* field, const std::string& error)
      : std::runtime_error(error), field_(field) {}
  // A string literal.
  const char* field() const noexcept { return field_; }

 private:
  const char* field_;
};

// msg_p1a, for the acceptor.
struct P1aBody {
  BallotNumber ballot_number;
  std::int64_t highest_known_slot = 0;
};
P1aBody read_p1a(net::messaging::ThriftDeserializer& reader);

// msg_p1b, for the scout. A rejecting reply has no gc_out: it reads as 0.
struct P1bBody {
  BallotNumber ballot_number;
  std::set<PValue> pvals;
  std::int64_t gc_out = 0;
  // False when the body ends before gc_out: the refusing form, whose
  // ballot is the acceptor's promise and whose pvals are empty.
  bool promise = true;
};
P1bBody read_p1b(net::messaging::ThriftDeserializer& reader);

// msg_p2a, for the acceptor: field "pvalue".
PValue read_p2a(net::messaging::ThriftDeserializer& reader);

// msg_p2b, in two steps: the leader reads the slot ("slot_number") to find
// the commander, which reads the rest. A body that ends after the ballot is
// an acceptance.
std::int64_t read_p2b_slot(net::messaging::ThriftDeserializer& reader);
struct P2bVote {
  BallotNumber p2b_ballot_number;
  bool accepted = true;
};
P2bVote read_p2b_vote(net::messaging::ThriftDeserializer& reader);

// msg_propose ("slot_number", "proposal") and msg_decision ("slot",
// "proposal"), for the replica.
struct SlotProposal {
  std::int64_t slot = 0;
  Proposal proposal;
};
SlotProposal read_propose(net::messaging::ThriftDeserializer& reader);
SlotProposal read_decision(net::messaging::ThriftDeserializer& reader);

// msg_slot_status, for the replica. The map is optional: a body that ends
// before it, or inside it, gives the entries read up to the cut, and an
// entry whose Address was read but not its value counts with 0.
struct SlotStatusBody {
  std::int64_t last_exec = 0;
  std::map<Address, std::int64_t> known_last_executed;
};
SlotStatusBody read_slot_status(net::messaging::ThriftDeserializer& reader);

// msg_finished after its routing fields: "finished_config_id".
std::int64_t read_finished(net::messaging::ThriftDeserializer& reader);

// msg_read_response after the spy id, for the spy.
struct ReadResponseBody {
  std::int64_t slot = 0;
  std::string value;
};
ReadResponseBody read_read_response(net::messaging::ThriftDeserializer& reader);

// msg_sync_request, for the sergeant: "sync_id".
std::string read_sync_request(net::messaging::ThriftDeserializer& reader);

// msg_sync_response and msg_sync_response_frag, for the sergeant. The
// fragment fields stay 0 and false for a whole response.
struct SyncResponseBody {
  std::string sync_id;
  std::int64_t sync_last_exec = 0;
  std::int32_t fragmentCount = 0;
  bool lastFragment = false;
  std::string data;
};
SyncResponseBody read_sync_response(net::messaging::ThriftDeserializer& reader);
SyncResponseBody read_sync_response_frag(net::messaging::ThriftDeserializer& reader);

}  // namespace paxos
}  // namespace raru
