/*
 * Checks that a state machine's state, exported as a byte stream, installs whole through an
 * importer however the bytes are cut, and that a cut or damaged stream does not. A helper fills a
 * store and exports it; the tests feed that stream to an importer, read it back through an
 * exporter, or change one byte of it. The data lives in the stores, and the state machines reach
 * it there under the id "sm".
 */
#include "raru/paxos/roles/testing/memorystore.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/classlib/testing/test_instance.h"
#include "raru/paxos/roles/testing/roleenv.h"

namespace raru {
namespace paxos {
namespace testing {
namespace {

// A state with configurations, a log and an executed slot, exported.
std::string exported(MemoryStore& store) {
  // The machine keeps a reference to the store, so the state added below is exported although the
  // machine was made first.
  MemoryStateMachine source(store, "sm");
  auto& app = store.apps["sm"];
  app.configurations.push_back(weightedConfiguration(1, {{1, 1}, {2, 1}}));
  app.log.push_back({makeProposalId(std::string(16, 'c'), 3), 7, "result"});
  app.lastExecuted = 9;
  return source.exportStream();
}

TEST(MemoryStateTransfer, AStreamInAnySplitInstallsTheSameState) {
  TestInstance::get();
  MemoryStore source;
  const std::string stream = exported(source);
  const auto write = [](StateImporter& importer, const std::string& bytes) {
    importer.write(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()));
  };
  struct Case {
    const char* name;
    std::function<void(StateImporter&)> feed;
    bool installed;
  };
  const Case cases[] = {
      {"in one piece", [&](StateImporter& i) { write(i, stream); }, true},
      {"byte by byte",
       [&](StateImporter& i) {
         for (char c : stream) write(i, std::string(1, c));
       },
       true},
      {"split inside a header",
       [&](StateImporter& i) {
         // Five bytes end inside the 12-byte header, just past the 4-byte magic, so the importer
         // must keep them until the rest arrives.
         write(i, stream.substr(0, 5));
         write(i, stream.substr(5));
       },
       true},
      {"bytes after the final record",
       [&](StateImporter& i) { write(i, stream + std::string(30, '\x5c')); }, true},
      {"cut before the end",
       [&](StateImporter& i) { write(i, stream.substr(0, stream.size() - 1)); }, false},
      {"nothing at all", [](StateImporter&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStore target;
    // 2 differs from the 9 in the stream, so the checks after finish() can tell an untouched
    // target from a replaced one.
    target.apps["sm"].lastExecuted = 2;
    MemoryStateMachine machine(target, "sm");
    const auto importer = machine.getStateImporter();
    c.feed(*importer);
    EXPECT_EQ(importer->finish(), c.installed);
    if (c.installed) {
      EXPECT_EQ(machine.getLastExecuted(), 9);
      EXPECT_EQ(target.apps["sm"].configurations, source.apps["sm"].configurations);
      ASSERT_EQ(target.apps["sm"].log.size(), 1u);
      EXPECT_EQ(target.apps["sm"].log[0].result, "result");
      // Equal bytes also cover what is not compared above, such as the log entry's proposal id and
      // slot.
      EXPECT_EQ(machine.exportStream(), stream);
    } else {
      EXPECT_EQ(machine.getLastExecuted(), 2);  // nothing installed
    }
  }
}

TEST(MemoryStateTransfer, TheExporterHandsOutTheStreamInReads) {
  TestInstance::get();
  MemoryStore store;
  const std::string stream = exported(store);
  MemoryStateMachine machine(store, "sm");
  const auto exporter = machine.getStateExporter();
  EXPECT_EQ(exporter->lastExecutedSeqno(), 9);
  std::string out;
  // Smaller than a record header, so reads end in the middle of records.
  std::uint8_t buffer[10];
  while (exporter->hasMore())
    out.append(reinterpret_cast<char*>(buffer), exporter->read(buffer, 10));
  EXPECT_EQ(out, stream);
  // An empty state is the final record alone.
  MemoryStore empty;
  // 12 bytes of header and 8 of payload.
  EXPECT_EQ(MemoryStateMachine(empty, "sm").exportStream().size(), 20u);
}

TEST(MemoryStateTransfer, AHeaderWithoutTheMagicIsRefused) {
  TestInstance::get();
  MemoryStore store;
  std::string stream = exported(store);
  // Byte 3 is the last of the big-endian magic: 0x1E becomes 0x1F.
  stream[3] = '\x1f';
  const auto importer = MemoryStateMachine(store, "sm").getStateImporter();
  try {
    importer->write(reinterpret_cast<const std::uint8_t*>(stream.data()),
                    static_cast<std::uint32_t>(stream.size()));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Mangled state stream");
  }
}

}  // namespace
}  // namespace testing
}  // namespace paxos
}  // namespace raru
