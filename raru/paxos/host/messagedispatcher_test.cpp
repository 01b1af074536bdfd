#include "raru/paxos/host/messagedispatcher.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <boost/make_shared.hpp>

#include "common/classlib/clock.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/messagingerror.h"
#include "raru/paxos/host/testing/fakesession.h"

namespace raru {
namespace paxos {
namespace {

using net::messaging::BufferVector;
using net::messaging::HeapBuffer;
using net::messaging::ThriftBuffer;
using net::messaging::ThriftDeserializer;
using net::messaging::impl::QueueLoad;
using testing::FakeSessionProvider;

using Bytes = std::vector<std::uint8_t>;

// Records every message handed to it: sender, type and the rest of the body.
class RecordingHandler : public MessageDispatcher::Handler {
 public:
  struct Seen {
    Address sender;
    MessageType type;
    Bytes rest;
  };
  void handle(const Address& sender, MessageType type, ThriftDeserializer& reader) override {
    Bytes rest(reader.remaining());
    if (!rest.empty()) reader.protocol().getTransport()->readAll(rest.data(), rest.size());
    seen.push_back({sender, type, rest});
    if (throws) throw std::runtime_error("handler failed");
  }
  std::vector<Seen> seen;
  bool throws = false;
};

boost::intrusive_ptr<BufferVector> chainOf(const Bytes& bytes) {
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  boost::intrusive_ptr<HeapBuffer> buffer(new HeapBuffer(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), buffer->data());
  chain->append(buffer);
  return chain;
}

// The payload of a message for `id` whose body is the int64 `value`.
Bytes payload(const std::string& id, std::int64_t value) {
  ThriftBuffer buffer;
  buffer.serializer().writeString(id);
  buffer.protocol().writeI64(value);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

Bytes bytesOf(const BufferVector& chain) {
  Bytes bytes;
  for (const auto& buffer : chain)
    bytes.insert(bytes.end(), buffer->data(), buffer->data() + buffer->size());
  return bytes;
}

boost::intrusive_ptr<ThriftBuffer> i64Body(std::int64_t value) {
  boost::intrusive_ptr<ThriftBuffer> body(new ThriftBuffer);
  body->protocol().writeI64(value);
  return body;
}

// The dispatcher's two send counters as they move from now on (they are
// shared by every dispatcher of the process).
class SendCounts {
 public:
  explicit SendCounts(MessageDispatcher& dispatcher)
      : dropped_(dispatcher.droppedSentMessagesCounter()),
        refused_(dispatcher.sendQueueFullErrorsCounter()),
        dropped0_(dropped_->get()),
        refused0_(refused_->get()) {}
  std::uint64_t dropped() const { return dropped_->get() - dropped0_; }
  std::uint64_t refused() const { return refused_->get() - refused0_; }

 private:
  boost::intrusive_ptr<Counter> dropped_;
  boost::intrusive_ptr<Counter> refused_;
  std::uint64_t dropped0_;
  std::uint64_t refused0_;
};

class MessageDispatcherTest : public ::testing::Test {
 protected:
  void start() {
    dispatcher_->start(provider_, 15);
    callback_ = dispatcher_->callback().get();
  }

  Address peerAddress(const std::string& id) const { return makeAddress(peer_, id); }

  TestInstance& instance_ = TestInstance::get();  // first: the process set-up
  kelda::ManualClock clock_;
  kelda::EventLoop loop_{"paxostest", 20, 60, clock_};
  const Guid node_ = Guid::generate();
  const Guid peer_ = Guid::generate();
  boost::shared_ptr<RecordingHandler> fallback_ = boost::make_shared<RecordingHandler>();
  boost::shared_ptr<RecordingHandler> handler_ = boost::make_shared<RecordingHandler>();
  FakeSessionProvider provider_;
  std::unique_ptr<MessageDispatcher> dispatcher_ =
      std::make_unique<MessageDispatcher>(node_, fallback_, loop_);
  MessageDispatcher::Callback* callback_ = nullptr;
};

TEST_F(MessageDispatcherTest, StartJoinsTheSessionAsPaxosWithTheSendQueueDepth) {
  EXPECT_FALSE(dispatcher_->isConnected(peerAddress("v")));
  start();
  EXPECT_EQ(provider_.joinedId, 15u);
  EXPECT_EQ(provider_.joinedCallback->name(), "paxos");
  EXPECT_EQ(provider_.joinedOptions.queueDepth, 384u);
  EXPECT_FALSE(provider_.joinedOptions.flags);
  EXPECT_FALSE(provider_.joinedOptions.maxMessageSize);
  EXPECT_EQ(callback_->limits(), (QueueLoad{8192, 10485760}));
  EXPECT_FALSE(dispatcher_->isConnected(peerAddress("v")));
  provider_.connected.insert(peer_);
  EXPECT_TRUE(dispatcher_->isConnected(peerAddress("v")));
}

TEST_F(MessageDispatcherTest, AdmissionBoundaries) {
  kelda::PerfStats::instance().start(false);
  auto* dropPoint = kelda::PerfStats::instance().findOrCreate("paxos.act_recv_dropped_msg",
                                                              kelda::PerfStats::kCountOnly);
  start();
  const auto empty = chainOf({});
  for (int i = 0; i < 8191; ++i) callback_->handle(empty, peer_, msg_p2a);
  EXPECT_EQ(callback_->load(), (QueueLoad{8191, 0}));
  callback_->handle(empty, peer_, msg_p2a);  // the 8192nd is admitted
  EXPECT_EQ(callback_->load(), (QueueLoad{8192, 0}));
  const std::int64_t dropsBefore = dropPoint->sampleCount();
  callback_->handle(empty, peer_, msg_p2a);  // 8192 waiting: dropped whatever its size
  EXPECT_EQ(callback_->load(), (QueueLoad{8192, 0}));
  EXPECT_EQ(dropPoint->sampleCount(), dropsBefore + 1);
  loop_.runUntilIdle();  // delivery disabled: dropped, load given back
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
  EXPECT_TRUE(fallback_->seen.empty());

  const auto big = chainOf(Bytes(10485761, 0));
  callback_->handle(big, peer_, msg_p2a);  // one byte over: always dropped
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
  const auto limit = chainOf(Bytes(10485760, 0));
  callback_->handle(limit, peer_, msg_p2a);  // exactly the limit, nothing waiting
  EXPECT_EQ(callback_->load(), (QueueLoad{1, 10485760}));
  callback_->handle(empty, peer_, msg_p2a);  // bytes still fit: admitted
  EXPECT_EQ(callback_->load(), (QueueLoad{2, 10485760}));
  callback_->handle(chainOf({0}), peer_, msg_p2a);  // one byte more: dropped
  EXPECT_EQ(dropPoint->sampleCount(), dropsBefore + 3);
  loop_.runUntilIdle();
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
  kelda::PerfStats::instance().stop();
}

TEST_F(MessageDispatcherTest, DeliversByStateMachineIdOnceEnabled) {
  start();
  dispatcher_->registerHandler("ab", handler_);
  callback_->handle(chainOf(payload("ab", 7)), peer_, msg_p1b);
  loop_.runUntilIdle();
  EXPECT_TRUE(handler_->seen.empty());  // delivery not enabled yet

  dispatcher_->enableDelivery();
  callback_->handle(chainOf(payload("ab", 7)), peer_, msg_p1b);
  callback_->handle(chainOf(payload("", 8)), peer_, 25);
  loop_.runUntilIdle();
  ASSERT_EQ(handler_->seen.size(), 1u);
  EXPECT_EQ(handler_->seen[0].sender, makeAddress(peer_, "ab"));
  EXPECT_EQ(handler_->seen[0].type, msg_p1b);
  EXPECT_EQ(handler_->seen[0].rest, (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  // The empty id has no registration: the fallback, type passed unchecked.
  ASSERT_EQ(fallback_->seen.size(), 1u);
  EXPECT_EQ(fallback_->seen[0].sender, makeAddress(peer_, ""));
  EXPECT_EQ(fallback_->seen[0].type, static_cast<MessageType>(25));
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
}

TEST_F(MessageDispatcherTest, FirstRegistrationWinsAndUnregisteringFallsBack) {
  const auto second = boost::make_shared<RecordingHandler>();
  dispatcher_->registerHandler("v", handler_);
  dispatcher_->registerHandler("v", second);
  dispatcher_->send(makeAddress(node_, "v"), msg_ready, i64Body(1));
  loop_.runUntilIdle();
  EXPECT_EQ(handler_->seen.size(), 1u);
  EXPECT_TRUE(second->seen.empty());
  EXPECT_EQ(dispatcher_->unregisterHandler("v"), 1u);
  EXPECT_EQ(dispatcher_->unregisterHandler("v"), 0u);
  dispatcher_->send(makeAddress(node_, "v"), msg_ready, i64Body(2));
  loop_.runUntilIdle();
  EXPECT_EQ(handler_->seen.size(), 1u);
  EXPECT_EQ(fallback_->seen.size(), 1u);
}

TEST_F(MessageDispatcherTest, OwnNodeSendBeforeStartIsDeliveredLaterAndRemoteIsNotSent) {
  dispatcher_->registerHandler("ab", handler_);
  EXPECT_FALSE(dispatcher_->send(makeAddress(node_, "ab"), msg_read, i64Body(7)));
  EXPECT_TRUE(handler_->seen.empty());  // never inside send
  EXPECT_FALSE(dispatcher_->send(peerAddress("ab"), msg_read, i64Body(7)));
  loop_.runUntilIdle();
  ASSERT_EQ(handler_->seen.size(), 1u);
  EXPECT_EQ(handler_->seen[0].sender, makeAddress(node_, "ab"));
  EXPECT_EQ(handler_->seen[0].type, msg_read);
  EXPECT_EQ(handler_->seen[0].rest, (Bytes{0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_TRUE(provider_.session->sent.empty());
}

// A reply to this node's own state machine from the loop's work is handled
// right after the item that sent it, not behind what was queued meanwhile;
// still never inside the send.
TEST_F(MessageDispatcherTest, OwnNodeSendFromTheLoopIsHandledNextInOrder) {
  dispatcher_->registerHandler("ab", handler_);
  bool queuedRan = false;
  std::vector<std::size_t> seenWhenQueuedRan;
  loop_.post([&] {
    EXPECT_FALSE(dispatcher_->send(makeAddress(node_, "ab"), msg_p2a, i64Body(1)));
    EXPECT_FALSE(dispatcher_->send(makeAddress(node_, "ab"), msg_p2b, i64Body(2)));
    EXPECT_TRUE(handler_->seen.empty());
  });
  loop_.post([&] {
    queuedRan = true;
    seenWhenQueuedRan.push_back(handler_->seen.size());
  });
  loop_.runUntilIdle();
  EXPECT_TRUE(queuedRan);
  EXPECT_EQ(seenWhenQueuedRan, (std::vector<std::size_t>{2}));
  ASSERT_EQ(handler_->seen.size(), 2u);
  EXPECT_EQ(handler_->seen[0].type, msg_p2a);
  EXPECT_EQ(handler_->seen[1].type, msg_p2b);
}

TEST_F(MessageDispatcherTest, RemoteSendPutsTheIdInFrontAndTheTypeInTheFlags) {
  start();
  boost::intrusive_ptr<BufferVector> body(new BufferVector);
  body->append(i64Body(7));
  EXPECT_FALSE(dispatcher_->send(peerAddress("ab"), msg_join_request, body));
  ASSERT_EQ(provider_.session->sent.size(), 1u);
  const auto& sent = provider_.session->sent[0];
  EXPECT_EQ(bytesOf(*sent.message), (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(sent.destination, peer_);
  EXPECT_EQ(sent.mflags, static_cast<std::uint32_t>(msg_join_request));
  EXPECT_EQ(body->bufferCount(), 1u);  // the caller's chain is unchanged
  EXPECT_EQ(*sent.message->begin() == *body->begin(), false);
  EXPECT_EQ(*(++sent.message->begin()), *body->begin());  // body buffers shared
}

TEST_F(MessageDispatcherTest, EachRemoteSendStartsWithItsOwnIdAndOneIdBlockIsSharedPerId) {
  start();
  const std::string ids[] = {"ab", "", "vault-0123456789", "ab", "", "vault-0123456789"};
  for (const std::string& id : ids) {
    boost::intrusive_ptr<BufferVector> body(new BufferVector);
    body->append(i64Body(7));
    EXPECT_FALSE(dispatcher_->send(peerAddress(id), msg_p2b, body));
  }
  const auto& sent = provider_.session->sent;
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE("id '" + ids[i] + "'");
    const auto size = static_cast<std::uint8_t>(ids[i].size());
    Bytes expected{0, 0, 0, size};
    expected.insert(expected.end(), ids[i].begin(), ids[i].end());
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 7});
    EXPECT_EQ(bytesOf(*sent[i].message), expected);
    const auto& first = *sent[i].message->begin();
    EXPECT_EQ(first->size(), 4 + ids[i].size());
    // The same id's messages share its block; another id's never does.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_EQ(*sent[j].message->begin() == first, ids[j] == ids[i]) << "message " << j;
    }
  }
}

// Group commit's gate: held sends wait in it, in order, and return success;
// a state-transfer answer first lets the held ones go, then goes at once.
TEST_F(MessageDispatcherTest, HeldSendsLeaveInOrderWhenTheGateLetsThemGo) {
  start();
  std::vector<std::function<void()>> held;
  bool holding = true;
  auto release = [&] {
    holding = false;
    auto waiting = std::move(held);
    held.clear();
    for (auto& send : waiting) send();
  };
  dispatcher_->setSendGate({[&](std::function<void()> send) {
                              if (!holding) return false;
                              held.push_back(std::move(send));
                              return true;
                            },
                            release});
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2b, i64Body(1)));
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_decision, i64Body(2)));
  EXPECT_TRUE(provider_.session->sent.empty());
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_sync_response, i64Body(3)));
  ASSERT_EQ(provider_.session->sent.size(), 3u);
  const MessageType order[] = {msg_p2b, msg_decision, msg_sync_response};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(provider_.session->sent[i].mflags, static_cast<std::uint32_t>(order[i]));
    EXPECT_EQ(bytesOf(*provider_.session->sent[i].message).back(), i + 1);
  }
  // Nothing held: sends go at once with the session's answer.
  const auto noChannel = net::messaging::makeErrorCode(net::messaging::no_channel);
  provider_.session->script.push_back(noChannel);
  EXPECT_EQ(dispatcher_->send(peerAddress("v"), msg_p2b, i64Body(4)), noChannel);
}

