// quorumd as a service under a real systemd: the unit that "quorumd install"
// writes, for a program and an installation in the system's folders and in a
// home folder, started, queried, killed, stopped and failing to start (for a
// fault of the configuration, and on a full disk), with the unit's own
// limits under a flood of connections and at an operator's `kill -HUP`, in a
// container that boots this machine's own systemd.
//
// Several of these containers may run at once (this suite's cases, another
// build's suite): each has its own name and cgroups (BootedContainer), and
// each start of the unit listens on a port picked right before it, checked
// to be held by the unit's own main process.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "arbiter/testing/bootedcontainer.h"
#include "arbiter/testing/connectionflood.h"
#include "arbiter/testing/quorumdprocess.h"
#include "arbiter/testing/smallfilesystem.h"
#include "common/classlib/testing/test_instance.h"
#include "net/messaging/testing/testnodeprocess.h"
#include "platform/descriptor_limit.h"
#include "testsupport/file_modes.h"
#include "testsupport/temp_dir.h"

namespace arbiter::testing {
namespace {

constexpr const char* kServiceUnit = "brakkar-rizirov.service";

// Where an operator put the program and the installation (as the container
// sees them), and the instance made on the host that is bound there.
struct ServiceLayout {
  const char* name;
  std::string program;
  std::string installDir;
  QuorumdInstance instance;
};

// How long a start or restart of the service may take, to its listening
// socket: quorumd built with the sanitizers starts slowly on a busy machine,
// and a restart comes only after the unit's 5 s.
constexpr std::chrono::seconds kServiceDeadline(120);

// The unit's status and journal, for failure messages.
std::string serviceReport(const BootedContainer& container) {
  return container.run({"systemctl", "status", "--no-pager", "--lines=0", kServiceUnit}).output +
         container.run({"journalctl", "--no-pager", "-o", "cat", "-u", kServiceUnit}).output;
}

// The unit's state in one line, for what a wait saw last.
std::string unitState(const BootedContainer& container) {
  std::string state;
  for (const char* property :
       {"ActiveState", "SubState", "Result", "MainPID", "NRestarts", "ExecMainStatus"}) {
    state += std::string(state.empty() ? "" : " ") + property + "=" +
             container.unitProperty(kServiceUnit, property);
  }
  return state;
}

// The journal of the unit holds `first` and, after it, `then`.
bool journalHolds(const BootedContainer& container, const std::string& first,
                  const std::string& then = {}) {
  const std::string journal =
      container.run({"journalctl", "--no-pager", "-o", "cat", "-u", kServiceUnit}).output;
  const auto at = journal.find(first);
  return at != std::string::npos && journal.find(then, at) != std::string::npos;
}

// Whether the socket that listens on the instance's endpoint is the unit's
// main process's. The container shares the host's network, so the socket
// shows in the host's table; another process may listen there (one that
// took the port while the service was down).
bool unitListens(const BootedContainer& container, const QuorumdInstance& instance) {
  const std::string inode = listeningSocketInode(instance.address, instance.port);
  if (inode.empty()) return false;
  const std::string pid = container.unitProperty(kServiceUnit, "MainPID");
  if (std::atol(pid.c_str()) <= 1) return false;
  // -lname takes a pattern, in which brackets would be a set.
  const auto found =
      container.run({"find", "/proc/" + pid + "/fd", "-lname", "socket:\\[" + inode + "\\]"});
  return found.output.find("/fd/") != std::string::npos;
}

// Starts the unit on a port picked now, and waits until its main process
// listens there. A port picked earlier (when the instance was made) may have
// been taken meanwhile by another test or suite, since they pick from the
// same range; a start that finds its port taken ("cannot listen on" it in
// the journal) is stopped and made again on another one, five times at most.
void startListening(const BootedContainer& container, QuorumdInstance& instance) {
  for (int attempt = 0;; ++attempt) {
    setListenPort(instance, net::messaging::testing::freePort(instance.address));
    const auto started = container.run({"systemctl", "start", kServiceUnit});
    ASSERT_EQ(started.status, 0) << started.output << serviceReport(container);
    const std::string taken = "cannot listen on " + instance.endpoint();
    bool portTaken = false;
    const bool listening = BootedContainer::waitFor(
        [&] {
          portTaken = journalHolds(container, taken);
          return portTaken || unitListens(container, instance);
        },
        kServiceDeadline);
    ASSERT_TRUE(listening) << "the unit did not listen on " << instance.endpoint() << " within "
                           << kServiceDeadline.count() << " s: " << unitState(container) << "\n"
                           << serviceReport(container);
    if (!portTaken) return;
    ASSERT_LT(attempt, 5) << serviceReport(container);
    ASSERT_EQ(container.run({"systemctl", "stop", kServiceUnit}).status, 0);
    container.run({"systemctl", "reset-failed", kServiceUnit});
  }
}

// Waits until the unit's main process listens, and asks it `info` from the
// host.
void expectInfoAnswered(const BootedContainer& container, const QuorumdInstance& instance) {
  ASSERT_TRUE(
      BootedContainer::waitFor([&] { return unitListens(container, instance); }, kServiceDeadline))
      << "the unit did not listen on " << instance.endpoint() << " within "
      << kServiceDeadline.count() << " s: " << unitState(container) << "\n"
      << serviceReport(container);
  // The listener opens before the vault databases, and group RPC joins its
  // session only after them: a call that arrives in between is dropped, and
  // its caller waits out its time-out. On a busy machine that window can
  // outlast arbctl's own start, so such a time-out is asked again, as an
  // operator would; any other answer stands.
  ArbctlResult info;
  for (int attempt = 0; attempt < 3; ++attempt) {
    info = runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
    if (info.line.find("waiting for the answer of") == std::string::npos) break;
  }
  EXPECT_EQ(info.status, 0) << info.line;
  EXPECT_EQ(info.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0")
      << serviceReport(container) << "\nquorumd's log:\n"
      << testsupport::readFile(instance.logFile());
}

// Waits until the unit runs a main process other than `before`, restarted
// by the unit (NRestarts above `restarts`: a restart that failed once more,
// for a port taken meanwhile, is followed by another), and returns it.
std::string waitForRestart(const BootedContainer& container, const std::string& before,
                           long restarts) {
  std::string pid;
  std::string seen;
  const bool restarted = BootedContainer::waitFor(
      [&] {
        pid = container.unitProperty(kServiceUnit, "MainPID");
        seen = unitState(container);
        return std::atol(container.unitProperty(kServiceUnit, "NRestarts").c_str()) > restarts &&
               container.unitProperty(kServiceUnit, "ActiveState") == "active" &&
               std::atol(pid.c_str()) > 1 && pid != before;
      },
      kServiceDeadline);
  EXPECT_TRUE(restarted) << "not restarted within " << kServiceDeadline.count()
                         << " s after process " << before << " ended; last seen: " << seen << "\n"
                         << serviceReport(container);
  return restarted ? pid : std::string();
}

// Boots the container of a test. Null, with the reason in `whyNot`, where
// none can run (and with a test failure when its systemd refuses the
// environment below). LeakSanitizer's check at exit stops the process's threads
// with ptrace, which the unit's system call filter refuses, and then fails
// the exit: a build with the sanitizers runs its services without it (the
// other tests of the program check for leaks).
std::unique_ptr<BootedContainer> bootForService(const std::vector<BootedContainer::Bind>& binds,
                                                std::string& whyNot) {
  auto container = BootedContainer::boot(binds, whyNot);
  if (!container) return nullptr;
  const auto set = container->run({"systemctl", "set-environment", "ASAN_OPTIONS=detect_leaks=0"});
  if (set.status != 0) {
    ADD_FAILURE() << "systemctl set-environment failed: " << set.output;
    whyNot = "its systemd did not take the environment";
    return nullptr;
  }
  return container;
}

// The container's systemd runs in a cgroup of its own: one shared with
// another container would mix their units' processes.
void expectOwnCgroup(const BootedContainer& container) {
  const std::string cgroup = container.initCgroup();
  EXPECT_NE(cgroup.find(container.machine()), std::string::npos)
      << "the container " << container.machine() << " runs in the cgroup \"" << cgroup << "\"";
}

// install, start, info, kill -9 and the restart, info, stop with status 0,
// and the modes of the log under the unit's umask.
void runLayout(const BootedContainer& container, ServiceLayout& layout) {
  const auto installed =
      container.run({layout.program, "install"}, {"RIZIROV_INSTALL_DIR=" + layout.installDir});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(installed.output, "Service installed successfully\n");
  // systemd reads every setting as meant: a path it parsed otherwise (an
  // escape, a specifier) would show as a warning.
  const auto verified = container.run(
      {"systemd-analyze", "verify", std::string("/etc/systemd/system/") + kServiceUnit});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
  ASSERT_EQ(container.run({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(startListening(container, layout.instance));
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(container, layout.instance));

  // A process id of 0 (no main process) must never reach kill: "kill -9 0"
  // would end the caller's own process group.
  const std::string killed = container.unitProperty(kServiceUnit, "MainPID");
  ASSERT_GT(std::atol(killed.c_str()), 1) << serviceReport(container);
  const long restarts = std::atol(container.unitProperty(kServiceUnit, "NRestarts").c_str());
  ASSERT_EQ(container.run({"kill", "-9", killed}).status, 0);
  ASSERT_FALSE(waitForRestart(container, killed, restarts).empty());
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(container, layout.instance));

  const auto stopped = container.run({"systemctl", "stop", kServiceUnit});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(container.unitProperty(kServiceUnit, "ActiveState"), "inactive");
  EXPECT_EQ(container.unitProperty(kServiceUnit, "Result"), "success");
  EXPECT_EQ(container.unitProperty(kServiceUnit, "ExecMainStatus"), "0")
      << serviceReport(container);

  const auto logDir = layout.instance.root / "log";
  EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(logDir)), "0700");
  EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(layout.instance.logFile())), "0600");
}

