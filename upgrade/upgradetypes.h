#pragma once

// The types of the control interfaces that the upgrade owns, generated from
// rpc.thrift (namespace RPC: Interface, TaskException, SortOrder) and
// upgrade.thrift (namespace RPC::Upgrade: Version and the upgrade
// enumerations, FeatureLevelValue among them).
//
// Their text forms are the stream operators the generated headers declare,
// defined in upgradetypes.cpp:
//  - an enumeration prints its name, or its number when it has no name (a
//    peer may send any i32: it is kept and printed as it came);
//  - Interface(ip=…, mask=…, mtu=…), TaskException(errorCode=…,
//    extendedResponse=[…, …]) and Version(verMajor=…, …,
//    currentClusterFeatureLevel=…): every field in id order, a bool as 1 or
//    0. TaskException::what() (generated) returns "TException - service has
//    thrown: " and that text.
// Any thread: the name tables are built before main() and only read.

#include <cstdint>

#include "upgrade/rpc_types.h"
#include "upgrade/upgrade_types.h"

namespace RPC::Upgrade {

// The largest key of _FeatureLevelValue_VALUES_TO_NAMES: the feature level
// of this software.
std::int32_t largestFeatureLevelValue();

}  // namespace RPC::Upgrade
