// Timer thread task set: 100,000 tasks of equal delay scheduled, then all
// cancelled in scheduling order (the pattern of per-call time-outs), beside a
// baseline doing the same work under a mutex with a std::multimap by deadline
// and a std::unordered_map from id to the multimap entry.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_instance.h"
#include "common/classlib/clock.h"
#include "common/timer/timer.h"

namespace {

constexpr int kTasks = 100000;
constexpr std::int64_t kDelayMicros = 3600LL * 1000 * 1000;  // an hour: none runs

void BM_TimerScheduleCancel100k(benchmark::State& state) {
  Timer timer("bench");
  std::vector<Timer::Handle> handles;
  handles.reserve(kTasks);
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) handles.push_back(timer.schedule([] {}, kDelayMicros));
    for (Timer::Handle& handle : handles) handle.cancel();
    handles.clear();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_TimerScheduleCancel100k)->Unit(benchmark::kMillisecond);

// The same work as Timer::schedule and Handle::cancel without a thread: lock,
// clock reading, record on the heap, two containers.
class MapTaskSet {
 public:
  struct Task {
    std::function<void()> function;
    std::uint64_t id;
    std::uint64_t deadline;
  };

  std::uint64_t schedule(std::function<void()> function, std::int64_t delayMicros) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_.update();
    const std::uint64_t id = nextId_++;
    const std::uint64_t deadline = clock_.millis() + static_cast<std::uint64_t>(delayMicros / 1000);
    auto task = std::make_unique<Task>(Task{std::move(function), id, deadline});
    auto entry = byDeadline_.emplace(deadline, std::move(task));
    byId_.emplace(id, entry);
    return id;
  }

  void cancel(std::uint64_t id) {
    std::unique_ptr<Task> released;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = byId_.find(id);
      if (found == byId_.end()) return;
      released = std::move(found->second->second);
      byDeadline_.erase(found->second);
      byId_.erase(found);
    }
  }

 private:
  using ByDeadline = std::multimap<std::uint64_t, std::unique_ptr<Task>>;
  std::mutex mutex_;
  kelda::Timestamp clock_;
  std::uint64_t nextId_ = 1;
  ByDeadline byDeadline_;
  std::unordered_map<std::uint64_t, ByDeadline::iterator> byId_;
};

void BM_MapScheduleCancel100k(benchmark::State& state) {
  MapTaskSet set;
  std::vector<std::uint64_t> ids;
  ids.reserve(kTasks);
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) ids.push_back(set.schedule([] {}, kDelayMicros));
    for (std::uint64_t id : ids) set.cancel(id);
    ids.clear();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_MapScheduleCancel100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}