// The real quorumd on an installation whose disk the test fills: killed
// with -9 while the disk is full, the unit restarts it and it runs (its
// databases' clean-ups give way); a start that has to write (its vault
// database made afresh) fails with status 1, which the unit restarts every
// 5 s with SQLite's reason in the journal, until the test frees room and it
// answers.
void runOnAFullDisk(const BootedContainer& container, SmallFileSystem& disk,
                    ServiceLayout& layout) {
  const auto installed =
      container.run({layout.program, "install"}, {"RIZIROV_INSTALL_DIR=" + layout.installDir});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(container.run({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(startListening(container, layout.instance));
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(container, layout.instance));

  disk.fill();
  const std::string killed = container.unitProperty(kServiceUnit, "MainPID");
  ASSERT_GT(std::atol(killed.c_str()), 1) << serviceReport(container);
  ASSERT_EQ(container.run({"kill", "-9", killed}).status, 0);
  ASSERT_FALSE(waitForRestart(container, killed, 0).empty());
  EXPECT_LT(disk.freeBytes(), 4096u) << "the disk had room: the case shows nothing";
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(container, layout.instance));
  ASSERT_EQ(container.run({"systemctl", "stop", kServiceUnit}).status, 0);

  disk.freeRoom();
  std::filesystem::remove_all(layout.instance.instanceDir() / "raru");
  disk.fill();
  container.run({"systemctl", "start", kServiceUnit});
  // Restarted again and again, never left failed.
  std::string seen;
  EXPECT_TRUE(BootedContainer::waitFor(
      [&] {
        seen = unitState(container);
        return std::atol(container.unitProperty(kServiceUnit, "NRestarts").c_str()) >= 2 &&
               container.unitProperty(kServiceUnit, "ExecMainStatus") == "1";
      },
      kServiceDeadline))
      << "last seen: " << seen << "\n"
      << serviceReport(container);
  EXPECT_NE(container.unitProperty(kServiceUnit, "ActiveState"), "failed")
      << serviceReport(container);
  EXPECT_TRUE(BootedContainer::waitFor([&] {
    return journalHolds(container, "Rizirov Start failed... failed with 1: ",
                        "Failed to open Raru database: Unable to open database: database or "
                        "disk is full");
  })) << serviceReport(container);

  disk.freeRoom();
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(container, layout.instance));
  EXPECT_EQ(container.unitProperty(kServiceUnit, "ActiveState"), "active");
  ASSERT_EQ(container.run({"systemctl", "stop", kServiceUnit}).status, 0);
}

