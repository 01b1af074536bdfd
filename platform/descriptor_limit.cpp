#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace platform {

namespace {

DescriptorLimit limitOf(const rlimit& limit) {
  return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace

DescriptorLimit descriptorLimit(std::error_code& error) {
  error.clear();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error.assign(errno, std::generic_category());
    return {};
  }
  return limitOf(limit);
}

DescriptorLimit raiseDescriptorLimit(std::error_code& error) {
  error.clear();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error.assign(errno, std::generic_category());
    return {};
  }
  if (limit.rlim_cur == limit.rlim_max) return limitOf(limit);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // Linux takes no hard limit above its nr_open, so an unlimited hard one
  // cannot be the soft one either: the soft limit then stays.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    error.assign(errno, std::generic_category());
    return limitOf(limit);
  }
  return limitOf(raised);
}

}  // namespace platform
