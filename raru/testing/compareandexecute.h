#pragma once

#include <string>
#include <vector>

#include "common/thriftio/buffer.h"
#include "raru/vault/vaulttypes.h"

// Test code shared by the storage kill tests, the simulator and the
// benchmarks: the bytes a vault's state machine takes as one operation.
namespace raru::testing {

// A compare-and-execute request as a client sends it to RaruBackend::execute:
// the request header (type COMPARE_AND_EXECUTE), then the body with
// `comparators` and `actions` in the given order. Throws what the generated
// writers throw (std::bad_alloc). Any thread.
inline std::string compareAndExecuteRequest(const std::vector<Comparator>& comparators,
                                            const std::vector<Action>& actions) {
  msg::StateMachineRequestHeader header;
  header.__set_type(msg::StateMachineRequestType::COMPARE_AND_EXECUTE);
  msg::CompareAndExecuteRequest request;
  request.__set_comparators(comparators);
  request.__set_actions(actions);
  return net::messaging::serializeAll(header, request);
}

}  // namespace raru::testing
