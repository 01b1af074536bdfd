/*
 * Checks delivery, order, enabling, exceptions and disconnection with real publishers and
 * subscribers. The recording subscribers of a test append to one shared Journal, and the test
 * takes its contents once publish() has returned; no waiting is needed because handlers run inside
 * that call. Where a test has subscribers, its journal and publishers are declared before them, so
 * both are still alive when the subscribers are destroyed.
 */
#include "common/classlib/eventpublisher.h"

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Change {
  int value;
};

class Publisher : public EventPublisher<Change> {};

struct Delivery {
  std::string subscriber;
  int value;
  std::thread::id thread;
};

// Shared record of deliveries, so the order across subscribers shows.
struct Journal {
  std::mutex mutex;
  std::vector<Delivery> deliveries;  // guarded by mutex

  // The vector's move constructor leaves the member empty, so a call returns just what was
  // recorded since the previous one. The result is built before the lock is released.
  std::vector<Delivery> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(deliveries);
  }
};

class Recorder : public SynchronousEventSubscriber<Change> {
 public:
  Recorder(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  // Closes the subscriber while name_ still exists, since onEvent() uses it; the base destructor
  // runs only after the members are gone. For a recorder that was never enabled this call does
  // nothing, and the base destructor drops the connections.
  ~Recorder() override { unsubscribeAll(); }

  void onEvent(const Change& event) override {
    // Lets a test choose the outcome through the event: Change{-1} fails here, before anything is
    // locked or recorded, while Change{5} is journaled.
    if (event.value < 0) throw std::runtime_error("refused");
    std::lock_guard<std::mutex> lock(journal_.mutex);
    journal_.deliveries.push_back({name_, event.value, std::this_thread::get_id()});
  }

 private:
  std::string name_;
  Journal& journal_;
};

// Leaves all disposal to the base class destructor.
class BareRecorder : public SynchronousEventSubscriber<Change> {
 public:
  explicit BareRecorder(Journal& journal) : journal_(journal) {}
  void onEvent(const Change& event) override {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    journal_.deliveries.push_back({"bare", event.value, std::this_thread::get_id()});
  }

 private:
  Journal& journal_;
};

// Throws for every event.
class Refuser : public SynchronousEventSubscriber<Change> {
 public:
  ~Refuser() override { unsubscribeAll(); }
  void onEvent(const Change&) override { throw std::runtime_error("no thanks"); }
};

std::vector<int> values(const std::vector<Delivery>& deliveries) {
  std::vector<int> result;
  for (const auto& d : deliveries) result.push_back(d.value);
  return result;
}

TEST(EventPublisherTest, PublishingWithoutSubscribersDoesNothing) {
  Publisher publisher;
  EXPECT_NO_THROW(publisher.publish(Change{1}));
}

TEST(EventPublisherTest, OnlyAnEnabledSubscriberReceives) {
  Journal journal;
  Publisher publisher;
  Recorder recorder("r", journal);
  recorder.subscribe(publisher);
  // The connection exists but the subscriber is still closed, so dispatch() drops this event for
  // good. Enabling does not replay it, which is why the later take() holds 2 alone.
  publisher.publish(Change{1});
  EXPECT_TRUE(journal.take().empty());

  EXPECT_EQ(recorder.enable(), 0);
  publisher.publish(Change{2});
  EXPECT_EQ(values(journal.take()), std::vector<int>{2});
}

TEST(EventPublisherTest, EnabledSubscriberHearsTwoPublishersOnTheirThreads) {
  Journal journal;
  Publisher first;
  Publisher second;
  Recorder recorder("r", journal);
  recorder.enable();  // enabling before subscribing works as well
  recorder.subscribe(first);
  recorder.subscribe(second);

  std::thread::id firstThread;
  std::thread::id secondThread;
  std::thread a([&] {
    firstThread = std::this_thread::get_id();
    first.publish(Change{1});
  });
  // Joining before the second thread starts fixes the journal order as 1, 2 and makes firstThread
  // readable here without a lock.
  a.join();
  std::thread b([&] {
    secondThread = std::this_thread::get_id();
    second.publish(Change{2});
  });
  b.join();

  auto got = journal.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 1);
  EXPECT_EQ(got[0].thread, firstThread);
  EXPECT_EQ(got[1].value, 2);
  EXPECT_EQ(got[1].thread, secondThread);
}

