/*
 * Turns message type values into printable names through one table indexed by the value; the
 * stream operator and toString share the lookup and the fallback text, so 25 prints as "<<unknown
 * value: 25>>".
 */
#include "raru/paxos/roles/messagetype.h"

#include <ostream>

namespace raru {
namespace paxos {

namespace {

// The name at index i must belong to the enumerator of value i; the assertion below checks the
// length, not the order.
const char* const kNames[] = {
    "msg_heartbeat",     "msg_slot_status",
    "msg_join",          "msg_join_request",
    "msg_finished",      "msg_defunct",
    "msg_ready",         "msg_p1a",
    "msg_p1b",           "msg_p2a",
    "msg_p2b",           "msg_read",
    "msg_read_response", "msg_propose",
    "msg_decision",      "msg_sync_request",
    "msg_sync_response", "msg_state_machine_destroyed",
    "msg_performed",     "msg_sync_response_frag",
    "msg_num_msg_types",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == msg_num_msg_types + 1);

}  // namespace

const char* messageTypeName(std::int32_t type) {
  // The upper bound is inclusive because the table also names msg_num_msg_types: 20 is found, 21
  // gives null.
  if (type < 0 || type > msg_num_msg_types) return nullptr;
  return kNames[type];
}

std::ostream& operator<<(std::ostream& out, MessageType type) {
  const char* name = messageTypeName(type);
  if (name != nullptr) return out << name;
  return out << "<<unknown value: " << static_cast<std::int32_t>(type) << ">>";
}

std::string toString(MessageType type) {
  const char* name = messageTypeName(type);
  if (name != nullptr) return name;
  return "<<unknown value: " + std::to_string(static_cast<std::int32_t>(type)) + ">>";
}

}  // namespace paxos
}  // namespace raru
