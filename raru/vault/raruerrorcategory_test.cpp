/*
 * Checks the vault error category and the translation of consensus codes into it. The expectations
 * use literal numbers as well as enumerators, so renumbering either layer's codes fails here.
 * Since two codes are equal only when value and category both match, the tests look at the
 * category object as well as the number.
 */
#include "raru/vault/raruerrorcategory.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include "raru/paxos/roles/errorcode.h"

namespace raru {
namespace {

TEST(RaruErrorCategory, NameAndTexts) {
  EXPECT_STREQ(raruErrorCategory().name(), "Raru");
  const std::pair<int, std::string> cases[] = {
      {0, "Success"},         {1, "Service not started"}, {2, "No such vault"},
      {3, "No buffer space"}, {4, "Timed out"},           {5, "Not ready"},
      {6, "Unknown (6)"},     {-7, "Unknown (-7)"},       {-1, "Unknown (-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(raruErrorCategory().message(c.first), c.second);
}

// Eight threads ask for the category at once, and each must get the same address as a later call
// from the main thread.
TEST(RaruErrorCategory, OneObjectEvenWhenFirstUsedByManyThreads) {
  std::vector<const boost::system::error_category*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size beforehand and each thread writes only its own element, so no
  // lock is needed; the joins come before any element is read.
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &raruErrorCategory(); });
  for (auto& thread : threads) thread.join();
  for (const auto* category : seen) EXPECT_EQ(category, &raruErrorCategory());
  EXPECT_EQ(makeRaruError(raru_no_such_vault), boost::system::error_code(2, raruErrorCategory()));
}

TEST(RaruErrorCategory, NotEquivalentToGenericConditions) {
  const auto code = makeRaruError(raru_no_such_vault);
  EXPECT_FALSE(code == boost::system::errc::no_such_file_or_directory);
  // The same number 2 in the generic category must not match, while the next check shows that it
  // does match within the Raru category.
  EXPECT_FALSE(code == make_error_condition(static_cast<boost::system::errc::errc_t>(2)));
  EXPECT_TRUE(code == boost::system::error_condition(2, raruErrorCategory()));
}

TEST(RaruErrorCategory, ConsensusCodesConvert) {
  struct Case {
    int consensus;
    boost::system::error_code expected;
  };
  const auto paxosCode = [](int v) { return boost::system::error_code(v, paxos::errorCategory()); };
  // Covers 0 to 8 and one value beyond each end; 0, 3, 4, 9 and -1 have no vault counterpart and
  // must keep the consensus category.
  const Case cases[] = {
      {0, paxosCode(0)},
      {1, makeRaruError(raru_no_buffer)},
      {2, makeRaruError(raru_timed_out)},
      {3, paxosCode(3)},
      {4, paxosCode(4)},
      {5, makeRaruError(raru_no_such_vault)},
      {6, makeRaruError(raru_not_ready)},
      {7, makeRaruError(raru_not_ready)},
      {8, makeRaruError(raru_no_such_vault)},
      {9, paxosCode(9)},
      {-1, paxosCode(-1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.consensus);
    const auto converted = toRaruError(paxosCode(c.consensus));
    EXPECT_EQ(converted, c.expected);
    EXPECT_EQ(&converted.category(), &c.expected.category());
  }
  EXPECT_FALSE(toRaruError(paxosCode(0)));  // still success
}

TEST(RaruErrorCategory, OtherCategoriesPassUnchanged) {
  // The system code 7 is the telling case: as a consensus code, 7 would become raru_not_ready.
  const boost::system::error_code cases[] = {
      boost::system::error_code(EBADMSG, boost::system::system_category()),
      boost::system::error_code(),
      make_error_code(boost::system::errc::invalid_argument),
      makeRaruError(raru_not_started),
      boost::system::error_code(7, boost::system::system_category()),
  };
  for (const auto& code : cases) EXPECT_EQ(toRaruError(code), code);
}

}  // namespace
}  // namespace raru
