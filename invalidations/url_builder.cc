/*
 * Grows one string in place, path first and query after it. Path joins pick their separator from
 * the string's last byte, query joins from `has_query`, which the constructor derives from the
 * base and AddQueryKey sets. Path segments and query values share AppendEscaped and differ in the
 * byte test they pass.
 */
#include "invalidations/url_builder.h"

#include <cstring>
#include <utility>

namespace corva {
namespace invalidations {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsAsciiAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsPathSegmentByte(unsigned char c) {
  return IsAsciiAlphanumeric(c) || std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

// Narrower than the path set: a raw '&' would start another parameter, and form decoding turns '+'
// into a space.
bool IsQueryValueByte(unsigned char c) {
  return IsAsciiAlphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Appends `data` to `out`, keeping the bytes `keep` accepts and writing every
// other one as '%' and two lower-case hexadecimal digits.
template <typename Keep>
void AppendEscaped(const char* data, size_t size, Keep keep, std::string* out) {
  out->reserve(out->size() + size);
  for (size_t i = 0; i < size; ++i) {
    // Through a signed char, 0xC3 would be negative and `c >> 4` would index before kHexDigits;
    // unsigned, it gives 12 and 3, so "%c3".
    const unsigned char c = static_cast<unsigned char>(data[i]);
    // strchr would also find the terminating NUL: keep that byte escaped.
    if (c != '\0' && keep(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 0xF]);
    }
  }
}

}  // namespace

// `has_query` reads `url`, not the moved-from `base`, so `url` must stay declared first.
UrlBuilder::UrlBuilder(std::string base)
    : url(std::move(base)), has_query(url.find('?') != std::string::npos) {}

void UrlBuilder::AppendPath(const std::string& piece) {
  if (!url.empty()) {
    const bool url_has_slash = url.back() == '/';
    const bool piece_has_slash = !piece.empty() && piece.front() == '/';
    if (url_has_slash && piece_has_slash) {
      url.pop_back();
    } else if (!url_has_slash && !piece_has_slash) {
      url.push_back('/');
    }
  }
  url.append(piece);
}

void UrlBuilder::AppendPathSegment(const std::string& segment) {
  if (!url.empty() && url.back() != '/') url.push_back('/');
  AppendEscaped(segment.data(), segment.size(), IsPathSegmentByte, &url);
}

void UrlBuilder::AddQueryKey(const char* key) {
  // An empty URL gets no separator, yet the query counts as begun: "k=v" is followed by '&'.
  if (!url.empty()) url.push_back(has_query ? '&' : '?');
  has_query = true;
  url.append(key);
  url.push_back('=');
}

void UrlBuilder::AppendQueryValue(const char* value) {
  // Ends at the first NUL; AddQueryParameter passes the string's size, so a NUL inside it becomes
  // %00.
  AppendQueryValueBytes(value, std::strlen(value));
}

void UrlBuilder::AddQueryParameter(const char* key, const std::string& value) {
  AddQueryKey(key);
  AppendQueryValueBytes(value.data(), value.size());
}

void UrlBuilder::AppendQueryValueBytes(const char* data, size_t size) {
  AppendEscaped(data, size, IsQueryValueByte, &url);
}

}  // namespace invalidations
}  // namespace corva
