#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/settings.h"
#include "common/classlib/singleton.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/roles/defaulttimermgmt.h"
#include "raru/paxos/roles/invariant.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/roles.h"
#include "raru/paxos/roles/types.h"
#include "upgrade/featurelevel.h"

namespace raru {
namespace paxos {

class CrossReplicaSharedState;
class SendStrategy;
class StateMachine;

// The state transfer of one replicated state machine. It watches the
// leader's progress (and the slots peers announce, for a node no other
// leader reaches) and, when the local state machine has fallen too far
// behind for replayed decisions to bring it up to date, asks a replica for a
// snapshot; it answers other nodes' requests with an export of the local
// state (one msg_sync_response, or numbered msg_sync_response_frag from
// feature level 1131 on); and it installs a snapshot newer than the local
// state through the state machine's importer, then lets the host catch up.
//
// Only what a request's target sends, under that request's 16-byte id, is
// taken; only this node and the members of a configuration the state
// machine knows (RsmServices::isKnownSender) are answered with the state,
// since the answer is the whole state; a former member the host knows was
// left out is told that instead (RsmServices::tellLeftOut).
// A transfer is abandoned, and asked for again with a new id, after the
// retry interval passes without progress: the request, a fragment of one
// of its series from the replica asked (taken, or dropped, since asking
// again while a series still arrives would queue the new one behind it),
// or a whole answer to an earlier request that is not newer (the answers
// to the later ones come behind it). The node's newest
// kRememberedRequests requests all count while one is outstanding: on a
// slow link the answers to earlier ones, of this request's retries or of
// an ended request, arrive first, and one is installed when it comes whole
// and is newer than the local state. One series at a time is collected, so
// that what is installed is always one export; a newer request's series
// takes over from an earlier one's. Its fragments may come out of order on
// a link that reorders: those ahead of a gap wait for it, since there a
// series of more than a few fragments almost never arrives in order, and
// would be asked for again and again. A response or series above
// "/Raru/Paxos/MaxSyncStateSize" is dropped.
//
// One per state machine, made by the host right after the shared state.
// Runs on the state machine's event loop ("RaruSvc"): every call, and the
// retry and stall timers' actions. No locks.
class Sergeant : private boost::noncopyable, public DefaultTimerMgmt, public SergeantRole {
 public:
  static constexpr const char* kMaxFragmentSizeKey = settings::kMaxSyncMessageFragmentSize.key;
  static constexpr const char* kMaxStateSizeKey = settings::kMaxSyncStateSize.key;
  static constexpr auto kDefaultMaxFragmentSize =
      static_cast<std::uint64_t>(settings::kMaxSyncMessageFragmentSize.defaultValue);
  // What a fragment may carry so that the message, with the envelope and
  // the fragment's own fields, stays within one Paxos-session message.
  static constexpr std::uint64_t kMaxFragmentSizeLimit = 1048576 - 4096;
  static constexpr auto kDefaultMaxStateSize =
      static_cast<std::uint64_t>(settings::kMaxSyncStateSize.defaultValue);
  static constexpr std::uint64_t kMaxStateSizeLimit = 2147483647;
  // Fragments from this feature level on.
  static constexpr std::uint32_t kFragmentLevel = 1131;
  // How many of the node's newest requests are answered still: at one retry
  // per interval, 256 cover more than twelve minutes of a link's backlog
  // (a few KiB of ids and addresses).
  static constexpr std::size_t kRememberedRequests = 256;
  // How long a node must have been behind the leader without executing
  // anything before a heartbeat makes it ask for a snapshot: half the
  // leader's heartbeat period, so that heartbeats at their period count as
  // before, while two handled back to back (a loop that was busy or
  // stopped, a queue that was full, two leaders) show nothing of progress.
  static constexpr std::uint64_t kMinStallMicros = 1500000;
  // How long a node that peers report ahead, and that no other node's
  // heartbeats reach, must have executed nothing before it asks for a
  // snapshot: two heartbeat periods, so that decisions that were only late
  // (a leader taking over, a retransmission) arrive first. With the
  // heartbeat check's 1.5 s, such nodes asked for a snapshot of a gap of a
  // slot or two that the next decisions would have closed, and the
  // transfers cost the simulator's schedules 7 % of their decisions.
  static constexpr std::uint64_t kPeerStallMicros = 4 * kMinStallMicros;
  // How many fragments of a series may wait for an earlier one: their bytes
  // count against the maximum state size, and this bounds the bookkeeping
  // of a peer that sends empty ones.
  static constexpr std::size_t kMaxHeldFragments = 1024;

  // `host`, `stateMachine` and `sharedState` (not owned) outlive the
  // Sergeant; `sender` (the state machine's dispatch sender, no prefix) must
  // not be empty. Reads the two size settings (an out-of-range value gives
  // its default with a warning), finds or makes the two counters and makes
  // the retry timer; sends nothing. Throws what loading the configuration
  // or registering a counter throws.
  Sergeant(RsmServices& host, StateMachine& stateMachine, CrossReplicaSharedState& sharedState,
           boost::shared_ptr<SendStrategy> sender, boost::posix_time::time_duration retryInterval);
  // Cancels the retry timer.
  ~Sergeant() override;

