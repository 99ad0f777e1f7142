#ifndef CORVA_STRINGS_HOSTPORT_H_
#define CORVA_STRINGS_HOSTPORT_H_

// "host:port" text, with IPv6 literals in square brackets ("[::1]:80"),
// lists of such entries, and IPv4 address ranges.
//
// Ports are 16-bit; a port text is decimal digits only (leading zeros
// allowed). An IPv4 address is a uint32_t in host order, its first
// component in the top 8 bits. Bad text is reported by the result; outputs
// are left untouched unless a function says otherwise. Reentrant; touches
// only its arguments.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

// `host` in brackets when it is not empty, does not start with '[' and
// holds a ':'; else as it is. A view without data (null pointer) gives
// "(null)".
std::string BracketIpv6Host(absl::string_view host);

// "host:port", the host bracketed as above; a host view without data is
// written as "(null)". ("::1", 80) gives "[::1]:80".
std::string JoinHostAndPort(absl::string_view host, uint16_t port);

// Splits "host:port", "[v6]:port", "[v6]", "host" or a bare IPv6 literal
// (two or more colons, no brackets). A missing port takes `default_port`,
// which must then be at most 65535. On success stores the host (a view
// into `text`) and the port and returns true; else stores nothing.
bool SplitHostAndPort(absl::string_view text, uint32_t default_port, absl::string_view* host,
                      uint16_t* port);
// The same, copying the host into `*host`.
bool SplitHostAndPortToString(absl::string_view text, uint32_t default_port, std::string* host,
                              uint16_t* port);

// One entry of a host list: `host` is malloc'ed and owned by the entry
// (FreeHostPortList releases it).
struct HostPortEntry {
  char* host;
  uint16_t port;
};

// Parses "host:port" entries separated by spaces, tabs, line feeds and
// commas; every entry needs its port. Returns the number of entries and,
// when `list` is given, appends them. On a bad entry returns 0 and, when
// `list` is given, releases and removes ALL of its entries (also those it
// held before). A null text gives 0.
int ParseHostPortList(const char* text, std::vector<HostPortEntry>* list);

// Releases every entry's host and empties the list; null is ignored.
void FreeHostPortList(std::vector<HostPortEntry>* list);

// Parses "a.b.c.d-e.f.g.h", "a.b.c.d/n" (n from 8 to 32) or one address in
// which a component "*" stands for any value ("10.1.*.*"), into the lowest
// and highest address. Components above 255 count as 255 and one trailing
// '.' is accepted. False on bad text or when low > high; `*low` may have
// been stored when the second address of a range fails.
bool ParseIpv4Range(const std::string& text, uint32_t* low, uint32_t* high);

#endif  // CORVA_STRINGS_HOSTPORT_H_
