#pragma once

#include <cstddef>
#include <unordered_map>

#include <boost/function.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "common/classlib/guid.h"
#include "common/classlib/mutex.h"
#include "net/messaging/messageproducer.h"

namespace net {
namespace messaging {

class MessageConsumerBundle;

// Attaches a new scheduler or queue for a destination to the object of the
// level above for the same destination.
using AttachFunction =
    boost::function<boost::system::error_code(const Guid& destination, MessageProducer* producer)>;

// The part of a bundle that registers with the bundle of the level above.
class MessageProducerBundle {
 public:
  MessageProducerBundle() = default;
  MessageProducerBundle(const MessageProducerBundle&) = delete;
  MessageProducerBundle& operator=(const MessageProducerBundle&) = delete;
  virtual ~MessageProducerBundle() = default;

  // Forgets everything kept for `destination` (and passes the loss on to the
  // bundles registered with this one). Must not unregister any bundle.
  // REQUIRES: the registry mutex (MessageConsumerBundle::mutex()) held; the
  // peer table takes it and passes the loss down the levels.
  virtual void removeDestination(const Guid& destination) = 0;

 private:
  friend class MessageConsumerBundle;
  // The link in MessageConsumerBundle::registered_ of the level above; only
  // that list touches it, under the lock it names.
  boost::intrusive::list_member_hook<> registryHook_;
};

// The registry of the bundles of the level below, so that the loss of a peer
// can be passed down to all of them. Every registry of one message service is
// guarded by the one mutex of the peer table, which mutex() returns.
class MessageConsumerBundle {
 public:
  MessageConsumerBundle() = default;
  MessageConsumerBundle(const MessageConsumerBundle&) = delete;
  MessageConsumerBundle& operator=(const MessageConsumerBundle&) = delete;
  // Unlinks bundles still registered without telling them.
  virtual ~MessageConsumerBundle();

  // The mutex that guards the registry (plain, not recursive): the peer
  // table's, shared by every level, so that a level's mutex() is its
  // parent's.
  virtual kelda::Mutex& mutex() = 0;

  // Registers / unregisters `bundle`; each locks mutex(). Any thread.
  void add(MessageProducerBundle& bundle) EXCLUDES(mutex());
  void remove(MessageProducerBundle& bundle) EXCLUDES(mutex());

  // Passes the loss of `destination` to every registered bundle, in
  // registration order.
  void removeDestination(const Guid& destination) REQUIRES(mutex());

  // The number of registered bundles. Locks mutex().
  std::size_t registeredCount() EXCLUDES(mutex());

 private:
  friend class MessageProducerBundle;
  using Registry = boost::intrusive::list<
      MessageProducerBundle,
      boost::intrusive::member_hook<MessageProducerBundle, boost::intrusive::list_member_hook<>,
                                    &MessageProducerBundle::registryHook_>>;

  Registry registered_ GUARDED_BY(mutex());
};

// The objects of one level of the scheduler trees, by destination: made and
// attached on first use, handed out afterwards, dropped when the destination's
// peer goes away.
//
// Thread-safety: get() and remove() from any thread; lookups of existing
// objects run in parallel, creation is serialised (an object is created and
// attached at most once per destination). The bundle's lock is held while the
// attach function runs, which takes the locks of the levels above.
template <class T>
class Bundle {
 public:
  Bundle(boost::shared_ptr<MessageConsumerBundle> parent, AttachFunction attach)
      : parent_(std::move(parent)), attach_(std::move(attach)) {}
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;
  virtual ~Bundle() = default;

  // The object of `destination`, made and attached when there is none. Null
  // on failure with the reason in `error`: what create() or the attach
  // function reported; nothing is kept then and the next call tries again.
  boost::intrusive_ptr<T> get(const Guid& destination, boost::system::error_code& error)
      EXCLUDES(mutex_) {
    {
      kelda::ReaderLock lock(mutex_);
      auto found = objects_.find(destination);
      if (found != objects_.end()) return found->second;
    }
    kelda::WriterLock lock(mutex_);
    auto found = objects_.find(destination);
    if (found != objects_.end()) return found->second;
    boost::intrusive_ptr<T> object(create(error));
    if (!object) return nullptr;
    boost::system::error_code attached = attach_(destination, object.get());
    if (attached) {
      error = attached;
      return nullptr;  // never attached: destroyed on the way out
    }
    objects_.emplace(destination, object);
    return object;
  }

  // Forgets the object of `destination`, if any; it is destroyed here when the
  // bundle held its last reference.
  void remove(const Guid& destination) EXCLUDES(mutex_) {
    // Destroyed outside the lock: a queue's destructor takes its tree's lock.
    boost::intrusive_ptr<T> object;
    {
      kelda::WriterLock lock(mutex_);
      auto found = objects_.find(destination);
      if (found == objects_.end()) return;
      object = std::move(found->second);
      objects_.erase(found);
    }
  }

  // Whether an object is kept for `destination`, and how many are kept.
  bool contains(const Guid& destination) const EXCLUDES(mutex_) {
    kelda::ReaderLock lock(mutex_);
    return objects_.count(destination) != 0;
  }
  std::size_t size() const EXCLUDES(mutex_) {
    kelda::ReaderLock lock(mutex_);
    return objects_.size();
  }

 protected:
  // A new, unattached object; null with error 12 (system category) when it
  // cannot be allocated. Does not throw. Called under the bundle's lock.
  virtual T* create(boost::system::error_code& error) = 0;

  const boost::shared_ptr<MessageConsumerBundle>& parent() const { return parent_; }

 private:
  const boost::shared_ptr<MessageConsumerBundle> parent_;
  const AttachFunction attach_;
  mutable kelda::SharedMutex mutex_;
  std::unordered_map<Guid, boost::intrusive_ptr<T>> objects_ GUARDED_BY(mutex_);
};

}  // namespace messaging
}  // namespace net
