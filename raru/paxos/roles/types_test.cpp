/*
 * Checks the Paxos value types from outside: their Thrift bytes, ordering, printed text, hashes
 * and small queries. Values come from the make functions, pass through encode, decode or an
 * operator, and are compared with results written out by hand. Handwritten bytes matter because a
 * round trip alone would also pass if writer and reader shared a mistake. The tests share no
 * state, and node and threeReplicas give them fixed identities.
 */
#include "raru/paxos/roles/types.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/intrusive_ptr.hpp>
#include <boost/lexical_cast.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"

namespace raru {
namespace paxos {
namespace typestest {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes encode(const T& value) {
  net::messaging::ThriftSerializer serializer;
  value.write(&serializer.protocol());
  return Bytes(serializer.data(), serializer.data() + serializer.size());
}

template <typename T>
T decode(const Bytes& bytes) {
  net::messaging::ThriftDeserializer reader;
  reader.reset(bytes.data(), bytes.size());
  T value;
  reader.read(value);
  // Bytes left over mean that the reader stopped early or lost its place, so they fail the calling
  // test.
  EXPECT_EQ(reader.remaining(), 0u);
  return value;
}

template <typename T>
std::string print(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Fifteen zero bytes and then `last`, so node(1) prints as ...0001 and guids made here sort by
// their last byte.
Guid node(std::uint8_t last) {
  Guid::Bytes bytes{};
  bytes[15] = last;
  return Guid(bytes);
}

// The three replicas of weight 1 on nodes ...01, ...02, ...03, state machine v.
Configuration threeReplicas() {
  return makeConfiguration(1, {makeWeightedReplica(makeAddress(node(1), "v"), 1),
                               makeWeightedReplica(makeAddress(node(2), "v"), 1),
                               makeWeightedReplica(makeAddress(node(3), "v"), 1)});
}

TEST(PaxosTypesTest, NullAddressEncodesAsItsGoldenBytes) {
  // Thrift binary field header: type 0x0b (string), field id 1 in two bytes, then the length 0x10
  // in four, big-endian. The 16 zero bytes of the host follow.
  Bytes expected = {0x0b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10};
  expected.insert(expected.end(), 16, 0x00);
  // Field 2 is a string of length 0, and the last 0x00 is the stop byte of the struct: 7 + 16 + 8
  // = 31 bytes.
  const Bytes tail = {0x0b, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(expected.size(), 31u);
  EXPECT_EQ(encode(nullAddress), expected);
  EXPECT_EQ(decode<Address>(expected), nullAddress);
}

TEST(PaxosTypesTest, EveryStructSurvivesItsOwnEncoding) {
  const Address a = makeAddress(node(7), "vault");
  const PValue value = [&] {
    PValue v;
    v.ballot_number = makeBallotNumber(-3, a);
    v.slot_number = 99;
    v.proposal = makeProposal(node(9), 12, ProposalType::NOOP, "4");
    return v;
  }();
  EXPECT_EQ(decode<PValue>(encode(value)), value);
  EXPECT_EQ(decode<Configuration>(encode(threeReplicas())), threeReplicas());
}

TEST(PaxosTypesTest, ReadSkipsUnknownFieldsAndFieldsOfAnotherWireType) {
  // WeightedReplica: an unknown field 9 (string), `weight` sent as i64, then
  // a real `weight`.
  const Bytes bytes = {0x0b, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01, 'x',           // unknown id
                       0x0a, 0x00, 0x02, 0,    0,    0,    0,    0,   0, 0, 5,  // weight as i64
                       0x00};
  const WeightedReplica read = decode<WeightedReplica>(bytes);
  // The i64 is skipped whole, not narrowed: weight keeps its default 0 instead of becoming 5.
  // Skipping has to consume exactly its 8 bytes, or the next field header would be read from the
  // wrong place.
  EXPECT_EQ(read.weight, 0);
  EXPECT_FALSE(read.__isset.weight);
  EXPECT_EQ(read.address, Address());
}

TEST(PaxosTypesTest, ReadCollapsesDuplicateReplicasAndKeepsTheSecondReplicaSet) {
  const WeightedReplica r1 = makeWeightedReplica(makeAddress(node(1), "v"), 1);
  const WeightedReplica r2 = makeWeightedReplica(makeAddress(node(2), "v"), 2);
  // An encoded struct ends with its own stop byte, also inside a set, so elements can simply be
  // appended.
  auto element = [](const WeightedReplica& r) { return encode(r); };
  auto setHeader = [](std::uint8_t count) {
    // Type 0x0e (set), field id 2, element type 0x0c (struct), then a four-byte count of the
    // elements sent, duplicates included.
    return Bytes{0x0e, 0x00, 0x02, 0x0c, 0x00, 0x00, 0x00, count};
  };
  Bytes bytes = {0x0a, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 4};  // first_slot 4
  // First set: r1 twice.
  for (const Bytes& part : {setHeader(2), element(r1), element(r1)}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  // The stop byte goes on a copy, so that `bytes` stays open for the second set field.
  const Configuration once = [&] {
    Bytes b = bytes;
    b.push_back(0x00);
    return decode<Configuration>(b);
  }();
  EXPECT_EQ(once.replicas.size(), 1u);
  // Second set: r2 only; it replaces the first.
  for (const Bytes& part : {setHeader(1), element(r2)}) {
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  bytes.push_back(0x00);
  const Configuration twice = decode<Configuration>(bytes);
  // Replaced, not merged: r1 is gone, while first_slot 4 from before both sets is kept.
  EXPECT_EQ(twice, makeConfiguration(4, {r2}));
}

PValue pvalue(const BallotNumber& ballot, std::int64_t slot, const std::string& operation) {
  PValue value;
  value.ballot_number = ballot;
  value.slot_number = slot;
  value.proposal = makeProposal(node(1), 1, 0, operation);
  return value;
}

TEST(PaxosTypesTest, Orderings) {
  // The two parts pull in opposite directions: low has the smaller host but the larger state
  // machine id, so comparing the id first would turn the result round. Several rows below are
  // built the same way.
  const Address low = makeAddress(node(1), "b");
  const Address high = makeAddress(node(2), "a");
  const Address prefix = makeAddress(node(1), "");
  struct Case {
    const char* what;
    bool less;
    bool expected;
  };
  const BallotNumber negative = makeBallotNumber(-5, low);
  // Each comparison is evaluated while the array is built; the loop then names the rows that
  // differ. In the row on bytes, 0x80 is 128 and not below 0x7f, which is 127; read as signed it
  // would be -128 and below.
  const Case cases[] = {
      {"host first", low < high, true},
      {"proper prefix first", prefix < low, true},
      {"bytes unsigned", makeAddress(std::string(1, '\x80'), "") < makeAddress("\x7f", ""), false},
      {"negative ballot above null", nullBallot < negative, true},
      {"nothing below null", negative < nullBallot, false},
      {"null not below itself", nullBallot < nullBallot, false},
      {"ballot number signed", negative < makeBallotNumber(1, low), true},
      {"ballot then leader", makeBallotNumber(3, low) < makeBallotNumber(3, high), true},
      {"proposal id client first",
       makeProposalId(toBinaryString(node(1)), 9) < makeProposalId(toBinaryString(node(2)), 1),
       true},
      {"proposal type signed", makeProposal(node(1), 1, -1, "z") < makeProposal(node(1), 1, 0, "a"),
       true},
      {"proposal operation last",
       makeProposal(node(1), 1, 0, "a") < makeProposal(node(1), 1, 0, "b"), true},
      {"replica weight first", makeWeightedReplica(high, 1) < makeWeightedReplica(low, 2), true},
      {"replica then address", makeWeightedReplica(low, 1) < makeWeightedReplica(high, 1), true},
      {"pvalue null ballot first", pvalue(nullBallot, 9, "b") < pvalue(negative, 1, "a"), true},
      {"pvalue ballot before slot",
       pvalue(makeBallotNumber(2, low), 1, "a") < pvalue(makeBallotNumber(1, low), 2, "a"), false},
      {"pvalue slot signed", pvalue(negative, -1, "b") < pvalue(negative, 0, "a"), true},
      {"pvalue proposal last", pvalue(negative, 1, "a") < pvalue(negative, 1, "b"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.less, c.expected) << c.what;

  // Same address, other weights: two elements, the lighter first.
  const Configuration both =
      makeConfiguration(1, {makeWeightedReplica(high, 2), makeWeightedReplica(high, 1)});
  ASSERT_EQ(both.replicas.size(), 2u);
  EXPECT_EQ(both.replicas.begin()->weight, 1);
}

TEST(PaxosTypesTest, PrintedForms) {
  const std::string one = "00000000-0000-0000-0000-000000000001";
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const Address a = makeAddress(node(1), "v");
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Printing leaves the operation out, so the \"12\" of the NOOP does not show. A type without a
  // name, such as 7, prints as its number.
  const Case cases[] = {
      {print(nullAddress), "{ host_address = " + nil + "; state_machine_id = ; }"},
      {print(a), "{ host_address = " + one + "; state_machine_id = v; }"},
      {print(makeBallotNumber(-2, a)), "{number: -2, leader_address: " + print(a) + "}"},
      {print(makeProposalId(toBinaryString(node(1)), 3)),
       "{ client_id = " + one + "; client_command_id = 3; }"},
      {print(makeProposal(node(1), 3, ProposalType::NOOP, "12")),
       "{ id = { client_id = " + one + "; client_command_id = 3; }; type = NOOP; }"},
      {print(makeProposal(node(1), 3, 7, "")),
       "{ id = { client_id = " + one + "; client_command_id = 3; }; type = 7; }"},
      {print(makeWeightedReplica(a, 4)), "{ address = " + print(a) + "; weight = 4; }"},
      {print(nullConfiguration), "{ first_slot = 0; replicas = []; }"},
      // Only a faulty peer sends a host or client of another length: nil.
      {print(makeAddress(std::string("short"), "v")),
       "{ host_address = " + nil + "; state_machine_id = v; }"},
      {print(makeProposalId(std::string(17, '\x01'), 1)),
       "{ client_id = " + nil + "; client_command_id = 1; }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
  EXPECT_EQ(print(nullConfiguration).size(), 34u);
  const std::string three = print(threeReplicas());
  // 34 characters for the frame, as in the empty form, 3 x 105 for the replicas and 4 for what
  // separates them. A replica is 12 before its address, 78 for the address and 15 after it.
  EXPECT_EQ(three.size(), 353u);
  EXPECT_EQ(three.substr(0, 30), "{ first_slot = 1; replicas = [");
}

TEST(PaxosTypesTest, GuidHelpersTreatOtherLengthsAsNil) {
  const Guid g = Guid::generate();
  EXPECT_EQ(toBinaryString(g).size(), 16u);
  EXPECT_EQ(guidFromBinaryString(toBinaryString(g)), g);
  EXPECT_EQ(hostGuid(makeAddress(g, "x")), g);
  EXPECT_EQ(guidFromBinaryString(""), nilGuid);
  EXPECT_EQ(guidFromBinaryString(std::string(15, 'a')), nilGuid);
  EXPECT_EQ(hostGuid(makeAddress(std::string(40, 'a'), "x")), nilGuid);
  // The client guid is compared with the host alone, so the state machine id \"other\" still
  // matches.
  EXPECT_TRUE(isIssuedBy(makeProposal(g, 1, 0, ""), makeAddress(g, "other")));
  EXPECT_FALSE(isIssuedBy(makeProposal(g, 1, 0, ""), makeAddress(node(1), "")));
}

TEST(PaxosTypesTest, HashVectors) {
  EXPECT_EQ(detail::hashText(""), 0u);
  EXPECT_EQ(detail::hashText("abc"), 0x591bb2c715e44a7bULL);
  EXPECT_EQ(configurationHash(nullConfiguration), 0x6c3ee0aaf1fcf772ULL);
  // Bytes above 0x7f count as negative: a different hash from the unsigned reading.
  EXPECT_NE(detail::hashText("\xff"), detail::hashText("\x7f"));
  EXPECT_EQ(configurationHash(threeReplicas()) % 3, 2u);
}

TEST(PaxosTypesTest, RotationIndex) {
  const Configuration c = threeReplicas();
  std::vector<std::uint64_t> indices;
  for (const WeightedReplica& r : c.replicas) indices.push_back(rotationIndex(r.address, c));
  // In the set's order the replicas stand at positions 0, 1 and 2, and the expected indices equal
  // (position - 2) mod 3, where 2 is the hash remainder checked in HashVectors.
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{1, 2, 0}));
  // An address outside the configuration gives 0 as well, like the replica at position 2, so an
  // index of 0 does not prove membership.
  EXPECT_EQ(rotationIndex(makeAddress(node(4), "v"), c), 0u);
  // No replica: no division by zero.
  EXPECT_EQ(rotationIndex(makeAddress(node(1), "v"), nullConfiguration), 0u);
}

TEST(PaxosTypesTest, ConfigurationQueries) {
  Configuration c = threeReplicas();
  // 99 is no valid position here, so the check for 2 shows that findReplica wrote its result.
  std::size_t position = 99;
  EXPECT_TRUE(findReplica(c, makeAddress(node(3), "v"), position));
  EXPECT_EQ(position, 2u);
  EXPECT_FALSE(containsReplica(c, makeAddress(node(3), "w")));
  EXPECT_EQ(replicaCount(c), 3u);
  EXPECT_EQ(configurationId(c), 1);
  EXPECT_TRUE(isNullConfiguration(Configuration()));
  EXPECT_FALSE(isNullConfiguration(c));
  Configuration d;
  d.first_slot = 8;
  // The flag starts out false in the other configuration, so the checks below show that swap
  // exchanges the flags as well as the values.
  d.__isset.first_slot = true;
  swap(c, d);
  EXPECT_EQ(c.first_slot, 8);
  EXPECT_TRUE(c.__isset.first_slot);
  EXPECT_EQ(d, threeReplicas());
  EXPECT_FALSE(d.__isset.first_slot);
}

TEST(PaxosTypesTest, ProposalSlotCount) {
  struct Case {
    std::int32_t type;
    const char* operation;
    std::int64_t expected;  // -1: throws
  };
  // For a NOOP the operation is the slot count, a whole signed 64-bit decimal: 9223372036854775807
  // passes and one more throws, as does a trailing blank. The other types listed count as one slot
  // whatever the text, so \"garbage\" gives 1.
  const Case cases[] = {
      {ProposalType::NOOP, "5", 5},
      {ProposalType::NOOP, "+7", 7},
      {ProposalType::NOOP, "-2", -2},
      {ProposalType::NOOP, "9223372036854775807", 9223372036854775807LL},
      {ProposalType::NOOP, "", -1},
      {ProposalType::NOOP, "5 ", -1},
      {ProposalType::NOOP, "0x5", -1},
      {ProposalType::NOOP, "9223372036854775808", -1},
      {ProposalType::MODIFY, "", 1},
      {ProposalType::MODIFY, "garbage", 1},
      {ProposalType::CONDITIONAL_RECONFIGURE, "", 1},
  };
  for (const Case& c : cases) {
    const Proposal p = makeProposal(node(1), 1, c.type, c.operation);
    if (c.expected == -1) {
      EXPECT_THROW(proposalSlotCount(p), boost::bad_lexical_cast) << c.operation;
    } else {
      EXPECT_EQ(proposalSlotCount(p), c.expected) << c.operation;
    }
  }
}

}  // namespace
}  // namespace typestest
}  // namespace paxos
}  // namespace raru
