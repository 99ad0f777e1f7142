/*
 * Converts HttpMethod values to their names and back, and tells which methods carry a body.
 */
#include "transport/request_context.h"

#include "absl/container/flat_hash_map.h"

namespace corva {

std::string HttpMethodToString(HttpMethod method) {
  switch (method) {
    case HttpMethod::GET:
      return "GET";
    case HttpMethod::POST:
      return "POST";
    case HttpMethod::PUT:
      return "PUT";
    case HttpMethod::HEAD:
      return "HEAD";
    case HttpMethod::DELETE:
      return "DELETE";
    case HttpMethod::PATCH:
      return "PATCH";
  }
  // Reached only by a number cast to HttpMethod that has no enumerator, such as 6.
  return "";
}

HttpMethod HttpMethodFromString(const std::string& text) {
  // Built once, on first use; read-only afterwards.
  static const auto* const kMethods = new absl::flat_hash_map<std::string, HttpMethod>{
      {"GET", HttpMethod::GET},   {"POST", HttpMethod::POST},
      {"PUT", HttpMethod::PUT},   {"HEAD", HttpMethod::HEAD},
      {"DELETE", HttpMethod::DELETE}, {"PATCH", HttpMethod::PATCH},
  };
  // The match is exact, so "post" is not found and yields GET. The map is never deleted, which
  // keeps lookups valid even while static objects are destroyed at exit.
  auto it = kMethods->find(text);
  return it == kMethods->end() ? HttpMethod::GET : it->second;
}

bool HttpMethodHasBody(HttpMethod method) {
  return method == HttpMethod::POST || method == HttpMethod::PUT || method == HttpMethod::PATCH;
}

}  // namespace corva
