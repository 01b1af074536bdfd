/*
 * Turns a scout's and a commander's request into storage steps and one reply. The body-reading
 * overload of each handler parses the message and passes it to the typed one, which checks the
 * sender's ballot, compares it with the stored promise, writes what has to be written and sends
 * last. That order carries the voting rules: a reply speaks only of writes whose calls have
 * returned, and a storage exception skips the send. The promise is read from storage on each
 * request, so promise_own() and the handlers see each other's raises without sharing a cached
 * copy.
 */
#include "raru/paxos/roles/acceptor.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "common/classlib/tracebuffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/noopcount.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

namespace {

// One answer's storage calls, bracketed for the store's group commit.
class ReplyScope {
 public:
  // Remembers how many exceptions are in flight at the start, because the destructor must tell an
  // exception of this answer from an older one. With 1 already unwinding at construction, 1 at
  // destruction means success and 2 means failure.
  explicit ReplyScope(Acceptor::Storage& storage)
      : storage_(storage), uncaught_(std::uncaught_exceptions()) {
    storage_.begin_reply();
  }
  // Runs on normal exit and on unwinding alike, so each handler path that built the scope reports
  // its end to the store exactly once.
  ~ReplyScope() { storage_.end_reply(std::uncaught_exceptions() > uncaught_); }
  // A copy would call end_reply() a second time for a single begin_reply().
  ReplyScope(const ReplyScope&) = delete;
  ReplyScope& operator=(const ReplyScope&) = delete;

 private:
  Acceptor::Storage& storage_;
  const int uncaught_;
};

}  // namespace

Acceptor::Acceptor(const Address& localAddress, std::int64_t configurationId,
                   boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<Storage> storage,
                   CrossReplicaSharedState& sharedState,
                   std::shared_ptr<kelda::TraceBuffer> traceBuffer)
    : logger_(getLogger("paxos.acceptor")),
      configuration_id_(configurationId),
      local_address_(localAddress),
      storage_(std::move(storage)),
      sender_(std::move(sender)),
      shared_state_(sharedState),
      trace_buffer_(std::move(traceBuffer)) {}

// --- Phase 1 --------------------------------------------------------------------

void Acceptor::handle_p1a(const Address& from, net::messaging::ThriftDeserializer& body) {
  P1aBody request;
  try {
    // Parsed completely before any other step, so a body cut short cannot lead to a partial
    // request being handled.
    request = read_p1a(body);
  } catch (const BodyReadError& e) {
    warnPeerFault(formatRoleTextOr("Error reading %1%: %2%", e.field(), e.what()));
    return;
  }
  trace("handle_p1a");
  handle_p1a(from, request.ballot_number, request.highest_known_slot);
}

void Acceptor::handle_p1a(const Address& from, const BallotNumber& ballot,
                          std::int64_t highestKnownSlot) {
  PAXOS_LOG(logger_, LogLevel::trace, "Received p1a with ballot %1%", printed(ballot));
  if (!sentByLeader(from, ballot, "msg_p1a")) return;
  // Started only after the sender check, so a dropped request is not timed. Being declared before
  // the ReplyScope it is destroyed after it, which puts the store's end_reply() inside the
  // measured span.
  const TimeBudget budget(kHandlerTimeBudget,
                          TimeBudget::Reporter(logger_, "handle_p1a", trace_buffer_));
  trace("handle_p1a start");
  const ReplyScope scope(*storage_);
  const BallotNumber promise = storage_->get_ballot_number(configuration_id_);
  // Slots up to gc_out may be pruned here, and the scout needs none up to its own highest slot, so
  // the greater bound wins. With gc_out 5, a known slot of 2 starts the values at slot 6 and a
  // known slot of 6 starts them at slot 7.
  const std::int64_t start = std::max(highestKnownSlot, shared_state_.gc_out());
  if (ballot < promise) {
    // Refused: the higher promise tells the scout what to beat. No gc_out.
    trace("handle_p1a before send2");
    sender_->send(from, msg_p1b, serialize_p1b_rejection(promise, std::set<PValue>()));
    trace("handle_p1a after send2");
  } else {
    // An equal ballot skips the write but is still answered with a promise, so a repeated msg_p1a
    // gets its answer without touching the stored ballot.
    if (promise < ballot) {
      PAXOS_LOG(logger_, LogLevel::debug, "New highest ballot number in configuration %1%: %2%",
                configuration_id_, printed(ballot));
      trace("handle_p1a before set_ballot_number");
      // Durable before the reply that announces it.
      storage_->set_ballot_number(configuration_id_, ballot);
      trace("handle_p1a after set_ballot_number");
    }
    trace("handle_p1a before pvalues after");
    std::set<PValue> values;
    // Read after the raise. The values may have been written under another configuration, since
    // only the promise is kept per configuration.
    storage_->accepted_after(start, values);
    trace("handle_p1a before send1");
    PAXOS_LOG(logger_, LogLevel::trace, "sending %1% pvalues for %2%, starting after slot %3%",
              values.size(), printed(ballot), start);
    sender_->send(from, msg_p1b, serialize_p1b_promise(ballot, values, shared_state_.gc_out()));
    trace("handle_p1a after send1");
  }
  trace("handle_p1a end");
}

