// Fuzzes the escaping of the URL builder: path segments and query values
// made of any bytes, appended to a base address, must come back unchanged
// from a plain percent-decoder, and the URL must keep its shape.
//
// Input: byte 0 picks the base address (low two bits) and the number of
// path segments (next two bits; none after a base with a query); then pieces, each one length byte and that
// many bytes (cut at the end of the input): the segments first, then the
// query values, whose keys are "k0", "k1", ...
//
// Required: every byte that is not unreserved (segments: letters, digits and
// -._~!$&'()*+,;=:@; values: letters, digits and -._~) is written as '%'
// and two lower-case hex digits and no other byte is; splitting the URL at
// '?', '/', '&' and '=' and decoding gives back each segment and value.
// Empty segments are left out: one adds a lone '/', which the next segment
// does not repeat, so an empty segment cannot be told from none.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "invalidations/url_builder.h"

namespace {

using corva::fuzz::Escape;

constexpr const char* kBases[] = {
    "https://push.example/v1",
    "https://push.example/v1/",
    "https://push.example/v1?alt=proto",
    "https://push.example",
};

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool KeptInSegment(unsigned char c) {
  return IsAlnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@", c) != nullptr);
}
bool KeptInValue(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the builder writes
}

// Decodes `text`, which must hold only bytes `kept` accepts and lower-case
// escapes of bytes it does not accept; nothing otherwise.
template <typename Kept>
std::optional<std::string> Decode(std::string_view text, Kept kept) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      if (!kept(c)) return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    if (kept(decoded)) return std::nullopt;  // escaped without need
    out.push_back(static_cast<char>(decoded));
    i += 2;
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string base = kBases[data[0] & 3];
  // Paths go before the query: no segments after a base that has one.
  const size_t segment_count = base.find('?') == std::string::npos ? (data[0] >> 2) & 3 : 0;
  std::vector<std::string> segments;
  std::vector<std::string> values;
  for (size_t pos = 1; pos < size;) {
    const size_t length = data[pos++];
    const size_t taken = length < size - pos ? length : size - pos;
    std::string piece(reinterpret_cast<const char*>(data) + pos, taken);
    pos += taken;
    if (segments.size() < segment_count) {
      if (!piece.empty()) segments.push_back(std::move(piece));
    } else {
      values.push_back(std::move(piece));
    }
  }

  corva::invalidations::UrlBuilder builder(base);
  for (const std::string& segment : segments) builder.AppendPathSegment(segment);
  for (size_t i = 0; i < values.size(); ++i) {
    builder.AddQueryParameter(("k" + std::to_string(i)).c_str(), values[i]);
  }
  const std::string& url = builder.url;
  const std::string detail = "url: " + Escape(url);

  // The path: the base's own path, then one '/' and one segment each.
  const size_t base_query = base.find('?');
  const std::string base_path = base.substr(0, base_query);
  const size_t query_start = url.find('?');
  const std::string_view path =
      std::string_view(url).substr(0, query_start == std::string::npos ? url.size() : query_start);
  CORVA_FUZZ_CHECK(path.substr(0, base_path.size()) == base_path, detail);
  std::string_view added = path.substr(base_path.size());
  if (!segments.empty() && base_path.back() != '/') {
    CORVA_FUZZ_CHECK(!added.empty() && added.front() == '/', detail);
  }
  if (!added.empty() && added.front() == '/') added.remove_prefix(1);
  const std::vector<std::string_view> got_segments =
      added.empty() ? std::vector<std::string_view>() : Split(added, '/');
  CORVA_FUZZ_CHECK(got_segments.size() == segments.size(),
                   detail + "\nsegments: " + std::to_string(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::optional<std::string> decoded = Decode(got_segments[i], KeptInSegment);
    CORVA_FUZZ_CHECK(decoded && *decoded == segments[i],
                     detail + "\nsegment " + std::to_string(i) + ": " + Escape(segments[i]));
  }

  // The query: the base's own parameters, then "k<i>=<value>" each.
  if (values.empty()) {
    CORVA_FUZZ_CHECK(query_start == base_query, detail);
    return 0;
  }
  CORVA_FUZZ_CHECK(query_start != std::string::npos, detail);
  std::string_view query = std::string_view(url).substr(query_start + 1);
  if (base_query != std::string::npos) {
    const std::string base_params = base.substr(base_query + 1) + "&";
    CORVA_FUZZ_CHECK(query.substr(0, base_params.size()) == base_params, detail);
    query.remove_prefix(base_params.size());
  }
  const std::vector<std::string_view> params = Split(query, '&');
  CORVA_FUZZ_CHECK(params.size() == values.size(), detail);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "k" + std::to_string(i) + "=";
    CORVA_FUZZ_CHECK(params[i].substr(0, key.size()) == key, detail);
    const std::optional<std::string> decoded = Decode(params[i].substr(key.size()), KeptInValue);
    CORVA_FUZZ_CHECK(decoded && *decoded == values[i],
                     detail + "\nvalue " + std::to_string(i) + ": " + Escape(values[i]));
  }
  CORVA_FUZZ_CHECK(builder.has_query, detail);
  return 0;
}
