/*
 * Checks how long the SyncDoneEvent publisher lives and whom it reaches. The publisher exists
 * while some SingletonWrapper holds it, and connections end with it. A subscriber hears an event
 * only if it is both subscribed and enabled at the moment of publish(). The recorders write to one
 * shared list, which the tests compare right after publish() returns, with no loop to run.
 */
#include "raru/paxos/host/syncdoneevent.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"

namespace raru {
namespace paxos {
namespace {

// Records the ids it receives into a list it shares with other recorders, so
// a test sees the order of delivery across subscribers.
struct Recorder : SynchronousEventSubscriber<SyncDoneEvent> {
  // Inside the brackets, name and seen mean the parameters, not the members. The list is held by
  // reference and must outlive the recorder.
  Recorder(std::string name, std::vector<std::string>& seen) : name(std::move(name)), seen(seen) {}
  // Disconnects while the members still exist, so the publisher keeps no connection to a
  // half-destroyed recorder.
  ~Recorder() override { unsubscribeAll(); }
  void onEvent(const SyncDoneEvent& event) override {
    seen.push_back(name + ":" + event.stateMachineId);
  }
  std::string name;
  std::vector<std::string>& seen;
};

// The exception's text is what the failure test looks for in the log.
struct Thrower : SynchronousEventSubscriber<SyncDoneEvent> {
  ~Thrower() override { unsubscribeAll(); }
  void onEvent(const SyncDoneEvent&) override { throw std::runtime_error("handler fails"); }
};

// Searches the singleton manager's dump instead of taking a wrapper, which would itself create the
// publisher.
bool publisherAlive() {
  return SingletonMgr::dump().find(Singleton<SyncDoneEventPublisher>::typeName()) !=
         std::string::npos;
}

class SyncDoneEventTest : public ::testing::Test {
 protected:
  TestInstance& instance_ = TestInstance::get();
  std::vector<std::string> seen_;
};

TEST_F(SyncDoneEventTest, LoneHolderPublishesToNobodyAndTakesThePublisherAlong) {
  // Fails if an earlier test left a holder behind, since the checks below would then prove
  // nothing.
  ASSERT_FALSE(publisherAlive());
  {
    SingletonWrapper<SyncDoneEventPublisher> publisher;
    EXPECT_TRUE(publisherAlive());
    publisher->publish(SyncDoneEvent{"Base+x"});
  }
  EXPECT_FALSE(publisherAlive());
}

// The recorder outlives the first publisher and stays enabled, yet the second one does not know
// it: a subscription belongs to the instance, not to the type.
TEST_F(SyncDoneEventTest, FreshPublisherAfterTheLastHolderWentHasNoSlots) {
  Recorder old("old", seen_);
  old.enable();
  {
    SingletonWrapper<SyncDoneEventPublisher> first;
    old.subscribe(*first);
    first->publish(SyncDoneEvent{"one"});
  }
  SingletonWrapper<SyncDoneEventPublisher> second;
  second->publish(SyncDoneEvent{"two"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"old:one"}));
}

TEST_F(SyncDoneEventTest, SubscribersRunInConnectionOrderBeforePublishReturns) {
  SingletonWrapper<SyncDoneEventPublisher> publisher;
  Recorder a("A", seen_);
  Recorder b("B", seen_);
  // The order of these two calls is the order of delivery expected below.
  a.subscribe(*publisher);
  b.subscribe(*publisher);
  a.enable();
  b.enable();
  // Reached through another holder: the same instance.
  SingletonWrapper<SyncDoneEventPublisher> host;
  host->publish(SyncDoneEvent{"v1"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"A:v1", "B:v1"}));
  host->publish(SyncDoneEvent{"v2"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"A:v1", "B:v1", "A:v2", "B:v2"}));
}

// The host publishes on its loop, where an escaping exception would end the
// process: a failing subscriber is logged and the next one still hears.
TEST_F(SyncDoneEventTest, AFailingSubscriberDoesNotReachTheHostNorTheOthers) {
  // The failure is logged on a named logger; log4cxx passes it up to the root's appenders, where
  // this capture sits.
  CaptureGuard log(log4cxx::Logger::getRootLogger());
  SingletonWrapper<SyncDoneEventPublisher> publisher;
  Recorder a("A", seen_);
  Thrower thrower;
  Recorder b("B", seen_);
  a.subscribe(*publisher);
  // Placed between the two recorders, so the test covers a subscriber that runs before the failure
  // and one that runs after it.
  thrower.subscribe(*publisher);
  b.subscribe(*publisher);
  a.enable();
  thrower.enable();
  b.enable();
  EXPECT_NO_THROW(publisher->publish(SyncDoneEvent{"v"}));
  EXPECT_EQ(seen_, (std::vector<std::string>{"A:v", "B:v"}));
  EXPECT_EQ(log.count("handler fails"), 1);
}

TEST_F(SyncDoneEventTest, DisconnectedAndClosedSubscribersHearNothing) {
  SingletonWrapper<SyncDoneEventPublisher> publisher;
  Recorder gone("gone", seen_);
  Recorder closed("closed", seen_);
  gone.subscribe(*publisher);
  gone.enable();
  closed.subscribe(*publisher);  // never enabled
  // Being enabled does not help once the connection is gone.
  gone.unsubscribeAll();
  publisher->publish(SyncDoneEvent{"v"});
  EXPECT_TRUE(seen_.empty());
  // Enabling does not bring back what was missed: "v" was published before and is not delivered
  // later, so only "w" arrives.
  closed.enable();
  publisher->publish(SyncDoneEvent{"w"});
  EXPECT_EQ(seen_, (std::vector<std::string>{"closed:w"}));
}

}  // namespace
}  // namespace paxos
}  // namespace raru
