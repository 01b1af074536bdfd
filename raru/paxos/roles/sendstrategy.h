#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/counter.h"
#include "common/classlib/logger.h"
#include "common/classlib/perfstats.h"
#include "common/classlib/tracebuffer.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/buffervector.h"
#include "raru/paxos/roles/messagetype.h"
#include "raru/paxos/roles/types.h"

namespace raru {
namespace paxos {

// How the consensus roles send: to one Address, or to every replica of a
// configuration through broadcast(). Implementations count what they send
// on the process-wide send counters "paxos-msg-<type>-send-counter" (type
// names without "msg_", "_" as "-"; type 20's is the total).
//
// The 21 counters are looked up in the registry once for all strategies of
// the process: every strategy shares one table of them, made by the first
// strategy while none holds it and dropped with the last one (so the counters
// stay registered exactly as long as some strategy exists).
//
// Strategies run on the event loop of the replication, where the roles run;
// sending takes no lock (sharing the table takes a short one at construction). Held through
// boost::shared_ptr by the roles that send through them. A failed send is returned to the caller;
// no strategy retries or logs it (the dispatcher does).
class SendStrategy {
 public:
  using Counters = std::map<std::string, boost::intrusive_ptr<Counter>>;

  // Takes the process's send counter table (base makeCounters) and its
  // logger, which every strategy shares.
  SendStrategy();
  virtual ~SendStrategy();
  SendStrategy(const SendStrategy&) = delete;
  SendStrategy& operator=(const SendStrategy&) = delete;

  // Hands `body` (not changed; its buffers are shared) for `to` on; success
  // or the transport's error code. `type` is one of 0..19.
  virtual boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) = 0;
  // The same for a body of one buffer.
  virtual boost::system::error_code send(const Address& to, MessageType type,
                                         const boost::intrusive_ptr<net::messaging::Buffer>& body);

  // Takes the shared table of the send counters when this strategy holds
  // none yet. The first strategy of the process (or the first after every
  // other has gone) builds it: each counter found in the registry, or made
  // with 0 when absent ("Made counter for <name>"). Any thread.
  virtual void makeCounters();
  // "paxos-msg-<name>-send-counter" for 0..20; empty for another value.
  virtual std::string sendCounterName(MessageType type) const;
  // Adds one to the type's counter and to the total; a type without a
  // counter is logged at error ("Counter for MessageType <type> not found")
  // and counts nothing. Finds the counter by type in the table, not by name.
  virtual void incrementSendCounter(MessageType type);
  // The send counters by name (shared by every strategy; read only).
  virtual const Counters& counters();

 protected:
  const boost::shared_ptr<KeldaLogger>& logger() const { return logger_; }

 private:
  struct CounterTable;
  class SharedCounterTable;

  std::shared_ptr<const CounterTable> table_;
  boost::shared_ptr<KeldaLogger> logger_;
};

// A new buffer holding `value` in the Thrift binary protocol (8 bytes, most
// significant first).
boost::intrusive_ptr<net::messaging::ThriftBuffer> makeI64Buffer(std::int64_t value);

// Puts one fixed value (a configuration id or spy id) in front of every body
// and hands the message to another strategy, which counts it. The value is
// written once, at construction, and its buffer shared by every message.
template <typename Value>
class PrependDelegatingSender : public SendStrategy {
 public:
  // REQUIRES: `delegate` is not empty.
  PrependDelegatingSender(boost::shared_ptr<SendStrategy> delegate, Value value)
      : delegate_(std::move(delegate)), prefix_(makeI64Buffer(value)) {}

  using SendStrategy::send;
  boost::system::error_code send(
      const Address& to, MessageType type,
      const boost::intrusive_ptr<net::messaging::BufferVector>& body) override {
    boost::intrusive_ptr<net::messaging::BufferVector> message(
        body ? new net::messaging::BufferVector(*body) : new net::messaging::BufferVector);
    message->prepend(prefix_);
    return delegate_->send(to, type, message);
  }

 private:
  boost::shared_ptr<SendStrategy> delegate_;
  boost::intrusive_ptr<net::messaging::Buffer> prefix_;
};

extern template class PrependDelegatingSender<std::int64_t>;

// Sends `body` to the address of every replica of `configuration`, in set
// order (the local one included), or to every address of `to`, in list
// order, each through `strategy`'s chain form. Every destination is tried;
// the result is the error of the last send that failed, or success (also for
// no destination at all). The buffer forms wrap the buffer into one chain
// that all sends share.
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<net::messaging::BufferVector>& body);
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<net::messaging::BufferVector>& body);
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const Configuration& configuration, MessageType type,
                                    const boost::intrusive_ptr<net::messaging::Buffer>& body);
boost::system::error_code broadcast(const boost::shared_ptr<SendStrategy>& strategy,
                                    const std::list<Address>& to, MessageType type,
                                    const boost::intrusive_ptr<net::messaging::Buffer>& body);

}  // namespace paxos
}  // namespace raru
