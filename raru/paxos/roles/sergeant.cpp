#include "raru/paxos/roles/sergeant.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/ndc.h"
#include "common/classlib/staticconfig.h"
#include "raru/paxos/roles/crossreplicasharedstate.h"
#include "raru/paxos/roles/leader.h"
#include "raru/paxos/roles/rolelog.h"
#include "raru/paxos/roles/rolemessages.h"
#include "raru/paxos/roles/sendstrategy.h"
#include "raru/paxos/roles/statemachine.h"
#include "raru/paxos/roles/utility.h"

namespace raru {
namespace paxos {

namespace {

constexpr std::size_t kSyncIdLength = 16;

static_assert(static_cast<std::int64_t>(Sergeant::kMinStallMicros) * 2 == Leader::kHeartbeatMicros,
              "a stall is half the leader's heartbeat period");

// The warnings about what peers send: at most 20 a minute, so that a peer
// cannot flood the log. Process-wide and never destroyed (no logger inside).
net::messaging::LogRateLimiter& peerLimiter() {
  static auto* limiter = new net::messaging::LogRateLimiter(20, 60ull * 1000 * 1000);
  return *limiter;
}

bool allowPeerWarning(const boost::shared_ptr<KeldaLogger>& logger, LogLevel level) {
  kelda::EventLoop* loop = kelda::EventLoop::current();
  const std::uint64_t now =
      loop != nullptr ? loop->clock().nowMicros() : kelda::Clock::monotonic().nowMicros();
  return peerLimiter().allowLine(logger, level, now, "sync messages from peers");
}

// A sync id as text: the Guid its 16 bytes hold. Anything else (the empty
// id before the first request) is shown by its length, never read past.
std::string syncIdText(const std::string& id) {
  if (id.size() != kSyncIdLength) return "(" + std::to_string(id.size()) + "-byte id)";
  return Guid::fromBytes(id.data()).toString();
}

// A byte-count setting from 1 to `limit`; anything else gives the default
// with a warning (0 would never progress, more would not fit its use).
std::uint64_t readSizeSetting(const settings::Setting<std::int64_t>& setting, std::uint64_t limit,
                              const boost::shared_ptr<KeldaLogger>& logger) {
  const std::int64_t value = setting.get();
  const auto defaultValue = static_cast<std::uint64_t>(setting.defaultValue);
  if (value >= 1 && static_cast<std::uint64_t>(value) <= limit)
    return static_cast<std::uint64_t>(value);
  PAXOS_LOG(logger, LogLevel::warn, "Ignoring %1% of %2%: it must be from 1 to %3%; using %4%",
            setting.key, value, limit, defaultValue);
  return defaultValue;
}

}  // namespace

Sergeant::Sergeant(RsmServices& host_, StateMachine& stateMachine,
                   CrossReplicaSharedState& sharedState, boost::shared_ptr<SendStrategy> sender_,
                   boost::posix_time::time_duration retryInterval)
    : logger(getLogger("paxos.sergeant")),
      host(host_),
      state_machine(stateMachine),
      shared_state(sharedState),
      sender(std::move(sender_)),
      // The action refers to the Sergeant without owning it; the destructor
      // cancels the timer, and the action does nothing once it is gone.
      retry_timer(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime, this, &Sergeant::on_retry_timer))),
      stall_timer(kelda::FunctionTimer::create(
          DefaultTimerMgmt::role_action(lifetime, this, &Sergeant::on_stall_timer))),
      retry_interval(retryInterval),
      last_execs(sharedState.last_executed_by_peer()),
      send_size_counter(findOrMakeCounter("paxos-max-sync-message-send-size")),
      recv_size_counter(findOrMakeCounter("paxos-max-sync-message-recv-size")),
      max_fragment_size(
          readSizeSetting(settings::kMaxSyncMessageFragmentSize, kMaxFragmentSizeLimit, logger)),
      max_state_size(readSizeSetting(settings::kMaxSyncStateSize, kMaxStateSizeLimit, logger)) {}

Sergeant::~Sergeant() {
  cancel_timer(retry_timer);
  cancel_timer(stall_timer);
}