TEST_F(MessageDispatcherTest, RefusedSendsAreCountedAndReturned) {
  start();
  const SendCounts counts(*dispatcher_);
  const auto full = net::messaging::makeErrorCode(net::messaging::queue_full);
  const auto noChannel = net::messaging::makeErrorCode(net::messaging::no_channel);
  provider_.session->script = {noChannel};
  EXPECT_EQ(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(1)), noChannel);
  EXPECT_EQ(counts.dropped(), 1u);
  EXPECT_EQ(counts.refused(), 0u);
  // A state-transfer answer is never kept back: its sender acts on the refusal.
  provider_.session->full = true;
  EXPECT_EQ(dispatcher_->send(peerAddress("v"), msg_sync_response_frag, i64Body(1)), full);
  EXPECT_EQ(counts.dropped(), 2u);
  EXPECT_EQ(counts.refused(), 1u);
  provider_.session->full = false;
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(1)));
  EXPECT_EQ(counts.dropped(), 2u);
  // Shared by every dispatcher of the process.
  MessageDispatcher other(Guid::generate(), fallback_, loop_);
  EXPECT_EQ(other.droppedSentMessagesCounter(), dispatcher_->droppedSentMessagesCounter());
}

// A burst larger than the session's queue: what the session refuses waits
// and leaves in order, before anything sent later, once the session takes
// it again (at the next send, or by the backlog's timer); a state-transfer
// answer never waits, a decision only while the backlog is less than half
// full; past the queue depth a send drops.
TEST_F(MessageDispatcherTest, SendsRefusedForAFullQueueWaitAndLeaveInOrder) {
  start();
  const SendCounts counts(*dispatcher_);
  const auto full = net::messaging::makeErrorCode(net::messaging::queue_full);
  const auto sentValues = [&] {
    std::vector<int> values;
    for (const auto& sent : provider_.session->sent)
      values.push_back(bytesOf(*sent.message).back());
    return values;
  };

  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(1)));
  provider_.session->full = true;
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(2)));
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p1b, i64Body(3)));
  // A state-transfer answer never waits: refused while the session is full
  // or others wait.
  for (const MessageType type : {msg_sync_response, msg_sync_response_frag}) {
    EXPECT_EQ(dispatcher_->send(peerAddress("v"), type, i64Body(9)), full) << type;
  }
  EXPECT_EQ(counts.refused(), 4u);
  EXPECT_EQ(counts.dropped(), 2u);
  provider_.session->full = false;
  EXPECT_EQ(sentValues(), (std::vector<int>{1}));
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2b, i64Body(4)));
  EXPECT_EQ(sentValues(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(provider_.session->sent[2].mflags, static_cast<std::uint32_t>(msg_p1b));
  EXPECT_EQ(counts.dropped(), 2u);

  // Nobody sends: the timer hands the backlog over.
  provider_.session->full = true;
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(5)));
  loop_.runUntilIdle();
  EXPECT_EQ(sentValues().size(), 4u);
  provider_.session->full = false;
  clock_.advanceMicros(1000);
  loop_.runUntilIdle();
  EXPECT_EQ(sentValues(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(counts.dropped(), 2u);

  // A decision waits while the backlog is less than half full; the backlog
  // holds as many as the send queue depth, and the next send drops.
  provider_.session->full = true;
  for (int i = 0; i < 384; ++i) {
    const MessageType type = i < 191 ? msg_decision : msg_p2a;
    EXPECT_FALSE(dispatcher_->send(peerAddress("v"), type, i64Body(6))) << i;
    if (i == 191) {
      EXPECT_EQ(dispatcher_->send(peerAddress("v"), msg_decision, i64Body(7)), full);
      EXPECT_EQ(counts.dropped(), 3u);
    }
  }
  EXPECT_EQ(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(7)), full);
  EXPECT_EQ(counts.dropped(), 4u);
  provider_.session->full = false;
  loop_.runUntilIdle();  // the timer starts
  clock_.advanceMicros(1000);
  loop_.runUntilIdle();
  EXPECT_EQ(sentValues().size(), 5u + 384u);
  EXPECT_EQ(sentValues().back(), 6);
  // A waiting message the session then refuses otherwise is dropped alone.
  provider_.session->full = true;
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(8)));
  provider_.session->full = false;
  provider_.session->script = {net::messaging::makeErrorCode(net::messaging::no_channel)};
  provider_.session->next = 0;
  EXPECT_FALSE(dispatcher_->send(peerAddress("v"), msg_p2a, i64Body(10)));
  EXPECT_EQ(counts.dropped(), 5u);
  EXPECT_EQ(sentValues().back(), 10);
}

