"""The task-executor bindings: a Python TaskExecutor receiving the core's posts.

The core's posting is driven through corva._testhooks.PostCallback, which
posts a Python callback the way core code posts a closure.
"""

import gc
import math
import re
import threading
import weakref

import pytest

from corva import _testhooks as hooks
from corva.instrumentation.location import Location
from corva.threading import task_executor
from corva.threading.task_executor import TaskExecutor

PURE = 'Tried to call pure virtual function "TaskExecutor::ScheduleWork"'
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)


class QueueExecutor(TaskExecutor):
    """Keeps every ScheduleWork call; runs nothing by itself."""

    def __init__(self):
        TaskExecutor.__init__(self)
        self.calls = []

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.calls.append((delay_ms, location, schedule_work_closure))


@pytest.fixture
def executor():
    return QueueExecutor()


def test_module_and_class_surface():
    assert task_executor.__doc__ == "task_executor bindings."
    assert TaskExecutor.__doc__ == (
        "This abstract class implements a basic executor that supports tracing of posted "
        "and executed tasks.  Clients should subclass this and implement ScheduleWork() "
        "at least.")
    assert "Constructor." in TaskExecutor.__init__.__doc__
    doc = TaskExecutor.ScheduleWork.__doc__
    assert "Schedules the provided closure to be run reasonably soon." in doc
    assert re.search(r"ScheduleWork\(self: \S+, delay_ms: int, location: \S+Location, "
                     r"schedule_work_closure: Callable\[\[\], None\]\) -> None", doc)


@pytest.mark.parametrize("delay_secs, delay_ms", [
    (1.9999, 1999),
    (-0.0015, -1),
    (0.0, 0),
    (1.5, 1500),
    (math.inf, INT64_MAX),
    (-math.inf, INT64_MIN),
])
def test_delay_reaches_python_as_whole_milliseconds_cut_toward_zero(executor, delay_secs,
                                                                     delay_ms):
    hooks.PostCallback(executor, delay_secs, lambda: None)
    (received, location, closure), = executor.calls
    assert type(received) is int and received == delay_ms
    assert isinstance(location, Location)
    assert re.fullmatch(r"task_executor_hooks\.cc:\d+:PostCallback", location.ToString())
    assert callable(closure)


def test_each_call_of_the_callable_runs_the_closure_again(executor):
    runs = []
    hooks.PostCallback(executor, 0.0, lambda: runs.append(hooks.IsRunning(executor)))
    closure = executor.calls[0][2]
    assert runs == [] and hooks.ExecutedCount(executor) == 0
    assert closure() is None
    closure()
    assert runs == [True, True]
    assert hooks.ExecutedCount(executor) == 2
    assert not hooks.IsRunning(executor)
    assert "() -> None" in closure.__doc__


def test_closure_still_runs_after_its_executor_is_gone():
    executor = QueueExecutor()
    runs = []
    hooks.PostCallback(executor, 0.0, lambda: runs.append(1))
    closure = executor.calls[0][2]
    del executor
    gc.collect()
    closure()
    assert runs == [1]


def test_exception_of_the_closure_reaches_the_caller_and_clears_running(executor):
    def fail():
        raise ValueError("closure failed")

    hooks.PostCallback(executor, 0.0, fail)
    with pytest.raises(ValueError, match="closure failed"):
        executor.calls[0][2]()
    assert not hooks.IsRunning(executor)
    assert hooks.ExecutedCount(executor) == 1


def test_missing_override_raises_the_pure_virtual_error():
    class Incomplete(TaskExecutor):
        pass

    incomplete = Incomplete()
    with pytest.raises(RuntimeError, match=re.escape(PURE)):
        hooks.PostCallback(incomplete, 1.0, lambda: None)
    with pytest.raises(RuntimeError, match=re.escape(PURE)):
        TaskExecutor.ScheduleWork(incomplete, 1, _some_location(), lambda: None)


def test_exception_of_the_override_reaches_the_posting_site():
    class Failing(TaskExecutor):
        def ScheduleWork(self, delay_ms, location, schedule_work_closure):
            raise KeyError("host queue closed")

    with pytest.raises(KeyError, match="host queue closed"):
        hooks.PostCallback(Failing(), 1.0, lambda: None)


def test_schedule_work_from_python_dispatches_to_the_override(executor):
    runs = []
    location = _some_location()
    TaskExecutor.ScheduleWork(executor, 1500, location, lambda: runs.append("ran"))
    (delay_ms, received_location, closure), = executor.calls
    assert delay_ms == 1500
    assert received_location.ToString() == location.ToString()
    closure()
    closure()
    assert runs == ["ran", "ran"]
    with pytest.raises(TypeError):
        TaskExecutor.ScheduleWork(executor, 1, location, None)
    with pytest.raises(TypeError):
        TaskExecutor.ScheduleWork(executor, 1, None, lambda: None)


def test_posting_from_a_native_thread_takes_the_interpreter_lock(executor):
    seen = []
    hooks.PostCallbackOnNativeThread(executor, 0.25, lambda: seen.append(1))
    (delay_ms, _, closure), = executor.calls
    assert delay_ms == 250
    closure()
    assert seen == [1]


def test_kept_callable_runs_and_is_released_on_a_native_thread():
    calls = []

    class Callback:
        def __call__(self):
            calls.append(threading.get_ident())

    callback = Callback()
    released = weakref.ref(callback)
    hooks.CallAndDropOnNativeThread(callback, 2)
    assert len(calls) == 2 and calls[0] != threading.get_ident()
    del callback
    gc.collect()
    assert released() is None

    def fail():
        raise ValueError("from native thread")

    with pytest.raises(ValueError, match="from native thread"):
        hooks.CallAndDropOnNativeThread(fail, 1)


def _some_location():
    """A Location as the core hands them out (Python cannot make one)."""
    catcher = QueueExecutor()
    hooks.PostCallback(catcher, 0.0, lambda: None)
    return catcher.calls[0][1]
