/*
 * Runs vault state from one SqliteStore through an exporter's byte stream and an importer into
 * another store, and checks what arrives. Small helpers frame records by hand, so that streams no
 * exporter would produce can be fed in as well. Results are mostly compared as rows read from the
 * database files over a separate connection, which shows what was really committed. Further tests
 * cover refused input, the record size limit, snapshots, and failures of commit and close.
 */
#include "raru/persistence/statetransfer.h"

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cxx/logger.h>
#include <sqlite3.h>

#include "common/classlib/testing/capture_appender.h"
#include "common/classlib/testing/test_instance.h"
#include "common/sqlite/testing/faultvfs.h"
#include "common/thriftio/buffer.h"
#include "common/thriftio/thriftdeserializer.h"
#include "raru/paxos/storage/sqlite/testing/sqlitetest.h"
#include "raru/persistence/sqlitestore.h"
#include "raru/persistence/sqlitestoreimporter.h"
#include "testsupport/temp_dir.h"

namespace raru::persistence {
namespace statetransfertest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using paxos::sqlite::testing::RawDatabase;
using ::sqlite::testing::FaultVfs;

// Each whitespace-separated token becomes one byte, so "5C A1" gives two bytes, while "5CA1" would
// be cut down to the single byte A1.
Bytes hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  unsigned value;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

// Only the first slot differs between configurations made here, so it is enough to tell them apart
// in a stream or a dump.
paxos::Configuration configuration(std::int64_t firstSlot) {
  return paxos::makeConfiguration(
      firstSlot, {paxos::makeWeightedReplica(paxos::makeAddress(std::string(16, '\x22'), "v"), 1)});
}

// One record as a writer of any version frames it.
template <typename Record>
Bytes frame(std::int32_t type, const Record& record, std::int32_t magic = stateTransferMagic) {
  // The payload is serialized first because the header carries its length. Three 32-bit integers
  // then make up the 12-byte header.
  net::messaging::ThriftSerializer payload;
  record.write(&payload.protocol());
  net::messaging::ThriftSerializer header;
  header.protocol().writeI32(magic);
  header.protocol().writeI32(static_cast<std::int32_t>(payload.size()));
  header.protocol().writeI32(type);
  Bytes bytes(header.data(), header.data() + header.size());
  bytes.insert(bytes.end(), payload.data(), payload.data() + payload.size());
  return bytes;
}

Bytes property(const std::string& name, const std::string& value) {
  StateTransferPropertyRecord record;
  record.name = name;
  record.value = value;
  return frame(StateTransferRecordType::PROPERTY, record);
}

Bytes fini(std::int64_t seqno) {
  StateTransferFiniRecord record;
  record.lastExecutedSeqno = seqno;
  return frame(StateTransferRecordType::FINI, record);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The marker returned when nothing is thrown lets a test compare one string for both outcomes.
// Exceptions not derived from std::exception pass through.
std::string messageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

class StateTransferTest : public ::testing::Test {
 protected:
  // The comma expression sets up the test instance before the logger is fetched and before either
  // store is opened.
  StateTransferTest()
      : log_((TestInstance::get(), log4cxx::Logger::getLogger("raru.persistence"))),
        source_(openStore("source.db")),
        target_(openStore("target.db")) {}

  // A failed open is recorded without ending the function, because GoogleTest's ASSERT macros
  // cannot be used where a value is returned.
  std::unique_ptr<SqliteStore> openStore(const std::string& name, const char* vfs = nullptr) {
    auto store = std::make_unique<SqliteStore>((dir_ / name).string(), vfs);
    EXPECT_TRUE(store->open());
    return store;
  }

  // A vault with something of everything, NUL and high bytes included.
  void fillSource() {
    source_->set("v", "a", "b");
    // The explicit lengths are needed: built from the bare literal, each string would end at its
    // first NUL.
    source_->set("v", std::string("n\0l", 3), std::string("\0\xFF\x80", 3));
    source_->set("v", "empty", "");
    for (std::int64_t slot : {1, 101, 201}) source_->addConfig("v", configuration(slot));
    const std::string client(16, '\xC1');
    source_->appendToOperationLog("v", paxos::makeProposalId(client, 1), 150, "r1");
    source_->appendToOperationLog("v", paxos::makeProposalId(client, 2), 160,
                                  std::string(300, 'x'));
    // Matches the slot of the last log entry. The property of the other vault, set next, must not
    // show up in an export of "v".
    source_->setExecuted("v", 160);
    source_->set("other", "k", "not exported");
  }

  // Loops on hasMore() and appends just the bytes each read reports, so a chunk that is filled
  // partly adds no leftovers from the buffer.
  Bytes exportAll(KeyValueStore& store, const std::string& inst, std::uint32_t chunk = 1 << 20) {
    auto exporter = store.createExporter(inst);
    Bytes bytes;
    std::vector<std::uint8_t> buffer(chunk);
    while (exporter->hasMore()) {
      const std::uint32_t count = exporter->read(buffer.data(), chunk);
      bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + count);
    }
    return bytes;
  }

  // Every row of `inst` in `store`'s file, in a fixed order.
  std::vector<std::string> dump(const std::string& file, const std::string& inst) {
    // Reads the file over its own connection, past the store's code. Blobs are compared as hex so
    // that NUL bytes count. The vault name is pasted into the SQL and must not contain a quote.
    RawDatabase raw((dir_ / file).string());
    std::vector<std::string> rows;
    const std::string where = " WHERE inst='" + inst + "'";
    for (const std::string& sql :
         {"SELECT hex(name) || '=' || hex(value) FROM properties" + where + " ORDER BY name",
          "SELECT seqno FROM meta" + where,
          "SELECT firstslot || ':' || hex(data) FROM configurations" + where + " ORDER BY 1",
          "SELECT hex(client_id) || '/' || client_proposal_id || '@' || slot_number || '=' || "
          "hex(result) FROM operation_log" +
              where + " ORDER BY slot_number"}) {
      for (auto& row : raw.column(sql)) rows.push_back(row);
      // Closes each query's rows, so an empty table stays visible. A vault with nothing but an
      // executed slot of 0 dumps as "--", "0", "--", "--", "--".
      rows.push_back("--");
    }
    return rows;
  }

  int logged(const std::string& text) const { return log_.count(text); }

  testsupport::TempDir dir_;
  CaptureGuard log_;
  std::unique_ptr<SqliteStore> source_;
  std::unique_ptr<SqliteStore> target_;
};

TEST_F(StateTransferTest, GoldenFrames) {
  // The FINI payload is a field type, a two-byte field id, eight bytes of value and a stop byte: 1
  // + 2 + 8 + 1 = 12, the 0C in the header.
  EXPECT_EQ(fini(42), hex("5C A1 AB 1E 00 00 00 0C 00 00 00 03 "
                          "0A 00 01 00 00 00 00 00 00 00 2A 00"));
  // Each one-character string takes 1 + 2 + 4 + 1 = 8 bytes, and two of them with the stop byte
  // make 17, or 0x11.
  EXPECT_EQ(property("a", "b"), hex("5C A1 AB 1E 00 00 00 11 00 00 00 00 "
                                    "0B 00 01 00 00 00 01 61 0B 00 02 00 00 00 01 62 00"));

  // What the exporter writes is exactly these frames.
  EXPECT_EQ(exportAll(*source_, "v"), fini(0));
  source_->setExecuted("v", 42);
  source_->set("v", "a", "b");
  EXPECT_EQ(exportAll(*source_, "v"), join({property("a", "b"), fini(42)}));

  std::ostringstream printed;
  StateTransferFiniRecord record;
  record.lastExecutedSeqno = 42;
  printed << record << " " << StateTransferRecordType::OPERATION_LOG_ENTRY << " "
          << static_cast<StateTransferRecordType::type>(7);
  EXPECT_EQ(printed.str(), "StateTransferFiniRecord(lastExecutedSeqno=42) OPERATION_LOG_ENTRY 7");
}

TEST_F(StateTransferTest, ExporterHandsOutTheSameBytesInAnyChunkSize) {
  fillSource();
  const Bytes whole = exportAll(*source_, "v");
  // Seven bytes is less than a header, so reads end inside headers as well as payloads.
  EXPECT_EQ(exportAll(*source_, "v", 7), whole);

  auto exporter = source_->createExporter("v");
  EXPECT_EQ(exporter->lastExecutedSeqno(), 160);
  std::uint8_t byte = 0;
  // A read of no bytes must not advance the exporter; the comparison with the whole stream at the
  // end would show a lost byte.
  EXPECT_EQ(exporter->read(&byte, 0), 0u);
  Bytes single;
  // Stops one byte short of the end, so hasMore() can be required to hold after each read in the
  // loop. The last byte, read separately, must turn it false at once, without a further empty
  // read.
  while (single.size() + 1 < whole.size()) {
    ASSERT_EQ(exporter->read(&byte, 1), 1u);
    single.push_back(byte);
    ASSERT_TRUE(exporter->hasMore());
  }
  ASSERT_EQ(exporter->read(&byte, 1), 1u);
  single.push_back(byte);
  EXPECT_FALSE(exporter->hasMore());
  EXPECT_EQ(exporter->read(&byte, 1), 0u);
  EXPECT_EQ(single, whole);
}

// Configurations go youngest first; everything else is read back by type.
TEST_F(StateTransferTest, StreamCarriesRecordsInTheirOrder) {
  fillSource();
  const Bytes stream = exportAll(*source_, "v");
  std::vector<std::int32_t> types;
  std::vector<std::int64_t> firstSlots;
  std::size_t at = 0;
  net::messaging::ThriftDeserializer reader;
  while (at < stream.size()) {
    // Walks the stream as a reader would: decode 12 header bytes, then jump over the payload by
    // its length.
    reader.reset(stream.data() + at, 12);
    ASSERT_EQ(reader.readI32(), stateTransferMagic);
    const auto length = static_cast<std::uint32_t>(reader.readI32());
    types.push_back(reader.readI32());
    if (types.back() == StateTransferRecordType::CONFIGURATION) {
      reader.reset(stream.data() + at + 12, length);
      StateTransferConfigurationRecord record;
      reader.read(record);
      firstSlots.push_back(record.configuration.first_slot);
    }
    at += 12 + length;
  }
  // Equality shows that the last record's length ends exactly at the end of the stream.
  EXPECT_EQ(at, stream.size());
  // fillSource() wrote three properties, three configurations and two log entries, and a single
  // FINI closes the stream.
  EXPECT_EQ(types, (std::vector<std::int32_t>{0, 0, 0, 1, 1, 1, 2, 2, 3}));
  // The configurations were added in the order 1, 101, 201, so the stream reverses them.
  EXPECT_EQ(firstSlots, (std::vector<std::int64_t>{201, 101, 1}));
}

// The carrier cuts the stream anywhere: in one piece, at every single
// point, at random and at the frame boundaries, the installed state is the
// source's, and other vaults of the target keep theirs.
TEST_F(StateTransferTest, ImportInstallsTheExportedStateHoweverTheStreamIsSplit) {
  fillSource();
  const Bytes stream = exportAll(*source_, "v");
  const auto expected = dump("source.db", "v");
  // This property and the configuration at slot 7 are missing from the source. They have to
  // disappear, because an import replaces the vault's state and does not merge into it.
  target_->set("v", "stale", "removed by the import");
  target_->addConfig("v", configuration(7));
  target_->set("w", "k", "kept");
  const auto otherBefore = dump("target.db", "w");

  // Each cut is the offset where a piece ends, and the rest of the stream follows as the last
  // piece. Cuts must ascend and lie within the stream, since the piece size is an unsigned
  // difference. With no cuts the stream goes in whole.
  auto install = [&](const std::vector<std::size_t>& cuts) {
    auto importer = target_->createImporter("v");
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      importer->write(stream.data() + from, static_cast<std::uint32_t>(cut - from));
      from = cut;
    }
    importer->write(stream.data() + from, static_cast<std::uint32_t>(stream.size() - from));
    EXPECT_TRUE(importer->finish());
    EXPECT_EQ(dump("target.db", "v"), expected);
  };