InvariantBreach Sergeant::broken_invariant() const {
  const auto broken = [](const std::string& detail) {
    return InvariantBreach{"sync-collection", detail};
  };
  if (collected_id.empty()) {
    if (expectedFragmentCount != 0 || collected_fragments || !held_fragments.empty() ||
        held_bytes != 0 || final_fragment)
      return broken("a collection's state without a series");
    return {};
  }
  if ((expectedFragmentCount == 0) != !collected_fragments)
    return broken("fragment " + std::to_string(expectedFragmentCount) +
                  " expected next, and the collected ones do not match");
  if (held_fragments.size() > kMaxHeldFragments)
    return broken(std::to_string(held_fragments.size()) + " fragments held");
  std::uint64_t bytes = 0;
  for (const auto& held : held_fragments) {
    if (held.first <= expectedFragmentCount || (final_fragment && held.first > *final_fragment))
      return broken("fragment " + std::to_string(held.first) + " held while " +
                    std::to_string(expectedFragmentCount) + " is expected next");
    bytes += held.second.size();
  }
  if (bytes != held_bytes)
    return broken(std::to_string(held_bytes) + " held bytes counted, " + std::to_string(bytes) +
                  " held");
  if (final_fragment && *final_fragment < expectedFragmentCount)
    return broken("the last fragment, " + std::to_string(*final_fragment) +
                  ", appended without delivering the series");
  if ((collected_fragments ? collected_fragments->size() : 0) + held_bytes > max_state_size)
    return broken("more collected than the maximum state size");
  return {};
}

void Sergeant::checkInvariants() const {
  if (const InvariantBreach breach = broken_invariant()) KELDA_ABORT(breach.text());
}

// --- Receiving -------------------------------------------------------------------

void Sergeant::handle_message(const Address& from, MessageType type,
                              net::messaging::ThriftDeserializer& reader) {
  switch (type) {
    case msg_sync_request:
      handle_sync_request(from, reader);
      return;
    case msg_sync_response:
      read_sync_response(from, reader);
      return;
    case msg_sync_response_frag:
      if (feature_level->current() >= kFragmentLevel) {
        read_sync_response_frag(from, reader);
        return;
      }
      break;
    default:
      break;
  }
  PAXOS_LOG(logger, LogLevel::warn, "StateMachine received unexpected message type: %1%",
            static_cast<int>(type));
}

bool Sergeant::valid_sync_id(const std::string& id, const Address& from, MessageType type) {
  if (id.size() == kSyncIdLength) return true;
  if (allowPeerWarning(logger, LogLevel::warn))
    PAXOS_LOG(logger, LogLevel::warn,
              "Dropping message type %1% from %2%: its sync_id has %3% bytes, not %4%",
              static_cast<int>(type), from, id.size(), kSyncIdLength);
  return false;
}

void Sergeant::handle_sync_request(const Address& from,
                                   net::messaging::ThriftDeserializer& reader) {
  std::string id;
  try {
    id = read_sync_request(reader);
  } catch (const BodyReadError& e) {
    if (allowPeerWarning(logger, LogLevel::warn))
      PAXOS_LOG(logger, LogLevel::warn, "Error reading %1%: %2%", e.field(), e.what());
    return;
  }
  if (!valid_sync_id(id, from, msg_sync_request)) return;
  // The answer is the whole state: only this node and the members of a
  // configuration the state machine knows may have it. A member that was
  // left out needs only to learn that, and the host tells it.
  if (!host.isKnownSender(from)) {
    if (host.tellLeftOut(from)) return;
    if (allowPeerWarning(logger, LogLevel::warn))
      PAXOS_LOG(logger, LogLevel::warn,
                "Not answering sync_request from %1% (sync_id %2%): it is in no configuration of "
                "this state machine",
                from, syncIdText(id));
    return;
  }
  send_sync_response(from, id);
}

void Sergeant::read_sync_response(const Address& from, net::messaging::ThriftDeserializer& reader) {
  SyncResponseBody body;
  try {
    body = paxos::read_sync_response(reader);
  } catch (const BodyReadError& e) {
    if (allowPeerWarning(logger, LogLevel::warn))
      PAXOS_LOG(logger, LogLevel::warn, "Error reading %1%: %2%", e.field(), e.what());
    return;
  }
  if (!valid_sync_id(body.sync_id, from, msg_sync_response)) return;
  handle_sync_response(from, body.sync_id, body.sync_last_exec, body.data);
}

