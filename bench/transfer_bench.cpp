// The state transfer and the quorum read over the simulated network, with
// the real Sergeant and Spy, in one thread on virtual time with links of
// zero latency and no rate bound: what is measured is the work of the
// roles, the dispatch and the in-memory state machine, not a network.
// Baselines, same run: one memcpy of the transferred bytes.
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_instance.h"
#include "tools/paxossim/simtransfer.h"

namespace {

using namespace raru::paxos;

constexpr std::uint64_t kSecond = 1000000;
constexpr std::size_t kStateBytes = 64u * 1024 * 1024;
constexpr std::size_t kFragmentBytes = 100u * 1024;

sim::TransferGroup::Options zeroLatency(int nodes) {
  sim::TransferGroup::Options options;
  options.nodes = nodes;
  options.latencyMicros = 0;
  options.maxFragmentSize = kFragmentBytes;
  return options;
}

// Node 1 takes the 64 MiB state of node 0 (entries of 100 KiB, so that the
// stream is 64 MiB and a little framing) in 100 KiB fragments, again and
// again from an empty state.
void BM_StateTransfer64MiB(benchmark::State& state) {
  sim::TransferGroup group(zeroLatency(2));
  auto& source = group.store(0).apps["sm"];
  const std::size_t entries = kStateBytes / kFragmentBytes;
  for (std::size_t i = 0; i < entries; ++i)
    source.log.push_back({makeProposalId(std::string(16, 'c'), static_cast<std::int64_t>(i)),
                          static_cast<std::int64_t>(i + 1),
                          std::string(kFragmentBytes, static_cast<char>('a' + i % 26))});
  source.lastExecuted = static_cast<std::int64_t>(entries);
  const auto empty = group.store(1).apps["sm"];
  int completes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    group.store(1).apps["sm"] = empty;
    state.ResumeTiming();
    group.requestSync(1);
    if (!group.runUntil([&] { return group.syncCompletes(1) > completes; }, 600 * kSecond)) {
      state.SkipWithError("the transfer did not complete");
      return;
    }
    ++completes;
  }
  if (group.store(1).apps["sm"].log.size() != entries) state.SkipWithError("state not installed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kStateBytes));
}
BENCHMARK(BM_StateTransfer64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy64MiB(benchmark::State& state) {
  std::vector<char> from(kStateBytes, 'a');
  std::vector<char> to(kStateBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kStateBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kStateBytes));
}
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// One quorum read after the other at node 0 of a 3-node group: msg_read to
// every replica (its own through its loop), answers until a majority with
// its own.
void BM_QuorumRead3Nodes(benchmark::State& state) {
  sim::TransferGroup group(zeroLatency(3));
  for (int node = 0; node < 3; ++node) group.store(node).apps["sm"].lastExecuted = 100 + node;
  for (auto _ : state) {
    const auto result = group.read(0, kSecond);
    if (!group.runUntil([&] { return result->done; }, 10 * kSecond) || !result->success) {
      state.SkipWithError("the read did not complete");
      return;
    }
  }
  state.counters["reads/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QuorumRead3Nodes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}
