/*
 * Turns testnode's command words into calls on the message service and hands back one answer line
 * for each. commands() builds a table of lambdas that convert their text arguments and act through
 * the State they share by reference. join stores a session beside its callback there, and count,
 * send and bcast find it by number, so they need a join first. Messages arrive through that
 * callback on the delivering thread, which shares a counter and a locked session pointer with the
 * command side.
 */
#include "tools/testnode/testnode_proto.h"

#include <atomic>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "common/thriftio/buffervector.h"
#include "net/messaging/sessioncallback.h"
#include "net/proto/managedmessageservice.h"
#include "net/proto/protocolconfigurators.h"
#include "net/proto/testing/fakes.h"
#include "tools/testnode/testnode_hex.h"

namespace testnode {
namespace {

using boost::asio::ip::tcp;
using net::messaging::BufferVector;

// The number must fill the whole text: "12x" converts 2 of 3 characters and is refused. Callers
// that narrow the result pass max, so that their cast cannot cut the value.
std::uint32_t toNumber(const std::string& text, std::uint32_t max = 0xFFFFFFFFu) {
  std::size_t used = 0;
  const unsigned long value = std::stoul(text, &used, 10);
  if (used != text.size() || value > max) throw std::invalid_argument("bad number " + text);
  return static_cast<std::uint32_t>(value);
}

tcp::endpoint toEndpoint(const std::string& text) {
  // The last colon splits, so an IPv6 address keeps its own: "::1:8080" gives "::1" and 8080.
  // make_address takes numeric addresses only and throws for a host name.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("HOST:PORT expected");
  return tcp::endpoint(boost::asio::ip::make_address(text.substr(0, colon)),
                       static_cast<unsigned short>(toNumber(text.substr(colon + 1), 65535)));
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

// Echoes, prints or only counts what its session takes. Runs on the thread
// that delivers (the I/O thread).
class ProtoCallback : public net::messaging::SessionCallback {
 public:
  ProtoCallback(std::uint32_t number, std::string mode,
                std::function<void(const std::string&)> writeLine)
      : number_(number), mode_(std::move(mode)), write_line_(std::move(writeLine)) {}
  void setSession(boost::shared_ptr<net::messaging::Session> session) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    session_ = std::move(session);
  }
  void clearSession() EXCLUDES(mutex_) { setSession(nullptr); }
  void handle(const boost::intrusive_ptr<BufferVector>& message, const Guid& sender,
              std::uint32_t mflags) override EXCLUDES(mutex_) {
    // Counted in every mode; "count" matches neither branch below and does nothing more.
    ++count_;
    if (mode_ == "log") {
      write_line_("recv " + std::to_string(number_) + " " + sender.toString() + " " +
                  std::to_string(mflags) + " " + toHex(*message));
    } else if (mode_ == "echo") {
      boost::shared_ptr<net::messaging::Session> session;
      {
        // The copy keeps the session alive if clearSession() runs during the send, and the lock is
        // not held over a call into the service.
        kelda::MutexLock lock(mutex_);
        session = session_;
      }
      boost::system::error_code error;
      // Null before join has handed the session over and after clearSession(); such a message is
      // counted but not echoed.
      if (session) session->send(message, sender, mflags, error);
    }
  }
  std::string name() const override { return "testnode " + mode_; }
  std::uint64_t count() const { return count_.load(); }

 private:
  const std::uint32_t number_;
  const std::string mode_;
  const std::function<void(const std::string&)> write_line_;
  std::atomic<std::uint64_t> count_{0};
  kelda::Mutex mutex_;
  boost::shared_ptr<net::messaging::Session> session_ GUARDED_BY(mutex_);
};

// The table never changes after construction, so lookups need no lock. A destination without an
// entry is its own next hop: with only A to B in the table, A gives B and C gives C.
class FixedRoutes : public net::proto::RouteSelectorInterface {
 public:
  explicit FixedRoutes(std::map<Guid, Guid> routes) : routes_(std::move(routes)) {}
  Guid selectNextHop(const Guid& destination) override {
    auto found = routes_.find(destination);
    return found == routes_.end() ? destination : found->second;
  }
  void reportUnreachable(const Guid&) override {}

 private:
  const std::map<Guid, Guid> routes_;
};

}  // namespace

struct ProtoCommands::State {
  net::messaging::ManagedMessageService& service;
  std::function<void(const std::string&)> writeLine;
  std::map<Guid, Guid> routes;
  std::map<std::uint32_t,
           std::pair<boost::shared_ptr<net::messaging::Session>, boost::shared_ptr<ProtoCallback>>>
      sessions;

