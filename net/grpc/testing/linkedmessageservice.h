/*
 * Lets several nodes talk inside one process without sockets. A service registers itself in the
 * network when constructed, and joining a session stores a callback under its number. A send looks
 * up the destination in the network and runs that node's callback before it returns, so a request,
 * its handling and even a reply can nest on one thread. For that reason no mutex is held while a
 * callback runs. The network must outlive its services, and a service must outlive the sessions it
 * handed out.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "net/messaging/messageservice.h"
#include "net/messaging/messagingerror.h"
#include "net/messaging/session.h"
#include "net/messaging/sessioncallback.h"

// A message service of a node in one process, linked to the others of its
// FakeNetwork: a session's send hands the message to the destination's
// callback of the same session on the sending thread. Only what group RPC
// uses works (join, send, isPeerVerified); the rest throws. Test code.
namespace net::grpc::testing {

class LinkedMessageService;

// The nodes of one test, by identifier.
class FakeNetwork {
 public:
  // A second service with the same identifier would replace the first, and either one's destructor
  // would remove the entry, so identifiers must be unique within a network.
  void add(const Guid& node, LinkedMessageService* service) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    nodes_[node] = service;
  }
  void remove(const Guid& node) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    nodes_.erase(node);
  }
  // The pointer is not owned and is used after the lock is released, so a service must not be
  // destroyed while another node may still send to it.
  LinkedMessageService* find(const Guid& node) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    auto found = nodes_.find(node);
    return found == nodes_.end() ? nullptr : found->second;
  }

 private:
  kelda::Mutex mutex_;
  std::map<Guid, LinkedMessageService*> nodes_ GUARDED_BY(mutex_);
};

class LinkedMessageService : public messaging::MessageServiceInterface {
 public:
  // Every other node of the network counts as verified unless set otherwise.
  LinkedMessageService(FakeNetwork& network, const Guid& id) : network_(network), id_(id) {
    network_.add(id_, this);
  }
  ~LinkedMessageService() override { network_.remove(id_); }

  void setVerified(const Guid& node, bool verified) EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    if (verified) {
      unverified_.erase(node);
    } else {
      unverified_.insert(node);
    }
  }

  // Hands `buffer` to the callback of `session` as a message from `sender`;
  // false when nobody joined it.
  bool deliver(std::uint32_t session, const Guid& sender, std::uint32_t mflags,
               const boost::intrusive_ptr<messaging::Buffer>& buffer) EXCLUDES(mutex_) {
    boost::shared_ptr<messaging::SessionCallback> callback;
    {
      kelda::MutexLock lock(mutex_);
      auto found = callbacks_.find(session);
      if (found == callbacks_.end()) return false;
      // The copy keeps the callback alive if its session leaves meanwhile. It also lets handle()
      // run without the mutex, which the callback may need again on this very thread, for instance
      // through isPeerVerified().
      callback = found->second;
    }
    boost::intrusive_ptr<messaging::BufferVector> message(new messaging::BufferVector);
    message->append(buffer);
    callback->handle(message, sender, mflags);
    return true;
  }

  bool isPeerVerified(const Guid& node) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    // Takes the network's mutex while holding this service's. That order cannot deadlock, because
    // the network calls no service under its own mutex. A node is not its own peer, and an
    // unregistered one does not count as verified.
    return node != id_ && network_.find(node) != nullptr && unverified_.count(node) == 0;
  }

  boost::shared_ptr<messaging::Session> joinSession(
      std::uint32_t number, boost::shared_ptr<messaging::SessionCallback> callback,
      const messaging::SessionOptions& /*options*/) override EXCLUDES(mutex_) {
    kelda::MutexLock lock(mutex_);
    // A second join leaves the first callback in place and throws.
    if (!callbacks_.emplace(number, callback).second) {
      throw std::runtime_error("This process has already joined session " + std::to_string(number));
    }
    return boost::make_shared<LinkedSession>(*this, number);
  }

  int start() override { return 0; }
  void stop() override {}
  std::set<boost::asio::ip::tcp::endpoint> getLocalEndpoints() override { return {}; }
  // Being registered is enough, so unlike isPeerVerified() this is also true for the node itself.
  bool isPeerConnected(const Guid& node) override { return network_.find(node) != nullptr; }
  messaging::ConnectionStatus getPeerConnectionStatus(const Guid&) override { throw unused(); }
  std::int64_t getPeerLastResponseTime(const Guid&) override { throw unused(); }
  void addPeer(const Guid&, const std::set<boost::asio::ip::tcp::endpoint>&, bool) override {
    throw unused();
  }
  Guid discoverPeer(const boost::asio::ip::tcp::endpoint&, bool) override { throw unused(); }
  void dropPeer(const Guid&) override { throw unused(); }
  Guid testPeer(const boost::asio::ip::tcp::endpoint&) override { throw unused(); }
  boost::shared_ptr<messaging::ChannelFactory> getChannelFactory() override { return nullptr; }
  boost::shared_ptr<messaging::PeerTable> getPeerTable() override { return nullptr; }
  boost::shared_ptr<messaging::SessionTable> getSessionTable() override { return nullptr; }
  void collectCounters(std::vector<messaging::CounterGroup>&) override {}

 private:
  // Leaves its session when it goes, as the message service's sessions do.
  class LinkedSession : public messaging::Session {
   public:
    LinkedSession(LinkedMessageService& service, std::uint32_t number)
        : Session(1 << 20), service_(service), number_(number) {}
    ~LinkedSession() override { service_.leave(number_); }
    using Session::send;
    // The override would hide the base's other overloads, such as the single-buffer one the RPC
    // client calls, without the using-declaration above.
    bool send(const boost::intrusive_ptr<messaging::BufferVector>& message, const Guid& destination,
              std::uint32_t mflags, const messaging::SendOptions& /*options*/,
              boost::system::error_code& error) override {
      LinkedMessageService* peer = service_.network_.find(destination);
      // Three cases share one error: a destination that is not registered, the node itself, and a
      // message that is not exactly one buffer, since deliver() takes a single buffer.
      if (peer == nullptr || destination == service_.id_ || message->bufferCount() != 1) {
        error = messaging::makeErrorCode(messaging::unknown_peer);
        return false;
      }
      // The result of deliver() does not reach the sender: if the destination has not joined this
      // session, the send still succeeds, and a two-way call then waits for its time-out.
      peer->deliver(number_, service_.id_, mflags, *message->begin());
      return true;
    }

   private:
    LinkedMessageService& service_;
    const std::uint32_t number_;
  };

  static std::logic_error unused() { return std::logic_error("not used by group RPC"); }

  void leave(std::uint32_t number) EXCLUDES(mutex_) {
    // Declared before the lock and therefore destroyed after it, so that a callback whose last
    // reference this is gets destroyed without the mutex held.
    boost::shared_ptr<messaging::SessionCallback> released;
    kelda::MutexLock lock(mutex_);
    auto found = callbacks_.find(number);
    if (found == callbacks_.end()) return;
    released = std::move(found->second);
    callbacks_.erase(found);
  }

  FakeNetwork& network_;
  const Guid id_;
  kelda::Mutex mutex_;
  std::map<std::uint32_t, boost::shared_ptr<messaging::SessionCallback>> callbacks_
      GUARDED_BY(mutex_);
  std::set<Guid> unverified_ GUARDED_BY(mutex_);
};

}  // namespace net::grpc::testing
