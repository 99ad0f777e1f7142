#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "apps/varno/dataservice/proto/status.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "instrumentation/logger.h"
#include "transport/http_client.h"
#include "transport/http_delegate.h"
#include "transport/request_context.h"

#include <pybind11/stl.h>

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

// The status of a request whose client failed inside Execute.
constexpr varno::ds::Status kClientFailureStatus = varno::ds::NETWORK_TRANSPORT_ERROR;

// Lets a Python subclass implement HttpClient.
//
// Execute may be called on any thread, holding the interpreter lock or not:
// it takes the lock, moves the record into a new Python "RequestContext" and
// the delegate into a new Python "HttpDelegate" (which the Python side owns
// from then on), and calls the Python method "Execute".
//
// When that fails (no Python "Execute", an argument that cannot be
// converted, or a Python exception) and the delegate has not completed yet,
// the request is first completed with NETWORK_TRANSPORT_ERROR, so that the
// component that issued it does not wait forever; then the error propagates
// to the caller (a Python exception as error_already_set). Later calls that
// the Python code makes on a delegate it kept still reach the core's
// delegate, except a second completion, which is dropped.
class PyHttpClient : public HttpClient {
 public:
  PyHttpClient() = default;
  ~PyHttpClient() override = default;

  void Execute(RequestContext request_context, std::unique_ptr<HttpDelegate> delegate) override {
    internal::CompletionGuard guard(std::move(delegate));
    py::gil_scoped_acquire gil;
    try {
      py::function override = py::get_override(static_cast<const HttpClient*>(this), "Execute");
      if (!override) throw std::runtime_error(PureVirtualMessage("HttpClient::Execute"));
      override(std::move(request_context), guard.TakeClientDelegate());
    } catch (const std::exception& e) {
      FailRequest(guard, e.what());
      throw;
    } catch (...) {
      FailRequest(guard, "unknown error");
      throw;
    }
  }

 private:
  void FailRequest(internal::CompletionGuard& guard, const char* error) {
    try {
      if (guard.CompleteIfPending(kClientFailureStatus)) {
        CORVA_LOG(kError) << "HttpClient.Execute failed (" << error
                          << "); the request completes with "
                          << varno::ds::Status_Name(kClientFailureStatus);
      }
    } catch (...) {
      // The completion's own error must not replace the client's.
      ReportCurrentExceptionAsUnraisable(PythonSelf(static_cast<const HttpClient*>(this)));
    }
  }
};

}  // namespace

void init_http_client(const py::module_& m) {
  m.attr("__doc__") = "http_client bindings.";

  py::enum_<HttpMethod>(m, "HttpMethod", "Represents the method type for a HTTP request.")
      .value("GET", HttpMethod::GET)
      .value("POST", HttpMethod::POST)
      .value("PUT", HttpMethod::PUT)
      .value("HEAD", HttpMethod::HEAD)
      .value("DELETE", HttpMethod::DELETE);

  // Python receives records only as the first argument of Execute. Text
  // reads back as str (strict UTF-8); bytes or str are accepted.
  py::class_<RequestContext>(m, "RequestContext",
                             "Request parameters passed by the client to the HttpClient.")
      .def_readwrite("http_method", &RequestContext::http_method)
      .def_readwrite("url", &RequestContext::url)
      .def_readwrite("has_body_data_sender", &RequestContext::has_body_data_sender)
      .def_readwrite("has_async_data_reader", &RequestContext::has_async_data_reader)
      .def_readwrite("request_body_size", &RequestContext::request_body_size)
      .def_readwrite("headers", &RequestContext::headers)
      .def_readwrite("low_priority", &RequestContext::low_priority)
      .def_property(
          "max_idle_seconds",
          // Cut toward zero; an infinite limit reads as the extreme int64 of
          // its sign.
          [](const RequestContext& self) { return absl::ToInt64Seconds(self.max_idle); },
          [](RequestContext& self, int64_t seconds) { self.max_idle = absl::Seconds(seconds); });

  py::class_<HttpClient, PyHttpClient>(
      m, "HttpClient",
      "This abstract class implements a basic HTTP client that supports executing HTTP "
      "requests.  Clients should subclass this and implement Execute().")
      .def(py::init_alias<>(), "Constructor.")
      .def(
          "Execute",
          // A delegate cannot be taken away from its Python owner: the
          // native Execute receives none (a Python override sees None).
          [](HttpClient& self, const RequestContext& request_context, HttpDelegate*) {
            self.Execute(request_context, nullptr);
          },
          "Executes the HTTP request defined by |request_context|, notifying different events to "
          "|delegate| (see HttpDelegate interface).",
          py::arg("request_context"), py::arg("delegate"));
}

}  // namespace bindings
}  // namespace corva
