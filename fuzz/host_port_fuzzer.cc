// Fuzzes the host-and-port splitting, host lists and IPv4 ranges.
//
// Input: byte 0 picks the default port (0, 443, 65535 or 4294967295);
// the rest is the text.
//
// Required: a split host is a view into the text and equals the string
// form's copy; joining the host and port again and splitting the result
// gives them back (hosts that start with '[' aside, which joining does not
// bracket); a host list counts its tokens when every one splits with a
// port and is then returned entry by entry, else counts 0 and leaves the
// list empty; a parsed IPv4 range has low <= high, and one address without
// '*' has low == high.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_split.h"
#include "fuzz/fuzz_check.h"
#include "strings/hostport.h"

namespace {

using corva::fuzz::Escape;

constexpr uint32_t kDefaults[] = {0, 443, 65535, 0xffffffffu};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint32_t default_port = kDefaults[data[0] & 3];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string detail = "text: " + Escape(text);

  absl::string_view host;
  uint16_t port = 0;
  std::string host_copy;
  uint16_t copy_port = 0;
  const bool split = SplitHostAndPort(text, default_port, &host, &port);
  CORVA_FUZZ_CHECK(split == SplitHostAndPortToString(text, default_port, &host_copy, &copy_port),
                   detail);
  if (split) {
    CORVA_FUZZ_CHECK(host.data() >= text.data() &&
                         host.data() + host.size() <= text.data() + text.size(),
                     detail);
    CORVA_FUZZ_CHECK(host_copy == host && copy_port == port, detail);
    if (host.empty() || host.front() != '[') {
      const std::string joined = JoinHostAndPort(host, port);
      absl::string_view host_again;
      uint16_t port_again = 0;
      CORVA_FUZZ_CHECK(SplitHostAndPort(joined, 0xffffffffu, &host_again, &port_again) &&
                           host_again == host && port_again == port,
                       detail + "\njoined: " + Escape(joined));
    }
  }

  const std::string line = text.substr(0, text.find('\0'));
  std::vector<HostPortEntry> list;
  const int count = ParseHostPortList(line.c_str(), &list);
  std::vector<std::string> tokens = absl::StrSplit(line, absl::ByAnyChar(" \t\n,"), absl::SkipEmpty());
  std::vector<std::pair<std::string, uint16_t>> want;
  for (const std::string& token : tokens) {
    std::string h;
    uint16_t p = 0;
    if (!SplitHostAndPortToString(token, 0xffffffffu, &h, &p)) {
      want.clear();
      break;
    }
    want.emplace_back(h, p);
  }
  CORVA_FUZZ_CHECK(count == static_cast<int>(want.size()) && list.size() == want.size(), detail);
  for (size_t i = 0; i < want.size(); ++i) {
    CORVA_FUZZ_CHECK(list[i].host == want[i].first && list[i].port == want[i].second, detail);
  }
  CORVA_FUZZ_CHECK(ParseHostPortList(line.c_str(), nullptr) == count, detail);
  FreeHostPortList(&list);

  uint32_t low = 0;
  uint32_t high = 0;
  if (ParseIpv4Range(text, &low, &high)) {
    CORVA_FUZZ_CHECK(low <= high, detail);
    if (text.find_first_of("-/*") == std::string::npos) CORVA_FUZZ_CHECK(low == high, detail);
  }
  return 0;
}
