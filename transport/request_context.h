#ifndef CORVA_TRANSPORT_REQUEST_CONTEXT_H_
#define CORVA_TRANSPORT_REQUEST_CONTEXT_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace corva {

// The method of an HTTP request. Values are stable: they cross the Python
// boundary.
enum class HttpMethod : int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  HEAD = 3,
  DELETE = 4,
  PATCH = 5,
};

// "GET", "POST", ...; the empty string for a value outside the enumeration.
std::string HttpMethodToString(HttpMethod method);
// The method whose name is exactly `text` (case matters); GET for any other
// text. Thread-safe.
HttpMethod HttpMethodFromString(const std::string& text);
// True for POST, PUT and PATCH.
bool HttpMethodHasBody(HttpMethod method);

// The description of one HTTP request that the core hands to the host's
// HttpClient. A plain value that owns all of its data; copying copies
// everything, moving leaves the source with an empty URL and no headers.
struct RequestContext {
  HttpMethod http_method = HttpMethod::GET;
  // The complete URL, as bytes (UTF-8 when it came from text).
  std::string url;
  // The request has a body that the client pulls with
  // HttpDelegate::OnRequestDataRequested.
  bool has_body_data_sender = false;
  // The body comes from an asynchronous reader, pulled with
  // HttpDelegate::OnRequestDataRequestedAsync.
  bool has_async_data_reader = false;
  // The body's length in bytes; -1 for a request without a body.
  int64_t request_body_size = -1;
  // (name, value) pairs in the order they are sent; a name may repeat.
  std::vector<std::pair<std::string, std::string>> headers;
  bool low_priority = false;
  // How long the request may stay idle; negative infinity for no limit.
  absl::Duration max_idle = -absl::InfiniteDuration();
};

}  // namespace corva

#endif  // CORVA_TRANSPORT_REQUEST_CONTEXT_H_
