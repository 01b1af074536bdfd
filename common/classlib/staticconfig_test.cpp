/*
 * Checks how StaticConfig finds, loads, reloads and saves its file, and how text lookups and
 * declared settings read it. The fixture builds an installation in a temporary directory and
 * points the process-wide inputs at it: the installation directory variable, the instance id and
 * StaticConfig::fileName. The first live handle parses the file, further ones share that document,
 * and dropping the last one discards it. Several tests rewrite the file with or without a live
 * handle to tell a fresh parse from a shared one.
 */
#include "common/classlib/staticconfig.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/classlib/settings.h"
#include "platform/environment.h"
#include "testsupport/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using testsupport::TempDir;
using testsupport::writeFile;

// "12abc" starts with digits but is no integer, so a lenient read falls back to the default and a
// strict one throws. PeerChannelRetries is absent, which covers the missing case.
const char* const kConfig = R"(<root version="7">
  <Net><PeerTimeout>45</PeerTimeout><Messaging><MaxAcceptedPeers>12abc</MaxAcceptedPeers></Messaging></Net>
  <V>raw</V>
  <ControlPlane><Security>
    <Key>myconf/static/node.key</Key>
    <Certificate>myconf/static/node.pem</Certificate>
    <DhFile>myconf/static/dhfile.pem</DhFile>
  </Security></ControlPlane>
</root>)";

// Counts change events and remembers the thread they arrived on.
class ChangeCounter : public SynchronousEventSubscriber<StaticConfigChangeEvent> {
 public:
  ~ChangeCounter() override { unsubscribeAll(); }
  void onEvent(const StaticConfigChangeEvent&) override {
    thread = std::this_thread::get_id();
    ++count;
  }
  std::atomic<int> count{0};
  // Not atomic: the tests reload and compare it on one thread, and the reader thread looks only at
  // count.
  std::thread::id thread;
};

// An installation in a fresh directory with instance 0 and the arbiter's file
// name; everything process-wide is put back afterwards.
class StaticConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedInstallDir_ = platform::getEnvironment(platform::kInstallDirVariable);
    savedFileName_ = StaticConfig::fileName;
    platform::setEnvironment(platform::kInstallDirVariable, dir_.path().string());
    clearGlobalInstanceId();
    // Must follow the clearing, because setting an id twice throws. The id is also the directory
    // level "0" in file_, so the two have to change together.
    setGlobalInstanceId(0);
    StaticConfig::fileName = "quorumd.xml";
    file_ = dir_.path() / "var" / "keldafs" / "0" / "myconf" / "static" / "quorumd.xml";
    writeFile(file_, kConfig);
  }

  void TearDown() override {
    EXPECT_EQ(SingletonMgr::singletonCount(), 0u) << "a test left a handle behind";
    StaticConfig::fileName = savedFileName_;
    clearGlobalInstanceId();
    if (savedInstallDir_) {
      platform::setEnvironment(platform::kInstallDirVariable, *savedInstallDir_);
    } else {
      ::unsetenv(platform::kInstallDirVariable);
    }
  }

  SingletonMgr mgr_;
  TempDir dir_;
  std::filesystem::path file_;
  std::optional<std::string> savedInstallDir_;
  std::string savedFileName_;
};

TEST_F(StaticConfigTest, LoadsTheFileNamedByFileNameFromTheStaticDirectory) {
  EXPECT_EQ(savedFileName_, "keldafs.xml") << "the default file name";
  EXPECT_EQ(KeldaConfig::staticDir() / StaticConfig::fileName, file_);
  EXPECT_EQ(KeldaConfig::instanceDir(), dir_.path() / "var" / "keldafs" / "0");
  EXPECT_EQ(KeldaConfig::nonstaticDir(), dir_.path() / "var/keldafs/0/myconf/nonstatic");
  {
    SingletonWrapper<StaticConfig const> config;
    EXPECT_EQ(config->get("Net/PeerTimeout"), "45");
    EXPECT_EQ(config->getVersion(), "7");
  }

  // The handle above is gone and the document with it, so the next handle loads under the new
  // name.
  StaticConfig::fileName = "keldafs.xml";
  try {
    SingletonWrapper<StaticConfig const> config;
    FAIL() << "loaded a missing file";
  } catch (const KeldaConfig::StatusEx& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_THAT(e.detail(), HasSubstr("/var/keldafs/0/myconf/static/keldafs.xml"));
  }

  StaticConfig::fileName = "";
  EXPECT_THROW(SingletonWrapper<StaticConfig const>(), KeldaConfig::StatusEx);

  // Without an id the path cannot be built, so the constructor throws before any file is opened.
  clearGlobalInstanceId();
  EXPECT_THROW(SingletonWrapper<StaticConfig const>(), std::logic_error);
}

