/*
 * Checks the category's texts and codes at and beyond the ends of the table, then the overloads of
 * Session's send. The base session must refuse each form with unknown_peer. A recording subclass
 * overrides one overload only, which shows that the single-buffer forms wrap their buffer in a
 * message and pass through that override.
 */
#include "net/messaging/messagingerror.h"

#include <gtest/gtest.h>

#include "net/messaging/session.h"

namespace net {
namespace messaging {
namespace {

TEST(MessagingErrorTest, CategoryNameAndTexts) {
  EXPECT_STREQ(messagingCategory().name(), "Brakkar net::messaging errors");
  // Error codes compare by category identity, so both calls must give the same object.
  EXPECT_EQ(&messagingCategory(), &messagingCategory());
  struct Case {
    int value;
    const char* text;
    bool noPath;
  };
  // The last two rows lie just outside the table, one past its end and one below zero, and must
  // get the fallback text with the number in it.
  const Case cases[] = {
      {0, "success", false},
      {1, "malformed message", false},
      {2, "no message channel available", true},
      {3, "bad magic number in protocol header", false},
      {4, "unknown peer", true},
      {5, "queue full", false},
      {6, "message too large", false},
      {7, "unverified peer", true},
      {8, "no compatible protocol", true},
      {9, "restricted option", false},
      {10, "required parameter not present", false},
      {11, "full broadcast send failure", false},
      {12, "partial broadcast send failure", false},
      {13, "timed out", false},
      {14, "unknown error", false},
      {15, "service disabled", false},
      {16, "unknown error code: 16", false},
      {-1, "unknown error code: -1", false},
  };
  for (const auto& c : cases) {
    boost::system::error_code error = makeErrorCode(c.value);
    EXPECT_EQ(error.message(), c.text) << c.value;
    EXPECT_EQ(error, boost::system::error_code(c.value, messagingCategory())) << c.value;
    EXPECT_EQ(isNoPathError(error), c.noPath) << c.value;
    // Only the value counts for the no-path test.
    EXPECT_EQ(isNoPathError(boost::system::error_code(c.value, boost::system::system_category())),
              c.noPath);
  }
  // The same number under another category is a different error.
  EXPECT_NE(makeErrorCode(5), boost::system::error_code(5, boost::system::system_category()));
}

TEST(MessagingErrorTest, BaseSessionRefusesEveryFormOfSend) {
  Session session(1024);
  EXPECT_EQ(session.maxMessageSize(), 1024u);
  boost::intrusive_ptr<BufferVector> message(new BufferVector);
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(3));
  const Guid destination = Guid::generate();
  SendOptions options;
  boost::system::error_code error;
  // The send is evaluated as the argument, before this body runs, so `error` already holds its
  // outcome here. Clearing it at the end makes the next send set it afresh instead of passing on a
  // stale value.
  auto expectRefused = [&error](bool accepted) {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(error, makeErrorCode(unknown_peer));
    EXPECT_STREQ(error.category().name(), "Brakkar net::messaging errors");
    EXPECT_EQ(error.message(), "unknown peer");
    error.clear();
  };
  expectRefused(session.send(message, destination, 1, options, error));
  expectRefused(session.send(message, destination, 1, error));
  expectRefused(session.send(buffer, destination, 1, options, error));
  expectRefused(session.send(buffer, destination, 1, error));
  // With no route to the destination the estimated time is infinite, not an error.
  EXPECT_TRUE(session.estimate(destination).is_pos_infinity());
}

TEST(MessagingErrorTest, SingleBufferSendDeliversAMessageOfThatBuffer) {
  struct Recording : Session {
    // The using-declaration keeps the overloads that the override would otherwise hide, so the
    // calls below can name the single-buffer forms.
    Recording() : Session(64) {}
    using Session::send;
    bool send(const boost::intrusive_ptr<BufferVector>& message, const Guid& destination,
              std::uint32_t mflags, const SendOptions& options,
              boost::system::error_code& error) override {
      sent = message;
      to = destination;
      flags = mflags;
      ttl = options.ttl;
      error.clear();
      return true;
    }
    boost::intrusive_ptr<BufferVector> sent;
    Guid to;
    std::uint32_t flags = 0;
    std::optional<std::uint8_t> ttl;
  } session;
  boost::intrusive_ptr<Buffer> buffer(new HeapBuffer(3));
  const Guid destination = Guid::generate();
  SendOptions options;
  options.ttl = 9;
  boost::system::error_code error;
  ASSERT_TRUE(session.send(buffer, destination, 77, options, error));
  ASSERT_EQ(session.sent->bufferCount(), 1u);
  // Pointers are compared, not contents: the message must hold the very buffer that was sent.
  EXPECT_EQ(session.sent->begin()->get(), buffer.get());
  EXPECT_EQ(session.to, destination);
  EXPECT_EQ(session.flags, 77u);
  EXPECT_EQ(session.ttl, std::optional<std::uint8_t>(9));
  // Sending without options must overwrite the ttl of 9 recorded before with an empty one.
  ASSERT_TRUE(session.send(buffer, destination, 78, error));
  EXPECT_FALSE(session.ttl.has_value());
}

}  // namespace
}  // namespace messaging
}  // namespace net
