#pragma once

#include <string>

namespace raru {
namespace paxos {

// A broken invariant as a role's or the host's check finds it: the
// invariant's name, short and stable, for a simulator's violation line, and
// what was seen. An empty name: every invariant holds.
struct InvariantBreach {
  std::string name;
  std::string detail;

  explicit operator bool() const { return !name.empty(); }
  // "<name>: <detail>", the text an aborting check ends the process with.
  std::string text() const { return name + ": " + detail; }
};

// Whether the roles keep the records that only their invariant checks read
// (the Leader's record of what its msg_p2a offered under its ballot). Off
// until a simulator or a test turns it on, before it makes roles: nothing in
// production calls a check, so production pays nothing for their records.
// While it is off, a check that needs such a record sees less, never
// wrongly. Any thread.
void keep_invariant_records(bool keep);
bool invariant_records_kept();

}  // namespace paxos
}  // namespace raru
