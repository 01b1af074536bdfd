#include "raru/paxos/host/messagedispatcher.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include <boost/core/null_deleter.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/ndc.h"
#include "common/classlib/settings.h"
#include "net/messaging/messagingerror.h"

namespace raru {
namespace paxos {

using net::messaging::Buffer;
using net::messaging::BufferVector;
using net::messaging::HeapBuffer;
using net::messaging::ThriftBuffer;

namespace {

struct ReceiveLimits {
  int messages;
  int bytes;
};

bool isQueueFull(const boost::system::error_code& error) {
  return error.value() == net::messaging::queue_full &&
         error.category() == net::messaging::messagingCategory();
}

ReceiveLimits readReceiveLimits() {
  return {settings::kMaxRecvQueueDepth.getStrict(), settings::kMaxBytesInRecvQueue.getStrict()};
}

// The task that delivers a message to this node's own state machine.
class LocalDelivery {
 public:
  LocalDelivery(boost::weak_ptr<MessageDispatcher> dispatcher, const Guid& node, MessageType type,
                boost::intrusive_ptr<BufferVector> message, boost::shared_ptr<KeldaLogger> logger,
                net::messaging::LogRateLimiter* limiter, const kelda::Clock* clock)
      : dispatcher_(std::move(dispatcher)),
        node_(node),
        type_(type),
        message_(std::move(message)),
        logger_(std::move(logger)),
        limiter_(limiter),
        clock_(clock) {}

  void operator()() const {
    const boost::shared_ptr<MessageDispatcher> dispatcher = dispatcher_.lock();
    if (!dispatcher) return;  // the limiter went with it
    try {
      dispatcher->onMessage(node_, type_, message_);
    } catch (const std::exception& e) {
      net::messaging::impl::reportDeliveryFailure(logger_, *limiter_, clock_->nowMicros(), "paxos",
                                                  node_, e.what());
    } catch (...) {
      net::messaging::impl::reportDeliveryFailure(logger_, *limiter_, clock_->nowMicros(), "paxos",
                                                  node_, "unknown exception");
    }
  }