  install({});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    install({cut});
    // Ends at the first bad cut, so one defect does not repeat its failure for each later offset.
    if (HasFailure()) return;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) everyByte.push_back(cut);
  install(everyByte);
  // The fixed seed makes a failing split come back on the next run.
  std::mt19937 random(20261214);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      // Pieces are 1 to 40 bytes long, so some end inside a 12-byte header and others can span it.
      at += 1 + random() % 40;
      if (at >= stream.size()) break;
      cuts.push_back(at);
    }
    install(cuts);
  }
  std::vector<std::size_t> frames;
  net::messaging::ThriftDeserializer reader;
  for (std::size_t at = 0; at < stream.size();) {
    // The length sits at offset 4 of the header. A FINI, for example, moves on by 12 + 12 = 24
    // bytes. The boundary at the very end is left out, as it would add an empty last piece.
    reader.reset(stream.data() + at + 4, 4);
    at += 12 + static_cast<std::uint32_t>(reader.readI32());
    if (at < stream.size()) frames.push_back(at);
  }
  install(frames);
  EXPECT_EQ(dump("target.db", "w"), otherBefore);
}

TEST_F(StateTransferTest, FinishInstallsOnlyAfterFini) {
  target_->set("v", "k", "before");
  target_->setExecuted("v", 5);
  const auto before = dump("target.db", "v");
  auto importer = target_->createImporter("v");
  const Bytes stream = fini(0);
  // The FINI frame is 24 bytes long, so this holds back just the stop byte of its payload.
  importer->write(stream.data(), 23);
  // An incomplete stream makes finish() return false instead of throwing. The importer stays
  // usable and takes the missing byte below.
  EXPECT_FALSE(importer->finish());
  EXPECT_EQ(dump("target.db", "v"), before);
  importer->write(stream.data() + 23, 1);
  EXPECT_TRUE(importer->finish());
  // The import removes the property and takes the executed slot from 5 back to 0, although that is
  // lower: the stream's value replaces the store's.
  EXPECT_EQ(dump("target.db", "v"), (std::vector<std::string>{"--", "0", "--", "--", "--"}));
}