// --- Phase 2 --------------------------------------------------------------------

void Acceptor::handle_p2a(const Address& from, net::messaging::ThriftDeserializer& body) {
  PValue pvalue;
  try {
    pvalue = read_p2a(body);
  } catch (const BodyReadError& e) {
    warnPeerFault(formatRoleTextOr("Error reading %1%: %2%", e.field(), e.what()));
    return;
  }
  trace("handle_p2a");
  handle_p2a(from, pvalue);
}

void Acceptor::handle_p2a(const Address& from, const PValue& pvalue) {
  PAXOS_LOG(logger_, LogLevel::trace, "Received p2a with pvalue %1%", printed(pvalue));
  if (!sentByLeader(from, pvalue.ballot_number, "msg_p2a")) return;
  // The slot count of a NOOP is checked before anything is read or raised:
  // one request must not write an unbounded batch or run past the last slot.
  std::int64_t count = 0;
  // The result is null when the count is acceptable and otherwise the reason, which completes the
  // warning's sentence. `count` is used further down only for a NOOP.
  if (const char* refused = checked_slot_count(pvalue.proposal, pvalue.slot_number, count)) {
    warnPeerFault(
        formatRoleTextOr("Ignoring msg_p2a from %1% with pvalue %2%: its NOOP count '%3%' %4%",
                         printed(from), printed(pvalue), pvalue.proposal.operation, refused));
    return;
  }
  const TimeBudget budget(kHandlerTimeBudget,
                          TimeBudget::Reporter(logger_, "handle_p2a", trace_buffer_));
  // Compared before the ReplyScope opens, so a request for a pruned slot costs no storage call.
  const std::int64_t gcOut = shared_state_.gc_out();
  if (pvalue.slot_number <= gcOut) {
    // Pruned here already: the value is decided and executed.
    PAXOS_LOG(logger_, LogLevel::debug,
              "Ignoring p1a for config %1% with pvalue %2% since pvalue slot <= gc_out slot %3%",
              configuration_id_, printed(pvalue), gcOut);
    trace("handle_p2a rejected");
    return;
  }
  const ReplyScope scope(*storage_);
  // Not const, because the reply must carry the promise as it stands after this request: the old
  // one on a refusal, the raised one on an acceptance.
  BallotNumber promise = storage_->get_ballot_number(configuration_id_);
  bool accepted = false;
  if (pvalue.ballot_number < promise) {
    PAXOS_LOG(logger_, LogLevel::debug,
              "Not accepting pvalue as its ballot number is less than this acceptor's highest "
              "adopted ballot (%1% < %2%)",
              printed(pvalue.ballot_number), printed(promise));
  } else {
    // A commander's ballot may be higher than any this replica has promised, as when it missed the
    // msg_p1a. Voting for it implies the promise, which is therefore stored before the value.
    if (promise < pvalue.ballot_number) {
      PAXOS_LOG(logger_, LogLevel::debug, "Incrementing ballot in configuration %1% to %2% via p2a",
                configuration_id_, printed(pvalue.ballot_number));
      storage_->set_ballot_number(configuration_id_, pvalue.ballot_number);
      promise = pvalue.ballot_number;
    }
    PAXOS_LOG(logger_, LogLevel::debug, "Accepting pvalue %1%", printed(pvalue));
    std::vector<PValue> batch;
    if (pvalue.proposal.type == ProposalType::NOOP) {
      // One value of one slot each, so that every slot is stored on its own.
      batch.reserve(static_cast<std::size_t>(count));
      for (std::int64_t i = 0; i < count; ++i) {
        // A NOOP of "3" at slot 10 becomes slots 10, 11 and 12, each with operation "1" and the
        // rest of the proposal unchanged. A NOOP of "0" leaves the batch empty and is still
        // answered as accepted.
        PValue single = pvalue;
        single.slot_number = pvalue.slot_number + i;
        single.proposal.operation = "1";
        batch.push_back(std::move(single));
      }
    } else {
      batch.push_back(pvalue);
    }
    trace("handle_p2a before accept");
    accepted = true;
    // One call for the whole batch, so a NOOP's slots are stored together or not at all. If it
    // throws, the send below is not reached and `accepted` never leaves the function.
    storage_->accept(batch);
    trace("handle_p2a after accept");
  }
  trace("handle_p2a before send");
  // Names the slot of the request, which for a NOOP is its first one: a single reply covers the
  // whole range.
  sender_->send(from, msg_p2b, serialize_p2b(pvalue.slot_number, promise, accepted));
  trace("handle_p2a after send");
}

