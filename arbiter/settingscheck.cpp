#include "arbiter/settingscheck.h"

#include <cstdint>

#include "common/classlib/keldaconfig.h"

namespace arbiter {

namespace {

// Reads `key` as T the way getValue<T> with a default does.
template <typename T>
void readSettingAs(const KeldaConfig& config, const char* key) {
  config.getValue<T>(key, typename KeldaConfig::ValueType<T>::type{});
}

}  // namespace

const std::vector<CheckedSetting>& checkedSettings() {
  // Each key is written as its reader writes it and read with the type its
  // reader uses, so that what passes here is what the reader accepts. The
  // Paxos roles' own whole-number reader (timeouts in seconds and
  // milliseconds) takes exactly the signed 32-bit texts.
  static const std::vector<CheckedSetting> settings = {
      // Message service, peers, negotiation and channels.
      {"Net/PeerMsgMultiSocketSupport/Enable", readSettingAs<bool>},
      {"Net/PeerMsgSingleSocketTimeout/Enable", readSettingAs<bool>},
      {"Net/PeerTimeout", readSettingAs<int>},
      {"Net/PeerChannelRetries", readSettingAs<int>},
      {"Net/Federation/FastPathStreamEnable", readSettingAs<bool>},
      {"/Net/Messaging/MaxAcceptedPeers", readSettingAs<int>},
      {"/Net/Messaging/MaxAcceptedPeersPerAddress", readSettingAs<int>},
      {"/Net/Messaging/MaxPendingNegotiations", readSettingAs<int>},
      {"/Net/Messaging/MaxPendingNegotiationsPerAddress", readSettingAs<int>},
      {"/Net/Messaging/MaxReceiveMessageSize", readSettingAs<std::int64_t>},
      {"/Net/Messaging/QueueNodePoolSize", readSettingAs<int>},
      {"/Net/Messaging/DefaultSessionQueueDepth", readSettingAs<int>},
      {"/Net/Messaging/DefaultBroadcastSessionQueueDepth", readSettingAs<unsigned int>},
      {"/Net/SessionCallback/Allocate/TimeBudgetUs", readSettingAs<std::int32_t>},
      {"/Net/SessionCallback/Handle/TimeBudgetUs", readSettingAs<std::int32_t>},
      {"/Net/PeerStatistics/Intervals", readSettingAs<int>},
      {"/Net/PeerStatistics/Samples", readSettingAs<int>},
      {"/Net/PeerStatistics/Confidence", readSettingAs<int>},
      {"Net/ReachabilityMonitor/AgingCycleIntervalSec", readSettingAs<int>},
      {"Net/ReachabilityMonitor/InitialAnnouncementIntervalMsec", readSettingAs<int>},
      {"Net/ReachabilityMonitor/MaxAnnouncementIntervalSec", readSettingAs<int>},
      {"/Net/Proto/Forwarding/DefaultTTL", readSettingAs<int>},
      {"/net/proto/broadcast/BroadcastFanoutFactor", readSettingAs<unsigned int>},
      {"/Net/Grpc/EnableInvocationHistogram", readSettingAs<bool>},
      // The vault service.
      {"/Raru/LightweightService/Enabled", readSettingAs<bool>},
      {"/Raru/LegacyCreateVault/Enabled", readSettingAs<bool>},
      {"/Raru/CallTracing/Enabled", readSettingAs<bool>},
      {"/Raru/EventQuota", readSettingAs<std::int64_t>},
      {"/Raru/EventQuotaLimit", readSettingAs<std::int64_t>},
      {"/Raru/MaxRecoveryRetries", readSettingAs<unsigned int>},
      {"/Raru/LegacyVaultCleanupTimeoutSeconds", readSettingAs<std::int32_t>},
      {"/Raru/BaseVaultCleanupTimoutSeconds", readSettingAs<std::int32_t>},
      {"/Raru/MigrationBaseVaultCleanupTimeoutSeconds", readSettingAs<std::int32_t>},
      {"/Raru/VaultConversionTimeoutSeconds", readSettingAs<std::int32_t>},
      {"/Raru/VaultConversionDrainTimeoutSeconds", readSettingAs<std::int32_t>},
      // Its Paxos roles and host.
      {"/Raru/Paxos/HeartbeatIntervalInSeconds", readSettingAs<std::int64_t>},
      {"/Raru/Paxos/LivenessGracePeriodInSeconds", readSettingAs<std::int64_t>},
      {"/Raru/Paxos/ActivateLeaderMultiplier", readSettingAs<unsigned int>},
      {"/Raru/Paxos/P1ARetryTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/P2ARetryTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/SlotAnnounceTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/SlotAnnounceMaxTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/DecisionRetransmissionTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/DecisionRetransmissionMaxTimeoutInSeconds", readSettingAs<std::int32_t>},
      {"/Raru/Paxos/DecisionRetransmissionBackoffIncrementInMilliseconds",
       readSettingAs<std::int32_t>},
      {"/Raru/Paxos/DecisionRetransmissionAccelerateIncrementInMilliseconds",
       readSettingAs<std::int32_t>},
      {"/Raru/Paxos/MaxSyncMessageFragmentSize", readSettingAs<std::int64_t>},
      {"/Raru/Paxos/MaxSyncStateSize", readSettingAs<std::int64_t>},
      {"/Raru/Paxos/StatsReportingFrequencyInMinutes", readSettingAs<unsigned int>},
      {"Raru/Paxos/MaxRecvQueueDepth", readSettingAs<int>},
      {"Raru/Paxos/MaxBytesInRecvQueue", readSettingAs<int>},
      {"/Raru/Paxos/SendQueueDepth", readSettingAs<unsigned int>},
      {"/Raru/Paxos/HistoryPreservationLength", readSettingAs<std::int64_t>},
      {"/Raru/Paxos/MaxStateMachines", readSettingAs<std::uint64_t>},
      // SQLite and logging.
      {"/Sqlite/MemorySlabSizeMB", readSettingAs<int>},
      {"/Sqlite/MinAllocSizeBytes", readSettingAs<int>},
      {"/Logging/LogFileSize", readSettingAs<std::int32_t>},
      {"/Logging/NumLogFiles", readSettingAs<std::int32_t>},
      {"/Logging/LogBufferSize", readSettingAs<std::int32_t>},
      {"/Logging/LoggingBlocksOnFullBuffer", readSettingAs<bool>},
  };
  return settings;
}

void checkSettings(const KeldaConfig& config) {
  for (const CheckedSetting& setting : checkedSettings()) setting.read(config, setting.key);
}

}  // namespace arbiter
