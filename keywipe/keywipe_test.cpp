#include "keywipe/keywipe.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/in_child.h"
#include "testsupport/temp_dir.h"

namespace keywipe {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

const std::string kPrompt =
    "This will delete all private keys used by the Rizirov.  Warning: this will render the "
    "Rizirov inoperable!!!\nProceed (Y/N)? ";
const std::string kAborted = "\ncommand aborted...\n";

std::string golden(const std::string& name) {
  return readFile(fs::path(KEYWIPE_TESTDATA) / name);
}

// A key that is not zero anywhere, so any byte left unwiped shows.
std::string keyBytes(std::size_t size) {
  std::string key(size, '\0');
  for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<char>(1 + i % 251);
  return key;
}

struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string skipped;  // why the child could not set up the case, if it could not
};

// Runs the whole tool in a child process (it sets the process's instance id),
// with RIZIROV_INSTALL_DIR set to `installDir` or unset. `prepare` runs in the
// child first; a non-empty text from it skips the run with that reason.
ToolResult runTool(std::vector<std::string> args, const std::string& input,
                   const std::optional<fs::path>& installDir,
                   const std::function<std::string()>& prepare = nullptr) {
  std::string encoded = testsupport::runInChild([&]() -> std::string {
    if (installDir) {
      ::setenv("RIZIROV_INSTALL_DIR", installDir->c_str(), 1);
    } else {
      ::unsetenv("RIZIROV_INSTALL_DIR");
    }
    if (prepare) {
      std::string reason = prepare();
      if (!reason.empty()) return "skip\n" + reason;
    }
    args.insert(args.begin(), "keywipe");
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    int status = run(static_cast<int>(args.size()), argv.data(), in, out, err);
    return std::to_string(status) + "\n" + std::to_string(out.str().size()) + "\n" + out.str() +
           err.str();
  });
  ToolResult result;
  std::istringstream decoder(encoded);
  std::string first;
  std::getline(decoder, first);
  if (first == "skip") {
    std::getline(decoder, result.skipped);
    return result;
  }
  if (first.rfind("exception: ", 0) == 0) throw std::runtime_error(encoded);
  result.status = std::stoi(first);
  std::string outSize;
  std::getline(decoder, outSize);
  std::string rest(std::istreambuf_iterator<char>(decoder), {});
  result.out = rest.substr(0, std::stoul(outSize));
  result.err = rest.substr(result.out.size());
  return result;
}

// A temporary installation whose directory name holds XML's special characters,
// with a key file of `size` non-zero bytes.
class InstallTree {
 public:
  explicit InstallTree(std::size_t keySize = 3000) : original_(keyBytes(keySize)) {
    fs::create_directories(keyPath().parent_path());
    writeFile(keyPath(), original_);
  }
  fs::path installDir() const { return dir_ / "inst&<'\">"; }
  fs::path keyPath() const { return installDir() / "var/keldafs/0/myconf/static/node.key"; }
  const std::string& original() const { return original_; }
  const testsupport::TempDir& temp() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string original_;
};

const std::string kEscapedPathTail =
    "/inst&amp;&lt;&apos;&quot;&gt;/var/keldafs/0/myconf/static/node.key";

TEST(KeywipeHelp, TextHelpMatchesTheGoldenBox) {
  std::ostringstream out;
  printTextHelp(out);
  EXPECT_EQ(out.str(), golden("help.txt"));
}

TEST(KeywipeHelp, XmlHelpMatchesTheGoldenElement) {
  std::ostringstream out;
  printXmlHelp(out);
  EXPECT_EQ(out.str(), golden("help.xml"));
}

