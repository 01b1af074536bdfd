/*
 * Checks the wire format of the consensus message bodies from both sides: writers against expected
 * bytes, readers against written, truncated and malformed input. Small helpers build the expected
 * bytes by hand for integers and strings, while structs go through their own write method. A
 * reader is wrapped in a function that turns its result, or the name of the field it failed on,
 * into a string, so whole tables of cases compare as text. The tests share no state, and each
 * prepares its own buffers, which have to stay alive while a ThriftDeserializer reads from them.
 */
#include "raru/paxos/roles/rolemessages.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"

namespace raru {
namespace paxos {
namespace {

using Bytes = std::vector<std::uint8_t>;
using net::messaging::ThriftDeserializer;

// Copies the bytes out, so the result stays valid after the buffer is released and can be cut at
// any offset.
Bytes bytesOf(const BodyBuffer& body) {
  return Bytes(body->data(), body->data() + body->size());
}

// Expected bytes of a struct come from its own write method, not from the writer under test. A
// table using this therefore proves where a struct sits in the body, not how the struct itself is
// encoded; the golden-byte test pins that for a ballot.
template <typename T>
Bytes encode(const T& value) {
  net::messaging::ThriftSerializer serializer;
  value.write(&serializer.protocol());
  return Bytes(serializer.data(), serializer.data() + serializer.size());
}

// Big-endian, eight bytes: 201 gives seven 0x00 bytes and then 0xc9.
Bytes i64(std::int64_t value) {
  Bytes bytes;
  // The shift counter is signed so that the loop can end at -8. The value is made unsigned before
  // shifting, so a negative number yields its two's complement bytes: -2 becomes seven 0xff and
  // then 0xfe.
  for (int shift = 56; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
  return bytes;
}

// Big-endian, four bytes. Used for counts and string lengths too, including impossible ones: -1
// becomes four 0xff bytes.
Bytes i32(std::int32_t value) {
  Bytes bytes;
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> shift));
  return bytes;
}

// An int32 length and then the raw characters, with no terminator: "abc" takes 4 + 3 = 7 bytes,
// and an empty string is just the four-byte zero length.
Bytes str(const std::string& text) {
  Bytes bytes = i32(static_cast<std::int32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

// A braced literal in the argument list becomes a Bytes holding those values, so {0x0c}
// contributes a single byte 12 and not twelve zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Nodes differ in their last byte only. The tables count on addressOf(2) sorting before
// addressOf(3).
Guid node(std::uint8_t last) {
  Guid::Bytes bytes{};
  bytes[15] = last;
  return Guid(bytes);
}

Address addressOf(std::uint8_t last) {
  return makeAddress(node(last), "sm");
}

// The slot also feeds the proposal, so values in different slots carry different proposals: slot 9
// gives 49, slot 2 gives 42.
PValue pvalue(std::int64_t number, std::int64_t slot, const std::string& operation) {
  PValue value;
  value.ballot_number = makeBallotNumber(number, addressOf(1));
  value.slot_number = slot;
  value.proposal = makeProposal(node(2), 40 + slot, ProposalType::MODIFY, operation);
  return value;
}

// Spells out every byte by hand instead of calling encode, so a change in how BallotNumber or
// Address is written shows up here even though both sides of the other comparisons would change
// together.
TEST(RoleMessagesTest, P2bHasItsLiteralGoldenBytes) {
  // slot 5, the null ballot, accepted.
  Bytes nullAddressBytes = {0x0b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
  nullAddressBytes.insert(nullAddressBytes.end(), 16, 0x00);
  // Three bytes of field header, four of a zero length, and the stop byte that ends the Address.
  // The separate {0x00} further down ends the ballot around it.
  const Bytes idField = {0x0b, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  nullAddressBytes.insert(nullAddressBytes.end(), idField.begin(), idField.end());
  const Bytes expected = cat({{0, 0, 0, 0, 0, 0, 0, 5},
                              {0x0a, 0x00, 0x01},
                              i64(0),
                              {0x0c, 0x00, 0x02},
                              nullAddressBytes,
                              {0x00},
                              {0x01}});
  EXPECT_EQ(bytesOf(serialize_p2b(5, nullBallot, true)), expected);
  // The flag is the last byte of the body, so the refusing form needs only that byte compared.
  EXPECT_EQ(bytesOf(serialize_p2b(5, nullBallot, false)).back(), 0x00);
}

TEST(RoleMessagesTest, EveryWriterWritesItsFieldsBackToBack) {
  const BallotNumber ballot = makeBallotNumber(7, addressOf(1));
  // The low value has ballot 3 and slot 9, the high one ballot 4 and slot 2. Ballot and slot
  // disagree on purpose: an order that looked at the slot first would put the high value in front
  // and fail the promise case.
  const PValue low = pvalue(3, 9, "x");
  const PValue high = pvalue(4, 2, "y");
  const Proposal proposal = makeProposal(node(2), 11, ProposalType::NOOP, "3");
  const ProposalId pid = makeProposalId(toBinaryString(node(2)), 11);
  const Configuration configuration = makeConfiguration(
      100, {makeWeightedReplica(addressOf(1), 1), makeWeightedReplica(addressOf(2), 2)});
  struct Case {
    const char* writer;
    BodyBuffer body;
    Bytes expected;
  };
  // The writers run while the table is being built; the comparisons follow in the loop, where a
  // mismatch is reported under the writer's name and the remaining cases still run.
  const std::vector<Case> cases = {
      {"finished", serialize_finished(201, 101), cat({i64(201), i64(101)})},
      {"string", serialize_string("abc"), str("abc")},
      {"empty string", serialize_string(""), i32(0)},
      {"configuration", serialize_configuration(configuration), encode(configuration)},
      {"pvalue", serialize_pvalue(low), encode(low)},
      {"slot proposal", serialize_slot_proposal(-2, proposal), cat({i64(-2), encode(proposal)})},
      {"heartbeat", serialize_heartbeat(55, ballot), cat({i64(55), encode(ballot)})},
      {"p1a", serialize_p1a(ballot, 17), cat({encode(ballot), i64(17)})},
      // The set in PValue order whatever order it was built in: ballot first.
      {"p1b promise", serialize_p1b_promise(ballot, {high, low}, 6),
       cat({encode(ballot), {0x0c}, i32(2), encode(low), encode(high), i64(6)})},
      {"p1b rejection", serialize_p1b_rejection(ballot, {}), cat({encode(ballot), {0x0c}, i32(0)})},
      {"p2b", serialize_p2b(9, ballot, false), cat({i64(9), encode(ballot), {0x00}})},
      {"slot status, empty map", serialize_slot_status(12, {}),
       cat({i64(12), {0x0c, 0x0c}, i32(0)})},
      // Entries in Address order; the value type byte is 12 although the
      // values are int64.
      {"slot status", serialize_slot_status(12, {{addressOf(3), 30}, {addressOf(2), 20}}),
       cat({i64(12),
            {0x0c, 0x0c},
            i32(2),
            encode(addressOf(2)),
            i64(20),
            encode(addressOf(3)),
            i64(30)})},
      {"read response", serialize_read_response(4, 8, "val"), cat({i64(4), i64(8), str("val")})},
      {"performed", serialize_performed(pid, 13), cat({encode(pid), i64(13)})},
      {"sync response", serialize_sync_response("id", 77, "data"),
       cat({str("id"), i64(77), str("data")})},
      {"sync response fragment", serialize_sync_response_frag("id", 77, 3, true),
       cat({str("id"), i64(77), i32(3), {0x01}})},
  };
  for (const Case& c : cases) EXPECT_EQ(bytesOf(c.body), c.expected) << c.writer;
}

// What a reader makes of a body, printed, or "error <field>" when it throws.
using Reader = std::function<std::string(ThriftDeserializer&)>;

// Catches BodyReadError only, so any other exception leaves the helper and fails the test. The
// result is a string of its own and does not depend on the bytes afterwards.
std::string readBytes(const Reader& read, const Bytes& bytes) {
  ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  try {
    return read(reader);
  } catch (const BodyReadError& e) {
    // Reports the field name and leaves out what(), so the tables depend on the name used in the
    // log line and not on the wording of the underlying error.
    return std::string("error ") + e.field();
  }
}

template <typename T>
std::string print(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Each entry ends with a comma and an empty map prints as nothing, which is why a status without
// entries is expected as "12 " with its trailing space.
std::string printMap(const std::map<Address, std::int64_t>& map) {
  std::string text;
  for (const auto& entry : map)
    text += print(entry.first) + "=" + std::to_string(entry.second) + ",";
  return text;
}

TEST(RoleMessagesTest, ReadersReadWhatTheWritersWrite) {
  const BallotNumber ballot = makeBallotNumber(7, addressOf(1));
  const PValue value = pvalue(3, 9, "x");
  const Proposal proposal = makeProposal(node(2), 11, ProposalType::MODIFY, "op");

  ThriftDeserializer reader;
  BodyBuffer held;  // the reader reads in place
  // Takes a reference on the new buffer before pointing the reader at it. Assigning held may free
  // the previous buffer, so nothing may be read between the two steps.
  auto load = [&](const BodyBuffer& body) {
    held = body;
    reader.reset(held->data(), held->size());
  };

  load(serialize_p1a(ballot, 17));
  const P1aBody p1a = read_p1a(reader);
  EXPECT_EQ(p1a.ballot_number, ballot);
  EXPECT_EQ(p1a.highest_known_slot, 17);

  load(serialize_p1b_promise(ballot, {value, pvalue(1, 4, "z")}, 6));
  const P1bBody p1b = read_p1b(reader);
  EXPECT_EQ(p1b.ballot_number, ballot);
  EXPECT_EQ(p1b.pvals, (std::set<PValue>{value, pvalue(1, 4, "z")}));
  EXPECT_EQ(p1b.gc_out, 6);
  EXPECT_TRUE(p1b.promise);
  // Without gc_out at the end the same reader must report a refusal, although the bytes before it
  // have the same layout as a promise.
  load(serialize_p1b_rejection(ballot, {}));
  const P1bBody refusal = read_p1b(reader);
  EXPECT_EQ(refusal.ballot_number, ballot);
  EXPECT_FALSE(refusal.promise);

  load(serialize_pvalue(value));
  EXPECT_EQ(read_p2a(reader), value);

  // Refused is the telling choice here: a missing flag reads as accepted, so a reader that skipped
  // the byte would still pass with true.
  load(serialize_p2b(9, ballot, false));
  // The slot has to be read first, since the vote continues from where this call leaves the
  // reader.
  EXPECT_EQ(read_p2b_slot(reader), 9);
  const P2bVote vote = read_p2b_vote(reader);
  EXPECT_EQ(vote.p2b_ballot_number, ballot);
  EXPECT_FALSE(vote.accepted);

  load(serialize_slot_proposal(21, proposal));
  SlotProposal sp = read_propose(reader);
  EXPECT_EQ(sp.slot, 21);
  EXPECT_EQ(sp.proposal, proposal);
  load(serialize_slot_proposal(22, proposal));
  sp = read_decision(reader);
  EXPECT_EQ(sp.slot, 22);
  EXPECT_EQ(sp.proposal, proposal);

  // The -1 checks that a negative value survives the trip through the map.
  const std::map<Address, std::int64_t> known = {{addressOf(2), 20}, {addressOf(3), -1}};
  load(serialize_slot_status(12, known));
  const SlotStatusBody status = read_slot_status(reader);
  EXPECT_EQ(status.last_exec, 12);
  EXPECT_EQ(status.known_last_executed, known);

  load(serialize_finished(201, 101));
  // Skips 201, the successor's id, so that the next int64 is the sender's own 101. Without this
  // step read_finished would return 201.
  reader.readI64();  // the routing id, read by the host
  EXPECT_EQ(read_finished(reader), 101);

  load(serialize_read_response(4, 8, "val"));
  reader.readI64();  // the spy id, read by the host
  const ReadResponseBody response = read_read_response(reader);
  EXPECT_EQ(response.slot, 8);
  EXPECT_EQ(response.value, "val");

  load(serialize_string("sync-1"));
  EXPECT_EQ(read_sync_request(reader), "sync-1");

  load(serialize_sync_response("sync-1", 77, "state"));
  SyncResponseBody sync = read_sync_response(reader);
  EXPECT_EQ(sync.sync_id, "sync-1");
  EXPECT_EQ(sync.sync_last_exec, 77);
  EXPECT_EQ(sync.data, "state");

  BodyBuffer fragment = serialize_sync_response_frag("sync-1", 77, 2, true);
  // The writer stops before the data, so the string is appended to the same buffer. This must come
  // before load, which takes the buffer's address and size at that moment.
  fragment->serializer().writeString("part");
  load(fragment);
  sync = read_sync_response_frag(reader);
  EXPECT_EQ(sync.fragmentCount, 2);
  EXPECT_TRUE(sync.lastFragment);
  EXPECT_EQ(sync.data, "part");
}

// Every cut of a body: before the end of a required field the reader names
// that field; once the required fields are in, optional ones take their
// defaults.
TEST(RoleMessagesTest, CutBodiesNameTheMissingFieldOrTakeTheDefaults) {
  const BallotNumber ballot = makeBallotNumber(7, addressOf(1));
  // Struct sizes are measured rather than written as numbers, so the offsets below follow the
  // encoding.
  const std::size_t ballotSize = encode(ballot).size();
  const std::size_t addressSize = encode(addressOf(2)).size();
  const PValue value = pvalue(3, 9, "x");
  const Proposal proposal = makeProposal(node(2), 11, ProposalType::MODIFY, "op");

  // Offsets count from the start of the body, and fields are listed in wire order; the loop at the
  // end takes each field to begin where the previous one ended.
  struct Field {
    std::size_t end;    // offset after the field
    std::string field;  // what a cut before `end` reports
  };
  struct Case {
    const char* name;
    Bytes body;
    Reader read;
    std::vector<Field> required;
    // Cut at or after the required fields -> what the reader makes of it.
    std::vector<std::pair<std::size_t, std::string>> optional;
  };
  // Ends add up along the wire. For the sync response fragment: 4 + 2 for "id" gives 6, the int64
  // takes it to 14, the int32 count to 18, the flag to 19, and 4 + 4 for "data" to 27.
  const std::vector<Case> cases = {
      {"p1a",
       bytesOf(serialize_p1a(ballot, 17)),
       [](ThriftDeserializer& r) {
         const auto b = read_p1a(r);
         return print(b.ballot_number) + " " + std::to_string(b.highest_known_slot);
       },
       {{ballotSize, "ballot_number"}, {ballotSize + 8, "highest_known_slot"}},
       {}},
      {"p1b",
       bytesOf(serialize_p1b_promise(ballot, {value}, 6)),
       [](ThriftDeserializer& r) {
         // The 5 in the offsets is the set's type byte plus its int32 count. A cut 4 bytes into
         // gc_out leaves half an int64, which must read as 0 just like a missing one.
         const auto b = read_p1b(r);
         return std::to_string(b.pvals.size()) + " gc_out " + std::to_string(b.gc_out);
       },
       {{ballotSize, "ballot_number"}, {ballotSize + 5 + encode(value).size(), "pvals"}},
       {{ballotSize + 5 + encode(value).size(), "1 gc_out 0"},
        {ballotSize + 5 + encode(value).size() + 4, "1 gc_out 0"},
        {ballotSize + 5 + encode(value).size() + 8, "1 gc_out 6"}}},
      {"p2a",
       bytesOf(serialize_pvalue(value)),
       [](ThriftDeserializer& r) { return print(read_p2a(r)); },
       {{encode(value).size(), "pvalue"}},
       {}},
      {"p2b",
       bytesOf(serialize_p2b(9, ballot, false)),
       [](ThriftDeserializer& r) {
         const auto slot = read_p2b_slot(r);
         // The body was written as refused, yet cut right after the ballot it must read as
         // accepted; only with the final byte present does it read as refused.
         const auto vote = read_p2b_vote(r);
         return std::to_string(slot) + (vote.accepted ? " accepted" : " refused");
       },
       {{8, "slot_number"}, {8 + ballotSize, "p2b_ballot_number"}},
       {{8 + ballotSize, "9 accepted"}, {8 + ballotSize + 1, "9 refused"}}},
      {"propose",
       bytesOf(serialize_slot_proposal(21, proposal)),
       [](ThriftDeserializer& r) { return std::to_string(read_propose(r).slot); },
       {{8, "slot_number"}, {8 + encode(proposal).size(), "proposal"}},
       {}},
      {"decision",
       bytesOf(serialize_slot_proposal(21, proposal)),
       [](ThriftDeserializer& r) { return std::to_string(read_decision(r).slot); },
       {{8, "slot"}, {8 + encode(proposal).size(), "proposal"}},
       {}},
      {"slot status",
       bytesOf(serialize_slot_status(12, {{addressOf(2), 20}, {addressOf(3), 30}})),
       [](ThriftDeserializer& r) {
         // The 6 in the offsets is two type bytes plus the int32 count, and an entry takes
         // addressSize + 8. A cut 7 bytes into a value discards the partial number and leaves 0;
         // one byte more gives 20.
         const auto b = read_slot_status(r);
         return std::to_string(b.last_exec) + " " + printMap(b.known_last_executed);
       },
       {{8, "last_exec"}},
       {{8, "12 "},
        {8 + 6, "12 "},
        {8 + 6 + addressSize - 1, "12 "},
        // The first address read, its value not: it counts with 0.
        {8 + 6 + addressSize, "12 " + print(addressOf(2)) + "=0,"},
        {8 + 6 + addressSize + 7, "12 " + print(addressOf(2)) + "=0,"},
        {8 + 6 + addressSize + 8, "12 " + print(addressOf(2)) + "=20,"},
        {8 + 6 + 2 * addressSize + 8,
         "12 " + print(addressOf(2)) + "=20," + print(addressOf(3)) + "=0,"},
        {8 + 6 + 2 * addressSize + 16,
         "12 " + print(addressOf(2)) + "=20," + print(addressOf(3)) + "=30,"}}},
      {"finished",
       cat({i64(101)}),
       [](ThriftDeserializer& r) { return std::to_string(read_finished(r)); },
       {{8, "finished_config_id"}},
       {}},
      {"read response",
       cat({i64(8), str("val")}),
       [](ThriftDeserializer& r) { return read_read_response(r).value; },
       {{8, "slot"}, {15, "value"}},
       {}},
      {"sync request",
       str("sync-1"),
       [](ThriftDeserializer& r) { return read_sync_request(r); },
       {{10, "sync_id"}},
       {}},
      {"sync response",
       cat({str("id"), i64(77), str("data")}),
       [](ThriftDeserializer& r) { return read_sync_response(r).data; },
       {{6, "sync_id"}, {14, "sync_last_exec"}, {22, "data"}},
       {}},
      {"sync response fragment",
       cat({str("id"), i64(77), i32(3), {0x01}, str("data")}),
       [](ThriftDeserializer& r) { return read_sync_response_frag(r).data; },
       {{6, "sync_id"},
        {14, "sync_last_exec"},
        {18, "fragmentCount"},
        {19, "lastFragment"},
        {27, "data"}},
       {}},
  };
  for (const Case& c : cases) {
    const Bytes& full = c.body;
    std::size_t start = 0;
    for (const Field& field : c.required) {
      // Tries each length from the field's first byte up to one short of its end. For p2b, cuts 0
      // to 7 must name slot_number and the cuts from 8 on p2b_ballot_number, until the ballot is
      // complete.
      for (std::size_t cut = start; cut < field.end; ++cut) {
        const Bytes part(full.begin(), full.begin() + cut);
        EXPECT_EQ(readBytes(c.read, part), "error " + field.field) << c.name << " cut " << cut;
      }
      start = field.end;
    }
    for (const auto& optional : c.optional) {
      const Bytes part(full.begin(), full.begin() + optional.first);
      EXPECT_EQ(readBytes(c.read, part), optional.second) << c.name << " cut " << optional.first;
    }
  }
}

// Counts a peer made up: refused before anything is allocated for them (a
// set) or taken as the end of the optional map.
TEST(RoleMessagesTest, MadeUpCountsAreRefusedOrEndTheOptionalMap) {
  const Bytes ballot = encode(makeBallotNumber(7, addressOf(1)));
  // The readers are named locals because the table keeps pointers to them; they have to outlive
  // the loop below.
  const Reader p1b = [](ThriftDeserializer& r) { return std::to_string(read_p1b(r).pvals.size()); };
  const Reader status = [](ThriftDeserializer& r) {
    const auto b = read_slot_status(r);
    return std::to_string(b.last_exec) + " " + printMap(b.known_last_executed);
  };
  const Reader sync = [](ThriftDeserializer& r) { return read_sync_request(r); };
  struct Case {
    const char* name;
    const Reader* read;
    Bytes body;
    std::string expected;
  };
  // Each body has one thing wrong. The bad type byte comes with a count of 0, so the count cannot
  // be what is refused. The same kind of bad count gives an error for the required set but "3 "
  // for the optional map: last_exec is kept and the map stays empty.
  const std::vector<Case> cases = {
      {"pvals count beyond the body", &p1b, cat({ballot, {0x0c}, i32(0x7fffffff)}), "error pvals"},
      {"negative pvals count", &p1b, cat({ballot, {0x0c}, i32(-1)}), "error pvals"},
      {"pvals type byte of no type", &p1b, cat({ballot, {0x46}, i32(0)}), "error pvals"},
      {"map count beyond the body", &status, cat({i64(3), {0x0c, 0x0c}, i32(1000000)}), "3 "},
      {"negative map count", &status, cat({i64(3), {0x0c, 0x0c}, i32(-5)}), "3 "},
      {"string length beyond the body", &sync, cat({i32(100), {'a'}}), "error sync_id"},
      {"negative string length", &sync, i32(-2), "error sync_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(readBytes(*c.read, c.body), c.expected) << c.name;
}

}  // namespace
}  // namespace paxos
}  // namespace raru