  // --- Inspection ---------------------------------------------------------------
  virtual boost::intrusive_ptr<Counter> get_send_size_counter() const { return send_size_counter; }
  virtual boost::intrusive_ptr<Counter> get_recv_size_counter() const { return recv_size_counter; }
  virtual std::uint64_t get_max_fragment_size() const { return max_fragment_size; }
  virtual const std::int32_t& get_expected_fragment_count() const { return expectedFragmentCount; }
  virtual const boost::shared_ptr<std::string>& get_collected_fragments() const {
    return collected_fragments;
  }
  std::uint64_t get_max_state_size() const { return max_state_size; }
  bool is_expecting_response() const { return expecting_response; }
  const std::string& get_sync_id() const { return sync_id; }
  const Address& get_sync_target() const { return syncTarget; }

  // The first broken rule of the fragment collection, "sync-collection": a
  // collection's state without its series, a held fragment at or below the
  // next expected one or past the series' last, held bytes that do not add
  // up, more held than kMaxHeldFragments, or more collected than the
  // maximum state size. Event-loop thread; changes nothing.
  InvariantBreach broken_invariant() const;
  // Aborts with context when broken_invariant() finds one. For tests and
  // the simulator; nothing in production calls it.
  void checkInvariants() const;

  // --- SergeantRole -------------------------------------------------------------
  // msg_sync_request, msg_sync_response and msg_sync_response_frag (from
  // feature level 1131); `reader` stands at the body. A body that cannot be
  // read, an id that is not 16 bytes and a request from a node that may not
  // take the state (unless the host tells it that it was left out) are
  // dropped with a rate-limited warning; another type is
  // logged as unexpected. What the state machine's exporter or importer
  // throws leaves the call.
  void handle_message(const Address& sender, MessageType type,
                      net::messaging::ThriftDeserializer& reader) override;
  // After a heartbeat of the newest configuration (or of an older one while
  // the local state machine has not reached the newest configuration's
  // first slot; the host decides): requests a snapshot when the leader has
  // been ahead, and nothing was executed, for at least
  // kMinStallMicros of the loop clock (seen at two checks that far apart),
  // or when the local state lies more than the preserved history below the
  // configuration's majority. The latter never holds for this node's own
  // heartbeat while it executes: a leader that executes learns every
  // decision as it is made.
  void check_leader_progress(const Configuration& configuration,
                             const std::map<Address, std::int64_t>& table, const Address& leader,
                             std::int64_t leaderLastExecuted) override;
  // After a peer's msg_slot_status of `configuration` (the newest, or an
  // older one while the local state machine has not reached the newest
  // configuration's first slot; the host decides): when `table` holds for
  // `sender` a slot above the local one, arms the stall timer unless it
  // runs. When it expires, kPeerStallMicros later, with the latest such
  // sender still ahead in the shared state's table, it requests a snapshot
  // (request_sync, that sender preferred, among the replicas of the latest
  // such configuration) if nothing was executed meanwhile, and runs again
  // if something was, or while another node's heartbeats reached
  // check_leader_progress within the last two heartbeat intervals (that
  // check then judges).
  void check_peer_progress(const Configuration& configuration,
                           const std::map<Address, std::int64_t>& table,
                           const Address& sender) override;
  // Sends msg_sync_request with a new id to the chosen source and arms the
  // retry timer, unless a request is outstanding: then `preferred` (other
  // than this node) becomes the replica the next retry prefers, chosen among
  // the replicas of `configuration`. The oldest remembered request is
  // forgotten when there are kRememberedRequests.
  void request_sync(const Configuration& configuration,
                    const std::map<Address, std::int64_t>& table,
                    const Address& preferred) override;
  // While a request is outstanding: `peer` is the target of one of the
  // remembered requests, whose answers still count.
  bool awaits_answer_from(const Address& peer) const override;

  // The replica other than this one with the highest last executed slot in
  // `table` (the first in set order; `preferred` wins a tie with the current
  // choice); `preferred` when none reports a slot above this node's own.
  Address select_replica_for_sync(const Configuration& configuration,
                                  const std::map<Address, std::int64_t>& table,
                                  const Address& preferred);
  // Exports the local state to `requester` under `id`. Stops at the first
  // send that is refused.
  void send_sync_response(const Address& requester, const std::string& id);
  // A whole response (or a reassembled series); installs it when a request
  // is outstanding, it answers a remembered request, comes from the replica
  // asked and is newer than the local state. The newest request ends also
  // with an answer that is not installed; an earlier one's answer that is
  // not newer leaves the request running.
  void handle_sync_response(const Address& from, const std::string& id, std::int64_t syncLastExec,
                            const std::string& data);
  // One fragment of a series answering a remembered request (only the
  // newest without a request outstanding), from the replica asked. The
  // first fragment taken fixes the series and its export (the executed
  // slot); only fragments of both are taken after it. They are appended in
  // order; one that arrives ahead of the next expected is held (at most
  // kMaxHeldFragments) until the gap closes, and the series is delivered
  // once its last fragment is appended. Any fragment of a newer request's
  // series replaces the collection of an earlier one's; an earlier one's
  // is dropped.
  void handle_sync_response_frag(const Address& from, const std::string& id,
                                 std::int64_t syncLastExec, std::int32_t fragmentCount,
                                 bool lastFragment, const std::string& data);

