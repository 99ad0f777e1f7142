/*
 * Registers the Python class for Buffer with two constructors, told apart by argument count: one
 * takes optional bytes and a size, the other takes the size from the bytes themselves. The first
 * checks the size before it builds anything, and a refused size reaches Python as a ValueError.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "bindings/bindings.h"
#include "transport/buffer.h"

#include <pybind11/stl.h>

namespace corva {
namespace bindings {

namespace py = pybind11;

void init_buffer(const py::module_& m) {
  m.attr("__doc__") = "buffer bindings.";
  // Python can make a Buffer (bytes taken as they are, str encoded as UTF-8)
  // and hand it on, but not read it.
  py::class_<Buffer>(m, "Buffer", "Wraps a move-only dynamic array of bytes.")
      .def(py::init([](const std::optional<std::string>& buf, int64_t size) {
             const int64_t length = buf.has_value() ? static_cast<int64_t>(buf->size()) : 0;
             if (size < 0) throw py::value_error("Buffer: size must not be negative");
             // A None buf counts as length 0, so only size 0 passes; six bytes with size 4 pass
             // too, and Buffer is given just 4.
             if (size > length) {
               throw py::value_error(
                   buf.has_value()
                       ? "Buffer: size " + std::to_string(size) + " exceeds the " +
                             std::to_string(length) + " bytes of buf"
                       : std::string("Buffer: size must be 0 when buf is None"));
             }
             return Buffer(buf.has_value() ? buf->data() : nullptr, size);
           }),
           "Constructor.", py::arg("buf"), py::arg("size"))
      .def(py::init([](const std::string& buffer) {
             return Buffer(buffer.data(), static_cast<int64_t>(buffer.size()));
           }),
           "Python-only overloaded constructor (doesn't need buffer size).", py::arg("buffer"));
}

}  // namespace bindings
}  // namespace corva