 private:
  boost::weak_ptr<MessageDispatcher> dispatcher_;
  Guid node_;
  MessageType type_;
  boost::intrusive_ptr<BufferVector> message_;
  boost::shared_ptr<KeldaLogger> logger_;
  net::messaging::LogRateLimiter* limiter_;  // the dispatcher's; used only while it lives
  const kelda::Clock* clock_;
};

}  // namespace

MessageDispatcher::MessageDispatcher(const Guid& node, boost::shared_ptr<Handler> fallback,
                                     kelda::EventLoop& loop)
    : logger_(getLogger("paxos.msgdispatch")),
      self_(this, boost::null_deleter()),
      node_(node),
      local_host_(toBinaryString(node)),
      loop_(loop),
      fallback_(std::move(fallback)),
      dropped_sends_(findOrMakeCounter("paxos-dropped-sent-messages")),
      queue_full_sends_(findOrMakeCounter("paxos-send-queue-full-errors")),
      send_queue_depth_(settings::kSendQueueDepth.get()),
      send_drop_point_(kelda::PerfStats::instance().findOrCreate("paxos.act_send_dropped_msg",
                                                                 kelda::PerfStats::kCountOnly)) {}

MessageDispatcher::~MessageDispatcher() {
  // Queued deliveries, remote and local, hold weak handles: cut them first.
  self_.reset();
  // An I/O thread may be inside handle(); once this returns none posts again.
  if (callback_) callback_->detach();
}

void MessageDispatcher::registerHandler(const std::string& id, boost::shared_ptr<Handler> handler) {
  handlers_.emplace(id, std::move(handler));
}

std::size_t MessageDispatcher::unregisterHandler(const std::string& id) {
  return handlers_.erase(id);
}

boost::system::error_code MessageDispatcher::send(const Address& to, MessageType type,
                                                  const boost::intrusive_ptr<Buffer>& body) {
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  if (body) chain->append(body);
  return send(to, type, chain);
}

void MessageDispatcher::setSendGate(SendGate gate) {
  gate_ = std::move(gate);
}

boost::system::error_code MessageDispatcher::send(const Address& to, MessageType type,
                                                  const boost::intrusive_ptr<BufferVector>& body) {
  if (gate_.hold) {
    if (type == msg_sync_response || type == msg_sync_response_frag) {
      gate_.release();
    } else {
      // Its own copy of the chain: the caller may reuse its vector.
      const boost::intrusive_ptr<BufferVector> held(body ? new BufferVector(*body) : nullptr);
      const boost::weak_ptr<MessageDispatcher> weak(self_);
      if (gate_.hold([weak, to, type, held] {
            if (const auto dispatcher = weak.lock()) dispatcher->sendNow(to, type, held);
          })) {
        return {};
      }
    }
  }
  return sendNow(to, type, body);
}

boost::system::error_code MessageDispatcher::sendNow(
    const Address& to, MessageType type, const boost::intrusive_ptr<BufferVector>& body) {
  if (to.host_address == local_host_) {
    // Our own node: one buffer holding the whole payload, delivered later on
    // the loop as if received (no admission, no delivery gate).
    ThriftBuffer id;
    id.serializer().writeString(to.state_machine_id);
    boost::intrusive_ptr<HeapBuffer> payload(
        new HeapBuffer(id.size() + net::messaging::impl::messageBytes(body)));
    std::uint8_t* out = payload->data();
    std::memcpy(out, id.data(), id.size());
    out += id.size();
    if (body) {
      for (const auto& buffer : *body) {
        if (!buffer || buffer->size() == 0) continue;
        std::memcpy(out, buffer->data(), buffer->size());
        out += buffer->size();
      }
    }
    boost::intrusive_ptr<BufferVector> message(new BufferVector);
    message->append(payload);
    LocalDelivery delivery(self_, node_, type, message, logger_, &fault_limiter_, &loop_.clock());
    // From the loop's own work (a reply, a decision, a proposal to this
    // node's acceptor) the message is handled next, not behind every message
    // queued meanwhile: under load a trip through the queue cost each local
    // step of a decision milliseconds. Still never inside the send.
    if (kelda::EventLoop::current() == &loop_) {
      loop_.postNext(std::move(delivery));
    } else {
      loop_.post(std::move(delivery));
    }
    return {};
  }
  if (!session_) return {};

  boost::intrusive_ptr<BufferVector> message(body ? new BufferVector(*body) : new BufferVector);
  message->prepend(idBlock(to.state_machine_id));
  const Guid destination = hostGuid(to);
  boost::system::error_code error;
  if (flushBacklog()) {
    if (session_->send(message, destination, static_cast<std::uint32_t>(type), error)) return {};
    if (!isQueueFull(error)) return dropped(destination, type, error);
  } else {
    error = net::messaging::makeErrorCode(net::messaging::queue_full);
  }
  // The session is full, or messages refused earlier wait to go first. Who
  // may wait: see the backlog in the header.
  const bool mayWait = type == msg_decision
                           ? backlog_.size() < send_queue_depth_ / 2
                           : type != msg_sync_response && type != msg_sync_response_frag;
  if (!mayWait || backlog_.size() >= send_queue_depth_) return dropped(destination, type, error);
  queue_full_sends_->increment();
  backlog_.push_back({destination, type, std::move(message)});
  armBacklogTimer();
  return {};
}

boost::intrusive_ptr<net::messaging::Buffer> MessageDispatcher::idBlock(const std::string& id) {
  // Far more than the state machines a node serves at once; the bound only
  // keeps ids that come and go from piling up.
  constexpr std::size_t kMaxIdBlocks = 4096;
  const auto found = id_blocks_.find(id);
  if (found != id_blocks_.end()) return found->second;
  if (id_blocks_.size() >= kMaxIdBlocks) id_blocks_.clear();
  // A 32-bit big-endian length, then the bytes: what the binary protocol's
  // writeString writes, in a block of its exact size.
  const auto length = static_cast<std::uint32_t>(id.size());
  boost::intrusive_ptr<HeapBuffer> block(new HeapBuffer(4 + id.size()));
  std::uint8_t* out = block->data();
  out[0] = static_cast<std::uint8_t>(length >> 24);
  out[1] = static_cast<std::uint8_t>(length >> 16);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
  if (!id.empty()) std::memcpy(out + 4, id.data(), id.size());
  id_blocks_.emplace(id, block);
  return block;
}

bool MessageDispatcher::flushBacklog() {
  while (!backlog_.empty()) {
    Waiting& next = backlog_.front();
    boost::system::error_code error;
    if (!session_->send(next.message, next.destination, static_cast<std::uint32_t>(next.type),
                        error)) {
      if (isQueueFull(error)) return false;
      dropped(next.destination, next.type, error);
    }
    backlog_.pop_front();
  }
  return true;
}

void MessageDispatcher::armBacklogTimer() {
  if (backlog_timer_armed_) return;
  if (!backlog_timer_) {
    const boost::weak_ptr<MessageDispatcher> weak(self_);
    backlog_timer_ = kelda::FunctionTimer::create(
        [weak] {
          const auto dispatcher = weak.lock();
          if (!dispatcher) return;
          dispatcher->backlog_timer_armed_ = false;
          if (!dispatcher->flushBacklog()) dispatcher->armBacklogTimer();
        },
        boost::posix_time::milliseconds(1));
  }
  backlog_timer_armed_ = true;
  loop_.startTimer(backlog_timer_, false);  // sends may come before the loop runs
}

boost::system::error_code MessageDispatcher::dropped(const Guid& destination, MessageType type,
                                                     const boost::system::error_code& error) {
  kelda::PerfStats::CollectionPoint::increment(send_drop_point_);
  KELDA_LOG(
      logger_, LogLevel::debug, "[%1%] %2%", kelda::ndc::current(),
      (boost::format("Failed to send %3% to %1%: '%2%'") % destination % error.message() % type)
          .str());
  if (error) {
    dropped_sends_->increment();
    if (isQueueFull(error)) queue_full_sends_->increment();
  }
  return error;
}

void MessageDispatcher::start(SessionProvider& provider, std::uint32_t sessionId) {
  // Read once per process; a start that fails to convert them throws and the
  // next start reads again.
  static const ReceiveLimits limits = readReceiveLimits();
  provider_ = &provider;
  net::messaging::SessionOptions options;
  options.queueDepth = send_queue_depth_;
  callback_ = boost::make_shared<Callback>(
      "paxos", boost::weak_ptr<MessageDispatcher>(self_), loop_,
      net::messaging::impl::QueueLoad{static_cast<std::uint64_t>(limits.messages),
                                      static_cast<std::uint64_t>(limits.bytes)},
      "paxos.act_recv_dropped_msg");
  session_ = provider.joinSession(sessionId, callback_, options);
}

void MessageDispatcher::enableDelivery() {
  delivery_enabled_ = true;
}

bool MessageDispatcher::isConnected(const Address& address) {
  if (provider_ == nullptr) return false;
  return provider_->isPeerConnected(hostGuid(address));
}

boost::intrusive_ptr<Counter> MessageDispatcher::droppedSentMessagesCounter() {
  return dropped_sends_;
}

boost::intrusive_ptr<Counter> MessageDispatcher::sendQueueFullErrorsCounter() {
  return queue_full_sends_;
}

void MessageDispatcher::deliver(const boost::intrusive_ptr<BufferVector>& message,
                                const Guid& sender, std::uint32_t mflags) {
  if (!delivery_enabled_) return;
  onMessage(sender, static_cast<MessageType>(static_cast<std::int32_t>(mflags)), message);
}

void MessageDispatcher::onMessage(const Guid& sender, MessageType type,
                                  const boost::intrusive_ptr<BufferVector>& message) {
  std::string id;
  try {
    if (message) {
      reader_.reset(*message);
    } else {
      reader_.reset(nullptr, 0);
    }
    id = reader_.readString();
  } catch (const std::exception& e) {
    logPeerFault(std::string("Error reading state_machine_id: ") + e.what());
    return;
  }
  const auto found = handlers_.find(id);
  // Our own handle: the handler may unregister itself while it runs.
  const boost::shared_ptr<Handler> handler = found != handlers_.end() ? found->second : fallback_;
  if (!handler) return;
  handler->handle(makeAddress(sender, id), type, reader_);
}

void MessageDispatcher::logPeerFault(const std::string& text) {
  if (!fault_limiter_.allowLine(logger_, LogLevel::warn, loop_.clock().nowMicros(),
                                "bad input from peers")) {
    return;
  }
  KELDA_LOG(logger_, LogLevel::warn, "[%1%] %2%", kelda::ndc::current(), text);
}

}  // namespace paxos
}  // namespace raru
