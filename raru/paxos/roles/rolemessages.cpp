/*
 * Turns consensus message bodies into Thrift-encoded bytes and back. Each writer fills a fresh
 * buffer with values in a fixed order, without field headers between them, so the order of the
 * calls is the format and a writer and its reader must change together. The readers take values
 * from a deserializer that the caller has already placed at the right value, and each read moves
 * it forward. A failed read of a required value surfaces as BodyReadError with the field's name,
 * while a few trailing values may be absent and then get a fallback.
 */
#include "raru/paxos/roles/rolemessages.h"

#include <exception>
#include <utility>

#include <thrift/protocol/TProtocol.h>

namespace raru {
namespace paxos {

namespace {

using apache::thrift::protocol::T_STRUCT;
using net::messaging::ThriftBuffer;
using net::messaging::ThriftDeserializer;

BodyBuffer newBody() {
  return BodyBuffer(new ThriftBuffer);
}

// Works for any type with a Thrift-style write(protocol) and appends to whatever the body already
// holds, so callers can mix structs with plain values.
template <typename Struct>
void writeStruct(ThriftBuffer& body, const Struct& value) {
  value.write(&body.protocol());
}

void writePValues(ThriftBuffer& body, const std::set<PValue>& pvals) {
  auto& protocol = body.protocol();
  // The count goes out before the elements because readPValues relies on it alone to know how many
  // structs to take.
  protocol.writeSetBegin(T_STRUCT, static_cast<std::uint32_t>(pvals.size()));
  for (const PValue& pvalue : pvals) writeStruct(body, pvalue);
  protocol.writeSetEnd();
}

// Runs one field's read; any failure becomes a BodyReadError naming it.
template <typename Read>
auto readField(const char* field, Read read) -> decltype(read()) {
  // Only exceptions derived from std::exception are translated; anything else passes through
  // unchanged.
  try {
    return read();
  } catch (const std::exception& e) {
    throw BodyReadError(field, e.what());
  }
}

std::int64_t readI64(ThriftDeserializer& reader, const char* field) {
  return readField(field, [&] { return reader.readI64(); });
}

std::string readString(ThriftDeserializer& reader, const char* field) {
  return readField(field, [&] { return reader.readString(); });
}

template <typename Struct>
Struct readStruct(ThriftDeserializer& reader, const char* field) {
  return readField(field, [&] {
    // The value is local to the lambda, so a read that fails halfway throws and the caller never
    // gets a partly filled struct.
    Struct value;
    reader.read(value);
    return value;
  });
}

// A set of PValues: the element-type byte (not checked, as no peer writes
// another), the count, the elements. Duplicates fold into one.
std::set<PValue> readPValues(ThriftDeserializer& reader, const char* field) {
  return readField(field, [&] {
    auto& protocol = reader.protocol();
    apache::thrift::protocol::TType elementType;
    std::uint32_t count = 0;
    protocol.readSetBegin(elementType, count);
    std::set<PValue> pvals;
    // The count comes from the wire and nothing is reserved for it, so a count larger than the
    // data ends in a failed element read, reported under the set's field name. With a count of 3
    // and two equal elements, all three are consumed and the result holds 2.
    for (std::uint32_t i = 0; i < count; ++i) {
      PValue pvalue;
      reader.read(pvalue);
      pvals.insert(std::move(pvalue));
    }
    protocol.readSetEnd();
    return pvals;
  });
}

}  // namespace

// --- Writers ------------------------------------------------------------------

BodyBuffer serialize_finished(std::int64_t successorConfigId, std::int64_t finishedConfigId) {
  BodyBuffer body = newBody();
  body->protocol().writeI64(successorConfigId);
  body->protocol().writeI64(finishedConfigId);
  return body;
}

BodyBuffer serialize_string(const std::string& value) {
  BodyBuffer body = newBody();
  body->serializer().writeString(value);
  return body;
}

BodyBuffer serialize_configuration(const Configuration& configuration) {
  BodyBuffer body = newBody();
  writeStruct(*body, configuration);
  return body;
}

BodyBuffer serialize_pvalue(const PValue& pvalue) {
  BodyBuffer body = newBody();
  writeStruct(*body, pvalue);
  return body;
}

// Both read_propose and read_decision accept this layout, slot first and then the proposal.
BodyBuffer serialize_slot_proposal(std::int64_t slot, const Proposal& proposal) {
  BodyBuffer body = newBody();
  body->protocol().writeI64(slot);
  writeStruct(*body, proposal);
  return body;
}

// The slot precedes the ballot here, the reverse of serialize_p1a, so the two layouts are not
// interchangeable.
BodyBuffer serialize_heartbeat(std::int64_t leaderLastExecuted, const BallotNumber& ballot) {
  BodyBuffer body = newBody();
  body->protocol().writeI64(leaderLastExecuted);
  writeStruct(*body, ballot);
  return body;
}

BodyBuffer serialize_p1a(const BallotNumber& ballot, std::int64_t highestKnownSlot) {
  BodyBuffer body = newBody();
  writeStruct(*body, ballot);
  body->protocol().writeI64(highestKnownSlot);
  return body;
}

// A promise is a rejection body plus one trailing integer, and read_p1b tells the two apart by
// that integer alone. It must therefore be written even when gcOut is 0, and nothing may be
// appended to the rejection body.
BodyBuffer serialize_p1b_promise(const BallotNumber& ballot, const std::set<PValue>& pvals,
                                 std::int64_t gcOut) {
  BodyBuffer body = serialize_p1b_rejection(ballot, pvals);
  body->protocol().writeI64(gcOut);
  return body;
}

BodyBuffer serialize_p1b_rejection(const BallotNumber& ballot, const std::set<PValue>& pvals) {
  BodyBuffer body = newBody();
  writeStruct(*body, ballot);
  writePValues(*body, pvals);
  return body;
}

BodyBuffer serialize_p2b(std::int64_t slot, const BallotNumber& ballot, bool accepted) {
  BodyBuffer body = newBody();
  body->protocol().writeI64(slot);
  writeStruct(*body, ballot);
  body->protocol().writeBool(accepted);
  return body;
}

BodyBuffer serialize_slot_status(std::int64_t lastExecuted,
                                 const std::map<Address, std::int64_t>& knownLastExecuted) {
  BodyBuffer body = newBody();
  auto& protocol = body->protocol();
  protocol.writeI64(lastExecuted);
  protocol.writeMapBegin(T_STRUCT, T_STRUCT, static_cast<std::uint32_t>(knownLastExecuted.size()));
  for (const auto& entry : knownLastExecuted) {
    writeStruct(*body, entry.first);
    protocol.writeI64(entry.second);
  }
  protocol.writeMapEnd();
  return body;
}

// The spy id leads the body, but read_read_response begins at the slot, so the receiver has to
// take the id off first.
BodyBuffer serialize_read_response(std::int64_t spyId, std::int64_t slot,
                                   const std::string& value) {
  BodyBuffer body = newBody();
  body->protocol().writeI64(spyId);
  body->protocol().writeI64(slot);
  body->serializer().writeString(value);
  return body;
}

BodyBuffer serialize_performed(const ProposalId& pid, std::int64_t slot) {
  BodyBuffer body = newBody();
  writeStruct(*body, pid);
  body->protocol().writeI64(slot);
  return body;
}

BodyBuffer serialize_sync_response(const std::string& syncId, std::int64_t syncLastExec,
                                   const std::string& data) {
  BodyBuffer body = newBody();
  body->serializer().writeString(syncId);
  body->protocol().writeI64(syncLastExec);
  body->serializer().writeString(data);
  return body;
}

// The body stops after lastFragment, whereas read_sync_response_frag goes on to read a data
// string, so that string has to follow these bytes before the reader can succeed.
BodyBuffer serialize_sync_response_frag(const std::string& syncId, std::int64_t syncLastExec,
                                        std::int32_t fragmentCount, bool lastFragment) {
  BodyBuffer body = newBody();
  body->serializer().writeString(syncId);
  body->protocol().writeI64(syncLastExec);
  body->protocol().writeI32(fragmentCount);
  body->protocol().writeBool(lastFragment);
  return body;
}

// --- Readers ------------------------------------------------------------------

P1aBody read_p1a(ThriftDeserializer& reader) {
  P1aBody body;
  body.ballot_number = readStruct<BallotNumber>(reader, "ballot_number");
  body.highest_known_slot = readI64(reader, "highest_known_slot");
  return body;
}

P1bBody read_p1b(ThriftDeserializer& reader) {
  P1bBody body;
  body.ballot_number = readStruct<BallotNumber>(reader, "ballot_number");
  body.pvals = readPValues(reader, "pvals");
  try {
    // The attempt to read is itself the test for a promise. Any std::exception selects the
    // rejection branch instead of reaching the caller, unlike a failure in the ballot or the
    // pvals.
    body.gc_out = reader.readI64();
  } catch (const std::exception&) {
    body.gc_out = 0;  // a rejection ends before it
    body.promise = false;
  }
  return body;
}

PValue read_p2a(ThriftDeserializer& reader) {
  return readStruct<PValue>(reader, "pvalue");
}

// First half of reading a p2b body: call it before read_p2b_vote on the same reader, which
// continues at the ballot. The slot is thus known before the vote is decoded.
std::int64_t read_p2b_slot(ThriftDeserializer& reader) {
  return readI64(reader, "slot_number");
}

P2bVote read_p2b_vote(ThriftDeserializer& reader) {
  P2bVote vote;
  vote.p2b_ballot_number = readStruct<BallotNumber>(reader, "p2b_ballot_number");
  try {
    // A missing flag counts as acceptance, so a refusal has to be sent as an explicit false, which
    // is why serialize_p2b writes the flag in both cases.
    vote.accepted = reader.readBool();
  } catch (const std::exception&) {
    vote.accepted = true;  // older senders end after the ballot
  }
  return vote;
}

SlotProposal read_propose(ThriftDeserializer& reader) {
  SlotProposal body;
  body.slot = readI64(reader, "slot_number");
  body.proposal = readStruct<Proposal>(reader, "proposal");
  return body;
}

// Decodes the same layout as read_propose; only the slot's name in a BodyReadError differs.
SlotProposal read_decision(ThriftDeserializer& reader) {
  SlotProposal body;
  body.slot = readI64(reader, "slot");
  body.proposal = readStruct<Proposal>(reader, "proposal");
  return body;
}

// Only last_exec is required and throws when it can't be read. A failure in the map ends the
// reading and returns the entries gathered so far.
SlotStatusBody read_slot_status(ThriftDeserializer& reader) {
  SlotStatusBody body;
  body.last_exec = readI64(reader, "last_exec");
  // The map is optional and taken as far as it goes: what was read before a
  // cut stays.
  auto& protocol = reader.protocol();
  apache::thrift::protocol::TType keyType;
  apache::thrift::protocol::TType valueType;
  std::uint32_t count = 0;
  try {
    // The two types are filled in but not consulted: the loop takes a struct key and a 64-bit
    // value whatever they say.
    protocol.readMapBegin(keyType, valueType, count);
  } catch (const std::exception&) {
    return body;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    Address peer;
    try {
      reader.read(peer);
    } catch (const std::exception&) {
      return body;
    }
    std::int64_t lastExecuted = 0;
    bool complete = true;
    try {
      lastExecuted = reader.readI64();
    } catch (const std::exception&) {
      complete = false;
    }
    // Stored before the completeness check, so a peer whose value was cut off is still listed,
    // with 0. With a count of 3 and a cut inside the second value, the first peer keeps its
    // number, the second gets 0 and the third is absent; a cut inside the second key leaves just
    // the first. A peer that appears twice keeps the later value.
    body.known_last_executed[peer] = lastExecuted;
    if (!complete) return body;
  }
  return body;
}

// Takes a single integer, while serialize_finished writes the successor's id ahead of the finished
// one, so the reader must already be past the successor's id.
std::int64_t read_finished(ThriftDeserializer& reader) {
  return readI64(reader, "finished_config_id");
}

ReadResponseBody read_read_response(ThriftDeserializer& reader) {
  ReadResponseBody body;
  body.slot = readI64(reader, "slot");
  body.value = readString(reader, "value");
  return body;
}

std::string read_sync_request(ThriftDeserializer& reader) {
  return readString(reader, "sync_id");
}

SyncResponseBody read_sync_response(ThriftDeserializer& reader) {
  SyncResponseBody body;
  body.sync_id = readString(reader, "sync_id");
  body.sync_last_exec = readI64(reader, "sync_last_exec");
  body.data = readString(reader, "data");
  return body;
}

// Same start as read_sync_response, but the fragment count and the last-fragment flag come between
// the slot and the data, so neither reader can decode the other's body.
SyncResponseBody read_sync_response_frag(ThriftDeserializer& reader) {
  SyncResponseBody body;
  body.sync_id = readString(reader, "sync_id");
  body.sync_last_exec = readI64(reader, "sync_last_exec");
  body.fragmentCount = readField("fragmentCount", [&] { return reader.readI32(); });
  body.lastFragment = readField("lastFragment", [&] { return reader.readBool(); });
  body.data = readString(reader, "data");
  return body;
}

}  // namespace paxos
}  // namespace raru
