#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "net/messaging/prioscheduler.h"
#include "net/messaging/queue.h"
#include "net/messaging/rrscheduler.h"
#include "net/messaging/testing/testroot.h"

namespace net {
namespace messaging {
namespace {

using testing::TestRoot;

// Messages carry their label in the message flags' place: a label is a
// letter (the queue) and a number.
std::string labelOf(QueueNode* node) {
  return std::string(1, static_cast<char>(node->flags >> 16)) +
         std::to_string(node->flags & 0xFFFF);
}

std::uint32_t flagsOf(char queue, int number) {
  return (static_cast<std::uint32_t>(queue) << 16) | static_cast<std::uint32_t>(number);
}

// A producer driven by the test: hands out nodes it was given, and may run an
// action in the middle of its dequeue.
class FakeProducer : public MessageProducer {
 public:
  SchedulerTree* attach(const boost::intrusive_ptr<MessageConsumer>& consumer,
                        void* cookie) override {
    consumer_ = consumer.get();  // deliberately no reference
    cookie_ = cookie;
    return consumer->root();
  }
  QueueNode* dequeue(bool& more) override {
    ++dequeues;
    if (duringDequeue) {
      // One-shot; the action may install the next one.
      auto action = std::move(duringDequeue);
      duringDequeue = nullptr;
      action();
    }
    QueueNode* node = nodes.empty() ? nullptr : nodes.front();
    if (node != nullptr) nodes.erase(nodes.begin());
    more = !nodes.empty();
    return node;
  }
  // REQUIRES: the tree lock held shared.
  void notify(int priority) { consumer_->notify(cookie_, this, priority); }

  std::vector<QueueNode*> nodes;
  std::function<void()> duringDequeue;
  int dequeues = 0;
  MessageConsumer* consumer_ = nullptr;
  void* cookie_ = nullptr;
};

// A tree of one destination: root <- PrioScheduler <- one RRScheduler per
// priority <- the queues the test adds.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : pool_(64), root_(new TestRoot(&pool_)), prio_(new PrioScheduler) {
    TestInstance::get();
    root_->attachProducer(prio_.get());
    for (int priority = 1; priority <= 3; ++priority) {
      rr_[priority] = new RRScheduler;
      EXPECT_FALSE(prio_->addProducer(rr_[priority].get(), priority));
    }
  }
  ~SchedulerTest() override {
    queues_.clear();
    rr_.clear();
    prio_.reset();
    root_.reset();
  }

  Queue& queue(char name, int priority) {
    auto& queue = queues_[name];
    if (!queue) {
      queue = new Queue(3000 + name, false, nullptr, priority);
      EXPECT_FALSE(rr_[priority]->addProducer(queue.get()));
    }
    return *queue;
  }

  void send(char name, int number, int priority = 2) {
    auto message = boost::intrusive_ptr<BufferVector>(new BufferVector);
    ASSERT_FALSE(queue(name, priority).enqueue(flagsOf(name, number), message, SendOptions()));
  }

  std::string drain() {
    std::string order;
    while (QueueNode* node = root_->dequeue()) {
      order += labelOf(node) + " ";
      pool_.release(node);
    }
    return order;
  }

