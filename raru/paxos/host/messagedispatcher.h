#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/logger.h"
#include "common/classlib/logratelimiter.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/timerqueue.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "common/thriftio/thriftdeserializer.h"
#include "net/messaging/session.h"
#include "net/messaging/smartsessioncallback.h"
#include "raru/paxos/host/sessionprovider.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/peerlinks.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// The node's end of the Paxos session. It sends Paxos messages to an
// Address (through the session to another node, through the event loop to
// its own node) and hands every received message to the Handler registered
// for its state machine id, or to the fallback handler.
//
// Payload of every message: the state machine id as a Thrift binary string,
// then the body; the MessageType travels as the session's message flags.
//
// Runs on the event loop given at construction: every call except the
// constructor, start() and the destructor belongs to the loop's thread
// (start() may also run on the thread that builds the node before the loop
// runs; the destructor runs after the loop has stopped, or on it). Received
// messages reach the loop through the session callback, which admits at most
// "Raru/Paxos/MaxRecvQueueDepth" messages (8192) and
// "Raru/Paxos/MaxBytesInRecvQueue" bytes (10485760) posted and not yet
// delivered, and drops the rest (counted on "paxos.act_recv_dropped_msg").
//
// Calling order: construct, start, register handlers, enableDelivery, then
// sends and deliveries. Local sends are delivered before start as well.
class MessageDispatcher : public PeerLinks {
 public:
  // The receiver of the messages of one state machine (or the fallback).
  class Handler {
   public:
    virtual ~Handler() = default;
    // A message of `type` (as received: not range-checked) from `sender`
    // (the sending node with the envelope's state machine id); `reader` is
    // positioned after the state machine id and valid only during the call.
    // Loop thread. What it throws is logged (rate-limited) and the message
    // dropped.
    virtual void handle(const Address& sender, MessageType type,
                        net::messaging::ThriftDeserializer& reader) = 0;
  };

  using Callback = net::messaging::impl::SmartSessionCallback<MessageDispatcher, kelda::EventLoop,
                                                              net::messaging::impl::DefaultHandler,
                                                              net::messaging::impl::DefaultAlloc>;

  // `node` is this node's Guid; `loop` (not owned) must outlive the
  // dispatcher and the tasks it posted. Reads "/Raru/Paxos/SendQueueDepth"
  // (default 384; a text that does not convert gives 384). Finds or makes
  // the counters "paxos-dropped-sent-messages" and
  // "paxos-send-queue-full-errors". Throws what loading the static
  // configuration throws.
  MessageDispatcher(const Guid& node, boost::shared_ptr<Handler> fallback, kelda::EventLoop& loop);

  // Detaches the session callback (no message is posted after this returns)
  // and cuts the weak handles of queued deliveries, which then do nothing.
  ~MessageDispatcher() override;

  MessageDispatcher(const MessageDispatcher&) = delete;
  MessageDispatcher& operator=(const MessageDispatcher&) = delete;

  // Registers `handler` for `id` unless the id has one already (the first
  // registration stays).
  virtual void registerHandler(const std::string& id, boost::shared_ptr<Handler> handler);
  // Removes the id's registration; returns how many were removed (0 or 1).
  virtual std::size_t unregisterHandler(const std::string& id);