TEST_F(StaticConfigTest, ReloadHookChangesTheFreshDocumentBeforeAnyReaderSeesIt) {
  SingletonWrapper<StaticConfig> config;
  ChangeCounter changes;
  // Subscribed after the first load, whose event is therefore not counted: 50 reloads give exactly
  // 50 events.
  changes.subscribe(*config);
  changes.enable();

  std::atomic<int> hookCalls{0};
  config->setReloadHook([&](KeldaConfig& fresh) {
    EXPECT_NE(&fresh, static_cast<KeldaConfig*>(config.get()));
    // Each reload parses the file anew, so the hook finds "raw" every time, even when the live
    // document already says "hooked".
    EXPECT_EQ(fresh.get("/V"), "raw");
    fresh.setValue("/V", "hooked");
    fresh.setVersion("8");
    ++hookCalls;
  });

  std::atomic<bool> stop{false};
  std::atomic<int> sawRaw{0};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    SingletonWrapper<StaticConfig const> shared;
    while (!stop) {
      // The event follows the swap: once one has been seen, no read may
      // return the text as the file has it.
      bool swapped = changes.count > 0;
      // The count has to be read before the text. In the other order, a "raw" read just before the
      // first swap could be paired with a count of 1 and be reported as a failure.
      if (swapped && shared->get("V") == "raw") ++sawRaw;
      ++reads;
    }
  });
  for (int i = 0; i < 50; ++i) config->reload();
  // The reader may not have run by the end of the 50 reloads, and without a single read sawRaw ==
  // 0 would prove nothing.
  ASSERT_TRUE(testsupport::waitUntil([&] { return reads > 0; }));
  stop = true;
  reader.join();

  EXPECT_EQ(sawRaw, 0);
  EXPECT_EQ(config->get("/V"), "hooked");
  EXPECT_EQ(config->getVersion(), "8");
  EXPECT_EQ(hookCalls, 50);
  EXPECT_EQ(changes.count, 50);
  EXPECT_EQ(changes.thread, std::this_thread::get_id());
}

TEST_F(StaticConfigTest, FailedReloadKeepsTheValuesAndPublishesNothing) {
  SingletonWrapper<StaticConfig> config;
  ChangeCounter changes;
  changes.subscribe(*config);
  changes.enable();

  // The root element is not closed, so the load throws before the swap.
  writeFile(file_, "<root><V>new</V>");
  try {
    config->reload();
    FAIL() << "reloaded a broken file";
  } catch (const KeldaConfig::StatusEx& e) {
    EXPECT_EQ(e.code(), 1);
  }
  EXPECT_EQ(config->get("/V"), "raw");

  // The file parses again, so the failure now comes from the hook, which runs after the load but
  // still before the swap.
  writeFile(file_, "<root><V>new</V></root>");
  config->setReloadHook([](KeldaConfig&) {
    throw std::runtime_error("XML file schema (9) is newer than software recognizes (7)");
  });
  EXPECT_THROW(config->reload(), std::runtime_error);
  EXPECT_EQ(config->get("/V"), "raw");
  EXPECT_EQ(changes.count, 0);

  config->setReloadHook(nullptr);
  config->reload();
  EXPECT_EQ(config->get("/V"), "new");
  // One event for three reloads: the two that threw never reached publish().
  EXPECT_EQ(changes.count, 1);
}

