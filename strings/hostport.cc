/*
 * Converts between host-and-port text and its parts, and turns IPv4 range text into a lowest and
 * highest address. List parsing goes through SplitHostAndPortToString to SplitHostAndPort, so a
 * list entry obeys the same rules as a single text. The splitting functions work on locals and
 * store results once the checks have passed. Hosts placed in a list come from strdup, so a list
 * must be emptied with FreeHostPortList; clearing the vector alone would leak them.
 */
#include "strings/hostport.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "strings/util.h"

namespace {

constexpr absl::string_view kNullHost = "(null)";

bool NeedsBrackets(absl::string_view host) {
  return !host.empty() && host.front() != '[' && host.find(':') != absl::string_view::npos;
}

// Reads a port of decimal digits only, below 65536.
bool ParsePort(absl::string_view text, uint16_t* port) {
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit bounds the next step at 65535 * 10 + 9 = 655359, so no run of
    // digits can wrap the 32-bit value.
    if (value >= 65536) return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// One address of four '.'-separated components; "*" stands for `wildcard`.
bool ParseIpv4Address(absl::string_view text, uint32_t wildcard, uint32_t* address) {
  uint32_t result = 0;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    // Text that ended with the previous component leaves pos one past its end: "1.2.3" has size 5
    // and pos 6 in the fourth round.
    if (pos > text.size()) return false;
    size_t dot = text.find('.', pos);
    if (dot == absl::string_view::npos) dot = text.size();
    const absl::string_view component = text.substr(pos, dot - pos);
    if (component.empty()) return false;
    uint32_t value;
    if (component == "*") {
      value = wildcard;
    } else {
      int32_t parsed = 0;
      if (!absl::SimpleAtoi(component, &parsed) || parsed < 0) return false;
      // The cap keeps a component within 8 bits, or the addition below would carry into the
      // components before it.
      value = parsed > 255 ? 255 : static_cast<uint32_t>(parsed);
    }
    result = (result << 8) + value;
    pos = dot + 1;  // past the '.', or one past the end
  }
  // After the fourth component, at most one byte (its '.').
  if (pos < text.size()) return false;
  *address = result;
  return true;
}

}  // namespace

std::string BracketIpv6Host(absl::string_view host) {
  if (host.data() == nullptr) return std::string(kNullHost);
  if (NeedsBrackets(host)) return absl::StrCat("[", host, "]");
  return std::string(host);
}

std::string JoinHostAndPort(absl::string_view host, uint16_t port) {
  if (host.data() == nullptr) return absl::StrCat(kNullHost, ":", port);
  if (NeedsBrackets(host)) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

bool SplitHostAndPort(absl::string_view text, uint32_t default_port, absl::string_view* host,
                      uint16_t* port) {
  absl::string_view host_text;
  absl::string_view port_text;
  bool has_port = false;
  if (!text.empty() && text.front() == '[') {
    // The last ']' closes the host, so "[a]:b]:1" gives the host "a]:b". It is at index 1 or
    // later, which keeps close - 1 from wrapping.
    const size_t close = text.rfind(']');
    if (close == absl::string_view::npos) return false;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':' || close + 2 == text.size()) return false;
      port_text = text.substr(close + 2);
      has_port = true;
    }
    host_text = text.substr(1, close - 1);
    if (host_text.find(':') == absl::string_view::npos) return false;
  } else {
    const size_t colon = text.find(':');
    // Exactly one colon separates a port. With two or more, as in "a:b:80", the whole text is the
    // host.
    if (colon == absl::string_view::npos ||
        text.find(':', colon + 1) != absl::string_view::npos) {
      host_text = text;  // no port, or a bare IPv6 literal
    } else {
      host_text = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return false;
      has_port = true;
    }
  }
  uint16_t port_value;
  if (has_port) {
    if (!ParsePort(port_text, &port_value)) return false;
  } else {
    // Checked only when the default is used, so a caller can pass an out-of-range default to make
    // the port mandatory, as ParseHostPortList does.
    if (default_port > 65535) return false;
    port_value = static_cast<uint16_t>(default_port);
  }
  *host = host_text;
  *port = port_value;
  return true;
}

bool SplitHostAndPortToString(absl::string_view text, uint32_t default_port, std::string* host,
                              uint16_t* port) {
  absl::string_view host_view;
  if (!SplitHostAndPort(text, default_port, &host_view, port)) return false;
  host->assign(host_view.data(), host_view.size());
  return true;
}

int ParseHostPortList(const char* text, std::vector<HostPortEntry>* list) {
  if (text == nullptr) return 0;
  const std::unique_ptr<char[]> copy(DuplicateCString(text));
  char* cursor = copy.get();
  int count = 0;
  std::string host;
  uint16_t port = 0;
  while (char* token = SplitNext(&cursor, " \t\n,")) {
    if (*token == '\0') continue;
    if (!SplitHostAndPortToString(token, 0xffffffffu, &host, &port)) {
      FreeHostPortList(list);
      return 0;
    }
    ++count;
    if (list != nullptr) list->push_back(HostPortEntry{strdup(host.c_str()), port});
  }
  return count;
}

void FreeHostPortList(std::vector<HostPortEntry>* list) {
  if (list == nullptr) return;
  for (HostPortEntry& entry : *list) std::free(entry.host);
  list->clear();
}

bool ParseIpv4Range(const std::string& text, uint32_t* low, uint32_t* high) {
  const absl::string_view view(text);
  const size_t dash = view.find('-');
  if (dash != absl::string_view::npos) {
    if (!ParseIpv4Address(view.substr(0, dash), 0, low)) return false;
    if (!ParseIpv4Address(view.substr(dash + 1), 255, high)) return false;
    return *low <= *high;
  }
  const size_t slash = view.find('/');
  if (slash != absl::string_view::npos) {
    uint32_t address;
    if (!ParseIpv4Address(view.substr(0, slash), 0, &address)) return false;
    int32_t bits = 0;
    if (!absl::SimpleAtoi(view.substr(slash + 1), &bits) || bits < 0) return false;
    if (bits > 255) bits = 255;
    if (bits < 8 || bits > 32) return false;
    const uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
    *low = address & mask;
    *high = address | ~mask;
    return true;
  }
  uint32_t first;
  uint32_t last;
  // Reading the text twice sets each "*" to 0 and then to 255; without one both results are equal.
  if (!ParseIpv4Address(view, 0, &first) || !ParseIpv4Address(view, 255, &last)) return false;
  *low = first;
  *high = last;
  return true;
}