void Sergeant::read_sync_response_frag(const Address& from,
                                       net::messaging::ThriftDeserializer& reader) {
  SyncResponseBody body;
  try {
    body = paxos::read_sync_response_frag(reader);
  } catch (const BodyReadError& e) {
    if (allowPeerWarning(logger, LogLevel::warn))
      PAXOS_LOG(logger, LogLevel::warn, "Error reading %1%: %2%", e.field(), e.what());
    return;
  }
  if (!valid_sync_id(body.sync_id, from, msg_sync_response_frag)) return;
  handle_sync_response_frag(from, body.sync_id, body.sync_last_exec, body.fragmentCount,
                            body.lastFragment, body.data);
}

// --- Requesting ------------------------------------------------------------------

void Sergeant::check_leader_progress(const Configuration& configuration,
                                     const std::map<Address, std::int64_t>& table,
                                     const Address& leader, std::int64_t leaderLastExecuted) {
  const std::int64_t local = state_machine.getLastExecuted();
  const std::uint64_t now = loopClock().nowMicros();
  if (leader != host.local_address()) other_leader_heard_micros = now;
  const bool behind = leaderLastExecuted > local;
  const bool progress = !checked || local != idle_at;
  if (progress) {
    checked = true;
    idle_at = local;
    idle_since_micros = now;
  }
  if (!behind) {
    behind_since_micros.reset();
  } else if (progress || !behind_since_micros) {
    behind_since_micros = now;
  }
  // "No progress" is measured on the clock, not from one check to the
  // next: a loop that was busy or stopped for a while handles the heartbeats
  // queued meanwhile back to back, with the decisions that follow them still
  // queued, and a node that executes as fast as its decisions come would
  // stop everything for a transfer it does not need.
  const bool stalled =
      behind_since_micros.has_value() && now - *behind_since_micros >= kMinStallMicros;
  const bool idle = now - idle_since_micros >= kMinStallMicros;
  PAXOS_LOG(logger, LogLevel::trace,
            "Leader last executed %1%; local last executed: %2%; behind for %3% us; idle for %4% "
            "us",
            leaderLastExecuted, local, behind_since_micros ? now - *behind_since_micros : 0,
            now - idle_since_micros);
  if (stalled) {
    request_sync(configuration, table, leader);
    return;
  }
  // This node's own heartbeat: while it executes it has every decision as
  // it is made, and peers that report more have only executed what it has
  // still queued; a transfer from them would stop its commits for the
  // whole export and import.
  if (leader == host.local_address() && !idle) return;
  const std::int64_t majority = shared_state.majority_last_executed(configuration);
  if (local + shared_state.history_preservation_length < majority)
    request_sync(configuration, table, leader);
}

void Sergeant::check_peer_progress(const Configuration& configuration,
                                   const std::map<Address, std::int64_t>& table,
                                   const Address& sender) {
  // Only a replica of the configuration is asked: a sender outside it,
  // naming whatever node it claims to be, is no source of the state.
  if (sender == host.local_address() || !containsReplica(configuration, sender)) return;
  const auto reported = table.find(sender);
  const std::int64_t local = state_machine.getLastExecuted();
  if (reported == table.end() || reported->second <= local) return;
  // Without a leader nothing else brings such a node on: no heartbeat
  // drives the check above, and no decision is retransmitted to it. A
  // configuration whose first slot lies beyond this node's state gets no
  // leader until one of its replicas executed up to there, while the
  // configuration before it, which may leave this node out, closes; and a
  // replica that leads while behind hears only its own heartbeats. Peers
  // ahead announce their slots all the while, but only until they learn
  // that this node knows them: a timer, not the next announcement, tells
  // whether this node executed anything meanwhile.
  stall_configuration = configuration;
  stall_peer = sender;
  if (stall_timer->isRunning()) return;
  stall_local = local;
  PAXOS_LOG(logger, LogLevel::trace,
            "%1% reported slot %2%, above the local last executed slot %3%: checking for "
            "progress in %4% us",
            sender, reported->second, local, kPeerStallMicros);
  stall_timer->setDuration(boost::posix_time::microseconds(kPeerStallMicros));
  start_timer(stall_timer);
}