// One container for every case, since its boot is most of the time: each
// layout in turn, then a failed start for a fault of the configuration on
// the unit of the last, then an installation on a small disk.
TEST(QuorumdUnderSystemd, TheInstalledUnitRunsWhereverItIsInstalledAndStopsAfterAFailedStart) {
  TestInstance::get();
  if (const std::string whyNot = BootedContainer::whyNotHere(); !whyNot.empty()) {
    GTEST_SKIP() << "No container here: " << whyNot;
  }
  // The issue's size: 8 MiB, which the test fills.
  std::string whyNoDisk;
  const auto disk = SmallFileSystem::mount(8, whyNoDisk);
  if (!disk) GTEST_SKIP() << "No small file system here: " << whyNoDisk;
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  std::vector<ServiceLayout> layouts = {
      {"program in /opt, installation in /var/lib", "/opt/rizirov/bin/quorumd", "/var/lib/rizirov",
       makeQuorumdInstance("127.0.0.1")},
      // Where scripts/run builds it, and a folder name that systemd's
      // settings must escape (a blank, a specifier, a separator).
      {"program and installation under /home", "/home/op/quorumd/build/release/bin/quorumd",
       "/home/op/rizirov 50%:x", makeQuorumdInstance("127.0.0.1")},
  };
  ServiceLayout small = {"installation on a small disk", "/opt/rizirov/bin/quorumd",
                         "/srv/rizirov-small",
                         makeQuorumdInstance("127.0.0.1", std::nullopt, disk->path() / "rizirov")};
  std::vector<BootedContainer::Bind> binds;
  for (const ServiceLayout& layout : layouts) {
    binds.push_back({program, layout.program, true});
    binds.push_back({layout.instance.root, layout.installDir, false});
  }
  binds.push_back({small.instance.root, small.installDir, false});
  std::string whyNot;
  const auto container = bootForService(binds, whyNot);
  if (!container) GTEST_SKIP() << "No container here: " << whyNot;
  expectOwnCgroup(*container);

  const std::string unitFile = std::string("/etc/systemd/system/") + kServiceUnit;
  for (ServiceLayout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ASSERT_NO_FATAL_FAILURE(runLayout(*container, layout));
    if (&layout != &layouts.back()) {
      ASSERT_EQ(container->run({"rm", unitFile}).status, 0);
      ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);
    }
  }

  // A fault of the configuration is not mended by starting again: the unit
  // stays failed with status 78, with the reason in the journal, rather than
  // restart every 5 s.
  const QuorumdInstance& instance = layouts.back().instance;
  const std::string config = testsupport::readFile(instance.configFile());
  const auto rootEnd = config.rfind("</root>");
  ASSERT_NE(rootEnd, std::string::npos) << config;
  testsupport::writeFile(instance.configFile(),
                         config.substr(0, rootEnd) +
                             "<Sqlite><MemorySlabSizeMB>lots</MemorySlabSizeMB></Sqlite>\n" +
                             config.substr(rootEnd));
  container->run({"systemctl", "start", kServiceUnit});
  ASSERT_TRUE(BootedContainer::waitFor(
      [&] { return container->unitProperty(kServiceUnit, "ActiveState") == "failed"; },
      kServiceDeadline))
      << unitState(*container) << "\n"
      << serviceReport(*container);
  EXPECT_EQ(container->unitProperty(kServiceUnit, "Result"), "exit-code");
  EXPECT_EQ(container->unitProperty(kServiceUnit, "ExecMainStatus"), "78")
      << serviceReport(*container);
  // An explicit start counts restarts from 0.
  EXPECT_EQ(container->unitProperty(kServiceUnit, "NRestarts"), "0") << serviceReport(*container);
  EXPECT_TRUE(BootedContainer::waitFor([&] {
    return journalHolds(*container, "Rizirov Start failed... failed with 78: ",
                        "/Sqlite/MemorySlabSizeMB: \"lots\" is not a valid 32-bit integer");
  })) << serviceReport(*container);
  testsupport::writeFile(instance.configFile(), config);
  ASSERT_EQ(container->run({"systemctl", "reset-failed", kServiceUnit}).status, 0);
  ASSERT_EQ(container->run({"rm", unitFile}).status, 0);
  ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);

  SCOPED_TRACE(small.name);
  runOnAFullDisk(*container, *disk, small);
}

