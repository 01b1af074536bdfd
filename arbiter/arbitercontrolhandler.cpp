/*
 * Implements the control service's calls over the shared feature level and product version
 * singletons, and remembers per thread who made the request. The processor built at the end
 * records sender and method in a thread-local before dispatching, so the handler can read them
 * without extra parameters in the generated interface. Both commit calls end in one method, which
 * reads that origin, commits and logs the outcome.
 */
#include "arbiter/arbitercontrolhandler.h"

#include <exception>
#include <ostream>
#include <utility>

#include <boost/format.hpp>

#include "common/classlib/logger.h"

namespace RPC::Rizirov {

namespace {

// The origin of the request this thread serves; set only for the length of
// one dispatch.
thread_local RequestOrigin tOrigin;

class OriginScope {
 public:
  OriginScope(const Guid* sender, const std::string& method) {
    tOrigin = RequestOrigin{sender, method};
  }
  // Runs on a throwing dispatch too, so a reused server thread never carries one caller's identity
  // into the next request. It resets to empty rather than to an earlier value, so scopes must not
  // nest on a thread.
  ~OriginScope() { tOrigin = RequestOrigin{}; }
  OriginScope(const OriginScope&) = delete;
  OriginScope& operator=(const OriginScope&) = delete;
};

class OriginProcessor : public ArbiterControlProcessor {
 public:
  using ArbiterControlProcessor::ArbiterControlProcessor;

 protected:
  bool dispatchCall(apache::thrift::protocol::TProtocol* in,
                    apache::thrift::protocol::TProtocol* out, const std::string& method,
                    std::int32_t sequence, void* context) override {
    // The cast is unchecked: the context must really point to a Guid or be null, and null simply
    // becomes an unknown sender.
    OriginScope scope(static_cast<const Guid*>(context), method);
    return ArbiterControlProcessor::dispatchCall(in, out, method, sequence, context);
  }
};

std::string describe(const FeatureLevel::Levels& levels) {
  return (boost::format("current %1%, cluster %2%") % levels.current % levels.clusterCurrent).str();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rizirov& value) {
  return out << "Rizirov(id=" << value.id << ", fedIf=" << value.fedIf
             << ", swVersion=" << value.swVersion << ")";
}

ArbiterControlHandler::ArbiterControlHandler(const Guid* nodeId)
    : nodeId_(nodeId), logger_(getLogger(__FILE__)) {}

ArbiterControlHandler::~ArbiterControlHandler() = default;

void ArbiterControlHandler::Arbiter_Info(Rizirov& info) {
  const FeatureLevel::Levels levels = featureLevel_->levels();
  const std::uint32_t software = featureLevel_->softwareLevel();
  info.id = nodeId_->toString();
  Upgrade::Version& version = info.swVersion;
  version.verMajor = productVersion_->major();
  version.verMinor = productVersion_->minor();
  version.verPatch = productVersion_->patch();
  version.verBuild = productVersion_->build();
  version.verName = productVersion_->name();
  version.currentFeatureLevel = static_cast<std::int32_t>(levels.current);
  version.potentialFeatureLevel = static_cast<std::int32_t>(software);
  // With current level 3 and software level 4 this is true; once a commit brings current to 4 it
  // is false.
  version.canRollback = software != levels.current;
  version.currentClusterFeatureLevel = static_cast<std::int32_t>(levels.clusterCurrent);
}

void ArbiterControlHandler::Software_Commit() {
  // The log line still names Software_Commit for a remote request, because the name comes from the
  // recorded origin.
  Software_Commit_Cluster(false);
}

void ArbiterControlHandler::Software_Commit_Cluster(bool clusterCommit) {
  // A commit cannot be undone and any verified peer may ask for one: each
  // call leaves a line that says who asked and what it did.
  const RequestOrigin origin = currentRequestOrigin();
  const std::string method = origin.method.empty() ? "Software_Commit_Cluster" : origin.method;
  const std::string sender = origin.sender != nullptr ? origin.sender->toString() : "(unknown)";
  const char* const flag = clusterCommit ? "true" : "false";
  // Used only if the commit throws. On success the transition's own levels are logged, since
  // another thread may commit between this read and the call below.
  const FeatureLevel::Levels before = featureLevel_->levels();
  FeatureLevel::Transition transition;
  try {
    transition = featureLevel_->commit(clusterCommit);
  } catch (const std::exception& e) {
    KELDA_LOG(logger_, LogLevel::info,
              "%1% (clusterCommit %2%) from %3% failed: %4%; levels before: %5%; after: %6%",
              method, flag, sender, e.what(), describe(before), describe(featureLevel_->levels()));
    throw;
  }
  KELDA_LOG(logger_, LogLevel::info,
            "%1% (clusterCommit %2%) from %3%: levels before: %4%; after: %5%", method, flag,
            sender, describe(transition.before), describe(transition.after));
}

std::shared_ptr<apache::thrift::TProcessor> makeArbiterControlProcessor(
    std::shared_ptr<ArbiterControlIf> handler) {
  return std::make_shared<OriginProcessor>(std::move(handler));
}

RequestOrigin currentRequestOrigin() {
  // Returns a copy, but the sender inside is still a borrowed pointer: use it during the request,
  // not after.
  return tOrigin;
}

}  // namespace RPC::Rizirov
