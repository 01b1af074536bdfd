#include "platform/interfaces.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Interfaces, LoopbackIsAnUpIPv4AddressListedOnce) {
  std::error_code ec;
  const auto addresses = upIPv4Addresses(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::count(addresses.begin(), addresses.end(), "127.0.0.1"), 1);
  for (const auto& address : addresses) EXPECT_EQ(address.find(':'), std::string::npos) << address;
}

}  // namespace
}  // namespace platform