// Each command line and answer, with what the tool prints and whether the key
// is gone afterwards. "{path}" stands for the key path, "{xmlpath}" for it
// escaped for XML.
TEST(KeywipeCommandLine, OutputStatusAndEffect) {
  const std::string text =
      "Zeroizing file {path}\nFile size: 3000\nRead-verify passed for {path}\n";
  const std::string xml =
      "<CommandResult>\n\t<Output>{xmlpath} has been zeroized.</Output>\n</CommandResult>\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
    bool wiped;
  };
  const Case cases[] = {
      {{"--help"}, "", golden("help.txt"), "", 0, false},
      {{"-?", "--force"}, "", golden("help.txt"), "", 0, false},
      {{"--help", "--output", "xml"}, "", golden("help.xml"), "", 0, false},
      {{"--help", "--output", "XML"}, "", golden("help.xml"), "", 0, false},
      {{"-?", "--output", "Xml"}, "", golden("help.xml"), "", 0, false},
      {{"--help", "--output", "json"}, "", golden("help.txt"), "", 0, false},
      {{"--he", "--out=xml"}, "", golden("help.xml"), "", 0, false},
      {{"--force"}, "", text, "", 0, true},
      {{"--force", "--output", "xml"}, "", xml, "", 0, true},
      {{"--fo", "--out", "xml"}, "", xml, "", 0, true},
      {{"--force", "--output=XML"}, "", xml, "", 0, true},
      {{"--force", "--output", "json"}, "", text, "", 0, true},
      {{}, "y\n", kPrompt + text, "", 0, true},
      {{}, " \n\tY", kPrompt + text, "", 0, true},
      {{"--output", "xml"}, "y\n", kPrompt + xml, "", 0, true},
      {{}, "n\n", kPrompt + kAborted, "", 0, false},
      {{}, "yes? no: x", kPrompt + text, "", 0, true},
      {{}, "x\n", kPrompt + kAborted, "", 0, false},
      {{}, "", kPrompt + kAborted, "", 0, false},
      {{"--output", "xml"}, "", kPrompt + kAborted, "", 0, false},
      {{"--bogus"}, "", "", "Error: unrecognised option '--bogus'\n", 1, false},
      {{"--force", "--output"},
       "",
       "",
       "Error: the required argument for option '--output' is missing\n",
       1,
       false},
      {{"--force=yes"}, "", "", "Error: option '--force' does not take any arguments\n", 1, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE("args: " + line + "stdin: \"" + c.input + "\"");
    InstallTree tree;
    auto expand = [&](std::string s) {
      const std::string path = tree.keyPath().string();
      const std::string xmlPath = tree.temp().path().string() + kEscapedPathTail;
      for (auto [from, to] : {std::pair{std::string("{path}"), path}, {"{xmlpath}", xmlPath}}) {
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
          s.replace(at, from.size(), to);
        }
      }
      return s;
    };
    ToolResult result = runTool(c.args, c.input, tree.installDir());
    EXPECT_EQ(result.out, expand(c.out));
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(readFile(tree.keyPath()), c.wiped ? std::string(3000, '\0') : tree.original());
  }
}

TEST(KeywipeZeroize, KeyLargerThanOneWriteIsZeroedWholeAndKeepsItsSize) {
  const std::size_t size = (3 << 20) + 5;  // several writes, the last one partial
  InstallTree tree(size);
  ToolResult result = runTool({"--force"}, "", tree.installDir());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("File size: " + std::to_string(size) + "\n"), std::string::npos);
  EXPECT_EQ(readFile(tree.keyPath()), std::string(size, '\0'));
}

TEST(KeywipeZeroize, EmptyKeyFilePassesAndStaysEmpty) {
  InstallTree tree(0);
  ToolResult result = runTool({"--force"}, "", tree.installDir());
  const std::string path = tree.keyPath().string();
  EXPECT_EQ(result.out,
            "Zeroizing file " + path + "\nFile size: 0\nRead-verify passed for " + path + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fs::file_size(tree.keyPath()), 0u);
}

TEST(KeywipeZeroize, MissingKeyFileIsAnErrorAndNothingIsCreated) {
  InstallTree tree;
  fs::remove(tree.keyPath());
  ToolResult result = runTool({"--force"}, "", tree.installDir());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: File not found exception\nError: " + tree.keyPath().string() +
                            ": open(O_PATH|O_NOFOLLOW): No such file or directory\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree.keyPath())));
}