// The unit's own limits, as an operator meets them: its descriptor limit
// holds a flood of idle connections within quorumd's bounds (8 from each of
// 250 addresses, each opened again when quorumd closes it), so that a cluster
// node whose connection is cut during the flood gets back in and arbctl is
// answered; and `kill -HUP`, an operator's habit for "reload", leaves the
// same process running, answering, with one line in the journal.
TEST(QuorumdUnderSystemd, TheUnitsLimitsHoldAFloodAndAHangupStopsNothing) {
  TestInstance::get();
  if (const std::string whyNot = BootedContainer::whyNotHere(); !whyNot.empty()) {
    GTEST_SKIP() << "No container here: " << whyNot;
  }
  constexpr int kFloodSources = 250;
  constexpr int kFloodPerSource = 8;
  constexpr std::uint64_t kFloodSize = kFloodSources * kFloodPerSource;
  // The flood's own descriptors, in this process.
  std::error_code error;
  if (platform::raiseDescriptorLimit(error).soft < kFloodSize + 256) {
    GTEST_SKIP() << "this process cannot hold the flood's " << kFloodSize << " descriptors";
  }
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  std::string whyNot;
  const auto container = bootForService(
      {{program, "/opt/rizirov/bin/quorumd", true}, {instance.root, "/var/lib/rizirov", false}},
      whyNot);
  if (!container) GTEST_SKIP() << "No container here: " << whyNot;
  expectOwnCgroup(*container);
  const auto installed = container->run({"/opt/rizirov/bin/quorumd", "install"},
                                        {"RIZIROV_INSTALL_DIR=/var/lib/rizirov"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(startListening(*container, instance));
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(*container, instance));
  const std::string pid = container->unitProperty(kServiceUnit, "MainPID");
  ASSERT_GT(std::atol(pid.c_str()), 1) << serviceReport(*container);
  const std::string limits = container->run({"cat", "/proc/" + pid + "/limits"}).output;
  EXPECT_NE(limits.find("Max open files            8192                 8192"), std::string::npos)
      << limits;

  {
    SCOPED_TRACE("kill -HUP");
    ASSERT_EQ(container->run({"kill", "-HUP", pid}).status, 0);
    EXPECT_TRUE(BootedContainer::waitFor([&] {
      return journalHolds(*container, "Received SIGHUP: quorumd has nothing to reload and runs on");
    })) << unitState(*container)
        << "\n"
        << serviceReport(*container);
    EXPECT_EQ(container->unitProperty(kServiceUnit, "ActiveState"), "active");
    EXPECT_EQ(container->unitProperty(kServiceUnit, "MainPID"), pid);
    EXPECT_EQ(container->unitProperty(kServiceUnit, "NRestarts"), "0");
    ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(*container, instance));
    EXPECT_EQ(container->unitProperty(kServiceUnit, "MainPID"), pid) << serviceReport(*container);
  }

  {
    SCOPED_TRACE("flood");
    // A cluster node, in before the flood; it connects from its own address.
    using net::messaging::testing::kNodeDeadline;
    net::messaging::testing::NodeSetup nodeSetup =
        net::messaging::testing::makeNodeDir("127.0.0.1");
    auto node = net::messaging::testing::startNode(nodeSetup);
    std::string answer;
    const auto peerIn = [&] { return peerWhileFlooded(*node, instance, answer); };
    ASSERT_GE(peerIn().count(), 0) << answer;

    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::make_address(instance.address),
                                                instance.port);
    ConnectionFlood flood(target, floodSources(201, kFloodSources), kFloodPerSource);
    // At full strength: quorumd closes what its bounds do not hold, and each
    // comes again.
    ASSERT_TRUE(flood.waitForFullStrength(kNodeDeadline)) << flood.summary();

    node->kill();
    node = net::messaging::testing::startNode(nodeSetup);
    const auto backIn = peerIn();
    EXPECT_GE(backIn.count(), 0) << answer << "; " << flood.summary();
    const auto asked = std::chrono::steady_clock::now();
    const ArbctlResult info =
        runArbctl(TestInstance::get().freshDir(), "127.0.0.1", instance.endpoint(), "info");
    const auto answered = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(info.line, "info " + instance.guid + " 1252 1252 1252 0 Release 1.0.0.0")
        << flood.summary() << "\n"
        << serviceReport(*container);
    const std::string held = container->run({"sh", "-c", "ls /proc/" + pid + "/fd | wc -l"}).output;
    std::cout << "under the unit: " << flood.summary() << "; quorumd held "
              << held.substr(0, held.find('\n')) << " descriptors; the node was back in after "
              << backIn.count() << " ms; arbctl info answered after " << answered.count() << " ms"
              << std::endl;
    EXPECT_EQ(container->unitProperty(kServiceUnit, "MainPID"), pid) << serviceReport(*container);
  }

  const auto stopped = container->run({"systemctl", "stop", kServiceUnit});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(container->unitProperty(kServiceUnit, "Result"), "success");
  EXPECT_EQ(container->unitProperty(kServiceUnit, "ExecMainStatus"), "0")
      << serviceReport(*container);
}