void Sergeant::on_stall_timer() {
  kelda::ndc::Scope context(stateMachineId(host.local_address()));
  const std::int64_t local = state_machine.getLastExecuted();
  const auto reported = last_execs.find(stall_peer);
  if (reported == last_execs.end() || reported->second <= local) return;
  if (local != stall_local) {
    // Executing: the decisions reach this node, and a transfer would only
    // stop its commits for the export and import. It is watched on: the
    // peers announce a slot only until this node has learnt it, and should
    // the decisions stop short of it, no report would arm the timer again.
    stall_local = local;
    start_timer(stall_timer);
    return;
  }
  if (other_leader_heard_micros && loopClock().nowMicros() - *other_leader_heard_micros <
                                       static_cast<std::uint64_t>(2 * Leader::kHeartbeatMicros)) {
    // Another node leads and its heartbeats drive the check above, which
    // knows how far replayed decisions reach: a few slots missing behind a
    // live leader come back as decisions, and a transfer of the whole state
    // for them would stop this node's commits for nothing. Watched on, for
    // when that leader goes quiet.
    start_timer(stall_timer);
    return;
  }
  PAXOS_LOG(logger, LogLevel::debug,
            "Nothing executed at slot %1% for %2% us while %3% reported slot %4%: asking for the "
            "state",
            local, kPeerStallMicros, stall_peer, reported->second);
  // Copies: a request arms the retry with what it is given.
  const Configuration configuration = stall_configuration;
  const Address peer = stall_peer;
  request_sync(configuration, last_execs, peer);
}

void Sergeant::request_sync(const Configuration& configuration,
                            const std::map<Address, std::int64_t>& tableArgument,
                            const Address& preferred) {
  PAXOS_LOG(logger, LogLevel::trace,
            "Determining if sync request is needed for config=%1%, addr=%2%", configuration,
            preferred);
  if (expecting_response) {
    PAXOS_LOG(logger, LogLevel::trace, "Sync not needed, still running");
    // Should the target never answer (gone for good), the retry prefers the
    // replica this trigger names (the leader that is ahead): preferring the
    // silent target again would ask it for ever whenever it ties. It chooses
    // among this trigger's configuration too: that leader may lead an older
    // configuration that the first request's one leaves out, and would never
    // be chosen there.
    if (!(preferred == host.local_address())) {
      retry_target = preferred;
      retry_configuration = configuration;
    }
    return;
  }
  const std::map<Address, std::int64_t> table = last_execs.empty() ? tableArgument : last_execs;
  send_sync_request(configuration, table, select_replica_for_sync(configuration, table, preferred));
}

void Sergeant::send_sync_request(const Configuration& configuration,
                                 const std::map<Address, std::int64_t>& table,
                                 const Address& target) {
  syncTarget = target;
  clear_collection();
  sync_id = toBinaryString(Guid::generate());
  // The answers to the earlier requests may still be on their way, ahead
  // of the new one's on the same link: they are taken too.
  if (remembered.size() == kRememberedRequests) remembered.erase(remembered.begin());
  remembered.push_back({sync_id, syncTarget});
  PAXOS_LOG(logger, LogLevel::info, "Requesting sync to %1% (sync_id %2%)", syncTarget,
            syncIdText(sync_id));
  // A lost request is covered by the retry.
  sender->send(syncTarget, msg_sync_request, serialize_string(sync_id));
  expecting_response = true;
  arm_retry_timer(configuration, table, syncTarget);
}