// Whatever stands at the key's path in place of a regular file is refused
// before anything is written, and nothing it points to is touched.
TEST(KeywipeZeroize, SymbolicLinkOrDirectoryAtTheKeyPathIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const InstallTree&, const fs::path& elsewhere)> plant;
    std::string reason;  // after "<path>: "
  };
  const Case cases[] = {
      {"symbolic link to a file",
       [](const InstallTree& tree, const fs::path& elsewhere) {
         fs::remove(tree.keyPath());
         fs::create_symlink(elsewhere, tree.keyPath());
       },
       "fstat: a symbolic link, which is not followed (opened with O_NOFOLLOW)"},
      {"symbolic link to nothing",
       [](const InstallTree& tree, const fs::path& elsewhere) {
         fs::remove(tree.keyPath());
         fs::create_symlink(elsewhere.string() + ".missing", tree.keyPath());
       },
       "fstat: a symbolic link, which is not followed (opened with O_NOFOLLOW)"},
      {"directory",
       [](const InstallTree& tree, const fs::path&) {
         fs::remove(tree.keyPath());
         fs::create_directory(tree.keyPath());
       },
       "fstat: a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    const fs::path elsewhere = tree.temp() / "precious";
    writeFile(elsewhere, "not a key, must survive");
    c.plant(tree, elsewhere);
    ToolResult result = runTool({"--force"}, "", tree.installDir());
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: File not found exception\nError: " + tree.keyPath().string() +
                              ": " + c.reason + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(elsewhere), "not a key, must survive");
  }
}

// A key file the tool cannot rewrite keeps its content and the tool says so,
// with `reason` after the key's path. `inChild` sets the failure up in the
// tool's process; a text from it skips.
void expectRewriteFailsAndKeyStays(const std::function<void(const InstallTree&)>& setUp,
                                   const std::function<std::string()>& inChild,
                                   const std::string& reason) {
  InstallTree tree;
  setUp(tree);
  ToolResult result = runTool({"--force"}, "", tree.installDir(), inChild);
  if (!result.skipped.empty()) GTEST_SKIP() << result.skipped;
  const std::string path = tree.keyPath().string();
  EXPECT_EQ(result.out, "Zeroizing file " + path + "\nFile size: 3000\n");
  EXPECT_EQ(result.err, "Error: Read-verify exception\nError: " + path + ": " + reason + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(readFile(tree.keyPath()), tree.original());
}

// Root may write a read-only file, so when the tests run as root the tool's
// process first becomes the unprivileged user 65534 to make the mode count.
TEST(KeywipeZeroize, ReadOnlyKeyFileKeepsItsContent) {
  expectRewriteFailsAndKeyStays(
      [](const InstallTree& tree) {
        for (fs::path dir = tree.keyPath().parent_path();; dir = dir.parent_path()) {
          fs::permissions(dir, fs::perms(0755));
          if (dir == tree.temp().path()) break;
        }
        fs::permissions(tree.keyPath(), fs::perms(0444));
      },
      [] {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          return std::string("cannot leave root, where a read-only mode does not stop writes");
        }
        if (::access(std::getenv("RIZIROV_INSTALL_DIR"), X_OK) != 0) {
          return std::string("the temporary directory is not reachable without root");
        }
        return std::string();
      },
      "open(O_WRONLY|O_NOFOLLOW): Permission denied");
}

// A file-size limit of 0 makes every write fail with EFBIG, for root as well.
TEST(KeywipeZeroize, FailingWriteKeepsContent) {
  expectRewriteFailsAndKeyStays([](const InstallTree&) {},
                                [] {
                                  ::signal(SIGXFSZ, SIG_IGN);
                                  struct rlimit limit = {0, 0};
                                  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                                    return std::string("setrlimit failed");
                                  }
                                  return std::string();
                                },
                                "pwrite at offset 0: File too large");
}

