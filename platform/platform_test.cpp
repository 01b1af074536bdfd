/*
 * Exercises environment variables, thread names, backtraces, the monotonic clock and the atomic
 * replacement of files. The file tests share a fixture that names one target in a temporary
 * directory and can list whatever else lies there, so a temporary left behind shows up. To reach
 * the error paths, a writer is given a system call layer in which one chosen step fails. To get a
 * temporary that nobody owns any more, a writer is abandoned in a child process. The environment
 * and umask are process-wide, so the tests that change them limit the change to their own run.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/backtrace.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_syscalls.h"
#include "platform/thread_name.h"
#include "testsupport/file_modes.h"
#include "testsupport/in_child.h"
#include "testsupport/temp_dir.h"

namespace platform {
namespace {

TEST(Environment, SetThenGet) {
  ASSERT_FALSE(setEnvironment("QUORUMD_PLATFORM_TEST", "42"));
  EXPECT_EQ(getEnvironment("QUORUMD_PLATFORM_TEST"), "42");
  ::unsetenv("QUORUMD_PLATFORM_TEST");
  EXPECT_EQ(getEnvironment("QUORUMD_PLATFORM_TEST"), std::nullopt);
}

// An empty value counts as missing just like an unset one; only the third step, with a real path,
// yields a value.
TEST(Environment, InstallDirUnsetOrEmptyIsMissing) {
  ::unsetenv(kInstallDirVariable);
  EXPECT_EQ(installDirFromEnvironment(), std::nullopt);
  ::setenv(kInstallDirVariable, "", 1);
  EXPECT_EQ(installDirFromEnvironment(), std::nullopt);
  ::setenv(kInstallDirVariable, "/opt/rizirov", 1);
  EXPECT_EQ(installDirFromEnvironment(), "/opt/rizirov");
  ::unsetenv(kInstallDirVariable);
}

TEST(Environment, ProgramPathIsThisTestBinary) {
  std::error_code ec;
  std::string path = programPath(ec);
  ASSERT_FALSE(ec);
  // Ties the test to the name of its executable: renaming the binary fails it.
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_tests");
}

TEST(ThreadName, LongNamesAreCutTo15Characters) {
  // A thread of its own takes the names, so the thread that runs the tests keeps its name. The
  // first name is exactly 15 characters and comes back whole; the second loses its last ten. Linux
  // keeps 16 bytes for a name, the final null included.
  std::thread([] {
    setCurrentThreadName("LWRaruSvEvtLoop");
    EXPECT_EQ(currentThreadName(), "LWRaruSvEvtLoop");
    setCurrentThreadName("AVeryLongThreadNameIndeed");
    EXPECT_EQ(currentThreadName(), "AVeryLongThread");
  }).join();
}

TEST(ThreadName, NamesAnotherThreadByItsHandle) {
  std::mutex mutex;
  std::condition_variable changed;
  bool named = false;
  std::string seen;
  // The thread reads its name only after `named` is set, so it cannot look before the other side
  // has named it. The predicate also covers a notification sent before the wait begins. `seen`
  // needs no lock in the final check, because join() comes first.
  std::thread other([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return named; });
    seen = currentThreadName();
  });
  setThreadName(other.native_handle(), "AnotherLongThreadName");
  {
    std::lock_guard<std::mutex> lock(mutex);
    named = true;
  }
  changed.notify_one();
  other.join();
  EXPECT_EQ(seen, "AnotherLongThre");
}

TEST(Backtrace, HasFramesAndHonoursTheLimit) {
  EXPECT_GT(captureBacktrace().size(), 1u);
  EXPECT_EQ(captureBacktrace(1).size(), 1u);
}

TEST(Clock, MonotonicNeverGoesBack) {
  std::int64_t previous = monotonicMicros();
  for (int i = 0; i < 1000; ++i) {
    std::int64_t now = monotonicMicros();
    // Equality is allowed, since two readings can fall within the same microsecond.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

class AtomicFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it. The fixture only names the file;
  // a test that needs it to exist writes it.
  std::filesystem::path target_ = dir_ / "config.xml";

  // Lists the directory's direct entries except the target, in no particular order. An empty
  // result means that no temporary remained.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path() != target_) names.push_back(entry.path().filename());
    return names;
  }
};

TEST_F(AtomicFileTest, ReplacesContentAndKeepsTheTargetsModeWhateverTheUmask) {
  // A new target gets the mode asked for; a replaced one keeps its own, so a
  // settings file made 0600 by its operator stays 0600.
  struct Case {
    const char* what;
    std::optional<mode_t> existing;
    mode_t requested;
    mode_t umask;
    mode_t expected;
  };
  // The expected modes ignore the umask: 0644 requested under 077 would come out as 0600 if the
  // mode were only passed to open(), yet 0644 is required. The 0400 case also shows that a target
  // without write permission can be replaced, as a rename needs write access to the directory and
  // not to the file.
  const Case cases[] = {
      {"new file, umask 000", std::nullopt, 0600, 000, 0600},
      {"new file, umask 022", std::nullopt, 0600, 022, 0600},
      {"new file, umask wider than the mode", std::nullopt, 0644, 077, 0644},
      {"owner-only file asked for 0644", 0600, 0644, 022, 0600},
      {"group-readable file, umask 000", 0640, 0600, 000, 0640},
      {"read-only file", 0400, 0600, 022, 0400},
      {"world-readable file stays as its operator left it", 0644, 0600, 077, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the file of the previous case would lend its mode to a case that expects a new
    // file.
    std::filesystem::remove(target_);
    if (c.existing) {
      // Longer than the new content, so that writing over the old file without truncating it would
      // leave a visible tail.
      testsupport::writeFile(target_, "old content that is longer");
      // chmod is not subject to the umask, so the case starts from exactly this mode.
      ASSERT_EQ(::chmod(target_.c_str(), *c.existing), 0);
    }
    {
      testsupport::ScopedUmask umask(c.umask);
      ASSERT_FALSE(replaceFileAtomically(target_, "new", c.requested));
    }
    EXPECT_EQ(testsupport::readFile(target_), "new");
    EXPECT_EQ(testsupport::octalMode(testsupport::permissionBits(target_)),
              testsupport::octalMode(c.expected));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(AtomicFileTest, UncommittedWriterLeavesTargetAndNoTemporary) {
  testsupport::writeFile(target_, "kept");
  {
    AtomicFileWriter writer(target_, 0644);
    ASSERT_FALSE(writer.error());
    writer.write("half-written");
    // Proves that there was a temporary to clean up; otherwise the check for leftovers after the
    // block would show nothing.
    EXPECT_TRUE(std::filesystem::exists(writer.tempPath()));
  }
  EXPECT_EQ(testsupport::readFile(target_), "kept");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, MissingDirectoryIsAnError) {
  AtomicFileWriter writer(dir_ / "no/such/dir/file", 0644);
  EXPECT_EQ(writer.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(writer.tempPath().empty());
  // An error code is true when it holds an error: committing a writer that never opened its file
  // must fail too.
  EXPECT_TRUE(writer.commit());
}

TEST_F(AtomicFileTest, ConcurrentWritersLeaveOneWholeVersion) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      // Each thread writes 4096 copies of its own letter, 'a' to 'h', so a mixture of two versions
      // would show as two different letters.
      std::string content(4096, static_cast<char>('a' + t));
      // A failed ASSERT here leaves only this lambda, so the other threads carry on and are still
      // joined.
      for (int i = 0; i < 20; ++i) ASSERT_FALSE(replaceFileAtomically(target_, content, 0644));
    });
  }
  for (auto& thread : threads) thread.join();
  std::string content = testsupport::readFile(target_);
  ASSERT_EQ(content.size(), 4096u);
  // Whichever thread came last wins; the first byte tells which letter all the others must match.
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_TRUE(leftovers().empty());
}

// The system's calls, except that the chosen step fails with EIO.
class FailingSyscalls : public FileSyscallsImpl {
 public:
  enum class Step {
    none,
    fileSync,
    rename,
    closeAfterRename,
    directoryOpen,
    directorySync,
    flock,
  };

  explicit FailingSyscalls(Step failing) : failing_(failing) {}

  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_DIRECTORY) != 0 && failing_ == Step::directoryOpen) return fail();
    int fd = FileSyscallsImpl::open(path, flags, mode);
    // Remembered because fsync and close receive only a number and must tell the directory from
    // the file.
    if ((flags & O_DIRECTORY) != 0) directoryFd_ = fd;
    return fd;
  }
  int fsync(int fd) override {
    // Until a directory has been opened directoryFd_ is -1, so a sync of the file counts as
    // fileSync.
    bool directory = fd == directoryFd_;
    if (failing_ == (directory ? Step::directorySync : Step::fileSync)) return fail();
    return FileSyscallsImpl::fsync(fd);
  }
  int rename(const char* from, const char* to) override {
    if (failing_ == Step::rename) return fail();
    renamed_ = true;
    return FileSyscallsImpl::rename(from, to);
  }
  int flock(int fd, int operation) override {
    if (failing_ == Step::flock) {
      // ENOLCK instead of EIO, to stand for a file system that offers no locks.
      errno = ENOLCK;
      return -1;
    }
    return FileSyscallsImpl::flock(fd, operation);
  }
  int close(int fd) override {
    // The descriptor is really closed before a failure is reported, so the simulated error leaks
    // nothing.
    int result = FileSyscallsImpl::close(fd);
    if (renamed_ && fd != directoryFd_ && failing_ == Step::closeAfterRename) return fail();
    return result;
  }

 private:
  static int fail() {
    errno = EIO;
    return -1;
  }

  Step failing_;
  int directoryFd_ = -1;
  bool renamed_ = false;
};

TEST_F(AtomicFileTest, FailedStepsSayWhetherTheTargetWasReplaced) {
  using Step = FailingSyscalls::Step;
  struct Case {
    const char* what;
    Step failing;
    bool replaced;
  };
  const Case cases[] = {
      {"file sync", Step::fileSync, false},
      {"rename", Step::rename, false},
      {"close after rename", Step::closeAfterRename, true},
      {"directory open", Step::directoryOpen, true},
      {"directory sync", Step::directorySync, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::writeFile(target_, "old");
    FailingSyscalls syscalls(c.failing);
    std::error_code result;
    {
      // The inner block destroys the writer before the leftovers are checked, while `syscalls`,
      // declared outside, outlives it.
      AtomicFileWriter writer(target_, 0644, syscalls);
      ASSERT_FALSE(writer.write("new"));
      result = writer.commit();
      // The rename divides the cases. Before it, commit() returns the cause itself and the target
      // stays old; after it, the new content is in place, so commit() returns replacedNotDurable
      // and syncError() holds the cause.
      if (c.replaced) {
        EXPECT_EQ(result, AtomicFileError::replacedNotDurable);
        EXPECT_EQ(writer.syncError(), std::errc::io_error);
      } else {
        EXPECT_EQ(result, std::errc::io_error);
        EXPECT_FALSE(writer.syncError());
      }
      EXPECT_EQ(writer.commit(), result) << "a second commit repeats the first result";
    }
    EXPECT_EQ(testsupport::readFile(target_), c.replaced ? "new" : "old");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(AtomicFileTest, ReplacedNotDurableHasItsOwnMessage) {
  std::error_code error = AtomicFileError::replacedNotDurable;
  EXPECT_EQ(error.message(), "file replaced, but the replacement may not be durable");
  // Must differ from the plain I/O error, or a caller could not tell a replaced target from an
  // untouched one.
  EXPECT_NE(error, std::errc::io_error);
}

// A writer of a process that was killed before it committed or cleaned up.
std::string temporaryOfKilledWriter(const std::filesystem::path& target) {
  return testsupport::runInChild([&target] {
    // Left alive on purpose: the child ends without running its destructor,
    // as a killed process would.
    auto* writer = new AtomicFileWriter(target, 0644);
    writer->write("half");
    return writer->tempPath().string();
  });
}

TEST_F(AtomicFileTest, SuccessfulCommitRemovesOnlyStaleTemporariesOfItsTarget) {
  const std::filesystem::path stale = temporaryOfKilledWriter(target_);
  ASSERT_TRUE(std::filesystem::exists(stale));
  // This name has the form of a temporary: the target's name, ".tmp." and 16 lowercase hexadecimal
  // digits.
  testsupport::writeFile(dir_ / "config.xml.tmp.0123456789abcdef", "stale, by name");

  // None of these is a temporary of the target that a dead writer left.
  const std::vector<std::string> kept = {
      "other.xml.tmp.0123456789abcdef",    // another target's
      "config.xml.tmp.0123456789abcde",    // too short
      "config.xml.tmp.0123456789ABCDEF",   // not our digits
      "config.xml.tmp.0123456789abcdef0",  // too long
      "config.xml.bak",
  };
  for (const auto& name : kept) testsupport::writeFile(dir_ / name, name);
  // This directory and the link below have matching names but are not regular files, so cleanup
  // must leave both, and must not follow the link.
  std::filesystem::create_directory(dir_ / "config.xml.tmp.fedcba9876543210");
  testsupport::writeFile(dir_ / "elsewhere", "the link's target");
  std::filesystem::create_symlink(dir_ / "elsewhere", dir_ / "config.xml.tmp.00000000deadbeef");

  AtomicFileWriter live(target_, 0644);  // in use: must survive
  ASSERT_FALSE(live.write("live"));

  ASSERT_FALSE(replaceFileAtomically(target_, "saved", 0644));
  EXPECT_EQ(testsupport::readFile(target_), "saved");
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.xml.tmp.0123456789abcdef"));
  for (const auto& name : kept) EXPECT_EQ(testsupport::readFile(dir_ / name), name);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "config.xml.tmp.fedcba9876543210"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "config.xml.tmp.00000000deadbeef"));
  EXPECT_EQ(testsupport::readFile(dir_ / "elsewhere"), "the link's target");

  ASSERT_FALSE(live.commit()) << "the live writer's temporary was left alone";
  EXPECT_EQ(testsupport::readFile(target_), "live");
}

TEST_F(AtomicFileTest, WithoutFileLocksWritersWorkAndNoTemporaryIsTakenForStale) {
  // The previous test sees this very name removed; here the lock cannot be taken, so nothing shows
  // that its writer is gone and it must stay.
  testsupport::writeFile(dir_ / "config.xml.tmp.0123456789abcdef", "cannot tell");
  FailingSyscalls syscalls(FailingSyscalls::Step::flock);
  AtomicFileWriter writer(target_, 0644, syscalls);
  ASSERT_FALSE(writer.write("new"));
  ASSERT_FALSE(writer.commit());
  EXPECT_EQ(testsupport::readFile(target_), "new");
  EXPECT_EQ(testsupport::readFile(dir_ / "config.xml.tmp.0123456789abcdef"), "cannot tell");
}

TEST_F(AtomicFileTest, FailedCommitLeavesStaleTemporaries) {
  const std::filesystem::path stale = temporaryOfKilledWriter(target_);
  FailingSyscalls syscalls(FailingSyscalls::Step::directorySync);
  AtomicFileWriter writer(target_, 0644, syscalls);
  ASSERT_FALSE(writer.write("new"));
  // The rename has already happened, but cleanup waits for a commit that succeeds completely.
  EXPECT_EQ(writer.commit(), AtomicFileError::replacedNotDurable);
  EXPECT_TRUE(std::filesystem::exists(stale));
}

}  // namespace
}  // namespace platform
