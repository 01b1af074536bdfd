#pragma once

#include <cstdint>

namespace raru {
namespace paxos {
namespace sim {

// The one source of chance of a simulated schedule: splitmix64, so that a
// seed gives the same schedule on every machine and library (the standard
// distributions are not specified bit for bit). A plain value; single thread.
class SimRandom {
 public:
  explicit SimRandom(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // A number in [0, n); 0 when n is 0. The slight bias of the modulo does not
  // matter for choosing schedules.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

  // A number in [low, high]; low when high < low.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    return high < low ? low : low + below(high - low + 1);
  }

  // True with probability p (p <= 0 never, p >= 1 always).
  bool chance(double p) {
    if (p <= 0) return false;
    if (p >= 1) return true;
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0) < p;
  }

 private:
  std::uint64_t state_;
};

}  // namespace sim
}  // namespace paxos
}  // namespace raru