  // Sends `body` (which is not changed; its buffers are shared) to `to`.
  // A destination on this node is delivered later on the loop, from this
  // node's Guid (sent from the loop's own work, right after the current
  // work item; from another thread, posted behind the queue); success.
  // Another node: success without sending before start(); otherwise the
  // session's answer, except that a send the session refuses because its
  // queue is full waits in the backlog (below) and returns success. A
  // refusal that drops the message is counted on "paxos.act_send_dropped_msg"
  // and the two counters and logged at debug; its error code (messaging
  // category) is returned. A null body is empty.
  //
  // The backlog: remote sends refused for a full session queue wait here,
  // oldest first, and go out before any later remote send, as the session
  // takes them (tried at each send and every millisecond while waiting), so
  // that a burst larger than the queue costs a short wait rather than a lost
  // vote that only the slow retry timer would make good. It holds as many
  // messages as the send queue depth; one refused beyond that is dropped.
  // A state-transfer answer never waits (its sender stops its series on a
  // refusal): it is refused while the session is full or the backlog is not
  // empty. A decision waits only while the backlog is less than half full:
  // one lost leaves a follower behind, and a follower behind for long asks
  // for a state transfer, but the leader also re-sends decisions in bursts
  // that stop at the first refusal, and those must not take the room the
  // votes behind them need.
  // A waiting message that the session then refuses for another reason (the
  // peer gone) is dropped and counted.
  virtual boost::system::error_code send(const Address& to, MessageType type,
                                         const boost::intrusive_ptr<net::messaging::Buffer>& body);
  virtual boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body);

  // Group commit (see sqlite/commitgroup.h): while `hold` takes a send, the
  // send waits in it and leaves later, in the order sent; send() then
  // returns success. A state-transfer answer (msg_sync_response and its
  // fragments) calls `release` first and is sent at once, since its sender
  // acts on a refusal and may send much. `release` may throw (a failed
  // commit); the send then throws it. Call once, before the loop runs.
  struct SendGate {
    std::function<bool(std::function<void()>)> hold;  // false: send now
    std::function<void()> release;
  };
  void setSendGate(SendGate gate);

  // Joins session `sessionId` through `provider` (not owned; it must outlive
  // the dispatcher) under the callback name "paxos", with the send queue
  // depth as the session's queue depth. The receive limits are read on the
  // first start of the process and kept. Throws std::bad_cast when a receive
  // limit key holds a text that does not convert, and what the join throws.
  virtual void start(SessionProvider& provider, std::uint32_t sessionId);

  // From now on received messages are delivered; before, they are dropped
  // (their admission load given back).
  virtual void enableDelivery();

  // Whether the node of `address` is a connected peer; false before start().
  bool isConnected(const Address& address) override;

  virtual boost::intrusive_ptr<Counter> droppedSentMessagesCounter();
  virtual boost::intrusive_ptr<Counter> sendQueueFullErrorsCounter();

  // A received message: to onMessage() once delivery is enabled, the flags
  // taken as the type; dropped silently before.
  void deliver(const boost::intrusive_ptr<net::messaging::BufferVector>& message,
               const Guid& sender, std::uint32_t mflags);

  // Reads the state machine id and hands the message to its handler. A
  // payload without a readable id is logged (rate-limited) at warn as "Error
  // reading state_machine_id: <error>" and dropped. What the handler throws
  // leaves the call.
  void onMessage(const Guid& sender, MessageType type,
                 const boost::intrusive_ptr<net::messaging::BufferVector>& message);

  // The session callback after start(), for tests and simulations; null
  // before.
  const boost::shared_ptr<Callback>& callback() const { return callback_; }

 private:
  // Writes the "[<context>] <text>" line of a peer fault at warn, at most 20
  // a minute.
  void logPeerFault(const std::string& text);
  // send() past the gate.
  boost::system::error_code sendNow(const Address& to, MessageType type,
                                    const boost::intrusive_ptr<net::messaging::BufferVector>& body);
  // The first block of a message to state machine `id`: its binary-protocol
  // string. Made once per id and shared by every message to it, as a queued
  // block is only read; the cache is emptied when it reaches kMaxIdBlocks.
  boost::intrusive_ptr<net::messaging::Buffer> idBlock(const std::string& id);
  // Hands the backlog to the session, oldest first, until it is empty or
  // the session is full again; true when it is empty.
  bool flushBacklog();
  // Counts, logs and returns a refusal that drops the message.
  boost::system::error_code dropped(const Guid& destination, MessageType type,
                                    const boost::system::error_code& error);
  void armBacklogTimer();

  struct Waiting {
    Guid destination;
    MessageType type;
    boost::intrusive_ptr<net::messaging::BufferVector> message;  // the id in front
  };

  std::map<std::string, boost::shared_ptr<Handler>> handlers_;
  std::unordered_map<std::string, boost::intrusive_ptr<net::messaging::Buffer>> id_blocks_;
  const boost::shared_ptr<KeldaLogger> logger_;
  net::messaging::ThriftDeserializer reader_;
  boost::shared_ptr<MessageDispatcher> self_;  // frees nothing; source of the weak handles
  boost::shared_ptr<net::messaging::Session> session_;
  const Guid node_;
  const std::string local_host_;
  kelda::EventLoop& loop_;
  const boost::shared_ptr<Handler> fallback_;
  bool delivery_enabled_ = false;
  boost::intrusive_ptr<Counter> dropped_sends_;
  boost::intrusive_ptr<Counter> queue_full_sends_;
  SessionProvider* provider_ = nullptr;
  const std::uint32_t send_queue_depth_;
  kelda::PerfStats::CollectionPoint* const send_drop_point_;
  boost::shared_ptr<Callback> callback_;
  SendGate gate_;
  std::deque<Waiting> backlog_;
  std::shared_ptr<kelda::FunctionTimer> backlog_timer_;
  bool backlog_timer_armed_ = false;
  net::messaging::LogRateLimiter fault_limiter_{20, 60ull * 1000 * 1000};
};

}  // namespace paxos
}  // namespace raru
