// Fuzz target for the readers of the consensus role messages: whatever body
// a peer sends after the routing fields reaches one of them. A reader either
// returns the fields or throws BodyReadError naming one; nothing else may
// leave it, and nothing may crash, hang or allocate without bound. What a
// reader returns is written again with the matching writer and must read
// back the same.
//
// The bodies of the state transfer and of quorum reads also go into a
// Sergeant (as they arrive, then again under the outstanding request's id
// from its target, so that collection and installation see them) and into
// a Spy (from a replica and from the local node): neither may crash, and a
// read completes at most once. What the state machine's importer throws on
// a mangled stream leaves the Sergeant to its host, as it does in a node.
//
// Input: one byte choosing the reader (modulo their number), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sergeant.h"
#include "raru/paxos/roles/spy.h"
#include "raru/paxos/roles/testing/roleenv.h"
#include "raru/paxos/roles/types.h"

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

// The roles' surroundings, made once: a node (1) of a group of three.
class Host : public RsmServices {
 public:
  explicit Host(const Address& local) : local_(local) {}
  const Address& local_address() const override { return local_; }
  void on_sync_complete() override {}
  bool isKnownSender(const Address& sender) override { return !(sender == stranger); }
  const Address stranger = testing::nodeAddress(9);

 private:
  Address local_;
};

struct Roles {
  Roles() {
    onLoop([&] {
      sergeant = boost::make_shared<Sergeant>(host, env.stateMachine, env.shared, sender,
                                              boost::posix_time::seconds(3));
    });
  }
  // On the loop, where the Sergeant's timer can be cancelled.
  ~Roles() {
    onLoop([&] { sergeant.reset(); });
  }
  void onLoop(const std::function<void()>& work) {
    env.loop.post(work);
    env.loop.runUntilIdle();
  }

  testing::RoleEnvironment env;
  Host host{env.local};
  boost::shared_ptr<testing::RecordingSender> sender =
      boost::make_shared<testing::RecordingSender>();
  const Configuration group = testing::weightedConfiguration(1, {{1, 1}, {2, 1}, {3, 1}});
  boost::shared_ptr<Sergeant> sergeant;
};

Roles& roles() {
  // Destroyed at exit before the check for singletons left alive.
  static Roles made;
  return made;
}

void deliver(const Address& from, MessageType type, const std::uint8_t* data, std::size_t size,
             const std::function<void(const Address&, MessageType, ThriftDeserializer&)>& handle) {
  ThriftDeserializer reader;
  reader.reset(data, size);
  handle(from, type, reader);
}

void driveSergeant(std::uint8_t which, const std::uint8_t* data, std::size_t size) {
  Roles& r = roles();
  const MessageType type = which % 12 == 9
                               ? msg_sync_request
                               : (which % 12 == 10 ? msg_sync_response : msg_sync_response_frag);
  r.onLoop([&] {
    if (!r.sergeant->is_expecting_response())
      r.sergeant->request_sync(r.group, {}, testing::nodeAddress(2));
    const auto handle = [&](const Address& from, MessageType t, ThriftDeserializer& reader) {
      try {
        r.sergeant->handle_message(from, t, reader);
      } catch (const BodyReadError&) {
        std::abort();  // the Sergeant drops what it cannot read
      } catch (const std::exception&) {
        // The importer refused the stream: the host's to handle.
      }
    };
    deliver(r.sergeant->get_sync_target(), type, data, size, handle);
    deliver(r.host.stranger, type, data, size, handle);
    // Again under the outstanding id, so that the body's data is collected
    // and installed rather than dropped for its id.
    if (type == msg_sync_request) return;
    ThriftDeserializer reader;
    reader.reset(data, size);
    SyncResponseBody body;
    try {
      body =
          type == msg_sync_response ? read_sync_response(reader) : read_sync_response_frag(reader);
    } catch (const BodyReadError&) {
      return;
    }
    try {
      if (type == msg_sync_response)
        r.sergeant->handle_sync_response(r.sergeant->get_sync_target(), r.sergeant->get_sync_id(),
                                         body.sync_last_exec, body.data);
      else
        r.sergeant->handle_sync_response_frag(r.sergeant->get_sync_target(),
                                              r.sergeant->get_sync_id(), body.sync_last_exec,
                                              body.fragmentCount, body.lastFragment, body.data);
    } catch (const std::exception&) {
      // As above.
    }
  });
  r.sender->messages.clear();
}

void driveSpy(const std::uint8_t* data, std::size_t size) {
  Roles& r = roles();
  int completions = 0;
  boost::shared_ptr<Spy> spy;
  r.onLoop([&] {
    spy = Spy::create(
        r.env.local, "read", r.group, r.sender,
        [&completions](const boost::system::error_code&, const std::string&) { ++completions; },
        boost::posix_time::seconds(1));
    const auto handle = [&](const Address& from, MessageType t, ThriftDeserializer& reader) {
      spy->handle_message(from, t, reader);
    };
    deliver(testing::nodeAddress(2), msg_read_response, data, size, handle);
    deliver(testing::nodeAddress(9), msg_read_response, data, size, handle);
    deliver(r.env.local, msg_read_response, data, size, handle);
    deliver(testing::nodeAddress(3), msg_read_response, data, size, handle);
  });
  check(completions <= 1);
  r.onLoop([&] { spy.reset(); });
  r.sender->messages.clear();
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
  const std::uint8_t which = data[0] % 12;
  if (which >= 9) driveSergeant(which, data + 1, size - 1);
  if (which == 8) driveSpy(data + 1, size - 1);
  return 0;
}
