// Enqueue-to-dequeue throughput of the send path (session queue bundle, queue,
// round-robin and priority schedulers, tree root) with several senders and one
// consumer, beside a std::mutex + std::deque queue and boost::lockfree::queue
// moving the same messages between the same threads.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/lockfree/queue.hpp>

#include "common/classlib/singleton.h"
#include "net/messaging/testing/fakepeertable.h"

namespace {

using net::messaging::BufferVector;
using net::messaging::HeapBuffer;
using net::messaging::QueueNode;

constexpr long kMessagesPerRun = 400000;

boost::intrusive_ptr<BufferVector> sampleMessage() {
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  message->append(new HeapBuffer(64));
  return message;
}

// Runs `producers` threads that each send their share through `send` (which
// returns false to be retried) and one consumer that takes through `take`
// (false when nothing is there), until every message has arrived.
template <class Send, class Take>
void runOnce(int producers, Send send, Take take) {
  const long share = kMessagesPerRun / producers;
  const long total = share * producers;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (long i = 0; i < share; ++i) {
        while (!send(p, i)) std::this_thread::yield();
      }
    });
  }
  long received = 0;
  while (received < total) {
    if (take()) {
      ++received;
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& thread : threads) thread.join();
}

void BM_SendPath(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  net::messaging::testing::TestSendService service(4096);
  std::vector<std::unique_ptr<net::messaging::testing::TestSendService::Session>> sessions;
  for (int p = 0; p < producers; ++p) sessions.push_back(service.join(5000 + p, 0, 1024));
  const Guid destination = Guid::generate();
  auto root = service.peers->addPeer(destination);
  auto message = sampleMessage();
  for (auto _ : state) {
    runOnce(
        producers,
        [&](int p, long i) {
          return !sessions[p]->send(destination, 2, static_cast<std::uint32_t>(i), message);
        },
        [&] {
          QueueNode* node = root->dequeue();
          if (node == nullptr) return false;
          service.pool.release(node);
          return true;
        });
  }
  state.SetItemsProcessed(state.iterations() * (kMessagesPerRun / producers) * producers);
}

void BM_MutexDeque(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  std::mutex mutex;
  std::deque<boost::intrusive_ptr<BufferVector>> queue;
  auto message = sampleMessage();
  for (auto _ : state) {
    runOnce(
        producers,
        [&](int, long) {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(message);
          return true;
        },
        [&] {
          boost::intrusive_ptr<BufferVector> taken;
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (queue.empty()) return false;
            taken = std::move(queue.front());
            queue.pop_front();
          }
          return true;
        });
  }
  state.SetItemsProcessed(state.iterations() * (kMessagesPerRun / producers) * producers);
}

void BM_BoostLockfreeQueue(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  boost::lockfree::queue<BufferVector*> queue(4096);
  auto message = sampleMessage();
  for (auto _ : state) {
    runOnce(
        producers,
        [&](int, long) {
          // The queue holds plain pointers: take the reference by hand.
          intrusive_ptr_add_ref(message.get());
          if (queue.bounded_push(message.get())) return true;
          intrusive_ptr_release(message.get());
          return false;
        },
        [&] {
          BufferVector* taken = nullptr;
          if (!queue.pop(taken)) return false;
          intrusive_ptr_release(taken);
          return true;
        });
  }
  state.SetItemsProcessed(state.iterations() * (kMessagesPerRun / producers) * producers);
}

BENCHMARK(BM_SendPath)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostLockfreeQueue)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The queues' counters are process-wide singletons.
  SingletonMgr singletons;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
