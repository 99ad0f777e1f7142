// Core-side posting through a Python TaskExecutor, for the Python tests of
// the task-executor bindings.

#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include "absl/time/time.h"
#include "bindings/python_callable.h"
#include "instrumentation/location.h"
#include "tests/hooks/test_hooks.h"
#include "threading/task_executor.h"

namespace py = pybind11;

namespace {

using corva::bindings::PythonCallable;

// Posts `callback` the way core code does. `delay_secs` may be infinite.
void PostCallback(corva::TaskExecutor& executor, double delay_secs,
                  PythonCallable<void()> callback) {
  executor.PostDelayedTask(absl::Seconds(delay_secs), CORVA_LOCATION, std::move(callback));
}

}  // namespace

CORVA_TEST_HOOKS(TaskExecutorHooks) {
  m.def("PostCallback", &PostCallback, py::arg("executor"), py::arg("delay_secs"),
        py::arg("callback"));

  // Posts from a thread that Python never saw, without the interpreter
  // lock, as a host's worker thread would. An exception is rethrown here.
  m.def("PostCallbackOnNativeThread", [](corva::TaskExecutor& executor, double delay_secs,
                                         PythonCallable<void()> callback) {
    std::exception_ptr error;
    {
      py::gil_scoped_release release;
      std::thread([&] {
        try {
          PostCallback(executor, delay_secs, std::move(callback));
        } catch (...) {
          error = std::current_exception();
        }
      }).join();
    }
    if (error) std::rethrow_exception(error);
  });

  m.def("ExecutedCount", [](const corva::TaskExecutor& executor) -> int64_t {
    return executor.state()->executed_count_.load();
  });
  m.def("IsRunning", [](const corva::TaskExecutor& executor) {
    return executor.state()->running_.load();
  });

  // Runs, then drops, a kept Python callable on a thread that does not hold
  // the interpreter lock (the core may do either anywhere).
  m.def("CallAndDropOnNativeThread", [](PythonCallable<void()> callback, int calls) {
    std::exception_ptr error;
    {
      py::gil_scoped_release release;
      std::thread([&, kept = std::move(callback)]() mutable {
        try {
          for (int i = 0; i < calls; ++i) kept();
        } catch (...) {
          error = std::current_exception();
        }
        kept = PythonCallable<void()>();
      }).join();
    }
    if (error) std::rethrow_exception(error);
  });
}
