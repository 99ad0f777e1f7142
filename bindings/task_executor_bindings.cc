#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include "absl/time/time.h"
#include "bindings/bindings.h"
#include "bindings/python_boundary.h"
#include "bindings/python_callable.h"
#include "instrumentation/location.h"
#include "threading/task_executor.h"

namespace corva {
namespace bindings {
namespace {

namespace py = pybind11;

// A Python callable that owns a closure of the core; each call runs the
// closure on the calling thread (with the interpreter lock held, since
// Python calls it) and returns None. The closure is destroyed when Python
// drops the callable.
py::cpp_function ClosureToPython(std::function<void()> closure) {
  return py::cpp_function([closure = std::move(closure)] { closure(); });
}

// Lets a Python subclass implement TaskExecutor. The core calls
// ScheduleWork from any thread: it takes the interpreter lock and hands the
// Python override the delay as whole milliseconds cut toward zero (the
// 64-bit extremes for infinite delays), a copy of the location and the
// closure as a callable. A Python exception reaches the posting site as
// pybind11::error_already_set; without an override, the pure-virtual
// error is thrown and nothing is posted.
class PyTaskExecutor : public TaskExecutor {
 public:
  PyTaskExecutor() = default;
  ~PyTaskExecutor() override = default;

  void ScheduleWork(absl::Duration delay, const Location& location,
                    std::function<void()> closure) override {
    py::gil_scoped_acquire gil;
    py::function override =
        py::get_override(static_cast<const TaskExecutor*>(this), "ScheduleWork");
    if (!override) {
      throw std::runtime_error(PureVirtualMessage("TaskExecutor::ScheduleWork"));
    }
    override(py::int_(absl::ToInt64Milliseconds(delay)),
             py::cast(location, py::return_value_policy::copy),
             ClosureToPython(std::move(closure)));
  }
};

}  // namespace

void init_task_executor(const py::module_& m) {
  m.attr("__doc__") = "task_executor bindings.";
  py::class_<TaskExecutor, PyTaskExecutor>(
      m, "TaskExecutor",
      "This abstract class implements a basic executor that supports tracing of posted and "
      "executed tasks.  Clients should subclass this and implement ScheduleWork() at least.")
      .def(py::init_alias<>(), "Constructor.")
      .def(
          "ScheduleWork",
          [](TaskExecutor& self, int64_t delay_ms, const Location& location,
             PythonCallable<void()> schedule_work_closure) {
            self.ScheduleWork(absl::Milliseconds(delay_ms), location,
                              std::move(schedule_work_closure));
          },
          "Schedules the provided closure to be run reasonably soon.", py::arg("delay_ms"),
          py::arg("location"), py::arg("schedule_work_closure"));
}

}  // namespace bindings
}  // namespace corva
