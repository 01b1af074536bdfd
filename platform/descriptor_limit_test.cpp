#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "testsupport/in_child.h"

namespace platform {
namespace {

// In a child, whose limits are its own: the soft limit that a shell or
// systemd leaves (here 64) becomes the hard one, and a limit already at its
// hard one stays.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  struct Case {
    rlim_t soft;
    rlim_t hard;
  };
  for (const Case c : {Case{64, 256}, Case{256, 256}}) {
    SCOPED_TRACE(std::to_string(c.soft) + ":" + std::to_string(c.hard));
    const std::string result = testsupport::runInChild([c] {
      const rlimit start{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &start) != 0) return std::string("setrlimit failed");
      std::error_code error;
      const DescriptorLimit raised = raiseDescriptorLimit(error);
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      const DescriptorLimit read = descriptorLimit(error);
      return std::to_string(raised.soft) + ":" + std::to_string(raised.hard) + " " +
             std::to_string(now.rlim_cur) + ":" + std::to_string(now.rlim_max) + " " +
             std::to_string(read.soft) + " " + (error ? error.message() : "ok");
    });
    const std::string hard = std::to_string(c.hard);
    EXPECT_EQ(result, hard + ":" + hard + " " + hard + ":" + hard + " " + hard + " ok");
  }
}

}  // namespace
}  // namespace platform
