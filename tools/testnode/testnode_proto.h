#pragma once

// testnode's commands for the protocol stacks of the managed message
// service. Test code: built into testnode only.
//
//   join N echo|log|count [SESSIONFLAGS]   joins session N ("ok")
//   count N                                "count <messages N took>"
//   send N GUID HEXBODY [FLAGS [TTL]]      a unicast ("ok" or "error <text>")
//   bcast N HEXBODY [TREETYPE [TTL]]       a broadcast, tree type 0 unless given
//   addpeer GUID HOST:PORT                 a known Peer, never dialled here
//   route DEST NEXTHOP | route reset       a table route selector / the null one
//   tree MEMBERS PARENTS                   a fixed node-tree provider: Guids
//                                          root first, parent indexes or "-"
//
// A "log" session prints "recv N <source guid> <mflags> <hex body>" for each
// message, from the thread that delivers it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace net::messaging {
class ManagedMessageService;
}

namespace testnode {

class ProtoCommands {
 public:
  using Run = std::function<std::string(const std::vector<std::string>& args)>;
  struct Entry {
    std::size_t minArgs;
    std::size_t maxArgs;
    Run run;
  };

  // `writeLine` prints one whole output line; any thread.
  ProtoCommands(net::messaging::ManagedMessageService& service,
                std::function<void(const std::string&)> writeLine);
  ~ProtoCommands();
  ProtoCommands(const ProtoCommands&) = delete;
  ProtoCommands& operator=(const ProtoCommands&) = delete;

  std::map<std::string, Entry> commands();
  // Leaves every session joined here; before the service stops.
  void dropSessions();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testnode
