// Native requests, delegates and buffers for the Python tests of the
// transport bindings.

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "tests/hooks/test_hooks.h"
#include "transport/buffer.h"
#include "transport/chunked_buffer.h"
#include "transport/http_client.h"
#include "transport/http_delegate.h"
#include "transport/request_context.h"
#include "transport/testing/recording_http_delegate.h"

namespace py = pybind11;

namespace {

using corva::testing::HttpTranscript;
using corva::testing::RecordingHttpDelegate;

py::bytes BufferBytes(const corva::Buffer& buffer) {
  return py::bytes(buffer.data() != nullptr ? buffer.data() : "",
                   static_cast<size_t>(buffer.size()));
}

RecordingHttpDelegate::AsyncCompletion ParseAsyncCompletion(const std::string& mode) {
  using Mode = RecordingHttpDelegate::AsyncCompletion;
  if (mode == "immediately") return Mode::kImmediately;
  if (mode == "deferred") return Mode::kDeferred;
  if (mode == "never") return Mode::kNever;
  if (mode == "twice") return Mode::kTwice;
  throw py::value_error("unknown async completion mode: " + mode);
}

// One request as the core issues it: a native recording delegate handed
// with a record to a client's Execute. The transcript outlives the delegate.
class RecordedRequest {
 public:
  RecordedRequest(std::string body, bool online, const std::string& async_completion)
      : transcript_(std::make_shared<HttpTranscript>()),
        options_{std::move(body), online, ParseAsyncCompletion(async_completion)},
        flag_(std::make_shared<corva::HttpDelegate::CancelFlag>(false)) {}