  QueueNodePool pool_;
  boost::intrusive_ptr<TestRoot> root_;
  boost::intrusive_ptr<PrioScheduler> prio_;
  std::map<int, boost::intrusive_ptr<RRScheduler>> rr_;
  std::map<char, boost::intrusive_ptr<Queue>> queues_;
};

TEST_F(SchedulerTest, RoundRobinTakesOneMessagePerSessionInTurn) {
  struct Case {
    std::vector<std::pair<char, int>> sends;  // (queue, messages), in this order
    const char* order;
  };
  const Case cases[] = {
      {{{'A', 3}, {'B', 3}}, "A1 B1 A2 B2 A3 B3 "},
      {{{'A', 1}, {'B', 3}}, "A1 B1 B2 B3 "},
      {{{'B', 2}, {'A', 1}, {'C', 2}}, "B1 A1 C1 B2 C2 "},
      {{{'A', 2}}, "A1 A2 "},
  };
  for (const auto& c : cases) {
    for (const auto& [name, count] : c.sends) {
      for (int i = 1; i <= count; ++i) send(name, i);
    }
    EXPECT_EQ(drain(), c.order);
  }
  EXPECT_EQ(pool_.available(), pool_.size());
}

TEST_F(SchedulerTest, AQueueThatEmptiedRejoinsAtTheEndOfTheRotation) {
  send('A', 1);
  send('B', 1);
  send('B', 2);
  QueueNode* first = root_->dequeue();  // A1; A is empty and leaves
  EXPECT_EQ(labelOf(first), "A1");
  pool_.release(first);
  send('A', 2);  // A comes back behind B, and B, served, behind A
  EXPECT_EQ(drain(), "B1 A2 B2 ");
}

TEST_F(SchedulerTest, HigherPriorityIsServedFirstAndOvertakesLaterOnes) {
  struct Step {
    char queue;  // 0: dequeue one and expect `label`
    int priority;
    const char* label;
  };
  // Queue H is priority 3, N priority 2, L priority 1.
  const std::vector<Step> steps = {
      {'L', 1, "L1"}, {'L', 1, "L2"}, {'N', 2, "N1"}, {'H', 3, "H1"}, {'H', 3, "H2"},
      {0, 0, "H1"},   {0, 0, "H2"},   {'H', 3, "H3"}, {0, 0, "H3"},   {0, 0, "N1"},
      {'H', 3, "H4"}, {0, 0, "H4"},   {0, 0, "L1"},   {0, 0, "L2"},
  };
  for (const auto& step : steps) {
    if (step.queue != 0) {
      send(step.queue, std::stoi(step.label + 1), step.priority);
      continue;
    }
    QueueNode* node = root_->dequeue();
    ASSERT_NE(node, nullptr) << step.label;
    EXPECT_EQ(labelOf(node), step.label);
    pool_.release(node);
  }
  EXPECT_EQ(root_->dequeue(), nullptr);
}

TEST_F(SchedulerTest, NotificationsReachTheRootOnlyWhenAProducerBecomesReady) {
  send('A', 1);
  EXPECT_EQ(root_->notifications(), 1);
  EXPECT_EQ(root_->lastPriority(), 2);
  send('A', 2);  // A's entry is already queued
  send('A', 3);
  EXPECT_EQ(root_->notifications(), 1);
  send('B', 1);  // a second producer becomes ready
  EXPECT_EQ(root_->notifications(), 2);
  drain();
  send('A', 4);  // idle again: notifies anew
  EXPECT_EQ(root_->notifications(), 3);
  drain();
}

TEST_F(SchedulerTest, PriorityAddProducerRefusesBadOrTakenSlots) {
  FakeProducer fake;
  for (int index : {4, -1, -100, 2}) {
    auto error = prio_->addProducer(&fake, index);
    EXPECT_EQ(error, boost::system::error_code(22, boost::system::system_category())) << index;
  }
  EXPECT_EQ(fake.consumer_, nullptr);  // never attached
  send('N', 1, 2);
  EXPECT_EQ(drain(), "N1 ");
}

TEST_F(SchedulerTest, SlotZeroIsServedOnlyByDequeueAt) {
  FakeProducer fake;
  QueueNode* node = pool_.allocate();
  node->flags = flagsOf('Z', 1);
  fake.nodes.push_back(node);
  ASSERT_FALSE(prio_->addProducer(&fake, 0));
  EXPECT_EQ(root_->dequeue(), nullptr);
  EXPECT_EQ(fake.dequeues, 0);
  bool more = true;
  {
    kelda::ReaderLock lock(root_->treeLock());
    EXPECT_EQ(prio_->dequeueAt(0, more), node);
    EXPECT_FALSE(more);
    EXPECT_EQ(prio_->dequeueAt(4, more), nullptr);
    EXPECT_EQ(prio_->dequeueAt(-1, more), nullptr);
  }
  pool_.release(node);
  kelda::WriterLock lock(root_->treeLock());
  prio_->detach(fake.cookie_, &fake);
}

TEST_F(SchedulerTest, RoundRobinEmptyAndSingleMessage) {
  bool more = true;
  {
    kelda::ReaderLock lock(root_->treeLock());
    EXPECT_EQ(rr_[2]->dequeue(more), nullptr);
    EXPECT_FALSE(more);
  }
  send('A', 1);
  kelda::ReaderLock lock(root_->treeLock());
  QueueNode* node = rr_[2]->dequeue(more);
  ASSERT_NE(node, nullptr);
  EXPECT_FALSE(more);
  pool_.release(node);
}

TEST_F(SchedulerTest, ANotificationDuringServiceIsNotLost) {
  FakeProducer fake;
  ASSERT_FALSE(rr_[1]->addProducer(&fake));
  QueueNode* first = pool_.allocate();
  first->flags = flagsOf('F', 1);
  QueueNode* second = pool_.allocate();
  second->flags = flagsOf('F', 2);
  fake.nodes.push_back(first);
  {
    kelda::ReaderLock lock(root_->treeLock());
    fake.notify(1);
  }
  // While the entry is served, a second message arrives and notifies; the
  // producer reports no more, as it saw its queue before the arrival.
  fake.duringDequeue = [&] {
    kelda::ReaderLock lock(root_->treeLock());
    fake.notify(1);
    // The message itself shows only to the next dequeue.
    fake.duringDequeue = [&] { fake.nodes.push_back(second); };
  };
  EXPECT_EQ(drain(), "F1 F2 ");
  kelda::WriterLock lock(root_->treeLock());
  rr_[1]->detach(fake.cookie_, &fake);
}

TEST_F(SchedulerTest, ADetachedEntryInTheReadyListIsFreedWithoutCallingItsProducer) {
  auto fake = std::make_unique<FakeProducer>();
  ASSERT_FALSE(rr_[2]->addProducer(fake.get()));
  {
    kelda::ReaderLock lock(root_->treeLock());
    fake->notify(2);
  }
  send('B', 1);
  {
    kelda::WriterLock lock(root_->treeLock());
    rr_[2]->detach(fake->cookie_, fake.get());
  }
  fake.reset();  // a call into it now would touch freed memory
  EXPECT_EQ(drain(), "B1 ");
}

TEST(SchedulerDeathTest, DestroyedWithProducersStillAttachedEndsTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_DEATH(
      {
        QueueNodePool pool(1);
        boost::intrusive_ptr<TestRoot> root(new TestRoot(&pool));
        boost::intrusive_ptr<PrioScheduler> prio(new PrioScheduler);
        root->attachProducer(prio.get());
        FakeProducer fake;  // attaches without holding a reference
        prio->addProducer(&fake, 1);
        prio.reset();
      },
      "net::messaging::PrioScheduler::~PrioScheduler.*PrioScheduler destructed with producers "
      "still attached");
  EXPECT_DEATH(
      {
        QueueNodePool pool(1);
        boost::intrusive_ptr<TestRoot> root(new TestRoot(&pool));
        boost::intrusive_ptr<RRScheduler> rr(new RRScheduler);
        root->attachProducer(rr.get());
        FakeProducer fake;
        rr->addProducer(&fake);
        rr.reset();
      },
      "net::messaging::RRScheduler::~RRScheduler.*RRScheduler destructed with producers still "
      "attached");
}

}  // namespace
}  // namespace messaging
}  // namespace net
