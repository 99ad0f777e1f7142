/*
 * Registers the Python class for ChunkedBuffer, built either from a Buffer, which is moved from
 * while its Python object lives on, or straight from bytes or str. Pybind11 tries the constructors
 * in the order they are defined, so a Buffer argument matches the first.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "bindings/bindings.h"
#include "transport/buffer.h"
#include "transport/chunked_buffer.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_chunked_buffer(const py::module_& m) {
  m.attr("__doc__") = "chunked_buffer bindings.";
  // Python builds one only to hand it to an HttpDelegate; it cannot look
  // into it.
  py::class_<ChunkedBuffer>(m, "ChunkedBuffer", "Move-only multi-chunk buffer of bytes.")
      .def(py::init([](Buffer& buffer) { return ChunkedBuffer(std::move(buffer)); }),
           "Constructor.  Note that the passed Buffer instance will be moved, so it is not safe "
           "to use afterwards.",
           py::arg("buffer"))
      .def(py::init([](const std::string& buffer) {
             // The length comes from the string, so zero bytes inside the data count too.
             return ChunkedBuffer(Buffer(buffer.data(), static_cast<int64_t>(buffer.size())));
           }),
           "Python-only overloaded constructor (doesn't need an intermediate Buffer instance).",
           py::arg("buffer"));
}

}  // namespace bindings
}  // namespace corva