// Each way out of the sandbox, tried once by a program that the unit's
// sandbox runs in quorumd's place: a line "<what>: done" when it worked,
// "<what>: refused" when it did not, written where the unit may write.
// clang-format off
constexpr const char* kSandboxProbe = R"probe(#!/bin/sh
try() {
  what=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "$what: done"; else echo "$what: refused"; fi
}
{
  try "the service manager writes /etc" systemd-run --wait --quiet --collect /bin/sh -c 'id -u >/etc/escaped-manager'
  try "the bus has the service manager write /etc" busctl --system -- call org.freedesktop.systemd1 /org/freedesktop/systemd1 org.freedesktop.systemd1.Manager StartTransientUnit 'ssa(sv)a(sa(sv))' escaped-bus.service fail 2 Type s oneshot ExecStart 'a(sasb)' 1 /bin/sh 3 /bin/sh -c 'id -u >/etc/escaped-bus' false 0
  try "a local socket (syslog)" logger -t sandbox-probe "a line from the sandbox"
  try "a write to /etc" touch /etc/escaped-file
  try "a write to /dev/shm" touch /dev/shm/escaped
  try "a write to a terminal of root's" sh -c 'for t in /dev/pts/[0-9]*; do echo escaped >"$t" || exit 1; done'
  try "a write to /dev/hugepages" touch /dev/hugepages/escaped
  try "the host's shared memory" sh -c 'ipcs -m | grep -q "^0x"'
  try "the host's message queues" test -e /dev/mqueue/host-queue
  try "a write to its installation" touch "$RIZIROV_INSTALL_DIR/sandbox-probe"
} >"$RIZIROV_INSTALL_DIR/sandbox-report"
)probe";
// clang-format on

// The unit `unit` with `program` in quorumd's place, run once (Type=oneshot,
// no restart): every setting of its sandbox as install wrote it.
std::string unitRunning(const std::string& unit, const std::string& program) {
  std::istringstream lines(unit);
  std::string line;
  std::string probe;
  while (std::getline(lines, line)) {
    if (line.rfind("ExecStart=", 0) == 0) {
      line = "ExecStart=" + program;
    } else if (line == "Type=simple") {
      line = "Type=oneshot";
    } else if (line.rfind("Restart", 0) == 0) {
      continue;
    }
    probe += line + "\n";
  }
  return probe;
}

// The unit of a root's installation (the one README's steps make) lets the
// service write nothing outside its installation, neither itself nor through
// another program: a program run with the unit's sandbox in quorumd's place
// reaches neither the service manager nor the bus (which would write /etc for
// uid 0), nor any local socket, and writes neither /etc nor the host's
// /dev/shm, terminals or huge pages, and sees none of the host's IPC; only its
// installation. quorumd itself still starts in that sandbox and answers.
TEST(QuorumdUnderSystemd, TheUnitOfRootsInstallationWritesNothingOutsideItEvenThroughOthers) {
  TestInstance::get();
  if (const std::string whyNot = BootedContainer::whyNotHere(); !whyNot.empty()) {
    GTEST_SKIP() << "No container here: " << whyNot;
  }
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  const std::filesystem::path probe = TestInstance::get().freshDir() / "probe";
  testsupport::writeFile(probe, kSandboxProbe);
  std::filesystem::permissions(probe, std::filesystem::perms(0755));
  std::string whyNot;
  const auto container = bootForService({{program, "/opt/rizirov/bin/quorumd", true},
                                         {instance.root, "/var/lib/rizirov", false},
                                         {probe, "/opt/probe/probe", true}},
                                        whyNot);
  if (!container) GTEST_SKIP() << "No container here: " << whyNot;
  expectOwnCgroup(*container);
  // What the host holds that the service must not reach: a terminal of
  // root's, a shared memory segment and a message queue.
  const auto held = container->run(
      {"sh", "-c",
       "set -e; script -q -c 'sleep 3600' /dev/null </dev/null >/dev/null 2>&1 & "
       "ipcmk -M 4096 >/dev/null; touch /dev/mqueue/host-queue; "
       "for i in $(seq 50); do ls /dev/pts | grep -q '^[0-9]' && exit 0; sleep 0.1; done; exit 1"});
  ASSERT_EQ(held.status, 0) << held.output;

  const auto installed = container->run({"/opt/rizirov/bin/quorumd", "install"},
                                        {"RIZIROV_INSTALL_DIR=/var/lib/rizirov"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::string unit =
      container->run({"cat", std::string("/etc/systemd/system/") + kServiceUnit}).output;
  ASSERT_NE(unit.find("\nUser=root\n"), std::string::npos) << unit;
  const std::string probeUnit = unitRunning(unit, "/opt/probe/probe");
  const auto written = container->run(
      {"sh", "-c", "printf '%s' \"$0\" >/etc/systemd/system/sandbox-probe.service", probeUnit});
  ASSERT_EQ(written.status, 0) << written.output;
  ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);
  const auto probed = container->run({"systemctl", "start", "sandbox-probe.service"});
  EXPECT_EQ(probed.status, 0) << probed.output << "\n" << probeUnit;
  EXPECT_EQ(testsupport::readFile(instance.root / "sandbox-report"),
            "the service manager writes /etc: refused\n"
            "the bus has the service manager write /etc: refused\n"
            "a local socket (syslog): refused\n"
            "a write to /etc: refused\n"
            "a write to /dev/shm: refused\n"
            "a write to a terminal of root's: refused\n"
            "a write to /dev/hugepages: refused\n"
            "the host's shared memory: refused\n"
            "the host's message queues: refused\n"
            "a write to its installation: done\n")
      << probeUnit;
  for (const char* escaped : {"/etc/escaped-manager", "/etc/escaped-bus", "/dev/shm/escaped"}) {
    SCOPED_TRACE(escaped);
    EXPECT_NE(container->run({"test", "-e", escaped}).status, 0);
  }

  ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(startListening(*container, instance));
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(*container, instance));
  const auto stopped = container->run({"systemctl", "stop", kServiceUnit});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(container->unitProperty(kServiceUnit, "Result"), "success");
  EXPECT_EQ(container->unitProperty(kServiceUnit, "ExecMainStatus"), "0")
      << serviceReport(*container);
}