// Handmade streams: the later of two properties wins, an unknown type is
// skipped with one warning, bytes after FINI are ignored.
TEST_F(StateTransferTest, ImporterReadsWhatAnyWriterMaySend) {
  StateTransferPropertyRecord unknown;
  unknown.name = "from a newer writer";
  // The record of type 9 has a well-formed payload that must be passed over by its length. The six
  // bytes after FINI begin with a wrong magic and are too short for a header.
  const Bytes stream = join({property("k", "first"), frame(9, unknown), property("k", "second"),
                             property("j", "j"), fini(3), hex("5C A1 AB 1F 00 01")});
  auto importer = target_->createImporter("v");
  importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
  EXPECT_TRUE(importer->finish());
  std::string value;
  EXPECT_TRUE(target_->get("v", "k", value));
  EXPECT_EQ(value, "second");
  EXPECT_TRUE(target_->get("v", "j", value));
  EXPECT_EQ(target_->getExecuted("v"), 3);
  EXPECT_EQ(logged("Unknown record type (9)"), 1);
}

// Bad input from a peer fails the write with its own text, as the peer's
// fault (PeerInputRefused), and leaves the store as it was.
TEST_F(StateTransferTest, ImporterRefusesBadStreams) {
  target_->set("v", "k", "kept");
  const auto before = dump("target.db", "v");
  Bytes badMagic = join({property("x", "y"), fini(1)});
  // Changes the last magic byte from 1E to 1F and leaves the rest of the stream valid.
  badMagic[3] = 0x1F;
  // The length has to be treated as unsigned: read as signed it would be -1, which is below any
  // maximum.
  Bytes huge = hex("5C A1 AB 1E FF FF FF FF 00 00 00 00");
  // 0x10000001 is 268435457, one more than 256 MiB. Type 9 is unknown to the importer, so the
  // limit holds for records that would be skipped too.
  Bytes justAbove = hex("5C A1 AB 1E 10 00 00 01 00 00 00 09");  // default maximum + 1
  // The header announces 8 payload bytes, and the string inside claims 0x7FFFFFFF bytes with a
  // single one left.
  Bytes shortString = hex("5C A1 AB 1E 00 00 00 08 00 00 00 00 0B 00 01 7F FF FF FF 00");
  const struct {
    const char* name;
    Bytes stream;
    std::string message;
  } cases[] = {
      {"bad magic", badMagic, "Mangled state stream"},
      {"4 GiB - 1", huge, "State record too long: 4294967295"},
      {"above the maximum", justAbove, "State record too long: 268435457"},
      {"string longer than its payload", shortString, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto importer = target_->createImporter("v");
    const std::string message = messageOf(
        [&] { importer->write(c.stream.data(), static_cast<std::uint32_t>(c.stream.size())); });
    EXPECT_NE(message, "<nothing thrown>");
    // messageOf() has swallowed the exception's type, so a fresh importer gets the same stream to
    // check it.
    EXPECT_THROW(target_->createImporter("v")->write(c.stream.data(),
                                                     static_cast<std::uint32_t>(c.stream.size())),
                 paxos::PeerInputRefused);
    // A case without an expected text only has to throw.
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // After a refused write there is no FINI to act on, so finish() reports false and installs
    // nothing.
    EXPECT_FALSE(importer->finish());
    EXPECT_EQ(dump("target.db", "v"), before);
  }
}

TEST_F(StateTransferTest, MaximumRecordSizeComesFromTheConfiguration) {
  TestInstance::get().writeStaticConfig(
      "<Raru><Paxos><MaxSyncStateSize>100</MaxSyncStateSize></Paxos></Raru>");
  StateTransferPropertyRecord record;
  // The name field takes 7 + 85 = 92 bytes, the empty value 7 and the stop byte 1, which makes
  // 100. One more character gives the 101 in the expected message.
  record.name = std::string(85, 'n');  // a payload of 100 bytes
  Bytes exactly = frame(StateTransferRecordType::PROPERTY, record);
  record.name.push_back('n');
  Bytes above = frame(StateTransferRecordType::PROPERTY, record);
  auto importer = target_->createImporter("v");
  // Resets the configuration while the importer is alive. The limit of 100 must still apply below,
  // which shows that it was read when the importer was made.
  TestInstance::get().writeStaticConfig("");
  importer->write(exactly.data(), static_cast<std::uint32_t>(exactly.size()));
  EXPECT_EQ(
      messageOf([&] { importer->write(above.data(), static_cast<std::uint32_t>(above.size())); }),
      "State record too long: 101");
}

// The snapshot is taken when the exporter is made: a later write is not in
// the stream, and the stream's last executed slot is the snapshot's.
TEST_F(StateTransferTest, ALaterWriteIsNotInTheSnapshot) {
  source_->set("v", "early", "1");
  source_->setExecuted("v", 10);
  auto exporter = source_->createExporter("v");
  source_->set("v", "late", "2");
  source_->setExecuted("v", 11);
  auto second = source_->createExporter("v");  // its own shadow database
  Bytes stream(4096);
  // Trims the buffer to the bytes read; hasMore() then confirms that one read took the whole
  // stream.
  stream.resize(exporter->read(stream.data(), 4096));
  EXPECT_FALSE(exporter->hasMore());
  EXPECT_EQ(exporter->lastExecutedSeqno(), 10);
  EXPECT_EQ(second->lastExecutedSeqno(), 11);

  auto importer = target_->createImporter("v");
  importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
  ASSERT_TRUE(importer->finish());
  std::string value;
  EXPECT_TRUE(target_->get("v", "early", value));
  EXPECT_FALSE(target_->get("v", "late", value));
  EXPECT_EQ(target_->getExecuted("v"), 10);
}

// A commit that fails with the transaction still open is rolled back at
// once: the importer, still alive, must not keep the store's file locked.
TEST_F(StateTransferTest, StoreIsWritableRightAfterAFailedImportCommit) {
  FaultVfs vfs("import-commit");
  auto store = openStore("faulty.db", vfs.name());
  store->set("v", "k", "kept");
  const Bytes stream = join({property("k", "imported"), fini(9)});
  auto importer = store->createImporter("v");
  importer->write(stream.data(), static_cast<std::uint32_t>(stream.size()));
  // Armed after the stream has been taken in, so the failing write falls within finish().
  vfs.failAt(FaultVfs::Operation::write, 1, SQLITE_BUSY);
  const std::string message = messageOf([&] { importer->finish(); });
  // rfind with position 0 tests for a prefix, which pins the failure to the COMMIT and not to an
  // earlier statement.
  EXPECT_EQ(message.rfind("commit txn failed: ", 0), 0u) << message;
  EXPECT_EQ(vfs.failures(), 1u);
  vfs.disarm();

  // This write needs the file's write lock, which the importer's connection would still hold if
  // its transaction had stayed open.
  store->set("v", "k2", "written while the importer lives");
  std::string value;
  EXPECT_TRUE(store->get("v", "k", value));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(store->getExecuted("v"), 0);
  // The importer may try again.
  EXPECT_TRUE(importer->finish());
  EXPECT_TRUE(store->get("v", "k", value));
  EXPECT_EQ(value, "imported");
}

// An importer with a statement of its own left on its connection, as a
// fault elsewhere would leave one: its close then fails.
class ImporterWithStrayStatement : public SqliteStoreImporter {
 public:
  ImporterWithStrayStatement(const std::string& path, sqlite3_stmt*& stray)
      : SqliteStoreImporter("v", std::make_shared<kelda::SharedMutex>()) {
    open(path);
    // The statement is handed to the caller through the reference and deliberately not finalized
    // here, so it outlives the importer.
    sqlite3_prepare_v2(connection_, "SELECT 1", -1, &stray, nullptr);
  }
};

TEST_F(StateTransferTest, AFailedCloseIsLoggedAndTheConnectionStillReleased) {
  // The inner scope destroys the importer before the log is checked.
  sqlite3_stmt* stray = nullptr;
  { ImporterWithStrayStatement importer((dir_ / "target.db").string(), stray); }
  EXPECT_EQ(logged("Unable to close database connection: "), 1);
  // The connection goes with its last statement.
  EXPECT_EQ(sqlite3_finalize(stray), SQLITE_OK);
}

}  // namespace
}  // namespace statetransfertest
}  // namespace raru::persistence
