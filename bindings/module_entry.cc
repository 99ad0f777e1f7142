#include "bindings/module_entry.h"

#include <exception>
#include <map>
#include <string>

#include "bindings/bindings.h"

namespace corva {
namespace bindings {

namespace py = pybind11;

const char kCompiledForVersion[] =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

const char kModuleVersion[] = CORVA_MODULE_VERSION;

bool IsCompatibleInterpreterVersion(std::string_view compiled_for,
                                    std::string_view version) {
  if (version.substr(0, compiled_for.size()) != compiled_for) return false;
  if (version.size() == compiled_for.size()) return true;
  const char next = version[compiled_for.size()];
  return !(next >= '0' && next <= '9');
}

std::string VersionMismatchMessage(std::string_view compiled_for,
                                   std::string_view version) {
  std::string text = "Python version mismatch: module was compiled for Python ";
  text.append(compiled_for);
  text.append(", but the interpreter version is incompatible: ");
  text.append(version);
  text.append(".");
  return text;
}

const std::vector<const char*>& SubmoduleTree() {
  static const auto* const tree = new std::vector<const char*>{
      "instrumentation",
      "instrumentation.instrumentation",
      "instrumentation.location",
      "instrumentation.logging",
      "instrumentation.metrics_delegate",
      "invalidations",
      "invalidations.hark",
      "invalidations.push_notification_manager",
      "proto",
      "proto.field_event_proto",
      "proto.invalidations_proto",
      "proto.status_proto",
      "proto.trace_event_proto",
      "threading",
      "threading.task_executor",
      "transport",
      "transport.buffer",
      "transport.chunked_buffer",
      "transport.http_client",
      "transport.http_delegate",
  };
  return *tree;
}

const std::vector<Binding>& ShippedBindings() {
  // The order registers every class before the bindings whose signatures
  // name it (Location before ScheduleWork and RecordAssertion, the trace and
  // field events before the provider, the provider before Logger.Initialize).
  static const auto* const bindings = new std::vector<Binding>{
      {"transport.buffer", &init_buffer},
      {"proto.status_proto", &init_status_proto},
      {"transport.chunked_buffer", &init_chunked_buffer},
      {"transport.http_delegate", &init_http_delegate},
      {"instrumentation.location", &init_location},
      {"proto.invalidations_proto", &init_invalidations_proto},
      {"instrumentation.metrics_delegate", &init_metrics_delegate},
      {"transport.http_client", &init_http_client},
      {"threading.task_executor", &init_task_executor},
      {"invalidations.hark", &init_hark},
      {"proto.trace_event_proto", &init_trace_event_proto},
      {"proto.field_event_proto", &init_field_event_proto},
      {"instrumentation.instrumentation", &init_instrumentation},
      {"invalidations.push_notification_manager", &init_push_notification_manager},
      {"instrumentation.logging", &init_logging},
  };
  return *bindings;
}

namespace {

// Creates the submodule tree under `top` and returns each submodule by its
// relative name.
std::map<std::string, py::module_> CreateSubmodules(const py::module_& top) {
  std::map<std::string, py::module_> modules;
  for (const char* relative : SubmoduleTree()) {
    const std::string name = relative;
    const size_t dot = name.rfind('.');
    py::module_ parent = dot == std::string::npos ? top : modules.at(name.substr(0, dot));
    const std::string leaf = dot == std::string::npos ? name : name.substr(dot + 1);
    // Registered in sys.modules under its dotted name (an existing module
    // of that name is reused) and set as an attribute of its parent.
    modules.emplace(name, parent.def_submodule(leaf.c_str()));
  }
  return modules;
}

}  // namespace

PyObject* RunModuleEntry(PyModuleDef* def, const char* interpreter_version,
                         const std::vector<Binding>& bindings) {
  if (!IsCompatibleInterpreterVersion(kCompiledForVersion, interpreter_version)) {
    PyErr_SetString(PyExc_ImportError,
                    VersionMismatchMessage(kCompiledForVersion, interpreter_version).c_str());
    return nullptr;
  }
  // Shared with every pybind11 module of the same internals version.
  py::detail::get_internals();
  try {
    py::module_ top = py::module_::create_extension_module(def->m_name, nullptr, def);
    top.attr("__version__") = kModuleVersion;
    std::map<std::string, py::module_> modules = CreateSubmodules(top);
    for (const Binding& binding : bindings) {
      auto it = modules.find(binding.submodule);
      if (it == modules.end()) {
        // A submodule outside the shipped tree (test builds add one).
        it = modules.emplace(binding.submodule, top.def_submodule(binding.submodule)).first;
      }
      binding.init(it->second);
    }
    return top.release().ptr();
  } catch (py::error_already_set& e) {
    // what() needs the interpreter lock and the fetched error; the text
    // must be taken before the error is replaced.
    const std::string text = e.what();
    PyErr_SetString(PyExc_ImportError, text.c_str());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

}  // namespace bindings
}  // namespace corva