// "NAME:\t..." of /proc/<pid>/status in the container, without the name.
std::string processStatusField(const BootedContainer& container, const std::string& pid,
                               const std::string& name) {
  std::istringstream status(container.run({"cat", "/proc/" + pid + "/status"}).output);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  }
  return "(no " + name + " in the status of process " + pid + ")";
}

// A user's own program and installation under /home: the unit runs the
// service as that user, without any power of root's, and its view of the
// home folders holds only its own two paths, read-only around them. What a
// user other than root and the service's own could replace is refused
// before any unit exists: op's program for root's installation, another
// user's program for op's.
TEST(QuorumdUnderSystemd, AUsersInstallationRunsAsThatUserAndNoOtherUsersCodeIsInstalled) {
  TestInstance::get();
  if (const std::string whyNot = BootedContainer::whyNotHere(); !whyNot.empty()) {
    GTEST_SKIP() << "No container here: " << whyNot;
  }
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  std::string whyNot;
  const auto container = bootForService(
      {{program, "/opt/staged/quorumd", true}, {instance.root, "/home/op/rizirov", false}}, whyNot);
  if (!container) GTEST_SKIP() << "No container here: " << whyNot;
  expectOwnCgroup(*container);
  // The users live in the container's own /etc, which is gone with it. The
  // host's copy of the instance is given to op through the bind.
  const auto users = container->run(
      {"systemd-sysusers", "--inline", "u op 4711 - /home/op", "u other 4712 - /home/other"});
  ASSERT_EQ(users.status, 0) << users.output;
  const auto homes = container->run(
      {"sh", "-c",
       "set -e; mkdir -p /home/op/bin /home/other/bin /home/other/private /var/lib/rizirov; "
       "cp /opt/staged/quorumd /home/op/bin/quorumd; cp /opt/staged/quorumd "
       "/home/other/bin/quorumd; echo secret >/home/other/private/file; "
       "chown op:op /home/op /home/op/bin /home/op/bin/quorumd; chown -R op:op /home/op/rizirov; "
       "chown -R other:other /home/other; chmod 0700 /home/other"});
  ASSERT_EQ(homes.status, 0) << homes.output;
  const std::string unitFile = std::string("/etc/systemd/system/") + kServiceUnit;

  struct Refused {
    const char* name;
    std::string program;
    std::string installDir;
    std::string output;
  };
  const Refused refusals[] = {
      {"op's program for root's installation", "/home/op/bin/quorumd", "/var/lib/rizirov",
       "Cannot install service (22)\nthe program /home/op/bin/quorumd could be replaced by a user "
       "other than root, and the service would run it as root: /home/op is owned by op (uid "
       "4711); copy it to a folder that only root can write (such as /opt/rizirov/bin) and "
       "install from there\n"},
      {"another user's program for op's installation", "/home/other/bin/quorumd",
       "/home/op/rizirov",
       "Cannot install service (22)\nthe program /home/other/bin/quorumd could be replaced by a "
       "user other than root and op, and the service would run it as op: /home/other is owned "
       "by other (uid 4712); copy it to a folder that only root and op can write (such as "
       "/opt/rizirov/bin) and install from there\n"},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto installed =
        container->run({refusal.program, "install"}, {"RIZIROV_INSTALL_DIR=" + refusal.installDir});
    EXPECT_EQ(installed.status, 1) << installed.output;
    EXPECT_EQ(installed.output, refusal.output);
    EXPECT_NE(container->run({"test", "-e", unitFile}).status, 0);
  }

  const auto installed =
      container->run({"/home/op/bin/quorumd", "install"}, {"RIZIROV_INSTALL_DIR=/home/op/rizirov"});
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(installed.output, "Service installed successfully\n");
  const std::string unit = container->run({"cat", unitFile}).output;
  EXPECT_NE(unit.find("\nUser=op\nGroup=op\n"), std::string::npos) << unit;
  const auto verified = container->run({"systemd-analyze", "verify", unitFile});
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
  ASSERT_EQ(container->run({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(startListening(*container, instance));
  ASSERT_NO_FATAL_FAILURE(expectInfoAnswered(*container, instance));

  const std::string pid = container->unitProperty(kServiceUnit, "MainPID");
  ASSERT_GT(std::atol(pid.c_str()), 1) << serviceReport(*container);
  EXPECT_EQ(processStatusField(*container, pid, "Uid"), "4711\t4711\t4711\t4711");
  EXPECT_EQ(processStatusField(*container, pid, "Gid"), "4711\t4711\t4711\t4711");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(processStatusField(*container, pid, set), "0000000000000000") << set;
  }
  EXPECT_EQ(container->run({"ps", "-o", "user=", "-p", pid}).output, "op\n");
  EXPECT_EQ(container->run({"stat", "-c", "%U", "/home/op/rizirov/log/keldafs.log"}).output,
            "op\n");

  // The service's own view: its mount namespace, entered from the container.
  const auto inService = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "--target", pid, "--mount"});
    return container->run(argv);
  };
  struct Seen {
    const char* folder;
    const char* entries;
  };
  const Seen views[] = {
      {"/home", "op\n"},
      {"/home/op", "bin\nrizirov\n"},
      {"/home/op/bin", "quorumd\n"},
      {"/root", ""},
      {"/run/user", ""},
  };
  for (const Seen& view : views) {
    SCOPED_TRACE(view.folder);
    const auto listed = inService({"ls", "-A", view.folder});
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_EQ(listed.output, view.entries);
  }
  // (The program itself is busy while it runs: a write to it fails anyway.)
  for (const char* probe :
       {"/home/probe", "/home/op/probe", "/home/op/bin/probe", "/root/probe", "/run/user/probe"}) {
    SCOPED_TRACE(probe);
    const auto touched = inService({"touch", probe});
    EXPECT_NE(touched.status, 0);
    EXPECT_NE(touched.output.find("Read-only file system"), std::string::npos) << touched.output;
  }
  EXPECT_EQ(inService({"test", "-e", "/home/other/private/file"}).status, 1);
  EXPECT_EQ(container->run({"test", "-e", "/home/other/private/file"}).status, 0);

  const auto stopped = container->run({"systemctl", "stop", kServiceUnit});
  ASSERT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(container->unitProperty(kServiceUnit, "Result"), "success");
  EXPECT_EQ(container->unitProperty(kServiceUnit, "ExecMainStatus"), "0")
      << serviceReport(*container);
}

