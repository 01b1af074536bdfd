// The baselines a vault decision is built from, measured in the same run as
// the bench's own rows: one SQLite WAL FULL commit, one TCP round trip on
// loopback, and a follower's fsyncs counted with strace. Bench code: one
// translation unit per program includes it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/vault_cluster.h"

namespace benchcluster {

// `commits` single-row commits of a `valueBytes` row to a new database in
// `dir`, in WAL mode with synchronous FULL as the vault store opens it.
// Throws std::runtime_error when the database cannot be opened or written.
inline Figures sqliteCommits(const std::filesystem::path& dir, int commits,
                             std::size_t valueBytes) {
  const auto path = dir / "baseline.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    throw std::runtime_error("baseline database");
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "REPLACE INTO t (k, v) VALUES (?, ?)", -1, &insert, nullptr);
  const std::string value(valueBytes, 'v');
  Figures figures;
  const auto begin = Clock::now();
  for (int i = 0; i < commits; ++i) {
    const auto start = Clock::now();
    sqlite3_bind_int(insert, 1, i % 100);
    sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("baseline insert");
    sqlite3_reset(insert);
    figures.latencies.push_back(micros(Clock::now() - start));
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return figures;
}

// `trips` round trips of 64 bytes to an echo thread over loopback TCP
// (TCP_NODELAY). Throws std::runtime_error when the socket pair cannot be
// set up or a read fails.
inline Figures tcpRoundTrips(int trips) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("loopback listener");
  }
  std::thread echo([listener] {
    const int peer = ::accept(listener, nullptr, nullptr);
    char byte[64];
    for (ssize_t n; (n = ::read(peer, byte, sizeof(byte))) > 0;) {
      if (::write(peer, byte, static_cast<std::size_t>(n)) != n) break;
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    throw std::runtime_error("loopback connect");
  }
  Figures figures;
  char buffer[64] = {};
  const auto begin = Clock::now();
  for (int i = 0; i < trips; ++i) {
    const auto start = Clock::now();
    if (::write(client, buffer, sizeof(buffer)) != static_cast<ssize_t>(sizeof(buffer))) break;
    for (std::size_t got = 0; got < sizeof(buffer);) {
      const ssize_t n = ::read(client, buffer + got, sizeof(buffer) - got);
      if (n <= 0) throw std::runtime_error("loopback read");
      got += static_cast<std::size_t>(n);
    }
    figures.latencies.push_back(micros(Clock::now() - start));
  }
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  ::close(client);
  echo.join();
  ::close(listener);
  return figures;
}

// Runs strace -c (-w: wall time inside each call) on `pid` while `work`
// runs; the fsync and fdatasync calls it counted and their seconds, or
// calls -1 when strace could not attach.
inline std::pair<long, double> straceSyncs(pid_t pid, const std::filesystem::path& out,
                                           const std::function<void()>& work) {
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string target = std::to_string(pid);
    ::execlp("strace", "strace", "-qq", "-f", "-c", "-w", "-e", "trace=fsync,fdatasync", "-o",
             out.c_str(), "-p", target.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attach
  work();
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(out);
  long calls = -1;
  double seconds = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // % time, seconds, usecs/call, calls, [errors,] syscall
    if (fields.size() >= 5 && (fields.back() == "fsync" || fields.back() == "fdatasync")) {
      calls = std::max(calls, 0L) + std::stol(fields[3]);
      seconds += std::stod(fields[1]);
    }
  }
  return {calls, seconds};
}

// CPU time of a process in seconds, from /proc (clock ticks).
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream words(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string word; words >> word;) fields.push_back(word);
  // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's CPU seconds and voluntary context switches.
inline std::pair<double, long> ownUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

// The calling thread's CPU seconds.
inline double threadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads named `name` (the name a thread gave
// itself, e.g. "RaruSvcEvtLoop"), from /proc (clock ticks); 0 when none.
inline double threadsCpuSeconds(const std::string& name) {
  double seconds = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.compare(open + 1, close - open - 1, name) != 0) continue;
    std::istringstream words(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (fields.size() < 13) continue;
    seconds +=
        (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

// The figures file for bench/etcd_compare: "<row>\t<p50 ms>\t<p99 ms>\t<ops/s>",
// or a name and its values.
class Results {
 public:
  explicit Results(const std::string& path) {
    if (!path.empty()) out_.open(path);
  }
  void row(const std::string& name, Figures& figures) {
    if (!out_.is_open()) return;
    const double ops =
        figures.seconds > 0 ? static_cast<double>(figures.latencies.size()) / figures.seconds : 0;
    out_ << name << '\t' << figures.percentile(0.50) / 1000 << '\t'
         << figures.percentile(0.99) / 1000 << '\t' << ops << '\n';
    out_.flush();
  }
  void count(const std::string& name, double value) { values(name, {value}); }
  void values(const std::string& name, const std::vector<double>& values) {
    if (!out_.is_open()) return;
    out_ << name;
    for (const double value : values) out_ << '\t' << value;
    out_ << '\n';
    out_.flush();
  }

 private:
  std::ofstream out_;
};

// The floor both benches print first, measured in the same run: one SQLite
// WAL FULL commit of a `valueBytes` row (in `dir`) and one loopback TCP round
// trip. Returns the commit's p50 in microseconds. Throws as sqliteCommits
// and tcpRoundTrips do.
inline double storageAndNetworkBaselines(const std::filesystem::path& dir, std::size_t valueBytes,
                                         Results& results) {
  double commit = 0;
  {
    Figures figures = sqliteCommits(dir, 2000, valueBytes);
    figures.print("sqlite WAL FULL commit (100-byte row)");
    results.row("base_sqlite", figures);
    commit = figures.percentile(0.50);
  }
  {
    Figures figures = tcpRoundTrips(5000);
    figures.print("tcp loopback round trip (64 bytes)");
    results.row("base_tcp", figures);
  }
  return commit;
}

}  // namespace benchcluster