TEST(EventPublisherTest, SubscribersAreCalledInSubscriptionOrder) {
  Journal journal;
  Publisher publisher;
  // Declared and enabled first but subscribed second, so only the order of the subscribe() calls
  // can put "earlier" in front.
  Recorder later("later", journal);
  Recorder earlier("earlier", journal);
  earlier.subscribe(publisher);
  later.subscribe(publisher);
  later.enable();
  earlier.enable();

  publisher.publish(Change{5});
  auto got = journal.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subscriber, "earlier");
  EXPECT_EQ(got[1].subscriber, "later");
}

TEST(EventPublisherTest, HandlerExceptionReachesThePublisherAndStopsDelivery) {
  Journal journal;
  Publisher publisher;
  Recorder first("first", journal);
  Recorder second("second", journal);
  first.subscribe(publisher);
  second.subscribe(publisher);
  first.enable();
  second.enable();

  // No failure handler is set, so Combiner rethrows what `first` threw and publish() passes it on
  // to the caller.
  EXPECT_THROW(publisher.publish(Change{-1}), std::runtime_error);
  EXPECT_TRUE(journal.take().empty());
}

// A publisher that hands each handler's failure to a list and goes on.
class IsolatingPublisher : public EventPublisher<Change> {
 public:
  // `failures` is already constructed when this body runs, so the lambda may refer to it. It is
  // appended to without a lock, so such a publisher must publish from one thread at a time.
  IsolatingPublisher() {
    isolateSubscribers([this](std::exception_ptr failure) {
      try {
        // Rethrowing is the way to look inside an exception_ptr. Anything not derived from
        // std::exception would escape this handler and so leave publish().
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        failures.push_back(e.what());
      }
    });
  }
  std::vector<std::string> failures;
};

TEST(EventPublisherTest, IsolatedSubscribersAllHearTheEventDespiteAFailingOne) {
  Journal journal;
  IsolatingPublisher publisher;
  Recorder first("first", journal);
  Refuser refuser;
  Recorder last("last", journal);
  first.subscribe(publisher);
  refuser.subscribe(publisher);
  last.subscribe(publisher);
  first.enable();
  refuser.enable();
  last.enable();

  // The refuser's exception goes to the failure handler, which returns normally, so Combiner steps
  // on to `last` and nothing leaves publish().
  EXPECT_NO_THROW(publisher.publish(Change{4}));
  const auto deliveries = journal.take();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].subscriber, "first");
  EXPECT_EQ(deliveries[1].subscriber, "last");
  EXPECT_EQ(publisher.failures, (std::vector<std::string>{"no thanks"}));
}

TEST(EventPublisherTest, UnsubscribeAllStopsDeliveryAndCanBeRepeated) {
  Journal journal;
  Publisher publisher;
  Recorder recorder("r", journal);
  recorder.subscribe(publisher);
  recorder.enable();

  EXPECT_EQ(recorder.unsubscribeAll(), 0);
  // The first call closed the subscriber, so this one returns 0 at the closed_ check without
  // touching the connections.
  EXPECT_EQ(recorder.unsubscribeAll(), 0);
  publisher.publish(Change{1});
  EXPECT_TRUE(journal.take().empty());

  // The connections are gone: enabling again alone brings nothing back.
  recorder.enable();
  publisher.publish(Change{2});
  EXPECT_TRUE(journal.take().empty());

  // The recorder is already open from the enable() above, so a new connection is enough for 3 to
  // arrive.
  recorder.subscribe(publisher);
  publisher.publish(Change{3});
  EXPECT_EQ(values(journal.take()), std::vector<int>{3});
}

TEST(EventPublisherTest, DestroyedSubscriberIsNeverReachedAgain) {
  // Both a subscriber that was never enabled (whose unsubscribeAll() leaves
  // its connections alone) and an enabled one; a slot left connected to the
  // freed object would be a use after free, which AddressSanitizer reports.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "never enabled");
    Journal journal;
    Publisher publisher;
    Recorder survivor("survivor", journal);
    survivor.subscribe(publisher);
    survivor.enable();
    {
      // BareRecorder does not call unsubscribeAll(), so disconnecting rests on the base destructor
      // in both rounds. It runs at the end of this block, before the publish() below.
      auto doomed = std::make_unique<BareRecorder>(journal);
      doomed->subscribe(publisher);
      if (enabled) doomed->enable();
    }
    publisher.publish(Change{4});
    auto got = journal.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subscriber, "survivor");
  }
}

}  // namespace
