/*
 * Checks the host and port functions and the IPv4 ranges, largely through tables of input and
 * expected text. Split, Hosts and Range turn results into one string, with "false" for text that
 * Split or Range finds refused, so a case can be compared as a whole. Split also runs the
 * string-copying variant on accepted text and requires the same answer. The list test reuses one
 * vector, so its steps depend on their order.
 */
#include "strings/hostport.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace {

TEST(HostPortTest, Join) {
  EXPECT_EQ(JoinHostAndPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostAndPort("example", 8080), "example:8080");
  EXPECT_EQ(JoinHostAndPort("[::1]", 80), "[::1]:80");
  EXPECT_EQ(JoinHostAndPort("", 5), ":5");
  // A default string_view has null data, unlike the empty literal above, and so takes the "(null)"
  // path.
  EXPECT_EQ(JoinHostAndPort(absl::string_view(), 5), "(null):5");
  EXPECT_EQ(JoinHostAndPort("h", 65535), "h:65535");
  EXPECT_EQ(BracketIpv6Host("fe80::1%eth0"), "[fe80::1%eth0]");
  EXPECT_EQ(BracketIpv6Host("[::1]"), "[::1]");
  EXPECT_EQ(BracketIpv6Host("host"), "host");
  EXPECT_EQ(BracketIpv6Host(""), "");
  EXPECT_EQ(BracketIpv6Host(absl::string_view()), "(null)");
}

// "host|port" on success, "false" otherwise.
std::string Split(absl::string_view text, uint32_t default_port) {
  // These markers must be found unchanged after a refusal, which shows that nothing was stored.
  absl::string_view host = "untouched";
  uint16_t port = 1;
  if (!SplitHostAndPort(text, default_port, &host, &port)) {
    EXPECT_EQ(host, "untouched");
    EXPECT_EQ(port, 1);
    return "false";
  }
  std::string copy;
  uint16_t copy_port = 0;
  EXPECT_TRUE(SplitHostAndPortToString(text, default_port, &copy, &copy_port));
  EXPECT_EQ(copy, host);
  EXPECT_EQ(copy_port, port);
  return absl::StrCat(host, "|", port);
}

TEST(HostPortTest, SplitEdgeCases) {
  struct Case {
    const char* text;
    uint32_t default_port;
    const char* want;
  };
  // The overlong port is refused at its fifth digit, when the value reaches 99999. "h" with 70000
  // fails on the default, while "a:b:80" keeps its last part in the host because two colons mean
  // no port.
  const Case kCases[] = {
      {"[::1]", 443, "::1|443"},
      {"[::1]:80", 443, "::1|80"},
      {"[host]:80", 443, "false"},  // no ':' inside the brackets
      {"[::1]x", 443, "false"},
      {"[::1]:", 443, "false"},
      {"[::1", 443, "false"},
      {"::1", 443, "::1|443"},
      {"h:", 443, "false"},
      {"h:65535", 443, "h|65535"},
      {"h:65536", 443, "false"},
      {"h:08", 443, "h|8"},
      {"h:+8", 443, "false"},
      {"h: 8", 443, "false"},
      {"h:99999999999999999999", 443, "false"},
      {"h", 70000, "false"},
      {"h", 65535, "h|65535"},
      {"", 1, "|1"},
      {":80", 443, "|80"},
      {"a:b:80", 443, "a:b:80|443"},
      {"[a:b]:0", 443, "a:b|0"},
      {"[a]:b]:1", 443, "a]:b|1"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Split(c.text, c.default_port), c.want) << c.text;
  }
  // The host is a view into the text.
  const std::string text = "name:1";
  absl::string_view host;
  uint16_t port = 0;
  ASSERT_TRUE(SplitHostAndPort(text, 0, &host, &port));
  EXPECT_EQ(host.data(), text.data());
}

std::string Hosts(const std::vector<HostPortEntry>& list) {
  std::string out;
  // The brackets here only separate entries: host "::1" with port 4 prints as "[::1:4]", showing
  // that the stored host has lost its own.
  for (const HostPortEntry& e : list) absl::StrAppend(&out, "[", e.host, ":", e.port, "]");
  return out;
}

TEST(HostPortTest, ParseList) {
  std::vector<HostPortEntry> list;
  EXPECT_EQ(ParseHostPortList("a:1, b:2\tc:3\n,", &list), 3);
  EXPECT_EQ(Hosts(list), "[a:1][b:2][c:3]");
  // Appends to what the list holds.
  EXPECT_EQ(ParseHostPortList("[::1]:4", &list), 1);
  EXPECT_EQ(Hosts(list), "[a:1][b:2][c:3][::1:4]");
  // A bad entry (every entry needs its port) empties the whole list.
  EXPECT_EQ(ParseHostPortList("a:1,b", &list), 0);
  EXPECT_TRUE(list.empty());

  EXPECT_EQ(ParseHostPortList("", &list), 0);
  EXPECT_EQ(ParseHostPortList(" ,\t", &list), 0);
  EXPECT_EQ(ParseHostPortList(nullptr, &list), 0);
  // Without a list the text is still checked and counted, but no entry is stored.
  EXPECT_EQ(ParseHostPortList("a:1 b:2", nullptr), 2);
  EXPECT_EQ(ParseHostPortList("a:1 b:x", nullptr), 0);
  FreeHostPortList(&list);
  FreeHostPortList(nullptr);

  ASSERT_EQ(ParseHostPortList("x:9", &list), 1);
  FreeHostPortList(&list);
  EXPECT_TRUE(list.empty());
}

// "low-high" as dotted addresses, or "false".
std::string Range(const std::string& text) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (!ParseIpv4Range(text, &low, &high)) return "false";
  auto dotted = [](uint32_t a) {
    return absl::StrCat(a >> 24, ".", (a >> 16) & 255, ".", (a >> 8) & 255, ".", a & 255);
  };
  return dotted(low) + "-" + dotted(high);
}

TEST(HostPortTest, Ipv4RangeEdgeCases) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {"10.0.0.0/8", "10.0.0.0-10.255.255.255"},
      {"10.1.2.3/32", "10.1.2.3-10.1.2.3"},
      {"10.1.2.3/24", "10.1.2.0-10.1.2.255"},
      {"10.1.*.*", "10.1.0.0-10.1.255.255"},
      {"1.2.3.4-1.2.3.1", "false"},
      {"1.2.3.1-1.2.3.4", "1.2.3.1-1.2.3.4"},
      {"1.2.*.4-1.2.*.5", "1.2.0.4-1.2.255.5"},
      {"1.2.3.4/7", "false"},
      {"1.2.3.4/33", "false"},
      {"1.2.3.4/-8", "false"},
      {"1.2.3.4/300", "false"},  // counts as 255, still above 32
      {"1.2.3.4/", "false"},
      {"1.2.3.300", "1.2.3.255-1.2.3.255"},
      {"1.2.3.4.", "1.2.3.4-1.2.3.4"},
      {"1.2.3.4..", "false"},
      {"1.2.3.4.5", "false"},
      {"1.2.3", "false"},
      {"1.2..3", "false"},
      {"1.2.3.x", "false"},
      {"1.2.3.**", "false"},
      {" 1.+2.3.4 ", "1.2.3.4-1.2.3.4"},
      {"", "false"},
      {"1.2.3.4-", "false"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Range(c.text), c.want) << c.text;
  }
  // A range whose second address fails may have stored the first.
  uint32_t low = 0;
  uint32_t high = 7;
  EXPECT_FALSE(ParseIpv4Range("0.0.0.1-x", &low, &high));
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 7u);
}

}  // namespace
