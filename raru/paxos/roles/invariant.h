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

}  // namespace paxos
}  // namespace raru
