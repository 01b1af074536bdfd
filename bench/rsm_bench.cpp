// A client command's road on a one-node replicated state machine whose
// replica performs at once: execute() posts, the command is performed on the
// in-memory application and the callback runs, all before execute() returns.
// Baseline: a bare kelda::Waitable round trip on the same kind of loop.
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "bench/bench_instance.h"
#include "common/classlib/eventloop.h"
#include "common/classlib/guid.h"
#include "common/classlib/waitable.h"
#include "raru/paxos/host/replicator.h"
#include "raru/paxos/host/testing/fakesession.h"
#include "raru/paxos/host/testing/testroles.h"
#include "raru/paxos/roles/testing/memorystore.h"

namespace {

using namespace raru::paxos;

void BM_ExecuteToCallback(benchmark::State& state) {
  kelda::EventLoop loop("rsmbench", 20, 60);
  testing::MemoryStore store;
  auto roles = boost::make_shared<testing::TestRoleFactory>();
  roles->script(0).performNow = true;
  testing::FakeSessionProvider sessions;
  auto replicator = Replicator::create(
      Guid::generate(), boost::make_shared<testing::MemoryStateMachineFactory>(store), roles,
      boost::make_shared<testing::MemoryStorageProvider>(store), sessions, 15, loop, true);
  boost::thread thread;
  kelda::startEventLoopThread(loop, thread);
  auto rsm = replicator->createStateMachine("bench");
  std::int64_t completed = 0;
  for (auto _ : state) {
    boost::system::error_code ec;
    rsm->execute(
        "x", [&](const boost::system::error_code&, const std::string&) { ++completed; }, ec);
  }
  loop.stop();
  thread.join();
  rsm.reset();
  replicator.reset();
  if (completed != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("lost");
}
BENCHMARK(BM_ExecuteToCallback)->UseRealTime();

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

}  // namespace

int main(int argc, char** argv) {
  return runBenchmarks(argc, argv);
}
