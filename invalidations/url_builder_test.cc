/*
 * Checks the exact strings UrlBuilder produces for path joins, escaped segments and query
 * parameters, including empty bases and a base that already holds a '?'. Each builder is local to
 * its test, so the cases share no state.
 */
#include "invalidations/url_builder.h"

#include <string>

#include "gtest/gtest.h"

namespace corva {
namespace invalidations {
namespace {

TEST(UrlBuilderTest, AppendPathJoinsWithExactlyOneSlash) {
  struct Case {
    std::string base;
    std::string piece;
    std::string url;
  };
  // The four slash combinations of "x" and "checkin" give one result; an empty piece still adds
  // the slash, and "%2" shows that AppendPath does not escape.
  const Case cases[] = {
      {"x/", "/checkin", "x/checkin"}, {"x", "checkin", "x/checkin"},
      {"x/", "checkin", "x/checkin"},  {"x", "/checkin", "x/checkin"},
      {"", "/checkin", "/checkin"},    {"", "checkin", "checkin"},
      {"x", "", "x/"},                 {"https://h.example/", "/a/b%2", "https://h.example/a/b%2"},
  };
  for (const Case& c : cases) {
    UrlBuilder builder(c.base);
    builder.AppendPath(c.piece);
    EXPECT_EQ(builder.url, c.url) << "base '" << c.base << "' piece '" << c.piece << "'";
  }
}

TEST(UrlBuilderTest, PathSegmentsAreEscapedWithLowerCaseHex) {
  for (const std::string base : {"x", "x/"}) {
    UrlBuilder builder(base);
    builder.AppendPathSegment("a/b c");
    EXPECT_EQ(builder.url, "x/a%2fb%20c");
  }
  UrlBuilder builder("");
  // The NUL is added as a separate string because construction from a literal stops at the first
  // one. '?' is 0x3F, hence %3f, and the two UTF-8 bytes C3 A9 are escaped one by one.
  builder.AppendPathSegment(std::string("-._~!$&'()*+,;=:@Az09?#%<>[]\xC3\xA9\x7F") +
                            std::string(1, '\0'));
  EXPECT_EQ(builder.url, "-._~!$&'()*+,;=:@Az09%3f%23%25%3c%3e%5b%5d%c3%a9%7f%00");
}

TEST(UrlBuilderTest, QueryParametersAreJoinedAndEscaped) {
  UrlBuilder builder("x");
  builder.AddQueryParameter("k", "a+b=c");
  EXPECT_EQ(builder.url, "x?k=a%2bb%3dc");
  builder.AddQueryParameter("t", "-._~/ \xFF");
  EXPECT_EQ(builder.url, "x?k=a%2bb%3dc&t=-._~%2f%20%ff");

  UrlBuilder with_query("x?a=1");
  EXPECT_TRUE(with_query.has_query);
  with_query.AddQueryKey("b");
  with_query.AppendQueryValue("2");
  EXPECT_EQ(with_query.url, "x?a=1&b=2");

  UrlBuilder empty("");
  EXPECT_FALSE(empty.has_query);
  empty.AddQueryParameter("k", "v");
  EXPECT_EQ(empty.url, "k=v");
  EXPECT_TRUE(empty.has_query);
}

}  // namespace
}  // namespace invalidations
}  // namespace corva
