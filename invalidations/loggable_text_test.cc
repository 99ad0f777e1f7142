/*
 * Checks the log-line formatting with literal inputs and their exact output. The first test covers
 * escaping and the length cap alone, and the other two send whole replies through redaction
 * followed by the same escaping. Expected strings therefore show a line break as a backslash and a
 * letter.
 */
#include "invalidations/loggable_text.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corva {
namespace invalidations {
namespace internal {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LoggableTextTest, BytesAreEscapedAndCapped) {
  EXPECT_EQ(LoggableBytes("plain {\"json\": 1}"), "plain {\"json\": 1}");
  // The explicit length 10 counts the bytes of the literal, and the NUL is appended separately.
  EXPECT_EQ(LoggableBytes(std::string("a\\b\n\r\t\x01\x7F\xC3\xA9", 10) + std::string(1, '\0')),
            "a\\\\b\\n\\r\\t\\x01\\x7F\\xC3\\xA9\\x00");

  const std::string long_body(1000, 'z');
  const std::string shown = LoggableBytes(long_body);
  EXPECT_EQ(shown, std::string(kMaxLoggedBytes, 'z') + "... (1000 bytes)");
}

TEST(LoggableTextTest, CheckinRepliesLoseTheSecurityToken) {
  struct Case {
    std::string body;
    std::string shown;
  };
  // The value's own quotes go with it, an escaped quote does not end it, and a string cut off
  // before its closing quote is still redacted to the end.
  const Case cases[] = {
      {R"({"quarvin_id": "12", "security_token": "s3cr3t", "version_info": "v"})",
       R"({"quarvin_id": "12", "security_token": <Redacted>, "version_info": "v"})"},
      {R"({"security_token":987654321})", R"({"security_token":<Redacted>})"},
      {R"({"security_token": "with \"quote\" inside"})", R"({"security_token": <Redacted>})"},
      {R"({"security_token": "cut sh)", R"({"security_token": <Redacted>)"},
      {"{'security_token': 'single'}", "{'security_token': <Redacted>}"},
      {"{\"security_token\": \"\xFFraw\xFE\"}", "{\"security_token\": <Redacted>}"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggableCheckinReply(c.body), c.shown) << c.body;
}

TEST(LoggableTextTest, RegistrationRepliesLoseTheToken) {
  EXPECT_EQ(LoggableRegistrationReply("token=abc:def\n"), "token=<Redacted>\\n");
  EXPECT_EQ(LoggableRegistrationReply("Error=PHONE_REGISTRATION_ERROR"),
            "Error=PHONE_REGISTRATION_ERROR");
  const std::string shown = LoggableRegistrationReply("x\nTOKEN=one two\r\nToken=\xFF\xFEzz");
  EXPECT_EQ(shown, "x\\nTOKEN=<Redacted>\\r\\nToken=<Redacted>");
  // The token starts at byte 300, past the cap of 256, so only the letter a is shown.
  EXPECT_THAT(LoggableRegistrationReply(std::string(300, 'a') + "token=" + std::string(300, 'b')),
              Not(HasSubstr("bbb")));
  EXPECT_THAT(LoggableRegistrationReply(std::string(300, 'a')), EndsWith("(300 bytes)"));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace corva
