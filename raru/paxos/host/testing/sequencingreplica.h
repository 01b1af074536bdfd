#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/roles.h"

namespace raru {
namespace paxos {
namespace testing {

// A replica that agrees without consensus: the first member of the
// configuration (in set order) is the sequencer. Every command goes to it
// (msg_propose with the Proposal), it numbers the commands in arrival order
// and sends each to every member as msg_decision (slot, Proposal); members
// perform decisions in slot order and complete this node's callbacks with
// the result. A performed destroy erases the state machine. Each replica
// sends msg_join (its Configuration) to the other members when it starts.
// No fault tolerance: a lost message is lost. Reconfiguration is not
// offered (submit_reconfigure answers 1). Loop thread only.
class SequencingReplica : public ReplicaRole {
 public:
  SequencingReplica(TestSharedState& shared, const Configuration& configuration,
                    boost::shared_ptr<SendStrategy> sender, Journal& journal);

  void start() override;
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  bool handle_heartbeat(const Address&, std::int64_t, const BallotNumber&) override { return true; }
  const Configuration& configuration() const override { return configuration_; }
  void set_successor_configuration(const Configuration&) override {}
  bool contains_local_replica() override { return false; }
  bool is_done() override { return false; }
  void catch_up() override {}
  ErrorCode submit(const std::string& request, ProposalCallback callback) override;
  ErrorCode submit_reconfigure(const std::set<WeightedReplica>&, std::int64_t,
                               ProposalCallback) override {
    return err_no_buffer_space;
  }
  ErrorCode submit_destroy(ProposalCallback callback) override;
  ErrorCode propose(const Proposal& proposal) override;

 private:
  bool isSequencer() const;
  ErrorCode submitAs(std::int32_t type, const std::string& operation, ProposalCallback callback);
  // To the sequencer, or numbered and sent to all when this is it.
  void route(const Proposal& proposal);
  // Performs the decisions that are next in slot order; false when the
  // state machine was erased (this object may be released after the call).
  bool performReady();

  TestSharedState& shared_;
  const Configuration configuration_;
  boost::shared_ptr<SendStrategy> sender_;
  Journal& journal_;
  std::int64_t next_slot_ = 0;
  std::map<std::int64_t, Proposal> decided_;
};

}  // namespace testing
}  // namespace paxos
}  // namespace raru
