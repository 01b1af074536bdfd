/*
 * Puts proposals in order without any voting: the first replica of the configuration, the
 * sequencer, gives each proposal a slot and broadcasts it as decided, and the other members
 * forward their proposals to it. A proposal goes from submitAs() or propose() through route(),
 * comes back as msg_decision to handle_message(), and is executed by performReady() strictly in
 * slot order. The sequencer takes the same way, since route() does not store its own decision.
 * Nothing here resends a lost message.
 */
#include "raru/paxos/host/testing/sequencingreplica.h"

#include "common/thriftio/buffer.h"
#include "raru/paxos/roles/sendstrategy.h"

namespace raru {
namespace paxos {
namespace testing {

SequencingReplica::SequencingReplica(TestSharedState& shared, const Configuration& configuration,
                                     boost::shared_ptr<SendStrategy> sender, Journal& journal)
    : shared_(shared),
      configuration_(configuration),
      sender_(std::move(sender)),
      journal_(journal) {}

// Members with the same configuration agree on the sequencer without exchanging a message. The
// emptiness test keeps begin() from being dereferenced when there are no replicas.
bool SequencingReplica::isSequencer() const {
  return !configuration_.replicas.empty() &&
         configuration_.replicas.begin()->address == shared_.local;
}

void SequencingReplica::start() {
  journal_.push_back("sequencing " + std::to_string(configuration_.first_slot) + " start");
  // Every member announces the configuration, so that members that never
  // heard of the state machine make it.
  boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
  configuration_.write(&body->protocol());
  for (const auto& replica : configuration_.replicas)
    if (replica.address != shared_.local) sender_->send(replica.address, msg_join, body);
}

ErrorCode SequencingReplica::submitAs(std::int32_t type, const std::string& operation,
                                      ProposalCallback callback) {
  const Proposal proposal =
      makeProposal(shared_.local.host_address, shared_.ids->next(), type, operation);
  // Stored before routing, so that it is found however soon the decision comes back.
  shared_.callbacks.callbacks[proposal.id] = std::move(callback);
  route(proposal);
  // Means only that the proposal was passed on; the outcome arrives through the callback.
  return err_success;
}

ErrorCode SequencingReplica::submit(const std::string& request, ProposalCallback callback) {
  return submitAs(ProposalType::MODIFY, request, std::move(callback));
}

// Destruction takes a slot like any other operation, so members reach it at the same point in the
// sequence.
ErrorCode SequencingReplica::submit_destroy(ProposalCallback callback) {
  return submitAs(ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG, shared_.stateMachine.getId(),
                  std::move(callback));
}

// The proposal already has its id, and no callback is registered for it here.
ErrorCode SequencingReplica::propose(const Proposal& proposal) {
  route(proposal);
  return err_success;
}

void SequencingReplica::route(const Proposal& proposal) {
  boost::intrusive_ptr<net::messaging::ThriftBuffer> body(new net::messaging::ThriftBuffer);
  if (!isSequencer()) {
    proposal.write(&body->protocol());
    sender_->send(configuration_.replicas.begin()->address, msg_propose, body);
    return;
  }
  // Skips slots already executed: with next_slot_ 4 and slot 9 executed, this proposal gets 10 and
  // next_slot_ becomes 11. If next_slot_ is ahead, at 12, it stays, because 10 and 11 are already
  // given out.
  next_slot_ = std::max(next_slot_, shared_.stateMachine.getLastExecuted() + 1);
  body->protocol().writeI64(next_slot_++);
  proposal.write(&body->protocol());
  broadcast(sender_, configuration_, msg_decision, body);
}

void SequencingReplica::handle_message(const Address&, MessageType type,
                                       net::messaging::ThriftDeserializer& reader) {
  // A member that is not the sequencer drops a msg_propose instead of forwarding it again.
  if (type == msg_propose && isSequencer()) {
    Proposal proposal;
    reader.read(proposal);
    route(proposal);
  } else if (type == msg_decision) {
    const std::int64_t slot = reader.readI64();
    Proposal proposal;
    reader.read(proposal);
    // Ignores slots already executed; for a slot that is still waiting, emplace() keeps the first
    // proposal.
    if (slot > shared_.stateMachine.getLastExecuted()) decided_.emplace(slot, proposal);
    performReady();
  }
}

bool SequencingReplica::performReady() {
  // Looks up the next slot afresh each round, as execute() moves the last executed one. A gap ends
  // the loop: with 5 executed and 7 waiting, nothing runs until 6 arrives, then both do.
  for (auto next = decided_.find(shared_.stateMachine.getLastExecuted() + 1);
       next != decided_.end(); next = decided_.find(shared_.stateMachine.getLastExecuted() + 1)) {
    const std::int64_t slot = next->first;
    // Copied because the erase below destroys the entry.
    const Proposal proposal = next->second;
    decided_.erase(next);
    std::string result;
    if (proposal.type == ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG) {
      shared_.stateMachine.eraseAll();  // completes every callback with 8
      // Tells the caller the state machine was erased; decisions for later slots are left alone.
      return false;
    }
    result = shared_.stateMachine.execute(proposal.id, slot, proposal.operation);
    // Each member executes the operation, but only the issuer holds a callback for it.
    if (isIssuedBy(proposal, shared_.local))
      shared_.callbacks.complete(proposal.id, makeErrorCode(err_success), result);
  }
  return true;
}

}  // namespace testing
}  // namespace paxos
}  // namespace raru
