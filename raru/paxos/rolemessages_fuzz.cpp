// Fuzz target for the readers of the consensus role messages: whatever body
// a peer sends after the routing fields reaches one of them. A reader either
// returns the fields or throws BodyReadError naming one; nothing else may
// leave it, and nothing may crash, hang or allocate without bound. What a
// reader returns is written again with the matching writer and must read
// back the same.
//
// Input: one byte choosing the reader (modulo their number), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/messaging/buffer.h"
#include "net/messaging/thriftdeserializer.h"
#include "raru/paxos/rolemessages.h"
#include "raru/paxos/types.h"

namespace {

using namespace raru::paxos;
using net::messaging::ThriftDeserializer;

struct Reread {
  BodyBuffer body;
  ThriftDeserializer reader;
  explicit Reread(BodyBuffer written) : body(std::move(written)) {
    reader.reset(body->data(), body->size());
  }
};

void check(bool condition) {
  if (!condition) std::abort();
}

void readOne(std::uint8_t which, ThriftDeserializer& reader) {
  switch (which % 12) {
    case 0: {
      const P1aBody body = read_p1a(reader);
      Reread again(serialize_p1a(body.ballot_number, body.highest_known_slot));
      const P1aBody back = read_p1a(again.reader);
      check(back.ballot_number == body.ballot_number &&
            back.highest_known_slot == body.highest_known_slot);
      break;
    }
    case 1: {
      const P1bBody body = read_p1b(reader);
      Reread again(serialize_p1b_promise(body.ballot_number, body.pvals, body.gc_out));
      const P1bBody back = read_p1b(again.reader);
      check(back.ballot_number == body.ballot_number && back.pvals == body.pvals &&
            back.gc_out == body.gc_out);
      break;
    }
    case 2: {
      const PValue body = read_p2a(reader);
      Reread again(serialize_pvalue(body));
      check(read_p2a(again.reader) == body);
      break;
    }
    case 3: {
      const std::int64_t slot = read_p2b_slot(reader);
      const P2bVote vote = read_p2b_vote(reader);
      Reread again(serialize_p2b(slot, vote.p2b_ballot_number, vote.accepted));
      check(read_p2b_slot(again.reader) == slot);
      const P2bVote back = read_p2b_vote(again.reader);
      check(back.p2b_ballot_number == vote.p2b_ballot_number && back.accepted == vote.accepted);
      break;
    }
    case 4:
    case 5: {
      const SlotProposal body = which % 12 == 4 ? read_propose(reader) : read_decision(reader);
      Reread again(serialize_slot_proposal(body.slot, body.proposal));
      const SlotProposal back = read_decision(again.reader);
      check(back.slot == body.slot && back.proposal == body.proposal);
      break;
    }
    case 6: {
      const SlotStatusBody body = read_slot_status(reader);
      Reread again(serialize_slot_status(body.last_exec, body.known_last_executed));
      const SlotStatusBody back = read_slot_status(again.reader);
      check(back.last_exec == body.last_exec &&
            back.known_last_executed == body.known_last_executed);
      break;
    }
    case 7:
      read_finished(reader);
      break;
    case 8:
      read_read_response(reader);
      break;
    case 9:
      read_sync_request(reader);
      break;
    case 10:
      read_sync_response(reader);
      break;
    default:
      read_sync_response_frag(reader);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ThriftDeserializer reader;
  reader.reset(data + 1, size - 1);
  try {
    readOne(data[0], reader);
  } catch (const BodyReadError&) {
    // The receiver logs it and drops the message.
  }
  return 0;
}