  boost::shared_ptr<net::messaging::Session> session(const std::string& number) {
    auto found = sessions.find(toNumber(number));
    if (found == sessions.end())
      throw std::invalid_argument("session " + number + " is not joined");
    return found->second.first;
  }
};

ProtoCommands::ProtoCommands(net::messaging::ManagedMessageService& service,
                             std::function<void(const std::string&)> writeLine)
    : state_(new State{service, std::move(writeLine), {}, {}}) {}

ProtoCommands::~ProtoCommands() {
  dropSessions();
}

void ProtoCommands::dropSessions() {
  // Both references must go: if a session keeps its callback, clearing only the map would leave
  // the two holding each other alive. A second call finds an empty map and does nothing.
  for (auto& entry : state_->sessions) entry.second.second->clearSession();
  state_->sessions.clear();
}

std::map<std::string, ProtoCommands::Entry> ProtoCommands::commands() {
  // The lambdas keep this reference, so the table must not be used after this object is destroyed.
  // They index args unchecked and rely on the caller to enforce minArgs and maxArgs.
  State& s = *state_;
  return {
      {"join",
       {2, 3,
        [&s](const auto& args) -> std::string {
          const std::uint32_t number = toNumber(args[0]);
          if (args[1] != "echo" && args[1] != "log" && args[1] != "count") {
            return "error mode must be echo, log or count";
          }
          const std::uint32_t flags = args.size() > 2 ? toNumber(args[2]) : 0;
          auto callback = boost::make_shared<ProtoCallback>(number, args[1], s.writeLine);
          // The callback has to exist before the join, so it gets its session only afterwards.
          // Messages delivered in between are still counted or logged.
          auto session = s.service.joinSession(number, callback, flags);
          callback->setSession(session);
          s.sessions[number] = {session, callback};
          return "ok";
        }}},
      {"count",
       {1, 1,
        [&s](const auto& args) -> std::string {
          auto found = s.sessions.find(toNumber(args[0]));
          if (found == s.sessions.end()) return "error session " + args[0] + " is not joined";
          return "count " + std::to_string(found->second.second->count());
        }}},
      {"send",
       {3, 5,
        [&s](const auto& args) -> std::string {
          auto session = s.session(args[0]);
          const Guid destination = Guid::fromString(args[1]);
          const std::uint32_t flags = args.size() > 3 ? toNumber(args[3]) : 0;
          net::messaging::SendOptions options;
          // FLAGS must be written to reach TTL: "send 7 GUID 0aff 0 3" sends two bytes with flags
          // 0 and TTL 3. Without it the default of SendOptions stands.
          if (args.size() > 4) options.ttl = static_cast<std::uint8_t>(toNumber(args[4], 255));
          boost::system::error_code error;
          if (!session->send(fromHex(args[2]), destination, flags, options, error)) {
            return "error " + error.message();
          }
          return "ok";
        }}},
      {"bcast",
       {2, 4,
        [&s](const auto& args) -> std::string {
          auto session = s.session(args[0]);
          net::messaging::SendOptions options;
          options.broadcast = 1;
          options.treeType = static_cast<net::messaging::BroadcastTreeType>(
              args.size() > 2 ? toNumber(args[2], 255) : 0);
          if (args.size() > 3) options.ttl = static_cast<std::uint8_t>(toNumber(args[3], 255));
          boost::system::error_code error;
          if (!session->send(fromHex(args[1]), allFdGuid, 0, options, error)) {
            return "error " + error.message();
          }
          return "ok";
        }}},
      {"addpeer",
       {2, 2,
        [&s](const auto& args) -> std::string {
          s.service.addPeer(Guid::fromString(args[0]), {toEndpoint(args[1])});
          return "ok";
        }}},
      {"route",
       {1, 2,
        [&s](const auto& args) -> std::string {
          auto configurator = s.service.getForwardingConfigurator();
          if (args.size() == 1) {
            if (args[0] != "reset") return "error usage: route DEST NEXTHOP | route reset";
            // The table goes too; otherwise the next route command would bring the old entries
            // back.
            s.routes.clear();
            configurator->resetRouteSelector();
            return "ok";
          }
          s.routes[Guid::fromString(args[0])] = Guid::fromString(args[1]);
          // Routes add up: after "route A B" and "route C B" the new selector holds both, and a
          // later "route A D" replaces only the first.
          configurator->setRouteSelector(boost::make_shared<FixedRoutes>(s.routes));
          return "ok";
        }}},
      {"tree",
       {2, 2,
        [&s](const auto& args) -> std::string {
          std::vector<Guid> members;
          for (const auto& text : splitCommas(args[0])) members.push_back(Guid::fromString(text));
          // One index for each member but the root: three members take two, such as "0,0".
          std::vector<std::uint8_t> parents;
          if (args[1] != "-") {
            for (const auto& text : splitCommas(args[1])) {
              parents.push_back(static_cast<std::uint8_t>(toNumber(text, 255)));
            }
          }
          // What the broadcast header cannot carry would end the process at
          // the next broadcast.
          if (members.empty() || members.size() > 64 || parents.size() != members.size() - 1) {
            return "error a tree needs 1 to 64 members and one parent fewer";
          }
          // Indexes count from 0, so three members allow 0 to 2. A refused tree leaves the earlier
          // provider in use, as it is replaced only after the checks.
          for (auto parent : parents) {
            if (parent >= members.size()) return "error parent index out of range";
          }
          s.service.getBroadcastConfigurator()->setBroadcastTreeProvider(
              boost::make_shared<net::proto::testing::FixedTreeProvider>(
                  boost::make_shared<net::proto::testing::FixedTree>(std::move(members),
                                                                     std::move(parents))));
          return "ok";
        }}},
  };
}

}  // namespace testnode