Address Sergeant::select_replica_for_sync(const Configuration& configuration,
                                          const std::map<Address, std::int64_t>& table,
                                          const Address& preferred) {
  Address result = preferred;
  // A replica no further than this one has nothing to give: asking it,
  // while the one that named the trigger is ahead, would leave both behind
  // for as long as they ask each other.
  std::int64_t maxLastExec = std::max<std::int64_t>(state_machine.getLastExecuted(), 0);
  PAXOS_LOG(logger, LogLevel::trace, "select_replica_for_sync: default=%1%", preferred);
  const Address& local = host.local_address();
  for (const auto& replica : configuration.replicas) {
    const Address& address = replica.address;
    PAXOS_LOG(logger, LogLevel::trace, "checking replica %1%", address);
    const auto found = table.find(address);
    if (found == table.end()) {
      PAXOS_LOG(logger, LogLevel::trace, "last_execs not found for %1%", address);
      continue;
    }
    const std::int64_t le = found->second;
    if (le > maxLastExec && !(address == local)) {
      maxLastExec = le;
      result = address;
      PAXOS_LOG(logger, LogLevel::trace, "Current selection=%1% max_last_exec=%2%", address, le);
    } else if (le == maxLastExec && address == preferred) {
      result = preferred;
      PAXOS_LOG(logger, LogLevel::trace, "Result = defaultPreferred (%1%) last_exec=%2%", preferred,
                maxLastExec);
    } else {
      PAXOS_LOG(logger, LogLevel::trace, "Not selecting %1% last_exec=%2%", address, le);
    }
  }
  PAXOS_LOG(logger, LogLevel::trace, "select_replica_for_sync: returning=%1%", result);
  return result;
}

void Sergeant::arm_retry_timer(const Configuration& configuration,
                               const std::map<Address, std::int64_t>& table,
                               const Address& target) {
  cancel_timer(retry_timer);
  retry_configuration = configuration;
  retry_table = table;
  retry_target = target;
  retry_timer->setDuration(retry_interval);
  start_timer(retry_timer);
}

void Sergeant::rearm_retry_timer() {
  cancel_timer(retry_timer);
  start_timer(retry_timer);
}

void Sergeant::on_retry_timer() {
  kelda::ndc::Scope context(stateMachineId(host.local_address()));
  // Copies: the retry arms the timer again and replaces what it holds.
  const Configuration configuration = retry_configuration;
  const std::map<Address, std::int64_t> table = retry_table;
  const Address target = retry_target;
  handle_sync_retry(configuration, table, target);
}

void Sergeant::handle_sync_retry(const Configuration& configuration,
                                 const std::map<Address, std::int64_t>& table,
                                 const Address& target) {
  if (!expecting_response) return;
  PAXOS_LOG(logger, LogLevel::info, "handle_sync_retry: sync timed out, retrying to %1%", target);
  expecting_response = false;
  // The silent target may hold the highest slot this node has heard of (it
  // reported it before it went): chosen again by those slots it would be
  // asked at every retry. The replica the last trigger named is ahead of
  // this node and was heard from since, so it is asked instead.
  if (!(target == syncTarget) && !(target == host.local_address())) {
    send_sync_request(configuration, table, target);
    return;
  }
  request_sync(configuration, table, target);
}

bool Sergeant::awaits_answer_from(const Address& peer) const {
  return expecting_response &&
         std::any_of(remembered.begin(), remembered.end(),
                     [&peer](const RememberedRequest& request) { return request.target == peer; });
}

int Sergeant::remembered_index(const std::string& id) const {
  for (std::size_t i = 0; i < remembered.size(); ++i)
    if (remembered[i].id == id) return static_cast<int>(i);
  return -1;
}

void Sergeant::end_request() {
  cancel_timer(retry_timer);
  expecting_response = false;
  // Without a request outstanding only the newest one's series is still
  // collected (and discarded when it completes).
  if (!collected_id.empty() && collected_id != sync_id) clear_collection();
}

void Sergeant::clear_collection() {
  expectedFragmentCount = 0;
  collected_fragments.reset();
  collected_id.clear();
  held_fragments.clear();
  held_bytes = 0;
  final_fragment.reset();
}

// --- Answering -------------------------------------------------------------------

