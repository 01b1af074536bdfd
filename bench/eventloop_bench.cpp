// Event loop figures beside plain Boost.Asio doing the same work:
//   - post-to-run throughput: closures posted by 1 or 4 threads until all ran
//     (baseline: an io_context run by one thread, as many threads posting);
//   - Waitable round trip: post a call, wait for it (baseline: asio post and a
//     std::promise);
//   - start and stop of 10,000 timers (baseline: 10,000 asio steady_timers
//     armed and cancelled).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/singleton.h"
#include "common/classlib/thread.h"
#include "platform/environment.h"

namespace {

namespace pt = boost::posix_time;

constexpr int kBatch = 100000;  // closures per iteration, split over the posters
constexpr int kTimers = 10000;

// Counts the closures that ran and wakes the benchmark thread after the last.
struct Completion {
  std::atomic<int> ran{0};
  int target = 0;
  event done{event::kAutomaticReset, false};

  void reset(int n) {
    ran = 0;
    target = n;
  }
  // The closure both executors run.
  auto closure() {
    return [this] {
      if (ran.fetch_add(1, std::memory_order_relaxed) + 1 == target) done.set();
    };
  }
};

// Posts `kBatch` closures from `posters` threads through `post`.
template <typename Post>
void postBatch(int posters, Completion& completion, Post post) {
  std::vector<std::thread> threads;
  for (int p = 0; p < posters; ++p) {
    threads.emplace_back([&, p] {
      const int count = kBatch / posters + (p < kBatch % posters ? 1 : 0);
      for (int i = 0; i < count; ++i) post(completion.closure());
    });
  }
  for (auto& t : threads) t.join();
}

void BM_EventLoopPostToRun(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  kelda::EventLoop loop("bench", 20, 60);
  boost::thread thread;
  kelda::startEventLoopThread(loop, thread);
  Completion completion;
  for (auto _ : state) {
    completion.reset(kBatch);
    postBatch(posters, completion, [&loop](auto&& closure) { loop.post(closure); });
    completion.done.wait();
  }
  loop.stop();
  thread.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventLoopPostToRun)->ArgName("posters")->Arg(1)->Arg(4)->UseRealTime();

void BM_AsioPostToRun(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  Completion completion;
  for (auto _ : state) {
    completion.reset(kBatch);
    postBatch(posters, completion,
              [&context](auto&& closure) { boost::asio::post(context, closure); });
    completion.done.wait();
  }
  work.reset();
  runner.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AsioPostToRun)->ArgName("posters")->Arg(1)->Arg(4)->UseRealTime();

void BM_WaitableRoundTrip(benchmark::State& state) {
  kelda::EventLoop loop("roundtrip", 20, 60);
  boost::thread thread;
  kelda::startEventLoopThread(loop, thread);
  for (auto _ : state) {
    kelda::Waitable call([] {});
    call.postTo(loop);
    call.wait();
  }
  loop.stop();
  thread.join();
}
BENCHMARK(BM_WaitableRoundTrip)->UseRealTime();

void BM_AsioPromiseRoundTrip(benchmark::State& state) {
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  for (auto _ : state) {
    std::promise<void> promise;
    boost::asio::post(context, [&promise] { promise.set_value(); });
    promise.get_future().wait();
  }
  work.reset();
  runner.join();
}
BENCHMARK(BM_AsioPromiseRoundTrip)->UseRealTime();

// Durations spread over an hour, the same for both.
std::vector<std::int64_t> timerMillis() {
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> millis(1, 3600 * 1000);
  std::vector<std::int64_t> result;
  for (int i = 0; i < kTimers; ++i) result.push_back(millis(random));
  return result;
}

void BM_EventLoopStartStop10kTimers(benchmark::State& state) {
  kelda::EventLoop loop("timers", 20, 60);
  std::vector<std::shared_ptr<kelda::FunctionTimer>> timers;
  for (std::int64_t ms : timerMillis()) {
    timers.push_back(kelda::FunctionTimer::create([] {}, pt::milliseconds(ms)));
  }
  // Stepped on this thread, so that startTimer runs on the loop's thread
  // without a hand-over per timer.
  for (auto _ : state) {
    loop.post([&] {
      for (auto& timer : timers) loop.startTimer(timer);
      for (auto& timer : timers) loop.stopTimer(timer);
    });
    loop.runOnce();
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_EventLoopStartStop10kTimers);

void BM_AsioStartStop10kTimers(benchmark::State& state) {
  boost::asio::io_context context;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<boost::asio::steady_timer>(context));
  }
  const std::vector<std::int64_t> millis = timerMillis();
  for (auto _ : state) {
    for (int i = 0; i < kTimers; ++i) {
      timers[i]->expires_after(std::chrono::milliseconds(millis[i]));
      timers[i]->async_wait([](const boost::system::error_code&) {});
    }
    for (auto& timer : timers) timer->cancel();
    context.restart();
    context.poll();  // runs the cancelled handlers
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_AsioStartStop10kTimers);

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}
