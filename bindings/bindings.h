#ifndef CORVA_BINDINGS_BINDINGS_H_
#define CORVA_BINDINGS_BINDINGS_H_

#include <pybind11/pybind11.h>

// The binding functions of the module's leaf submodules. Each fills the
// submodule it is given with the Python classes of one header, setting the
// submodule's docstring first. They run once, from the module entry, with
// the interpreter lock held, and report failure by throwing (a captured
// interpreter error or a std::exception), which the entry turns into an
// ImportError.
namespace corva {
namespace bindings {

void init_buffer(const pybind11::module_& m);
void init_status_proto(const pybind11::module_& m);
void init_chunked_buffer(const pybind11::module_& m);
void init_http_delegate(const pybind11::module_& m);
void init_location(const pybind11::module_& m);
void init_invalidations_proto(const pybind11::module_& m);
void init_metrics_delegate(const pybind11::module_& m);
void init_http_client(const pybind11::module_& m);
void init_task_executor(const pybind11::module_& m);
void init_hark(const pybind11::module_& m);
void init_trace_event_proto(const pybind11::module_& m);
void init_field_event_proto(const pybind11::module_& m);
void init_instrumentation(const pybind11::module_& m);
void init_push_notification_manager(const pybind11::module_& m);
void init_logging(const pybind11::module_& m);

}  // namespace bindings
}  // namespace corva

#endif  // CORVA_BINDINGS_BINDINGS_H_