void Sergeant::send_sync_response(const Address& requester, const std::string& id) {
  // Taken before the exporter is made: nothing else runs on the thread in
  // between, so the export and this slot describe the same state.
  const std::int64_t last = state_machine.getLastExecuted();
  const auto exporter = state_machine.getStateExporter();
  if (!exporter) {
    PAXOS_LOG(logger, LogLevel::error,
              "Not answering sync_request from %1% (sync_id %2%): the state machine has no "
              "exporter",
              requester, syncIdText(id));
    return;
  }
  std::vector<std::uint8_t> buffer(max_fragment_size);
  std::string data;
  std::uint64_t total = 0;
  std::uint64_t current = 0;
  std::int32_t number = 0;
  bool fragmented = false;
  const auto refused = [&](const boost::system::error_code& error, const char* what) {
    if (!error) return false;
    if (allowPeerWarning(logger, LogLevel::warn))
      PAXOS_LOG(logger, LogLevel::warn,
                "Stopping the %1% to %2% (sync_id %3%) after %4% bytes: the send was refused: %5%",
                what, requester, syncIdText(id), total, error.message());
    return true;
  };
  const auto recordSize = [&] {
    if (send_size_counter->get() < total) send_size_counter->set(total);
  };
  while (exporter->hasMore()) {
    // Never more than the buffer holds, whatever the exporter reports.
    const std::uint64_t n = std::min<std::uint64_t>(
        exporter->read(buffer.data(), static_cast<std::uint32_t>(max_fragment_size)),
        max_fragment_size);
    data.append(reinterpret_cast<const char*>(buffer.data()), n);
    total += n;
    current += n;
    if (feature_level->current() < kFragmentLevel || current < max_fragment_size ||
        !exporter->hasMore())
      continue;
    PAXOS_LOG(logger, LogLevel::debug,
              "Sending sync_response_frag #%1% to %2% (sync_id %3%, syncMsgFragSize %4%)", number,
              requester, syncIdText(id), current);
    auto body = serialize_sync_response_frag(id, last, number, false);
    body->serializer().writeString(data);
    // The requester drops every later fragment of a series with a gap: a
    // refused one ends the series here rather than exporting the rest.
    if (refused(sender->send(requester, msg_sync_response_frag, body), "sync_response series")) {
      recordSize();
      return;
    }
    ++number;
    current = 0;
    data.clear();
    fragmented = true;
  }
  boost::system::error_code error;
  if (fragmented) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Sending the last sync_response_frag #%1% to %2% (sync_id %3%, last_slot %4%, "
              "syncMsgFragSize %5%)",
              number, requester, syncIdText(id), last, current);
    auto body = serialize_sync_response_frag(id, last, number, true);
    body->serializer().writeString(data);
    error = sender->send(requester, msg_sync_response_frag, body);
  } else {
    PAXOS_LOG(
        logger, LogLevel::debug,
        "Sending sync_response up to slot %1% to %2% (sync_id %3% sync msg size=%4%, max=%5%)",
        last, requester, syncIdText(id), total, max_fragment_size);
    error = sender->send(requester, msg_sync_response, serialize_sync_response(id, last, data));
  }
  refused(error, "sync_response");
  recordSize();
}

// --- Installing ------------------------------------------------------------------

