// The arbiter's control interface, served to the cluster's nodes over group
// RPC under the service name "ArbiterControl".
include "../upgrade/rpc.thrift"
include "../upgrade/upgrade.thrift"

namespace cpp RPC.Rizirov

// Who this arbiter is and which software it runs.
struct Rizirov {
  1: string id,
  2: rpc.Interface fedIf,
  3: upgrade.Version swVersion,
}

service ArbiterControl {
  // The node identifier, the product version and the feature levels.
  Rizirov Arbiter_Info() throws (1: rpc.TaskException err),
  // Commits the software's feature level on this node.
  void Software_Commit() throws (1: rpc.TaskException err),
  // Commits the software's feature level, for the cluster when clusterCommit
  // is set, else on this node.
  void Software_Commit_Cluster(1: bool clusterCommit) throws (1: rpc.TaskException err),
}
