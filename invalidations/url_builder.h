#ifndef CORVA_INVALIDATIONS_URL_BUILDER_H_
#define CORVA_INVALIDATIONS_URL_BUILDER_H_

#include <string>

namespace corva {
namespace invalidations {

// Assembles the URL of a push-service request from a base address: path
// pieces joined with exactly one slash at each seam, escaped path segments,
// and query parameters with escaped values. Escapes use lower-case
// hexadecimal digits.
//
// A small value made on the stack of a request builder, filled, read once
// through `url` and dropped. Not thread-safe. Nothing checks that paths are
// appended before the query begins: callers append paths first.
struct UrlBuilder {
  // `url` becomes `base` unchanged; the query counts as begun when `base`
  // already holds a '?'.
  explicit UrlBuilder(std::string base);

  // Appends `piece` unescaped, with exactly one '/' at the seam (none when
  // the URL is empty).
  void AppendPath(const std::string& piece);
  // Appends '/' unless the URL is empty or already ends with one, then
  // `segment` with every byte other than ASCII letters, digits and
  // -._~!$&'()*+,;=:@ written as %xx.
  void AppendPathSegment(const std::string& segment);
  // Appends '?' (or '&' once the query has begun; nothing when the URL is
  // empty), `key` unescaped and '='.
  void AddQueryKey(const char* key);
  // Appends `value` with every byte other than ASCII letters, digits and
  // -._~ written as %xx.
  void AppendQueryValue(const char* value);
  // AddQueryKey(key), then AppendQueryValue(value).
  void AddQueryParameter(const char* key, const std::string& value);

  // The URL built so far.
  std::string url;
  // True once the URL holds a '?'.
  bool has_query;

 private:
  void AppendQueryValueBytes(const char* data, size_t size);
};

}  // namespace invalidations
}  // namespace corva

#endif  // CORVA_INVALIDATIONS_URL_BUILDER_H_