  // Calls `client`'s native Execute, from a thread that Python never saw
  // and without the interpreter lock when `on_native_thread`. `method` is
  // the enumeration's value, so that values without a Python member can be
  // sent. An exception of Execute is rethrown here.
  void Execute(corva::HttpClient& client, int method, std::string url,
               std::vector<std::pair<std::string, std::string>> headers,
               std::optional<int64_t> max_idle_ms, bool on_native_thread) {
    corva::RequestContext request;
    request.http_method = static_cast<corva::HttpMethod>(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    if (!options_.request_body.empty()) {
      request.has_body_data_sender = true;
      request.request_body_size = static_cast<int64_t>(options_.request_body.size());
    }
    if (max_idle_ms.has_value()) request.max_idle = absl::Milliseconds(*max_idle_ms);
    auto delegate = std::make_unique<RecordingHttpDelegate>(transcript_, options_, flag_);
    if (!on_native_thread) {
      client.Execute(std::move(request), std::move(delegate));
      return;
    }
    std::exception_ptr error;
    {
      py::gil_scoped_release release;
      std::thread([&] {
        try {
          client.Execute(std::move(request), std::move(delegate));
        } catch (...) {
          error = std::current_exception();
        }
      }).join();
    }
    if (error) std::rethrow_exception(error);
  }

  void Cancel() { *flag_ = true; }
  const std::shared_ptr<HttpTranscript>& transcript() const { return transcript_; }

 private:
  std::shared_ptr<HttpTranscript> transcript_;
  RecordingHttpDelegate::Options options_;
  std::shared_ptr<corva::HttpDelegate::CancelFlag> flag_;
};

}  // namespace

CORVA_TEST_HOOKS(TransportHooks) {
  // What Python cannot read from the buffers themselves.
  m.def("BufferBytes", &BufferBytes, py::arg("buffer"));
  m.def("BufferCapacity", [](const corva::Buffer& buffer) { return buffer.capacity(); });
  m.def("ChunkedBufferChunks", [](const corva::ChunkedBuffer& sequence) {
    py::list chunks;
    for (const corva::Buffer& chunk : sequence) chunks.append(BufferBytes(chunk));
    return chunks;
  });

  py::class_<RecordedRequest>(m, "RecordedRequest")
      .def(py::init<std::string, bool, const std::string&>(), py::arg("body") = std::string(),
           py::arg("online") = true, py::arg("async_completion") = std::string("immediately"))
      .def("Execute", &RecordedRequest::Execute, py::arg("client"), py::arg("method") = 0,
           py::arg("url") = std::string(),
           py::arg("headers") = std::vector<std::pair<std::string, std::string>>(),
           py::arg("max_idle_ms") = py::none(), py::arg("on_native_thread") = false)
      .def("Cancel", &RecordedRequest::Cancel)
      .def("RunDeferredReads", [](RecordedRequest& r) { return r.transcript()->RunDeferredReads(); })
      .def_property_readonly("calls", [](RecordedRequest& r) { return r.transcript()->calls(); })
      .def_property_readonly("violations",
                             [](RecordedRequest& r) { return r.transcript()->violations(); })
      .def_property_readonly("body_received", [](RecordedRequest& r) {
        return py::bytes(r.transcript()->body_received());
      })
      .def_property_readonly("destroyed",
                             [](RecordedRequest& r) { return r.transcript()->destroyed(); });

  // Native calls into a delegate (a Python subclass reaches its overrides
  // through the trampoline). Byte arguments stay bytes on the native side.
  m.def(
      "NativeReadBody",
      // `prefill` (None: a null buffer) is what the buffer holds before the
      // read. Returns the count and the buffer's first `size` bytes.
      [](corva::HttpDelegate& delegate, uint32_t size, std::optional<py::bytes> prefill) {
        if (!prefill.has_value()) {
          return py::make_tuple(delegate.OnRequestDataRequested(nullptr, size), py::none());
        }
        std::string buffer = *prefill;
        buffer.resize(std::max<size_t>(buffer.size(), size));
        const uint32_t count = delegate.OnRequestDataRequested(buffer.data(), size);
        return py::make_tuple(count, py::bytes(buffer.substr(0, size)));
      },
      py::arg("delegate"), py::arg("size"), py::arg("prefill"));
  m.def(
      "NativeReadBodyAsync",
      // Returns the counts with which done ran before the call returned.
      [](corva::HttpDelegate& delegate, uint32_t size) {
        auto counts = std::make_shared<std::vector<uint32_t>>();
        std::string buffer(size, '\0');
        delegate.OnRequestDataRequestedAsync(buffer.data(), size,
                                             [counts](uint32_t n) { counts->push_back(n); });
        return *counts;
      },
      py::arg("delegate"), py::arg("size"));
  m.def("NativeOnResponseCodeReceived", [](corva::HttpDelegate& delegate, int32_t code) {
    delegate.OnResponseCodeReceived(code);
  });
  m.def("NativeOnResponseHeaderReceived",
        [](corva::HttpDelegate& delegate, py::bytes key, py::bytes value) {
          delegate.OnResponseHeaderReceived(key, value);
        });
  m.def("NativeOnResponseDataChunkReceived",
        [](corva::HttpDelegate& delegate, const std::vector<py::bytes>& chunks) {
          corva::ChunkedBuffer sequence;
          for (const py::bytes& chunk : chunks) {
            const std::string bytes = chunk;
            sequence.Append(corva::Buffer(bytes.data(), static_cast<int64_t>(bytes.size())));
          }
          delegate.OnResponseDataChunkReceived(std::move(sequence));
        });
  m.def(
      "NativeFlush",
      // Returns whether the flush callback ran before the call returned.
      [](corva::HttpDelegate& delegate) {
        auto ran = std::make_shared<bool>(false);
        delegate.FlushReceivedDataChunksAsync([ran] { *ran = true; });
        return *ran;
      });
  m.def("NativeOnResponseComplete", [](corva::HttpDelegate& delegate, varno::ds::Status status) {
    delegate.OnResponseComplete(status);
  });
  m.def("NativeIsOnline", [](corva::HttpDelegate& delegate) { return delegate.IsOnline(); });
}
