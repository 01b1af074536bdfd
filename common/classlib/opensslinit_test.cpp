/*
 * Checks how FIPS mode is chosen from the environment and the static configuration file, and the
 * state OpenSSL is in afterwards. The choice is made once per process, so each scenario runs in a
 * child process that sets its environment, triggers the selection and passes its findings back as
 * text. The parent turns that text into a struct and compares it with the expected flags and queue
 * entries. The table of cases passes with or without an installed FIPS provider, because its
 * expected entries depend on whether FIPS mode became active.
 */
#include "common/classlib/opensslinit.h"

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "testsupport/in_child.h"
#include "testsupport/temp_dir.h"

namespace kelda {
namespace {

// The child's findings as the parent decodes them. The defaults describe a run that reported
// nothing, which is also what a malformed report yields.
struct Selection {
  bool requested = false;
  bool active = false;
  bool fipsPropertiesOn = false;  // what OpenSSL itself says afterwards
  bool queueEmpty = false;
  bool digestWorks = false;
  std::vector<std::string> ownEntries;  // data of the selection's own entries, in order
  std::vector<std::string> ownTexts;
  std::string otherFunction;  // a function name other than the selection's on its entries
};

// Selects FIPS mode in a child process (it happens once per process) with the
// given environment and static configuration file content (nullopt: no file).
Selection selectInChild(const std::optional<std::string>& forceVariable,
                        const std::optional<std::string>& configContent,
                        bool installDirSet = true) {
  // Lives in the parent until the function returns, so the directory still exists while the child
  // reads from it.
  testsupport::TempDir install;
  if (configContent) {
    testsupport::writeFile(install / "var/keldafs/0/myconf/static/quorumd.xml", *configContent);
  }
  // The returned string is the only way back: variables the child changes are its own copies. The
  // first line holds five flags, each later line one queue entry with tab-separated fields.
  std::string encoded = testsupport::runInChild([&] {
    if (installDirSet) {
      ::setenv("RIZIROV_INSTALL_DIR", install.path().c_str(), 1);
    } else {
      ::unsetenv("RIZIROV_INSTALL_DIR");
    }
    if (forceVariable) {
      ::setenv(kForceFipsModeVariable, forceVariable->c_str(), 1);
    } else {
      ::unsetenv(kForceFipsModeVariable);
    }
    // Runs the selection as a side effect, so the environment must be complete before this line.
    // Setting a variable afterwards would change nothing.
    FipsModeOutcome outcome = fipsModeOutcome();
    std::ostringstream out;
    // Fetched with default properties after the selection, so it fails if a refused FIPS request
    // left those properties demanding a provider that is not loaded.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Each bool prints as 0 or 1. A refused request with a cleared queue and a working SHA256
    // gives "10011": requested, not active, no FIPS properties, queue empty, digest found.
    out << outcome.requested << outcome.active << EVP_default_properties_is_fips_enabled(nullptr)
        << (ERR_peek_error() == 0) << (sha256 != nullptr) << "\n";
    EVP_MD_free(sha256);
    for (const OpenSslError& error : outcome.errors) {
      // OpenSSL may queue entries of its own, for example when a provider fails to load. They vary
      // between installations, so only the selection's entries are compared.
      if (error.library != ERR_LIB_CRYPTO || error.reason != kFipsModeNotSupportedReason) continue;
      out << error.function << "\t" << error.data << "\t" << error.text << "\n";
    }
    return out.str();
  });
  Selection selection;
  std::istringstream in(encoded);
  std::string flags;
  std::getline(in, flags);
  EXPECT_EQ(flags.size(), 5u) << encoded;
  // The EXPECT above does not stop the function, so this return keeps the indexing below within
  // the string.
  if (flags.size() != 5) return selection;
  selection.requested = flags[0] == '1';
  selection.active = flags[1] == '1';
  selection.fipsPropertiesOn = flags[2] == '1';
  selection.queueEmpty = flags[3] == '1';
  selection.digestWorks = flags[4] == '1';
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string function, data, text;
    std::getline(fields, function, '\t');
    std::getline(fields, data, '\t');
    // Read up to the line end, not to a tab, as the text is the last field.
    std::getline(fields, text);
    if (function != kFipsSelectionFunction) selection.otherFunction = function;
    selection.ownEntries.push_back(data);
    selection.ownTexts.push_back(text);
  }
  return selection;
}

const std::string kWarning = "WARNING: FIPSMode setting not in KELDA config.";
const std::string kFailed = "Failed to enter FIPS mode.";

// The first case has no file, yet expects no open failure among its entries: that shows the
// variable is decided on before the file is looked at.
TEST(FipsModeSelection, OutcomeAndQueuedErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> forceVariable;
    std::optional<std::string> config;
    bool installDirSet;
    bool requested;
    std::vector<std::string> entriesUnlessActive;
  };
  // Puts the marker 5006 characters into the line, so a scan that reads lines through a small
  // fixed buffer would miss it or split it.
  const std::string longLine = "<root>" + std::string(5000, ' ') + "<FIPSMode>true</FIPSMode>\n";
  const Case cases[] = {
      {"variable set to 0 still requests, file not read", "0", std::nullopt, true, true, {kFailed}},
      {"marker without true, then a line with both",
       std::nullopt,
       "<root>\n  <FIPSMode>false</FIPSMode>\n  <Mode><FIPSMode>true</FIPSMode></Mode>\n</root>\n",
       true,
       true,
       {kFailed}},
      {"marker and true on different lines",
       std::nullopt,
       "<root>\n  <FIPSMode>\n    true\n  </FIPSMode>\n</root>\n",
       true,
       false,
       {}},
      {"marker and true far into one long line", std::nullopt, longLine, true, true, {kFailed}},
      {"file without the marker",
       std::nullopt,
       "<root version=\"7\">true</root>\n",
       true,
       false,
       {kWarning}},
      {"marker in another case",
       std::nullopt,
       "<fipsmode>true</fipsmode>\n",
       true,
       false,
       {kWarning}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = selectInChild(c.forceVariable, c.config, c.installDirSet);
    EXPECT_EQ(s.requested, c.requested);
    // Debian ships no FIPS provider, so a request normally fails; where one is
    // installed the request succeeds and queues nothing of its own.
    EXPECT_EQ(s.active, s.fipsPropertiesOn);
    if (!c.requested) {
      EXPECT_FALSE(s.active);
    }
    // An active FIPS mode must leave no entries of the selection's own, whatever the case lists.
    EXPECT_EQ(s.ownEntries, s.active ? std::vector<std::string>{} : c.entriesUnlessActive);
    EXPECT_EQ(s.otherFunction, "");
    EXPECT_TRUE(s.queueEmpty);
    EXPECT_TRUE(s.digestWorks) << "a failed request must leave the default algorithms usable";
  }
}

TEST(FipsModeSelection, MissingFileQueuesOpenFailureThenWarning) {
  Selection s = selectInChild(std::nullopt, std::nullopt);
  EXPECT_FALSE(s.requested);
  EXPECT_FALSE(s.active);
  ASSERT_EQ(s.ownEntries.size(), 2u);
  const std::string& open = s.ownEntries[0];
  // A find limited to position 0 is a starts-with test. The temporary directory's name varies, so
  // only the fixed start and the fixed tail of the message are compared.
  EXPECT_EQ(open.rfind("OpenSSL unable to open KELDA configuration: /", 0), 0u) << open;
  const std::string tail =
      "/var/keldafs/0/myconf/static/quorumd.xml Error: No such file or directory";
  EXPECT_EQ(open.substr(open.size() - tail.size()), tail) << open;
  EXPECT_EQ(s.ownEntries[1], kWarning);
  EXPECT_NE(s.ownTexts[1].find("fips mode not supported"), std::string::npos) << s.ownTexts[1];
  EXPECT_TRUE(s.queueEmpty);
}

// Without an installation directory the path names no file: the same two
// entries, and nothing is looked up relative to the working directory.
TEST(FipsModeSelection, UnknownInstallDirQueuesOpenFailureThenWarning) {
  Selection s = selectInChild(std::nullopt, std::nullopt, /*installDirSet=*/false);
  EXPECT_FALSE(s.requested);
  // The two spaces before "Error" enclose the empty path.
  EXPECT_EQ(s.ownEntries,
            (std::vector<std::string>{
                "OpenSSL unable to open KELDA configuration:  Error: No such file or directory",
                kWarning}));
}

TEST(FipsModeSelection, ConfigPathIsInstanceZeroUnderTheInstallDir) {
  // The child keeps the changed variable out of the test process, where later tests would see it.
  std::string path = testsupport::runInChild([] {
    ::setenv("RIZIROV_INSTALL_DIR", "/opt/rizirov", 1);
    return fipsConfigPath();
  });
  EXPECT_EQ(path, "/opt/rizirov/var/keldafs/0/myconf/static/quorumd.xml");
}

}  // namespace
}  // namespace kelda
