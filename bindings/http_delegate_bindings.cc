#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "apps/varno/dataservice/proto/status.pb.h"
#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "transport/buffer.h"
#include "transport/chunked_buffer.h"
#include "transport/http_delegate.h"

#include <pybind11/functional.h>

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

// Lets a Python subclass implement HttpDelegate.
//
// Each operation takes the interpreter lock (any thread may call it), calls
// the Python method of the same name with new Python values and converts
// its result. Without a Python method it throws the pure-virtual
// std::runtime_error; a Python exception leaves as error_already_set. Both
// propagate to the native caller (through a binding, back to Python).
//
// Owned by its Python object; destroyed with the interpreter lock held.
class PyHttpDelegate : public HttpDelegate {
 public:
  PyHttpDelegate() = default;
  explicit PyHttpDelegate(std::shared_ptr<CancelFlag> should_cancel_request)
      : HttpDelegate(std::move(should_cancel_request)) {}
  ~PyHttpDelegate() override = default;

  uint32_t OnRequestDataRequested(char* buffer, uint32_t size) override {
    py::gil_scoped_acquire gil;
    py::function override = Override("OnRequestDataRequested");
    return override(BufferContents(buffer, size), size).cast<uint32_t>();
  }
  void OnRequestDataRequestedAsync(char* buffer, uint32_t size,
                                   std::function<void(uint32_t)> done) override {
    py::gil_scoped_acquire gil;
    py::function override = Override("OnRequestDataRequestedAsync");
    override(BufferContents(buffer, size), size, std::move(done));
  }
  void OnResponseCodeReceived(int32_t http_code) override {
    py::gil_scoped_acquire gil;
    Override("OnResponseCodeReceived")(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    py::gil_scoped_acquire gil;
    py::function override = Override("OnResponseHeaderReceived");
    // Header names and values reach Python as str, decoded strictly.
    override(py::cast(key), py::cast(value));
  }
  void OnResponseDataChunkReceived(ChunkedBuffer buffer) override {
    py::gil_scoped_acquire gil;
    Override("OnResponseDataChunkReceived")(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    py::gil_scoped_acquire gil;
    Override("FlushReceivedDataChunksAsync")(std::move(callback));
  }
  void OnResponseComplete(varno::ds::Status transport_status) override {
    py::gil_scoped_acquire gil;
    Override("OnResponseComplete")(transport_status);
  }
  bool IsOnline() override {
    py::gil_scoped_acquire gil;
    return Override("IsOnline")().cast<bool>();
  }

 private:
  // The Python override of `name`, or the pure-virtual error.
  py::function Override(const char* name) const {
    py::function override = py::get_override(static_cast<const HttpDelegate*>(this), name);
    if (!override) {
      throw std::runtime_error(PureVirtualMessage((std::string("HttpDelegate::") + name).c_str()));
    }
    return override;
  }

  // What the caller's body buffer holds, as bytes: up to its first zero
  // byte, at most `size` bytes; None for a null buffer.
  static py::object BufferContents(const char* buffer, uint32_t size) {
    if (buffer == nullptr) return py::none();
    return py::bytes(buffer, strnlen(buffer, size));
  }
};

// The completion of an asynchronous body read made from Python: owns the
// buffer the delegate writes into and the Python callback, which receives
// the count and a copy of the bytes as bytes. Runs on any thread.
class BodyReadCompletion {
 public:
  using Callback = std::function<void(uint32_t, py::bytes)>;

  BodyReadCompletion(uint32_t size, Callback callback)
      : buffer_(std::make_unique<std::string>(size, '\0')), callback_(std::move(callback)) {}

  // Stays valid as long as the completion (moving it keeps the storage).
  char* storage() const { return buffer_->data(); }

  void operator()(uint32_t count) {
    py::gil_scoped_acquire gil;
    buffer_->resize(count);  // cut, or zero-extended past the requested size
    callback_(count, py::bytes(*buffer_));
  }

 private:
  std::unique_ptr<std::string> buffer_;
  Callback callback_;  // takes the interpreter lock when run and when destroyed
};

}  // namespace

void init_http_delegate(const py::module_& m) {
  m.attr("__doc__") = "http_delegate bindings.";
  // Request and response bodies cross as bytes; text arguments accept bytes
  // (unchanged) or str (encoded as UTF-8).
  py::class_<HttpDelegate, PyHttpDelegate>(
      m, "HttpDelegate", "This is used for interacting with requests executed by the HttpClient.")
      .def(py::init_alias<>(), "Constructor.")
      .def(py::init([](const HttpDelegate& delegate) {
             return new PyHttpDelegate(delegate.should_cancel_request());
           }),
           "Python-only overloaded constructor to allow overriding should_cancel_request without "
           "having to mess with shared_ptr and atomic.",
           py::arg("delegate"))
      .def(
          "OnRequestDataRequested",
          [](HttpDelegate& self, uint32_t size) {
            std::string buffer(size, '\0');
            const uint32_t count = self.OnRequestDataRequested(buffer.data(), size);
            buffer.resize(count);
            return std::make_tuple(count, py::bytes(buffer));
          },
          "Returns request data.  Note that original method modifies a char* buffer argument "
          "instead, so it was changed to work in Python.",
          py::arg("size"))
      .def(
          "OnRequestDataRequestedAsync",
          [](HttpDelegate& self, uint32_t size, BodyReadCompletion::Callback callback) {
            BodyReadCompletion completion(size, std::move(callback));
            char* storage = completion.storage();
            self.OnRequestDataRequestedAsync(storage, size,
                                             internal::CallAtMostOnce(std::move(completion)));
          },
          "Gets request data from async reader, calling callback with the read bytes and data "
          "when done.  Note that original method modifies a char* buffer argument instead, so it  "
          "was changed to work in Python by passing the data to the callback called when done.",
          py::arg("size"), py::arg("callback"))
      .def("OnResponseCodeReceived", &HttpDelegate::OnResponseCodeReceived,
           "Called with the response code, when received.", py::arg("http_code"))
      .def("OnResponseHeaderReceived", &HttpDelegate::OnResponseHeaderReceived,
           "Called with a response header, every time one is received.", py::arg("key"),
           py::arg("value"))
      .def(
          "OnResponseDataChunkReceived",
          [](HttpDelegate& self, ChunkedBuffer& buffer) {
            self.OnResponseDataChunkReceived(std::move(buffer));
          },
          "Called with a response data chunk, everytime one is received.  Note it will move the "
          "passed ChunkedBuffer instance, so it is not safe to use it afterwards.",
          py::arg("buffer"))
      .def(
          "OnResponseDataChunkReceived",
          [](HttpDelegate& self, const std::string& buffer) {
            self.OnResponseDataChunkReceived(
                ChunkedBuffer(Buffer(buffer.data(), static_cast<int64_t>(buffer.size()))));
          },
          "Python-only overloaded instance method (doesn't need an intermediate ChunkedBuffer "
          "instance).",
          py::arg("buffer"))
      .def("FlushReceivedDataChunksAsync", &HttpDelegate::FlushReceivedDataChunksAsync,
           "Called to flush the data chunks received.", py::arg("callback"))
      .def("OnResponseComplete", &HttpDelegate::OnResponseComplete,
           "Called when the response is complete.", py::arg("transport_status"))
      .def("IsOnline", &HttpDelegate::IsOnline, "Returns True if online, False otherwise.")
      .def("ShouldCancelRequest", &HttpDelegate::ShouldCancelRequest,
           "Returns True if the request was cancelled and execution should stop.");
}

}  // namespace bindings
}  // namespace corva