void Sergeant::handle_sync_response(const Address& from, const std::string& id,
                                    std::int64_t syncLastExec, const std::string& data) {
  // A response replaces the whole state: it is taken only from the replica
  // that was asked, as its fragments are.
  const int index = remembered_index(id);
  if (!(from == (index >= 0 ? remembered[static_cast<std::size_t>(index)].target : syncTarget))) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping an unexpected sync_response: (sync_id %1%, expected sync_id %2%, sender "
              "%3%, syncTarget %4%)",
              syncIdText(id), syncIdText(sync_id), from, syncTarget);
    return;
  }
  const bool wasExpecting = expecting_response;
  const bool matches = index >= 0;
  const bool newest = id == sync_id;
  const std::int64_t local = state_machine.getLastExecuted();
  // The newest request ends with its answer, installed or not. An earlier
  // request's answer ends it only when it is installed: an older export
  // that is not newer says nothing about what the newest one will bring.
  if (wasExpecting && (newest || (matches && local < syncLastExec))) {
    end_request();
  } else if (wasExpecting && matches) {
    // An earlier request's answer, not newer: it arrives only now, so the
    // link is slower than the retry interval, and the answers to the later
    // requests come behind it. Asking again 3 s after the retry would queue
    // one more whole state behind them, and at each retry one more, ahead
    // of every decision on that link, so that the queue and this replica's
    // lag grow for good. As with a series, the time-out counts from the
    // last answer of any of them.
    rearm_retry_timer();
  }
  const std::uint64_t size = data.size();
  if (recv_size_counter->get() < size) recv_size_counter->set(size);
  if (size > max_fragment_size) {
    PAXOS_LOG(logger, LogLevel::info,
              "Sergeant received sync_response size (%1%) from sender  %2% which is greater than "
              "max sync message frag size (%3%)",
              size, from, max_fragment_size);
  }
  if (!(wasExpecting && matches && local < syncLastExec)) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Received sync_response but discarding: not expecting response = %1%; sync id "
              "matches expected = %2%; sync last exec = %3%; my last exec = %4%",
              wasExpecting ? 0 : 1, matches ? 1 : 0, syncLastExec, local);
    return;
  }
  if (size > max_state_size) {
    PAXOS_LOG(logger, LogLevel::error,
              "Dropping sync_response of %1% bytes from %2% (sync_id %3%): above the maximum "
              "state size of %4% bytes; nothing installed",
              size, from, syncIdText(id), max_state_size);
    clear_collection();
    return;
  }
  const auto importer = state_machine.getStateImporter();
  if (!importer) {
    PAXOS_LOG(logger, LogLevel::error,
              "sync_response from %1% (sync_id %2%) was not installed: the state machine has no "
              "importer",
              from, syncIdText(id));
    clear_collection();
    return;
  }
  // In pieces: a 32-bit count never wraps, and the importer works on
  // bounded chunks as the fragments came.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::uint64_t offset = 0; offset < size;) {
    const std::uint64_t piece = std::min(max_fragment_size, size - offset);
    importer->write(bytes + offset, static_cast<std::uint32_t>(piece));
    offset += piece;
  }
  if (!importer->finish()) {
    // A cut stream installed nothing: announcing it would report a state
    // the node does not have. The next trigger asks again.
    PAXOS_LOG(logger, LogLevel::warn,
              "sync_response from %1% through slot %2% (sync_id %3%, %4% bytes) was not "
              "installed: the state stream ended before its final record",
              from, syncLastExec, syncIdText(id), size);
    clear_collection();
    return;
  }
  PAXOS_LOG(logger, LogLevel::debug,
            "Processed sync_response. State machine synchronized with %1% through slot %2% "
            "(previous last executed was %3% (sync msg size=%4%, max=%5%)",
            from, syncLastExec, local, size, max_fragment_size);
  host.on_sync_complete();
  behind_since_micros.reset();
  clear_collection();
}

