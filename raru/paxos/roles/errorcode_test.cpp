/*
 * Checks two mappings from numbers to text: Paxos error codes to their messages, and message types
 * to their printed names. Both walk a table of expected strings, so a changed text or a shifted
 * enumerator shows up as a mismatch.
 */
#include "raru/paxos/roles/errorcode.h"

#include <sstream>

#include <gtest/gtest.h>

#include "raru/paxos/roles/messagetype.h"

namespace raru {
namespace paxos {
namespace {

TEST(PaxosErrorCodeTest, OneCategoryWithItsTexts) {
  // Compares addresses, since two calls must give the same object and not merely equal ones.
  EXPECT_EQ(&errorCategory(), &errorCategory());
  EXPECT_STREQ(errorCategory().name(), "Brakkar raru::paxos errors");
  const char* const texts[] = {"success",
                               "no buffer space",
                               "timeout",
                               "replica finished",
                               "replica defunct",
                               "no locally participating replica",
                               "no configuration exists",
                               "replica finished; use new configuration",
                               "state machine has been destroyed"};
  // The value is the index into texts, so the order of the strings must follow the enumerators.
  // The bound is the last enumerator, 8, which matches the nine entries.
  for (int value = 0; value <= err_state_machine_destroyed; ++value) {
    EXPECT_EQ(makeErrorCode(static_cast<ErrorCode>(value)).message(), texts[value]);
  }
  EXPECT_EQ(makeErrorCode(err_timed_out).category(), errorCategory());
  // The same value of another category is no Paxos error.
  EXPECT_NE(boost::system::error_code(2, boost::system::generic_category()),
            makeErrorCode(err_timed_out));
}

TEST(PaxosMessageTypeTest, PrintedByName) {
  struct Case {
    std::int32_t value;
    const char* printed;
  };
  // 20 still prints as a name, while 21 and -1, the first values past either end, print as unknown
  // with their number.
  const Case cases[] = {{0, "msg_heartbeat"},           {9, "msg_p2a"},
                        {19, "msg_sync_response_frag"}, {20, "msg_num_msg_types"},
                        {21, "<<unknown value: 21>>"},  {-1, "<<unknown value: -1>>"}};
  for (const Case& c : cases) {
    std::ostringstream out;
    out << static_cast<MessageType>(c.value);
    EXPECT_EQ(out.str(), c.printed);
    EXPECT_EQ(toString(static_cast<MessageType>(c.value)), c.printed);
  }
}

}  // namespace
}  // namespace paxos
}  // namespace raru