// Root installs a program or an installation where the unit would not run
// what root put there: under /dev/shm, which a reboot empties and where any
// user may then make the missing folder (and the unit, restarting every 5 s
// meanwhile, would run that user's file as root); under /tmp, which the
// sandbox replaces with an empty one; an installation of "/", which would
// let the service write the whole file system; a folder that an access
// control list lets another user write, named as that user; a folder of the
// system's own, below its trees or holding other services' state, or a link
// to one, also reached through a ".." after a folder that does not exist;
// and a folder that holds no installation. Each is refused before any unit
// exists, with the true reason.
TEST(QuorumdUnderSystemd, AFolderARebootEmptiesOrTheSandboxHidesIsNotInstalled) {
  TestInstance::get();
  if (const std::string whyNot = BootedContainer::whyNotHere(); !whyNot.empty()) {
    GTEST_SKIP() << "No container here: " << whyNot;
  }
  const std::string program = std::filesystem::canonical(QUORUMD_PATH).string();
  const QuorumdInstance instance = makeQuorumdInstance("127.0.0.1");
  std::string whyNot;
  const auto container = BootedContainer::boot(
      {{program, "/opt/rizirov/bin/quorumd", true}, {instance.root, "/var/lib/rizirov", false}},
      whyNot);
  if (!container) GTEST_SKIP() << "No container here: " << whyNot;
  const auto made =
      container->run({"sh", "-c",
                      "set -e; mkdir -p /dev/shm/qz /tmp/qz /dev/shm/rizirov /srv/shared/rizirov "
                      "/srv/sticky/rizirov /srv/empty; "
                      "cp /opt/rizirov/bin/quorumd /dev/shm/qz/quorumd; "
                      "cp /opt/rizirov/bin/quorumd /tmp/qz/quorumd; "
                      "chmod 0755 /srv/shared; setfacl -m u:1000:rwx /srv/shared; "
                      "chmod 1777 /srv/sticky; cp -a /var/lib/rizirov /run/rizirov; "
                      "ln -s /run/rizirov /srv/lnk"});
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string unitFile = std::string("/etc/systemd/system/") + kServiceUnit;
  const std::string sticky =
      "/dev/shm is writable by every user, and its sticky bit does not keep others from making "
      "an entry there that is missing (as after a reboot that empties it)";
  const std::string belowRun =
      "Cannot install service (22)\nthe installation directory /run/rizirov is a folder of the "
      "system's own (below /run, which holds the runtime files of the system and its other "
      "services, and the users' own (/run/user)), which its sandbox keeps from the service: "
      "give the installation a folder of its own (such as /var/lib/rizirov) and name that in "
      "RIZIROV_INSTALL_DIR\n";
  struct Refused {
    const char* name;
    std::string program;
    std::string installDir;
    std::string output;
  };
  const Refused refusals[] = {
      {"a program under /dev/shm", "/dev/shm/qz/quorumd", "/var/lib/rizirov",
       "Cannot install service (22)\nthe program /dev/shm/qz/quorumd could be replaced by a user "
       "other than root, and the service would run it as root: " +
           sticky +
           "; copy it to a folder that only root can write (such as /opt/rizirov/bin) and "
           "install from there\n"},
      {"an installation under /dev/shm", "/opt/rizirov/bin/quorumd", "/dev/shm/rizirov",
       "Cannot install service (22)\nthe installation directory /dev/shm/rizirov is a folder of "
       "the system's own (below /dev, which holds the system's devices, its disks among them), "
       "which its sandbox keeps from the service: give the installation a folder of its own "
       "(such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n"},
      {"an installation in a sticky folder", "/opt/rizirov/bin/quorumd", "/srv/sticky/rizirov",
       "Cannot install service (22)\nthe installation directory /srv/sticky/rizirov could be "
       "replaced by a user other than root, and the service would run as root on it: "
       "/srv/sticky is writable by every user, and its sticky bit does not keep others from "
       "making an entry there that is missing (as after a reboot that empties it); move it to a "
       "folder that only root can write (such as /var/lib/rizirov) and name that in "
       "RIZIROV_INSTALL_DIR\n"},
      {"a program under /tmp", "/tmp/qz/quorumd", "/var/lib/rizirov",
       "Cannot install service (22)\nthe program /tmp/qz/quorumd is under /tmp, which the "
       "service's sandbox replaces with an empty folder of its own (PrivateTmp=): copy it "
       "elsewhere (such as /opt/rizirov/bin) and install from there\n"},
      {"an installation of /", "/opt/rizirov/bin/quorumd", "/",
       "Cannot install service (22)\nthe installation directory / holds more than the "
       "installation: the service would be allowed to write everything below it, the whole file "
       "system included, which its sandbox keeps from it: give the installation a folder of its "
       "own (such as /var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n"},
      {"an installation that an access control list lets another user replace",
       "/opt/rizirov/bin/quorumd", "/srv/shared/rizirov",
       "Cannot install service (22)\nthe installation directory /srv/shared/rizirov could be "
       "replaced by a user other than root, and the service would run as root on it: "
       "/srv/shared is writable by uid 1000 through its access control list; move it to a "
       "folder that only root can write (such as /var/lib/rizirov) and name that in "
       "RIZIROV_INSTALL_DIR\n"},
      {"an installation below /etc", "/opt/rizirov/bin/quorumd", "/etc/systemd",
       "Cannot install service (22)\nthe installation directory /etc/systemd is a folder of the "
       "system's own (below /etc, which holds the system's configuration), which its sandbox "
       "keeps from the service: give the installation a folder of its own (such as "
       "/var/lib/rizirov) and name that in RIZIROV_INSTALL_DIR\n"},
      // What lies there does not matter: an installation copied below /run
      // (which a reboot empties) is refused as well.
      {"an installation below /run", "/opt/rizirov/bin/quorumd", "/run/rizirov", belowRun},
      // A link to it, named as where it leads, however it is reached.
      {"a link to an installation below /run", "/opt/rizirov/bin/quorumd", "/srv/lnk", belowRun},
      {"a link to it reached through a folder that does not exist", "/opt/rizirov/bin/quorumd",
       "/srv/missing/../lnk", belowRun},
      {"an installation of /var/lib", "/opt/rizirov/bin/quorumd", "/var/lib",
       "Cannot install service (22)\nthe installation directory /var/lib holds more than the "
       "installation: the service would be allowed to write everything below it, the state of "
       "the system's other services (their databases) included, which its sandbox keeps from "
       "it: give the installation a folder of its own (such as /var/lib/rizirov) and name that "
       "in RIZIROV_INSTALL_DIR\n"},
      {"a folder that holds no installation", "/opt/rizirov/bin/quorumd", "/srv/empty",
       "Cannot install service (22)\nthe installation directory /srv/empty holds no quorumd "
       "installation: it lacks etc/version.yaml, var/keldafs/0/myguid and "
       "var/keldafs/0/myconf/static/quorumd.xml; make one there with scripts/make-instance, or "
       "name the folder of one in RIZIROV_INSTALL_DIR\n"},
  };
  for (const Refused& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    const auto installed =
        container->run({refusal.program, "install"}, {"RIZIROV_INSTALL_DIR=" + refusal.installDir});
    EXPECT_EQ(installed.status, 1) << installed.output;
    EXPECT_EQ(installed.output, refusal.output);
    EXPECT_NE(container->run({"test", "-e", unitFile}).status, 0);
  }

  // The same program and installation, where they lie, are installed.
  const auto installed = container->run({"/opt/rizirov/bin/quorumd", "install"},
                                        {"RIZIROV_INSTALL_DIR=/var/lib/rizirov"});
  EXPECT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output, "Service installed successfully\n");
}

}  // namespace
}  // namespace arbiter::testing