TEST_F(StaticConfigTest, SaveWritesTheFileItLoads) {
  {
    SingletonWrapper<StaticConfig> config;
    config->setValue("/V", "saved");
    // setValue() changed only the document in memory; the separate KeldaConfig below sees the new
    // text because this call writes it out.
    config->save();
  }
  EXPECT_EQ(KeldaConfig(file_).get("/V"), "saved");
  EXPECT_TRUE(testsupport::readFile(file_).find("  <V>saved</V>\n") != std::string::npos);
}

TEST_F(StaticConfigTest, SecurityFilesLieUnderTheInstanceDirectory) {
  SingletonWrapper<StaticConfig> config;
  const std::filesystem::path instance = dir_.path() / "var" / "keldafs" / "0";
  EXPECT_EQ(config->keyFile(), instance / "myconf" / "static" / "node.key");
  EXPECT_EQ(config->certificateFile(), instance / "myconf" / "static" / "node.pem");
  EXPECT_EQ(config->dhFile(), instance / "myconf" / "static" / "dhfile.pem");

  // Changes only the loaded document. keyFile() looks the key up on every call, so it fails at
  // once, without a reload.
  config->remove("/ControlPlane/Security/Key");
  try {
    config->keyFile();
    FAIL() << "found a removed key";
  } catch (const KeldaConfig::StatusEx& e) {
    EXPECT_STREQ(e.what(), "KeldaConfig::StatusEx element not found, ControlPlane/Security/Key");
  }
}

// Texts are read by key; numbers and booleans through their declaration
// (common/classlib/settings.def), leniently or strictly.
TEST_F(StaticConfigTest, TextsAndDeclaredSettingsReadTheFile) {
  EXPECT_EQ(getStaticConfigValue<std::string>("/V", "x"), "raw");
  EXPECT_EQ(getStaticConfigValue<std::string>("/Missing", "x"), "x");
  EXPECT_EQ(settings::kPeerTimeout.get(), 45);
  EXPECT_EQ(settings::kPeerChannelRetries.get(), 3) << "missing: the default";
  EXPECT_EQ(settings::kMaxAcceptedPeers.get(), 1024) << "no number: the default";
  // A strict read refuses a text that does not convert, but a missing element still gives the
  // default.
  EXPECT_EQ(settings::kPeerChannelRetries.getStrict(), 3);
  try {
    settings::kMaxAcceptedPeers.getStrict();
    ADD_FAILURE() << "a strict read took a text that is no number";
  } catch (const KeldaConfig::BadValue& e) {
    EXPECT_EQ(e.description(),
              "/Net/Messaging/MaxAcceptedPeers: \"12abc\" is not a valid 32-bit integer");
    EXPECT_EQ(e.text(), "12abc");
  }

  // Without a live handle every read loads the file again.
  writeFile(file_, "<root><Net><PeerTimeout>31</PeerTimeout></Net></root>");
  EXPECT_EQ(settings::kPeerTimeout.get(), 31);
  writeFile(file_, "<root>");
  // Even the lenient get() throws here: its default covers a missing or malformed value, not a
  // file that does not parse.
  EXPECT_THROW(settings::kPeerTimeout.get(), KeldaConfig::StatusEx);
}

// A process that keeps one handle for its life (a node's main does) parses the
// file once: the reads its modules make through handles of their own share
// that document, until an explicit reload.
TEST_F(StaticConfigTest, ReadsUnderAHeldHandleShareOneParse) {
  SingletonWrapper<StaticConfig const> held;
  writeFile(file_, "<root>");  // a parse now would throw
  for (int read = 0; read < 3; ++read) {
    EXPECT_EQ(settings::kPeerTimeout.get(), 45);
    EXPECT_EQ(getStaticConfigValue<std::string>("/V", "x"), "raw");
  }

  writeFile(file_, "<root><Net><PeerTimeout>31</PeerTimeout></Net></root>");
  // Still 45 although the file is valid and says 31: the read joins the instance that held keeps
  // alive.
  EXPECT_EQ(settings::kPeerTimeout.get(), 45);
  // reload() is not const, so it needs a handle of the non-const type. The temporary shares its
  // instance with held, which therefore sees 31 as well.
  SingletonWrapper<StaticConfig>()->reload();
  EXPECT_EQ(settings::kPeerTimeout.get(), 31);
  EXPECT_EQ(settings::kPeerTimeout.readFrom(*held), 31);
}

}  // namespace
