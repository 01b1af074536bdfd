#include "raru/paxos/roles/sendstrategy.h"

#include <array>
#include <stdexcept>
#include <utility>

#include <boost/system/error_code.hpp>

#include "common/classlib/mutex.h"

namespace raru {
namespace paxos {

using net::messaging::Buffer;
using net::messaging::BufferVector;

namespace {

boost::intrusive_ptr<BufferVector> chainOf(const boost::intrusive_ptr<Buffer>& body) {
  boost::intrusive_ptr<BufferVector> chain(new BufferVector);
  if (body) chain->append(body);
  return chain;
}

std::string baseSendCounterName(MessageType type) {
  const char* name = messageTypeName(type);
  if (name == nullptr) return std::string();
  std::string text = std::string(name).substr(4);  // without "msg_"
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return "paxos-msg-" + text + "-send-counter";
}

}  // namespace

// The send counters by name, and each type's entry (0..20) of that map; and
// the strategies' logger, which is the same for all of them. Never changed
// once built, so strategies on any thread read it unlocked.
struct SendStrategy::CounterTable {
  using Entry = Counters::value_type;

  boost::shared_ptr<KeldaLogger> logger;
  Counters byName;
  std::array<const Entry*, msg_num_msg_types + 1> byType{};
};

// Hands every strategy the one table while any strategy holds it.
class SendStrategy::SharedCounterTable {
 public:
  // Never destroyed: strategies may be released by static destructors.
  static SharedCounterTable& instance() {
    static auto* const shared = new SharedCounterTable;
    return *shared;
  }

  // The table that strategies hold, or a new one when none is held. Builds
  // it unlocked (the registry and the log are other code); when two threads
  // build at once, the first to store its table wins and both use it.
  std::shared_ptr<const CounterTable> acquire() EXCLUDES(mutex_) {
    {
      kelda::MutexLock lock(mutex_);
      if (auto held = table_.lock()) return held;
    }
    std::shared_ptr<const CounterTable> built = build();
    std::shared_ptr<const CounterTable> held;
    {
      kelda::MutexLock lock(mutex_);
      held = table_.lock();
      if (!held) {
        table_ = built;
        return built;
      }
    }
    return held;  // the other thread's; ours is dropped on return, unlocked
  }

 private:
  static std::shared_ptr<const CounterTable> build() {
    auto table = std::make_shared<CounterTable>();
    table->logger = getLogger("raru.paxos.sendstrategy");
    const auto& logger = table->logger;
    for (std::int32_t t = 0; t <= msg_num_msg_types; ++t) {
      const std::string name = baseSendCounterName(static_cast<MessageType>(t));
      boost::intrusive_ptr<Counter> counter = Counter::find(name);
      if (!counter) {
        try {
          counter = makeCounter(0, name, 0);
          KELDA_LOG(logger, LogLevel::debug, "Made counter for %1%", name);
        } catch (const std::logic_error&) {
          counter = Counter::find(name);  // made meanwhile on another thread
        }
      }
      table->byType[static_cast<std::size_t>(t)] = &*table->byName.emplace(name, counter).first;
    }
    return table;
  }

  kelda::Mutex mutex_;
  std::weak_ptr<const CounterTable> table_ GUARDED_BY(mutex_);
};

// Takes the table (what the base makeCounters does) first: it holds the logger.
SendStrategy::SendStrategy()
    : table_(SharedCounterTable::instance().acquire()), logger_(table_->logger) {}

SendStrategy::~SendStrategy() = default;

boost::system::error_code SendStrategy::send(const Address& to, MessageType type,
                                             const boost::intrusive_ptr<Buffer>& body) {
  return send(to, type, chainOf(body));
}

void SendStrategy::makeCounters() {
  if (!table_) table_ = SharedCounterTable::instance().acquire();
}

std::string SendStrategy::sendCounterName(MessageType type) const {
  return baseSendCounterName(type);
}

void SendStrategy::incrementSendCounter(MessageType type) {
  const auto index = static_cast<std::uint32_t>(type);
  const CounterTable::Entry* entry = nullptr;
  if (table_ && index <= static_cast<std::uint32_t>(msg_num_msg_types)) {
    entry = table_->byType[index];
  }
  if (entry == nullptr || !entry->second) {
    KELDA_LOG(logger_, LogLevel::error, "Counter for MessageType %1% not found", type);
    return;
  }
  entry->second->increment();
  KELDA_LOG(logger_, LogLevel::trace, "incremented counter for %1%", entry->first);
  const CounterTable::Entry* total = table_->byType[msg_num_msg_types];
  if (total != nullptr && total->second) {
    total->second->increment();
    KELDA_LOG(logger_, LogLevel::trace, "incremented counter for total %1%", total->first);
  }
}

const SendStrategy::Counters& SendStrategy::counters() {
  static const Counters* const none = new Counters;
  return table_ ? table_->byName : *none;
}

boost::intrusive_ptr<net::messaging::ThriftBuffer> makeI64Buffer(std::int64_t value) {
  boost::intrusive_ptr<net::messaging::ThriftBuffer> buffer(new net::messaging::ThriftBuffer);
  buffer->protocol().writeI64(value);
  return buffer;
}

template class PrependDelegatingSender<std::int64_t>;

boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<BufferVector>& body) {
  boost::system::error_code result;
  for (const WeightedReplica& replica : configuration.replicas) {
    const boost::system::error_code error = strategy->send(replica.address, type, body);
    if (error) result = error;
  }
  return result;
}

boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<BufferVector>& body) {
  boost::system::error_code result;
  for (const Address& address : to) {
    const boost::system::error_code error = strategy->send(address, type, body);
    if (error) result = error;
  }
  return result;
}

boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<Buffer>& body) {
  return broadcast(strategy, configuration, type, chainOf(body));
}

boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<Buffer>& body) {
  return broadcast(strategy, to, type, chainOf(body));
}

}  // namespace paxos
}  // namespace raru
