#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "arbiter/ArbiterControl.h"
#include "common/classlib/guid.h"
#include "common/classlib/singleton.h"
#include "upgrade/featurelevel.h"
#include "upgrade/productversion.h"
#include "upgrade/upgradetypes.h"

class KeldaLogger;

// The ArbiterControl service (generated from arbitercontrol.thrift, namespace
// RPC::Rizirov): Arbiter_Info reports the node, its product version and its
// feature levels; Software_Commit and Software_Commit_Cluster commit the
// software's feature level (FeatureLevel::commit).
//
// Rizirov prints as Rizirov(id=…, fedIf=<Interface>, swVersion=<Version>).

namespace RPC::Rizirov {

// Who sent the request the calling thread serves, and which method it
// called, while a processor made by makeArbiterControlProcessor() runs it.
struct RequestOrigin {
  const Guid* sender = nullptr;  // null: not known (a call from within)
  std::string method;
};

// The implementation of the service.
//
// Thread-safety: any number of calls at once, from group RPC's server
// threads. Commits are serialised by the feature level; Arbiter_Info reads
// both levels in one snapshot, so it never reports a current level of one
// commit beside a rollback flag or cluster level of another.
class ArbiterControlHandler : public ArbiterControlIf {
 public:
  // `nodeId` is not owned and must stay valid while the handler is
  // registered. Makes the FeatureLevel (loading "feature") and the
  // ProductVersion (reading "version.yaml") when they do not exist yet, and
  // throws what they throw.
  explicit ArbiterControlHandler(const Guid* nodeId);
  ~ArbiterControlHandler() override;
  ArbiterControlHandler(const ArbiterControlHandler&) = delete;
  ArbiterControlHandler& operator=(const ArbiterControlHandler&) = delete;

  // Fills `info`: the node id's text, an empty fedIf, the product version,
  // the current, software and cluster levels, canRollback while the current
  // level is not the software's, controlLevel and upgradeState 0.
  void Arbiter_Info(Rizirov& info) override;

  // Software_Commit_Cluster(false), through the virtual call.
  void Software_Commit() override;

  // FeatureLevel::commit(clusterCommit); its exceptions pass unchanged. Logs
  // at info, every time, the method, the sender and the levels before and
  // after.
  void Software_Commit_Cluster(bool clusterCommit) override;

 private:
  SingletonWrapper<FeatureLevel> featureLevel_;
  // Released before the feature level (members go in reverse order).
  SingletonWrapper<ProductVersion const> productVersion_;
  const Guid* const nodeId_;
  const boost::shared_ptr<KeldaLogger> logger_;
};

// The processor to register with group RPC under "ArbiterControl": the
// generated ArbiterControlProcessor, which also hands the handler the
// request's origin: the sender that group RPC passes as the connection
// context of process() (a const Guid*; null or absent means unknown).
std::shared_ptr<apache::thrift::TProcessor> makeArbiterControlProcessor(
    std::shared_ptr<ArbiterControlIf> handler);

// The origin of the request the calling thread serves; an empty one outside
// such a request.
RequestOrigin currentRequestOrigin();

}  // namespace RPC::Rizirov
