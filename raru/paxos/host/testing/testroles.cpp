/*
 * Stands in for the paxos roles with versions that write each call into a shared journal and
 * answer from scripts. TestRoleFactory owns the journal and the scripts and hands references to
 * them to what it makes, so the factory must outlive those roles. A submitted command gets a fresh
 * id, its callback is kept under that id in the shared state, and it is then either performed
 * inside the call or left for a test to complete. The factory keeps weak pointers to shared
 * states, TestReplicas and spies, so looking them up does not prolong their lives.
 */
#include "raru/paxos/host/testing/testroles.h"

#include <sstream>

#include <boost/make_shared.hpp>

#include "raru/paxos/host/testing/sequencingreplica.h"
#include "raru/paxos/roles/sendstrategy.h"

namespace raru {
namespace paxos {
namespace testing {

namespace {

// Reads what is left of the message and leaves the reader at its end. An empty remainder skips the
// transport and gives an empty string, which the journal lines show as "rest 0".
std::string rest(net::messaging::ThriftDeserializer& reader) {
  std::string bytes(reader.remaining(), '\0');
  if (!bytes.empty())
    reader.protocol().getTransport()->readAll(reinterpret_cast<std::uint8_t*>(&bytes[0]),
                                              bytes.size());
  return bytes;
}

}  // namespace

void TestCallbackManager::clear_callback(const ProposalId& id,
                                         const boost::system::error_code& error) {
  // An id without a callback is ignored by complete(), so clearing the same id twice is harmless.
  complete(id, error, "");
}

void TestSharedState::dropQueuedProposals(const boost::system::error_code& error) {
  // The ids are moved to a local vector first, since a callback run below may queue new ones.
  // Those stay in `queued` for a later drop and do not disturb this loop.
  const std::vector<ProposalId> dropped = std::move(queued);
  queued.clear();
  for (const ProposalId& id : dropped) callbacks.clear_callback(id, error);
}

void TestCallbackManager::clear_callbacks(const boost::system::error_code& error) {
  // The map is emptied before the first callback runs. A callback that submits again registers in
  // the fresh map, so it neither invalidates this iteration nor gets the error meant for the older
  // commands.
  auto all = std::move(callbacks);
  callbacks.clear();
  for (auto& entry : all) entry.second(error, "");
}

void TestCallbackManager::release_performed() {
  if (journal != nullptr) journal->push_back("callbacks release_performed");
}

void TestCallbackManager::performed_remotely(const Address& sender, const ProposalId& id,
                                             std::int64_t slot) {
  if (journal == nullptr) return;
  std::ostringstream line;
  line << "callbacks performed_remotely " << hostGuid(sender) << " " << id.client_command_id << " "
       << slot;
  journal->push_back(line.str());
}

void TestCallbackManager::complete(const ProposalId& id, const boost::system::error_code& error,
                                   const std::string& result) {
  const auto found = callbacks.find(id);
  if (found == callbacks.end()) return;
  auto callback = std::move(found->second);
  // Erased before it is called: the callback may complete, clear or add entries itself, and a
  // second completion of this id finds nothing and returns.
  callbacks.erase(found);
  callback(error, result);
}

// The configuration and successor are copied, while the shared state, scripts and journal are held
// by reference. A script changed after the replica was made therefore applies from its next call.
TestReplica::TestReplica(TestSharedState& shared, const Configuration& configuration,
                         const Configuration& successor,
                         const std::map<std::int64_t, ReplicaScript>& scripts, Journal& journal)
    : successor(successor),
      shared_(shared),
      configuration_(configuration),
      scripts_(scripts),
      journal_(journal) {}

TestReplica::~TestReplica() {
  alive = false;
}

// Looks up the configuration's first slot, then 0, then falls back to the defaults. With scripts
// for 0 and 5, configuration 5 follows its own and configuration 7 follows 0's; with a script for
// 5 alone, configuration 7 gets the defaults, which accept commands without performing them. The
// defaults are static so that the returned reference stays valid.
const ReplicaScript& TestReplica::script() const {
  auto found = scripts_.find(configuration_.first_slot);
  if (found == scripts_.end()) found = scripts_.find(0);
  static const ReplicaScript defaults;
  return found == scripts_.end() ? defaults : found->second;
}

// Prefixes the line with the configuration's first slot, so the replicas of successive
// configurations can be told apart: "replica 7 start".
void TestReplica::record(const std::string& line) {
  journal_.push_back("replica " + std::to_string(configuration_.first_slot) + " " + line);
}

void TestReplica::start() {
  record("start");
}

void TestReplica::handle_message(const Address& sender, MessageType type,
                                 net::messaging::ThriftDeserializer& reader) {
  std::ostringstream line;
  line << "message " << toString(type) << " from " << hostGuid(sender) << " rest "
       << rest(reader).size();
  record(line.str());
}

bool TestReplica::handle_heartbeat(const Address&, std::int64_t leaderLastExecuted,
                                   const BallotNumber&) {
  record("heartbeat " + std::to_string(leaderLastExecuted));
  return true;
}

void TestReplica::set_successor_configuration(const Configuration& next) {
  successor = next;
  record("successor " + std::to_string(next.first_slot));
}

void TestReplica::catch_up() {
  record("catch_up");
}

ErrorCode TestReplica::accept(std::int32_t type, const std::string& operation,
                              ProposalCallback callback) {
  const ReplicaScript& answers = script();
  // A refusal comes before an id is drawn or the callback stored, so a refused caller gets the
  // error code alone and its callback is dropped without being run.
  if (answers.submit != err_success) return answers.submit;
  const ProposalId id = makeProposalId(shared_.local.host_address, shared_.ids->next());
  // Stored before anything is performed, because complete() finds the callback by this id. Without
  // performNow it stays here until a test completes or clears it.
  shared_.callbacks.callbacks[id] = std::move(callback);
  if (!answers.performNow) return err_success;
  // Performed at once, as a one-node configuration would.
  const std::int64_t slot = shared_.stateMachine.getLastExecuted() + 1;
  if (type == ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG) {
    // Taken before the erase, so the result does not have to be read from an erased state machine.
    const std::string result = shared_.stateMachine.getId();
    shared_.stateMachine.eraseAll();  // may end this replica's state machine
    if (!alive) return err_success;
    shared_.callbacks.complete(id, makeErrorCode(err_success), result);
    return err_success;
  }
  const std::string result = shared_.stateMachine.execute(id, slot, operation);
  shared_.callbacks.complete(id, makeErrorCode(err_success), result);
  return err_success;
}

ErrorCode TestReplica::submit(const std::string& request, ProposalCallback callback) {
  record("submit " + request);
  return accept(ProposalType::MODIFY, request, std::move(callback));
}

ErrorCode TestReplica::submit_reconfigure(const std::set<WeightedReplica>& replicas,
                                          std::int64_t maxConfigurationId,
                                          ProposalCallback callback) {
  // Recorded before the script is consulted, so refused calls appear in the journal too.
  record("submit_reconfigure " + std::to_string(replicas.size()) + " " +
         std::to_string(maxConfigurationId));
  const ReplicaScript& answers = script();
  if (answers.submit != err_success) return answers.submit;
  const ProposalId id = makeProposalId(shared_.local.host_address, shared_.ids->next());
  shared_.callbacks.callbacks[id] = std::move(callback);
  if (answers.performNow) {
    std::string result;
    // The change takes the next slot and the new configuration is made with the one after it: with
    // 4 last executed, the change is slot 5 and the configuration gets 6. Both numbers are
    // computed before the call starts, so executing the change cannot shift the second.
    shared_.stateMachine.executeConditionalConfigurationChange(
        id, shared_.stateMachine.getLastExecuted() + 1, maxConfigurationId,
        makeConfiguration(shared_.stateMachine.getLastExecuted() + 2, replicas), result);
    if (alive) shared_.callbacks.complete(id, makeErrorCode(err_success), result);
  }
  return err_success;
}

ErrorCode TestReplica::submit_destroy(ProposalCallback callback) {
  record("submit_destroy");
  // Goes through accept() like a modification, with the state machine's id as the operation. When
  // performed at once, the destroy does not execute that operation; accept() reads the id again
  // for the result.
  return accept(ProposalType::DIE_YOU_GRAVY_SUCKING_PIG_DOG, shared_.stateMachine.getId(),
                std::move(callback));
}

// Journals the client command id and gives the scripted answer. The proposal itself is neither
// kept nor performed, whatever performNow says.
ErrorCode TestReplica::propose(const Proposal& proposal) {
  record("propose " + std::to_string(proposal.id.client_command_id));
  return script().propose;
}

void TestSergeant::handle_message(const Address& sender, MessageType type,
                                  net::messaging::ThriftDeserializer& reader) {
  std::ostringstream line;
  line << "sergeant message " << toString(type) << " from " << hostGuid(sender) << " rest "
       << rest(reader).size();
  journal_.push_back(line.str());
}

// The progress map and the sender are ignored; a line such as "sergeant check_leader_progress 1 8"
// holds the newest configuration's first slot and the leader's last executed slot.
void TestSergeant::check_leader_progress(const Configuration& newest,
                                         const std::map<Address, std::int64_t>&, const Address&,
                                         std::int64_t leaderLastExecuted) {
  journal_.push_back("sergeant check_leader_progress " + std::to_string(newest.first_slot) + " " +
                     std::to_string(leaderLastExecuted));
}

void TestSergeant::check_peer_progress(const Configuration& configuration,
                                       const std::map<Address, std::int64_t>&,
                                       const Address& sender) {
  std::ostringstream line;
  line << "sergeant check_peer_progress " << configuration.first_slot << " " << hostGuid(sender);
  journal_.push_back(line.str());
}

void TestSergeant::request_sync(const Configuration& configuration,
                                const std::map<Address, std::int64_t>&, const Address& preferred) {
  std::ostringstream line;
  line << "sergeant request_sync " << configuration.first_slot << " " << hostGuid(preferred);
  journal_.push_back(line.str());
  // Nothing removes a peer from this set, so awaits_answer_from() stays true for it for the life
  // of this sergeant. Asking the same peer again adds a journal line but no second entry.
  asked_.insert(preferred);
}

bool TestSergeant::awaits_answer_from(const Address& peer) const {
  return asked_.count(peer) > 0;
}

void TestSpy::handle_message(const Address& sender, MessageType type,
                             net::messaging::ThriftDeserializer& reader) {
  std::ostringstream line;
  line << "spy message " << toString(type) << " from " << hostGuid(sender) << " rest "
       << rest(reader).size();
  journal_.push_back(line.str());
}

// Stopping does not run the completion; a test that wants the read answered calls the public
// `completion` itself.
void TestSpy::stop() {
  journal_.push_back("spy stop");
}

boost::shared_ptr<SharedStateRole> TestRoleFactory::makeSharedState(
    const Address& local, StateMachine& stateMachine, boost::shared_ptr<IdGenerator> ids,
    ReproposalHook repropose, std::int64_t, PeerLinks&) {
  auto shared = boost::make_shared<TestSharedState>(local, stateMachine, std::move(ids),
                                                    std::move(repropose));
  shared->callbacks.journal = &journal;
  // A later shared state for the same state machine id replaces this entry, so sharedState() finds
  // the newest one.
  shared_[local.state_machine_id] = shared;
  return shared;
}

boost::shared_ptr<AcceptorRole> TestRoleFactory::makeAcceptor(
    std::int64_t configurationId, const Address& local,
    boost::shared_ptr<Acceptor::Storage> storage, boost::shared_ptr<SendStrategy>, SharedStateRole&,
    std::shared_ptr<kelda::TraceBuffer>) {
  // Storage takes precedence over the MemoryStore when the flag is set. With neither the flag nor
  // a store, no promise is recorded and the acceptor is still made.
  if (promiseThroughStorage) {
    storage->set_ballot_number(configurationId, nullBallot);
  } else if (store_ != nullptr) {
    // Called before the promise is set, so if it throws, the map is left as it was.
    store_->write();
    store_->acceptorState[local.state_machine_id].promises[configurationId] = nullBallot;
  }
  return boost::make_shared<TestAcceptor>();
}

boost::shared_ptr<ReplicaRole> TestRoleFactory::makeReplica(
    SharedStateRole& sharedState, const Configuration& configuration,
    boost::shared_ptr<SendStrategy> sender, boost::shared_ptr<AcceptorRole>, PaxosStats&,
    boost::shared_ptr<HeartbeatMonitor>, std::shared_ptr<kelda::TraceBuffer>,
    const Configuration& successor, std::uint32_t) {
  // Thrown before anything is built or registered, so an earlier replica under the same key can
  // still be looked up.
  if (replicaThrows) throw std::runtime_error("no replica today");
  // The cast is unchecked: the shared state must come from this factory's makeSharedState().
  auto& shared = static_cast<TestSharedState&>(sharedState);
  // Sequencing replicas are not entered in `replicas_`, so replica() does not find them, and they
  // take no script.
  if (sequencing)
    return boost::make_shared<SequencingReplica>(shared, configuration, sender, journal);
  auto replica =
      boost::make_shared<TestReplica>(shared, configuration, successor, scripts_, journal);
  replicas_[{shared.local.state_machine_id, configuration.first_slot}] = replica;
  return replica;
}

boost::shared_ptr<SergeantRole> TestRoleFactory::makeSergeant(RsmServices& rsm, StateMachine&,
                                                              SharedStateRole&,
                                                              boost::shared_ptr<SendStrategy>,
                                                              boost::posix_time::time_duration) {
  // A plain pointer that this factory does not remove, so a test may use it only while the
  // RsmServices object still exists.
  services[rsm.local_address().state_machine_id] = &rsm;
  return boost::make_shared<TestSergeant>(journal);
}

// With localReads the completion runs inside this call and the result is null, so the caller must
// cope with an answer that arrives before it has a spy. Otherwise the returned spy holds the
// completion and `spies` refers to it weakly.
boost::shared_ptr<SpyRole> TestRoleFactory::makeSpy(
    const Address& local, const std::string& request, const Configuration& configuration,
    boost::shared_ptr<SendStrategy>, SpyCompletion completion, boost::posix_time::time_duration) {
  journal.push_back("spy start " + request + " " + std::to_string(configuration.first_slot));
  if (localReads) {
    const auto* shared = sharedState(local.state_machine_id);
    std::int64_t lastExecuted = 0;
    std::string value;
    try {
      // Thrown to share the handler below: a missing state machine and a failing read both
      // complete with err_timed_out and an empty value.
      if (shared == nullptr) throw std::runtime_error("no state machine");
      value = shared->stateMachine.executeRead(request, lastExecuted);
    } catch (const std::exception&) {
      completion(makeErrorCode(err_timed_out), "");
      return nullptr;
    }
    // Kept outside the try block, so an exception from the completion itself is not mistaken for a
    // failed read and answered a second time.
    completion(makeErrorCode(err_success), value);
    return nullptr;
  }
  auto spy = boost::make_shared<TestSpy>(std::move(completion), journal);
  spies.push_back(spy);
  return spy;
}

ReplicaScript& TestRoleFactory::script(std::int64_t id) {
  // Creates a default entry when there is none. Merely calling script(5) therefore stops
  // configuration 5 from following script 0, even if nothing is changed in it.
  return scripts_[id];
}

boost::shared_ptr<TestReplica> TestRoleFactory::replica(const std::string& stateMachine,
                                                        std::int64_t id) {
  const auto found = replicas_.find({stateMachine, id});
  // Null both when no such replica was made and when the newest one has been released.
  return found == replicas_.end() ? nullptr : found->second.lock();
}

TestSharedState* TestRoleFactory::sharedState(const std::string& stateMachine) {
  const auto found = shared_.find(stateMachine);
  if (found == shared_.end()) return nullptr;
  // The temporary lock ends with this statement, so the pointer does not keep the shared state
  // alive. It is null once the state has been released.
  return found->second.lock().get();
}

}  // namespace testing
}  // namespace paxos
}  // namespace raru
