#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/run_program.h"

// A real systemd for a test: this machine's own /usr booted by
// systemd-nspawn (Debian's systemd-container) on an empty, volatile root
// ("systemd-nspawn -D / --volatile=yes -b"), with folders and files of the
// host bound in at the places a test chooses. The container shares the
// host's network, so a service in it listens on the host's loopback, and
// the host reaches it there. Commands run in it through nsenter. Several may
// run at once, from one test process or from several: each has a name of
// its own and, where systemd is not this machine's init, cgroups of its
// own (made below this process's cgroup, removed at its end).
//
// Thread-safety: the test's thread.
namespace arbiter::testing {

class BootedContainer {
 public:
  // A host path seen inside at `inside`.
  struct Bind {
    std::filesystem::path host;
    std::string inside;
    bool readOnly = false;
  };

  // Why no container can run here (not root, no systemd-nspawn or nsenter),
  // or an empty text when one may: the checks that need no boot.
  static std::string whyNotHere();

  // Boots a container with `binds` and waits until its systemd has finished
  // booting (running or degraded). Returns null, with the reason in
  // `whyNot`, where a container cannot run: whyNotHere(), or a container
  // that did not boot (its output in the reason). A container that came up
  // part way is ended before it returns.
  static std::unique_ptr<BootedContainer> boot(const std::vector<Bind>& binds, std::string& whyNot);

  // Powers the container off (SIGTERM to the systemd-nspawn started by
  // boot(), by its process id), and kills that process when the container
  // has not ended within a deadline; reaps it either way.
  ~BootedContainer();
  BootedContainer(const BootedContainer&) = delete;
  BootedContainer& operator=(const BootedContainer&) = delete;

  // Runs `argv` in the container (its mount, process and other namespaces,
  // with an environment of PATH and the `environment` entries "NAME=VALUE"
  // alone) and waits for it; standard output and error in one text.
  testsupport::ProgramResult run(const std::vector<std::string>& argv,
                                 const std::vector<std::string>& environment = {}) const;

  // `systemctl show -p <property> --value <unit>` in the container, without
  // its line end.
  std::string unitProperty(const std::string& unit, const std::string& property) const;

  // Whether `condition` held before `deadline`, trying it every 100 ms
  // (each try runs programs in the container).
  static bool waitFor(const std::function<bool()>& condition,
                      std::chrono::seconds deadline = std::chrono::seconds(60));

  // What systemd-nspawn printed so far, for failure messages.
  std::string nspawnOutput() const;

  // The container's name (systemd-nspawn's --machine=), unique on this
  // machine.
  const std::string& machine() const { return machine_; }

  // The cgroup of the container's systemd as the host sees it (in the
  // hierarchy that systemd tracks processes in); empty when not known.
  std::string initCgroup() const;

 private:
  BootedContainer() = default;
  // Ends the nspawn process and reaps it; idempotent.
  void end();

  pid_t nspawn_ = -1;
  pid_t leader_ = -1;  // the container's systemd, in the host's process ids
  std::string machine_;
  std::filesystem::path outputFile_;
  // The cgroups made for this container's nspawn, removed by end().
  std::vector<std::filesystem::path> cgroups_;
};

}  // namespace arbiter::testing
