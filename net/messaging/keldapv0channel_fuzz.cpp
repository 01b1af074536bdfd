// Fuzz target for the framed channel's receive path: whatever bytes a
// connected peer sends, in whatever pieces they arrive, the channel must end
// cleanly (its owner told exactly once, its stream closed) without a crash, a
// hang or an unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "common/classlib/logger.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/channellistener.h"
#include "net/messaging/keldapv0channel.h"
#include "net/messaging/peerstatistics.h"
#include "net/messaging/sessiontable.h"
#include "net/messaging/testing/memorystream.h"
#include "net/messaging/transportheader.h"

namespace {

using namespace net::messaging;

// Takes every message; its buffers come in two pieces for odd flags, to
// exercise gathered reads.
class Sink : public SessionCallback {
 public:
  bool allocate(std::uint32_t mflags, std::uint64_t size,
                boost::intrusive_ptr<BufferVector>& message) override {
    if ((mflags & 2) != 0) return false;
    if ((mflags & 1) == 0) return SessionCallback::allocate(mflags, size, message);
    message->append(new HeapBuffer(size / 2));
    message->append(new HeapBuffer(size - size / 2));
    return true;
  }
  void handle(const boost::intrusive_ptr<BufferVector>&, const Guid&, std::uint32_t) override {}
  std::string name() const override { return "FuzzSink"; }
};

// Counts the ends and answers pings with pongs, as a peer's keep-alive does,
// so the send side runs too.
class Owner : public IChannelListener {
 public:
  void onChannelBroken() override {}
  void onChannelBrokenAsync(const boost::shared_ptr<Channel>&) override { ++broken; }
  void onControlMessage(std::uint16_t sessionId, std::uint32_t mflags,
                        boost::intrusive_ptr<Buffer> body, ChannelPriority, ChannelMode) override {
    if ((mflags & kControlTypeMask) != kPingFlags) return;
    if (auto channel = this->channel.lock()) {
      boost::intrusive_ptr<BufferVector> pong(new BufferVector);
      pong->append(body);
      channel->sendControlMessage(sessionId, static_cast<int>(kPongFlags), pong);
    }
  }

  int broken = 0;
  boost::weak_ptr<Channel> channel;
};

// What lives for the whole run. Holding the static configuration and a
// logger keeps both singletons loaded between inputs (each would otherwise be
// made anew, configuration file and logging set-up included, for every
// input). Destroyed at exit before the singleton registry checks for
// stranded singletons.
struct Process {
  Process()
      : logger((TestInstance::get(), getLogger("net.messaging.keldapv0channel"))),
        sessions(boost::make_shared<SessionTable>()),
        statistics(boost::make_shared<PeerStatistics>(local, peer)),
        pool(64) {
    sessions->add(1, boost::make_shared<Sink>(), 0);
    sessions->add(2, boost::make_shared<Sink>(), 0x01);
  }
  boost::shared_ptr<KeldaLogger> logger;
  SingletonWrapper<StaticConfig const> config;
  const Guid local = Guid::generate();
  const Guid peer = Guid::generate();
  boost::shared_ptr<SessionTable> sessions;
  boost::shared_ptr<PeerStatistics> statistics;
  QueueNodePool pool;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  boost::asio::io_context io;
  auto stream = boost::make_shared<testing::MemoryStream>(io);
  auto channel = boost::make_shared<KeldapV0Channel>(io, process.pool, process.peer, stream,
                                                     kPriorityNormal, kModeClear);
  auto owner = boost::make_shared<Owner>();
  owner->channel = channel;
  if (size % 2 == 0) channel->setVerified();
  channel->start(process.statistics, process.sessions, nullptr, owner);

  // The bytes arrive in pieces, each followed by whatever the channel does.
  const std::size_t piece = 1 + (size * 7919) % 61;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    stream->feed(std::string(reinterpret_cast<const char*>(data) + at, n));
    io.restart();
    io.poll();
  }
  stream->endInput();
  for (;;) {
    io.restart();
    if (io.poll() == 0) break;
  }
  if (owner->broken != 1 || !stream->isShutDown() || channel->isUsable()) std::abort();
  return 0;
}
