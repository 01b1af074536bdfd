// Fuzz target for the state importer: whatever bytes a peer sends as a
// vault's state go through write(), split into pieces, and then finish(),
// which installs what arrived. Nothing may crash, allocate without bound or
// leave the store unusable; refused streams end in an exception.
//
// Input: 1 byte piece size (0 means the whole input at once), then the
// stream.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <stdlib.h>

#include "common/classlib/logger.h"
#include "common/classlib/singleton.h"
#include "common/classlib/staticconfig.h"
#include "common/classlib/testing/test_instance.h"
#include "raru/persistence/sqlitestore.h"

namespace {

using raru::persistence::SqliteStore;

// One store for the whole run, on a memory file system where there is one,
// so that each install's sync costs little.
struct Process {
  Process() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? "/dev/shm"
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "importer-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    dir = pattern;
    store = std::make_unique<SqliteStore>((dir / "raru.db").string());
    if (!store->open()) abort();
    store->set("other", "k", "v");
  }
  ~Process() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  bool instance = (TestInstance::get(), true);  // before anything reads the configuration
  // Held as the running service holds it: each importer reads its maximum
  // record size without loading the file again.
  SingletonWrapper<StaticConfig const> config;
  std::filesystem::path dir;
  std::unique_ptr<SqliteStore> store;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Process process;
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  ++data;
  --size;
  try {
    auto importer = process.store->createImporter("v");
    for (std::size_t at = 0; at < size; at += piece) {
      const std::size_t count = std::min(piece, size - at);
      importer->write(data + at, static_cast<std::uint32_t>(count));
    }
    importer->finish();
  } catch (const std::exception&) {
  }
  // The store stays usable and other vaults untouched.
  std::string value;
  if (!process.store->get("other", "k", value) || value != "v") abort();
  process.store->set("v", "probe", "x");
  return 0;
}
