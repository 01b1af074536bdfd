/*
 * Hands each StateMachine operation to one wrapped state machine and adds no state, locking or
 * checks of its own. Exceptions pass through untouched, which matters because their type tells a
 * refused command from a failure of this node. A derived wrapper changes only the calls that
 * arrive through it: when the wrapped state machine calls its own operations, those calls do not
 * come back to the wrapper.
 */
#include "raru/paxos/roles/statemachine.h"

#include <utility>

namespace raru {
namespace paxos {

// Nothing here tests the pointer, so an empty one would show only at the first forwarded call.
StateMachineWrapper::StateMachineWrapper(boost::shared_ptr<StateMachine> wrapped)
    : wrapped_(std::move(wrapped)) {}

StateMachineWrapper::~StateMachineWrapper() = default;

std::int64_t StateMachineWrapper::getLastExecuted() {
  return wrapped_->getLastExecuted();
}

std::string StateMachineWrapper::getId() {
  return wrapped_->getId();
}

std::string StateMachineWrapper::execute(const ProposalId& id, std::int64_t slot,
                                         const std::string& request) {
  return wrapped_->execute(id, slot, request);
}

// The return value says whether the change was accepted, while result is filled by the wrapped
// call in the caller's own string.
bool StateMachineWrapper::executeConditionalConfigurationChange(const ProposalId& id,
                                                                std::int64_t slot,
                                                                std::int64_t maxConfigurationId,
                                                                const Configuration& configuration,
                                                                std::string& result) {
  return wrapped_->executeConditionalConfigurationChange(id, slot, maxConfigurationId,
                                                         configuration, result);
}

void StateMachineWrapper::executeNoOps(std::int64_t slot) {
  wrapped_->executeNoOps(slot);
}

std::string StateMachineWrapper::executeRead(const std::string& request,
                                             std::int64_t& lastExecuted) const {
  return wrapped_->executeRead(request, lastExecuted);
}

void StateMachineWrapper::getOperationResult(const std::string& clientId, std::int64_t fromSlot,
                                             std::int64_t toSlot,
                                             std::vector<OperationLogEntry>& entries) {
  wrapped_->getOperationResult(clientId, fromSlot, toSlot, entries);
}

std::optional<OperationLogEntry> StateMachineWrapper::findPerformed(const ProposalId& id,
                                                                    std::int64_t fromSlot) {
  return wrapped_->findPerformed(id, fromSlot);
}

void StateMachineWrapper::pruneOperationLog(const std::string& clientId, std::int64_t slot) {
  wrapped_->pruneOperationLog(clientId, slot);
}

void StateMachineWrapper::getConfigurations(std::deque<Configuration>& configurations) {
  wrapped_->getConfigurations(configurations);
}

void StateMachineWrapper::pruneConfigurations(std::int64_t defunctConfigurationId) {
  wrapped_->pruneConfigurations(defunctConfigurationId);
}

void StateMachineWrapper::eraseAll() {
  wrapped_->eraseAll();
}

boost::shared_ptr<StateExporter> StateMachineWrapper::getStateExporter() {
  return wrapped_->getStateExporter();
}

boost::shared_ptr<StateImporter> StateMachineWrapper::getStateImporter() {
  return wrapped_->getStateImporter();
}

// This has to be forwarded although the base class has a default. The default runs done at once,
// which would report a perform as durable while the wrapped state machine still waits for its
// commit.
void StateMachineWrapper::whenDurable(std::function<void()> done, DurableFailure failed) {
  wrapped_->whenDurable(std::move(done), std::move(failed));
}

}  // namespace paxos
}  // namespace raru