 private:
  void handle_sync_request(const Address& from, net::messaging::ThriftDeserializer& reader);
  void read_sync_response(const Address& from, net::messaging::ThriftDeserializer& reader);
  void read_sync_response_frag(const Address& from, net::messaging::ThriftDeserializer& reader);
  // Keeps what a retry needs and (re)starts the retry timer.
  void arm_retry_timer(const Configuration& configuration,
                       const std::map<Address, std::int64_t>& table, const Address& target);
  // A fragment of the series: the transfer progresses, so the time-out
  // starts again.
  void rearm_retry_timer();
  void on_retry_timer();
  void on_stall_timer();
  // The outstanding request to `syncTarget` went unanswered: asks `target`
  // (the replica the last trigger named) when that is another replica, else
  // chooses again as request_sync does.
  void handle_sync_retry(const Configuration& configuration,
                         const std::map<Address, std::int64_t>& table, const Address& target);
  // Sends msg_sync_request with a new id to `target` and arms the retry
  // timer.
  void send_sync_request(const Configuration& configuration,
                         const std::map<Address, std::int64_t>& table, const Address& target);
  // The position in `remembered` of the request with `id`, or -1.
  int remembered_index(const std::string& id) const;
  // Ends the request: the timer cancelled, no response expected, and the
  // collection of an earlier request's series dropped.
  void end_request();
  void clear_collection();
  // Appends fragment `n` (== expectedFragmentCount) of the series being
  // collected, then the held ones that follow it; delivers the series once
  // its last fragment is appended.
  void append_fragment(const Address& from, std::int32_t n, const std::string& data);
  // Whether `id` has the length of a sync id; warns (rate-limited) if not.
  bool valid_sync_id(const std::string& id, const Address& from, MessageType type);

  boost::shared_ptr<KeldaLogger> logger;
  // Read afresh at every fragment decision: another thread may raise it.
  SingletonWrapper<FeatureLevel const> feature_level;
  RsmServices& host;
  StateMachine& state_machine;
  CrossReplicaSharedState& shared_state;
  boost::shared_ptr<SendStrategy> sender;
  // Progress as the checks saw it: the local last executed slot at the
  // latest check, the loop-clock time of the first check that saw it, and
  // that of the first check since then at which the leader was ahead (none
  // when it was not ahead at the latest check).
  bool checked = false;
  std::int64_t idle_at = 0;
  std::uint64_t idle_since_micros = 0;
  std::optional<std::uint64_t> behind_since_micros;
  bool expecting_response = false;
  std::string sync_id;
  // Lives exactly as long as the Sergeant; the timer's action checks it.
  std::shared_ptr<const void> lifetime = std::make_shared<int>(0);
  std::shared_ptr<kelda::FunctionTimer> retry_timer;
  // Armed by a peer's report of a slot ahead: the local last executed slot
  // then, and what the check at its expiry asks with.
  std::shared_ptr<kelda::FunctionTimer> stall_timer;
  std::int64_t stall_local = 0;
  // When a heartbeat of another node than this one last reached the check
  // of the leader's progress; unset until one does.
  std::optional<std::uint64_t> other_leader_heard_micros;
  Configuration stall_configuration;
  Address stall_peer;
  boost::posix_time::time_duration retry_interval;
  const std::map<Address, std::int64_t>& last_execs;
  boost::intrusive_ptr<Counter> send_size_counter;
  boost::intrusive_ptr<Counter> recv_size_counter;
  std::uint64_t max_fragment_size;
  std::uint64_t max_state_size;
  Address syncTarget;
  // The number of the next fragment to append (0: fragment 0 has not come),
  // and the series' fragments from 0 up to it.
  std::int32_t expectedFragmentCount = 0;
  boost::shared_ptr<std::string> collected_fragments;
  // The executed slot the series' first fragment taken announced.
  std::int64_t collected_last_exec = 0;
  // The id of the series being collected; empty when none is.
  std::string collected_id;
  // Fragments of the series above expectedFragmentCount, by number, their
  // bytes, and the number of the series' last fragment once one came.
  std::map<std::int32_t, std::string> held_fragments;
  std::uint64_t held_bytes = 0;
  std::optional<std::int32_t> final_fragment;
  struct RememberedRequest {
    std::string id;
    Address target;
  };
  // The node's newest requests (at most kRememberedRequests), oldest first;
  // the last is `sync_id` to `syncTarget` (none before the first request).
  std::vector<RememberedRequest> remembered;
  // What the armed retry timer will ask again with.
  Configuration retry_configuration;
  std::map<Address, std::int64_t> retry_table;
  Address retry_target;
};

}  // namespace paxos
}  // namespace raru
