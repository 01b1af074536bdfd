// Throughput of kelda::Executor against boost::asio::thread_pool, measured in
// the same run: batches of trivial closures are submitted from one thread and
// drained by the pool's workers.

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/classlib/singleton.h"
#include "common/thread/executor.h"

namespace {

constexpr int kBatch = 1000;

void waitFor(const std::atomic<std::int64_t>& done, std::int64_t target) {
  while (done.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_ExecutorSubmit(benchmark::State& state) {
  kelda::Executor executor("bench", static_cast<std::uint32_t>(state.range(0)), 0);
  executor.start();
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      executor.submit([&done] { done.fetch_add(1, std::memory_order_release); });
    }
    target += kBatch;
    waitFor(done, target);
  }
  executor.stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_AsioThreadPoolPost(benchmark::State& state) {
  boost::asio::thread_pool pool(static_cast<std::size_t>(state.range(0)));
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      boost::asio::post(pool, [&done] { done.fetch_add(1, std::memory_order_release); });
    }
    target += kBatch;
    waitFor(done, target);
  }
  pool.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ExecutorSubmit)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_AsioThreadPoolPost)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Executors log through the logging facade, which needs the singleton
  // registry and an installation tree; the log goes to a scratch directory.
  ::setenv("DISABLE_SINGLETON_LEAK_CHECK", "1", 1);
  ::unsetenv("KELDA_LOG4CXXCFG");
  SingletonMgr singletons;
  setGlobalInstanceId(0);
  std::string scratch =
      (std::filesystem::temp_directory_path() / "quorumd-executor-bench-XXXXXX").string();
  if (::mkdtemp(scratch.data()) == nullptr) return 1;
  const std::filesystem::path install(scratch);
  std::filesystem::create_directories(install / "var/keldafs/0/myconf/static");
  std::ofstream(install / "var/keldafs/0/myconf/static/keldafs.xml")
      << "<?xml version=\"1.0\"?>\n<root><Logging><LogLevel>ERROR</LogLevel></Logging></root>\n";
  ::setenv("RIZIROV_INSTALL_DIR", scratch.c_str(), 1);
  std::filesystem::current_path(install);  // relative log file names land here

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::current_path("/");
  std::error_code ignored;
  std::filesystem::remove_all(install, ignored);
  return 0;
}
