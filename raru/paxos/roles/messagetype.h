#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// The Paxos message types. A type travels as the message flags word of the
// session message, never in the payload. Tables kept per type (send
// counters, statistics points) have msg_num_msg_types + 1 entries: one per
// type and the last for the total over all types.
namespace raru {
namespace paxos {

enum MessageType : std::int32_t {
  msg_heartbeat = 0,
  msg_slot_status = 1,
  msg_join = 2,
  msg_join_request = 3,
  msg_finished = 4,
  msg_defunct = 5,
  msg_ready = 6,
  msg_p1a = 7,
  msg_p1b = 8,
  msg_p2a = 9,
  msg_p2b = 10,
  msg_read = 11,
  msg_read_response = 12,
  msg_propose = 13,
  msg_decision = 14,
  msg_sync_request = 15,
  msg_sync_response = 16,
  msg_state_machine_destroyed = 17,
  msg_performed = 18,
  msg_sync_response_frag = 19,
  msg_num_msg_types = 20,  // the number of types; never travels
};

// The name of a type 0..20 ("msg_heartbeat" ... "msg_num_msg_types"), or
// null for any other value.
const char* messageTypeName(std::int32_t type);

// Writes the name, or "<<unknown value: <n>>>" for a value outside 0..20.
std::ostream& operator<<(std::ostream& out, MessageType type);

// The printed form as a string.
std::string toString(MessageType type);

}  // namespace paxos
}  // namespace raru
