// Fuzz target for the vault state machine's perform path: whatever bytes a
// decided MODIFY proposal carries go to execute() (and to executeRead()).
// Nothing may crash or allocate without bound; a request that cannot be
// performed throws and changes nothing, and the backend performs the next
// slot as before.
//
// Input: the request bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/core/rarubackend.h"
#include "raru/persistence/sqlitestore.h"

namespace {

struct Process {
  Process() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "backend-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    dir = pattern;
    store = std::make_shared<raru::persistence::SqliteStore>((dir / "raru.db").string());
    if (!store->open()) abort();
    store->set("v", "k", "5");
    store->set("v", "a_b", "x");
    backend = std::make_shared<raru::RaruBackend>("v", store);
  }
  ~Process() {
    backend.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  bool instance = (TestInstance::get(), true);  // before anything reads the configuration
  SingletonWrapper<StaticConfig const> config;
  std::filesystem::path dir;
  std::shared_ptr<raru::persistence::SqliteStore> store;
  std::shared_ptr<raru::RaruBackend> backend;
  std::int64_t slot = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  const std::string request(reinterpret_cast<const char*>(data), size);
  const std::int64_t slot = process.slot + 1;
  try {
    process.backend->execute(raru::paxos::makeProposalId(std::string(16, 'c'), slot), slot,
                             request);
    process.slot = slot;
  } catch (const std::exception&) {
    if (process.backend->getLastExecuted() != process.slot) abort();
  }
  try {
    std::int64_t last = 0;
    process.backend->executeRead(request, last);
  } catch (const std::exception&) {
  }
  return 0;
}