// --- Garbage collection and the local leader -------------------------------------

std::int64_t Acceptor::min_accepted_slot() {
  return storage_->min_accepted_slot();
}

void Acceptor::prune(std::int64_t slot) {
  storage_->prune(slot);
}

BallotNumber Acceptor::promised_ballot() {
  return storage_->get_ballot_number(configuration_id_);
}

BallotNumber Acceptor::promise_own(const BallotNumber& ballot) {
  const BallotNumber promise = storage_->get_ballot_number(configuration_id_);
  // True for an equal promise as well as a higher one. With 5 stored, 4 and 5 return 5 without a
  // write, while 6 is stored and returned.
  if (!(promise < ballot)) return promise;
  PAXOS_LOG(logger_, LogLevel::debug, "New highest ballot number in configuration %1%: %2%",
            configuration_id_, printed(ballot));
  storage_->set_ballot_number(configuration_id_, ballot);
  return ballot;
}

// --- Helpers --------------------------------------------------------------------

void Acceptor::trace(const char* label) {
  trace_buffer_->add(label, trace_buffer_->nextId(), 0, 0);
}

bool Acceptor::sentByLeader(const Address& from, const BallotNumber& ballot, const char* type) {
  // Compares the whole address, so a sender on the leader's node that belongs to another state
  // machine is refused too.
  if (ballot.leader_address == from) return true;
  // Only the leader a ballot names may ask for promises or votes under it;
  // anyone else could otherwise raise promises in its name.
  warnPeerFault(formatRoleTextOr("Ignoring %1% from %2%: its ballot %3% names another leader", type,
                                 printed(from), printed(ballot)));
  return false;
}

void Acceptor::warnPeerFault(const std::string& line) {
  // One limiter serves unreadable bodies, foreign ballots and refused NOOP counts together, so
  // they draw on the same allowance of lines.
  if (!fault_limiter_.allowLine(logger_, LogLevel::warn, loopClock().nowMicros(),
                                "bad input from peers")) {
    return;
  }
  // The line goes in as an argument and not as the format, because it can hold text from a peer,
  // such as a NOOP's operation, where a percent sign would be taken for a placeholder.
  PAXOS_LOG(logger_, LogLevel::warn, "%1%", line);
}

}  // namespace paxos
}  // namespace raru