void Sergeant::handle_sync_response_frag(const Address& from, const std::string& id,
                                         std::int64_t syncLastExec, std::int32_t n, bool last,
                                         const std::string& data) {
  const int index = remembered_index(id);
  // Without a request outstanding, only the newest one's series is still
  // collected, as it always was; the others would be discarded all the same.
  if (index < 0 || !(from == remembered[static_cast<std::size_t>(index)].target) ||
      (!expecting_response && id != sync_id)) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping an unexpected sync_response_frag fragment: (sync_id %1%, expected sync_id "
              "%2%, sender %3%, syncTarget %4%, fragmentCount %5%)",
              syncIdText(id), syncIdText(sync_id), from, syncTarget, n);
    return;
  }
  // The transfer is alive while a series answering it keeps arriving, also
  // after a gap made that series useless, and also when it answers an
  // earlier request: a new request now would only queue its series behind
  // the rest on the same link, and on a slow link every later one behind
  // more, so that none ever completes. The time-out therefore counts from
  // the last fragment of any of them, taken or not.
  if (expecting_response) rearm_retry_timer();
  if (n < 0) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping an unexpected sync_response_frag fragment #%1%: (sync_id %2%, sender "
              "%3%, expectedFragmentCount %4%)",
              n, syncIdText(id), from, expectedFragmentCount);
    return;
  }
  if (n == 0 && last) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping an unexpected sync_response_frag fragment #0 marked as a last fragment "
              "(sync_id %1%, sender %2%, fragmentCount %3%, expectedFragmentCount %4%)",
              syncIdText(id), from, n, expectedFragmentCount);
    return;
  }
  if (!collected_id.empty() && id != collected_id) {
    // A newer request's series replaces an earlier one's collection: on
    // one link it comes after the rest of the earlier series, which is
    // then lost. An earlier one's never replaces a newer one's.
    if (index < remembered_index(collected_id)) {
      PAXOS_LOG(logger, LogLevel::debug,
                "Dropping an unexpected sync_response_frag fragment: (sync_id %1%, sender %2%, "
                "fragmentCount %3%, expectedFragmentCount %4%)",
                syncIdText(id), from, n, expectedFragmentCount);
      return;
    }
    PAXOS_LOG(logger, LogLevel::debug,
              "Abandoning the sync_response_frag series %1% at fragment #%2% for the newer "
              "series %3% from %4%",
              syncIdText(collected_id), expectedFragmentCount, syncIdText(id), from);
    clear_collection();
  }
  if (collected_id.empty()) {
    collected_id = id;
    collected_last_exec = syncLastExec;
  } else if (syncLastExec != collected_last_exec) {
    // One export carries one executed slot in every fragment. Another one
    // under the same id (a request delivered twice, the source executing
    // in between) would splice two states into one.
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping sync_response_frag fragment #%1% of another export (sync_id %2%, sender "
              "%3%, sync last exec %4%, the series' %5%)",
              n, syncIdText(id), from, syncLastExec, collected_last_exec);
    return;
  }
  // A repeat, a fragment past the series' last, or a last one below what
  // is held: none belongs to one export's series as it was sent.
  if (n < expectedFragmentCount || held_fragments.count(n) != 0 ||
      (final_fragment && (n > *final_fragment || last)) ||
      (last && !held_fragments.empty() && held_fragments.rbegin()->first > n)) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping an unexpected sync_response_frag fragment #%1%: (sync_id %2%, sender "
              "%3%, expectedFragmentCount %4%)",
              n, syncIdText(id), from, expectedFragmentCount);
    return;
  }
  const std::uint64_t collected =
      (collected_fragments ? collected_fragments->size() : 0) + held_bytes;
  if (data.size() > max_state_size - collected) {
    // Held in memory until the series ends: a peer must not grow it
    // without bound. Nothing is installed; the next trigger asks again.
    PAXOS_LOG(logger, LogLevel::error,
              "Dropping the sync_response_frag series from %1% (sync_id %2%) at fragment #%3%: "
              "more than the maximum state size of %4% bytes; nothing installed",
              from, syncIdText(id), n, max_state_size);
    clear_collection();
    if (expecting_response) end_request();
    return;
  }
  if (last) final_fragment = n;
  if (n == expectedFragmentCount) {
    append_fragment(from, n, data);
    return;
  }
  if (held_fragments.size() >= kMaxHeldFragments) {
    PAXOS_LOG(logger, LogLevel::debug,
              "Dropping sync_response_frag fragment #%1% (sync_id %2%, sender %3%): %4% fragments "
              "already wait for #%5%",
              n, syncIdText(id), from, held_fragments.size(), expectedFragmentCount);
    if (last) final_fragment.reset();
    return;
  }
  held_fragments.emplace(n, data);
  held_bytes += data.size();
  PAXOS_LOG(logger, LogLevel::debug,
            "Holding sync_response_frag fragment #%1% until #%2% comes (sync_id %3%, sender %4%)",
            n, expectedFragmentCount, syncIdText(id), from);
}

void Sergeant::append_fragment(const Address& from, std::int32_t n, const std::string& data) {
  if (n == 0) {
    collected_fragments = boost::make_shared<std::string>(data);
  } else {
    collected_fragments->append(data);
  }
  for (;;) {
    expectedFragmentCount = n + 1;
    PAXOS_LOG(logger, LogLevel::debug,
              "Received sync_response_frag message fragment #%1% (sync_id %2%, sender %3%, size "
              "so far %4%)",
              n, syncIdText(collected_id), from, collected_fragments->size());
    if (final_fragment && n == *final_fragment) break;
    const auto next = held_fragments.find(expectedFragmentCount);
    if (next == held_fragments.end()) return;
    n = next->first;
    collected_fragments->append(next->second);
    held_bytes -= next->second.size();
    held_fragments.erase(next);
  }
  PAXOS_LOG(logger, LogLevel::debug,
            "Delivering sync_response_frag message (sync_id %1%, sender %2%, # of fragments %3%, "
            "size %4%)",
            syncIdText(collected_id), from, n + 1, collected_fragments->size());
  // Held here: the collection is cleared whatever the delivery does.
  const boost::shared_ptr<std::string> delivered = collected_fragments;
  const std::string id = collected_id;
  const std::int64_t lastExec = collected_last_exec;
  clear_collection();
  handle_sync_response(from, id, lastExec, *delivered);
}

}  // namespace paxos
}  // namespace raru