TEST(KeywipeZeroize, UnsetInstallDirIsAnErrorBeforeAnythingIsTouched) {
  InstallTree tree;
  ToolResult result = runTool({"--force"}, "", std::nullopt);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(
      result.err,
      "Error: KeldaConfig::StatusEx error, Environment variable error: RIZIROV_INSTALL_DIR\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(readFile(tree.keyPath()), tree.original());
}

// The real program, with its own standard streams and exit status.
struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Exit status of the program's process when it could not leave root (see
// runProgram's `unprivileged`).
constexpr int kCannotLeaveRoot = 125;

// Runs the program on `installDir`. With `unprivileged` under root, the
// program's process first becomes the user 65534, for whom a file's mode
// counts; when it cannot, or the installation or the program (a build in
// a private folder) is not reachable then, the status is kCannotLeaveRoot.
ProgramResult runProgram(const testsupport::TempDir& scratch, std::vector<std::string> args,
                         const std::string& input, const std::string& installDir,
                         bool unprivileged = false) {
  const fs::path in = scratch / "stdin", out = scratch / "stdout", err = scratch / "stderr";
  writeFile(in, input);
  args.insert(args.begin(), KEYWIPE_PATH);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fdIn = ::open(in.c_str(), O_RDONLY);
    int fdOut = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int fdErr = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fdIn < 0 || fdOut < 0 || fdErr < 0) ::_exit(126);
    ::dup2(fdIn, 0);
    ::dup2(fdOut, 1);
    ::dup2(fdErr, 2);
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
         ::access(installDir.c_str(), X_OK) != 0 || ::access(args[0].c_str(), X_OK) != 0)) {
      ::_exit(kCannotLeaveRoot);
    }
    ::setenv("RIZIROV_INSTALL_DIR", installDir.c_str(), 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

TEST(KeywipeProgram, PrintsHelpAndExitsZero) {
  testsupport::TempDir scratch;
  ProgramResult result = runProgram(scratch, {"-?", "--force"}, "", "/nonexistent");
  EXPECT_EQ(result.out, golden("help.txt"));
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST(KeywipeProgram, WipesAfterConfirmationAndFailsOnUnknownOption) {
  InstallTree tree;
  ProgramResult result = runProgram(tree.temp(), {"--output", "xml"}, "Y\n", tree.installDir());
  EXPECT_EQ(result.out, kPrompt + "<CommandResult>\n\t<Output>" + tree.temp().path().string() +
                            kEscapedPathTail + " has been zeroized.</Output>\n</CommandResult>\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(readFile(tree.keyPath()), std::string(3000, '\0'));

  result = runProgram(tree.temp(), {"--verbose"}, "", tree.installDir());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: unrecognised option '--verbose'\n");
  EXPECT_EQ(result.status, 1);
}

// What an operator sees when the key cannot be wiped: the tool's fixed text
// as ever, then a line naming the key's path, the operation that failed and
// the system's reason; the key and whatever a link points to stay as they
// were.
TEST(KeywipeProgram, KeyThatCannotBeWipedNamesItsPathAndTheReason) {
  struct Case {
    const char* name;
    std::function<void(const InstallTree&, const fs::path& elsewhere)> plant;
    std::string kept;    // the fixed text
    std::string reason;  // after "<path>: "
    bool unprivileged;   // root may write a read-only file: run as user 65534
  };
  const std::string notFound = "Error: File not found exception\n";
  const std::string readVerify = "Error: Read-verify exception\n";
  const Case cases[] = {
      {"symbolic link",
       [](const InstallTree& tree, const fs::path& elsewhere) {
         fs::remove(tree.keyPath());
         fs::create_symlink(elsewhere, tree.keyPath());
       },
       notFound, "fstat: a symbolic link, which is not followed (opened with O_NOFOLLOW)", false},
      {"missing key", [](const InstallTree& tree, const fs::path&) { fs::remove(tree.keyPath()); },
       notFound, "open(O_PATH|O_NOFOLLOW): No such file or directory", false},
      {"folder",
       [](const InstallTree& tree, const fs::path&) {
         fs::remove(tree.keyPath());
         fs::create_directory(tree.keyPath());
       },
       notFound, "fstat: a directory, not a regular file", false},
      {"read-only key file",
       [](const InstallTree& tree, const fs::path&) {
         for (fs::path dir = tree.keyPath().parent_path();; dir = dir.parent_path()) {
           fs::permissions(dir, fs::perms(0755));
           if (dir == tree.temp().path()) break;
         }
         fs::permissions(tree.keyPath(), fs::perms(0444));
       },
       readVerify, "open(O_WRONLY|O_NOFOLLOW): Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallTree tree;
    const fs::path elsewhere = tree.temp() / "precious";
    writeFile(elsewhere, "not a key, must survive");
    c.plant(tree, elsewhere);
    ProgramResult result =
        runProgram(tree.temp(), {"--force"}, "", tree.installDir().string(), c.unprivileged);
    if (result.status == kCannotLeaveRoot) {
      // Said, not hidden: under root the row would wipe the key, as it should.
      std::cout << "[   NOTE   ] row \"" << c.name
                << "\" not run: cannot leave root to make the file's mode count\n";
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.kept + "Error: " + tree.keyPath().string() + ": " + c.reason + "\n");
    EXPECT_EQ(readFile(elsewhere), "not a key, must survive");
    if (fs::is_regular_file(fs::symlink_status(tree.keyPath()))) {
      EXPECT_EQ(readFile(tree.keyPath()), tree.original());
    }
  }
}

}  // namespace
}  // namespace keywipe