TEST_F(MessageDispatcherTest, PayloadsWithoutAReadableIdAreDroppedWithOneLineEach) {
  CaptureGuard capture(log4cxx::Logger::getLogger("paxos.msgdispatch"));
  start();
  dispatcher_->enableDelivery();
  boost::intrusive_ptr<BufferVector> twoBuffers(new BufferVector);
  twoBuffers->append(chainOf({0, 0, 0, 2, 'v'})->popFront());
  twoBuffers->append(chainOf({'w', 1})->popFront());
  const boost::intrusive_ptr<BufferVector> inputs[] = {
      chainOf({0, 0, 1}),                                    // three bytes
      boost::intrusive_ptr<BufferVector>(new BufferVector),  // empty chain
      chainOf({0x7f, 0xff, 0xff, 0xff, 'a'}),                // a 2 GiB count in five bytes
      chainOf({0xff, 0xff, 0xff, 0xff}),                     // negative count
  };
  for (const auto& input : inputs) callback_->handle(input, peer_, msg_p1a);
  callback_->handle(twoBuffers, peer_, msg_p1a);  // id "vw" across two buffers: read whole
  loop_.runUntilIdle();
  EXPECT_TRUE(handler_->seen.empty());
  ASSERT_EQ(fallback_->seen.size(), 1u);
  EXPECT_EQ(fallback_->seen[0].sender, makeAddress(peer_, "vw"));
  EXPECT_EQ(fallback_->seen[0].rest, Bytes{1});
  std::size_t lines = 0;
  for (const auto& record : capture.records()) {
    if (record.message.find("] Error reading state_machine_id: ") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
}

TEST_F(MessageDispatcherTest, AThrowingHandlerLeavesLoadAndLoopIntact) {
  CaptureGuard capture(log4cxx::Logger::getLogger("net.messaging.smartsessioncallback"));
  start();
  dispatcher_->enableDelivery();
  handler_->throws = true;
  dispatcher_->registerHandler("v", handler_);
  callback_->handle(chainOf(payload("v", 1)), peer_, msg_p2b);
  dispatcher_->send(makeAddress(node_, "v"), msg_p2b, i64Body(2));  // local: same edge
  bool ranAfter = false;
  loop_.post([&] { ranAfter = true; });
  loop_.runUntilIdle();
  EXPECT_EQ(handler_->seen.size(), 2u);
  EXPECT_TRUE(ranAfter);
  EXPECT_EQ(callback_->load(), (QueueLoad{0, 0}));
  std::size_t lines = 0;
  for (const auto& record : capture.records()) {
    if (record.message.find("handler failed") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);  // the local one is logged by the dispatcher's logger
}

TEST_F(MessageDispatcherTest, DestroyedWithDeliveriesQueued) {
  start();
  dispatcher_->enableDelivery();
  dispatcher_->registerHandler("v", handler_);
  const boost::shared_ptr<MessageDispatcher::Callback> callback = dispatcher_->callback();
  callback->handle(chainOf(payload("v", 1)), peer_, msg_p2b);
  dispatcher_->send(makeAddress(node_, "v"), msg_p2b, i64Body(2));
  dispatcher_.reset();
  loop_.runUntilIdle();  // both tasks find the dispatcher gone
  EXPECT_TRUE(handler_->seen.empty());
  EXPECT_EQ(callback->load(), (QueueLoad{0, 0}));
  // Detached: nothing is allocated or posted any more.
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  EXPECT_FALSE(callback->allocate(msg_p2b, 10, chain));
  callback->handle(chainOf(payload("v", 3)), peer_, msg_p2b);
  EXPECT_EQ(callback->load(), (QueueLoad{0, 0}));
  EXPECT_EQ(loop_.runOnce(), kelda::TimerQueue::kIdleTimeoutMicros);
}

}  // namespace
}  // namespace paxos
}  // namespace raru
