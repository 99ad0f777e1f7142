"""The instrumentation, logging and metrics-delegate bindings.

Core log lines, assertions and traces are produced through corva._testhooks,
which drives the same core library as the shipped module.
"""

import contextlib
import gc
import re
import sys

import pytest

import corva
from corva import _testhooks as hooks
from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from corva.instrumentation.logging import Logger
from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.proto.field_event_proto import FieldEvent

PURE = 'Tried to call pure virtual function "InstrumentationProvider::%s"'
HOOKS_SITE = re.compile(r"^\[(\d+):NonCorvaThread\] instrumentation_hooks\.cc:\d+:LogText ")


class Recorder(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.lines = []
        self.calls = []

    def Log(self, log_level, line):
        self.lines.append((log_level, line))

    def RecordTraceEvent(self, event):
        self.calls.append(("RecordTraceEvent", type(event).__name__))

    def BeginFieldEvent(self, event, id):
        self.calls.append(("BeginFieldEvent", int(event), id))

    def EndFieldEvent(self, event, cancelled, id):
        self.calls.append(("EndFieldEvent", int(event), cancelled, id))


def texts(provider):
    return [HOOKS_SITE.sub("", line) for _, line in provider.lines]


@pytest.fixture(autouse=True)
def restore_logger():
    yield
    Logger.SetGlobalLogLevel(LogLevel.kInfo)
    Logger.Initialize(None)


@contextlib.contextmanager
def unraisable_reports():
    """Collects what reaches sys.unraisablehook inside the block."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


@pytest.fixture
def provider():
    p = Recorder()
    Logger.Initialize(p)
    return p


def test_provider_receives_prefixed_redacted_lines(provider):
    hooks.LogText(LogLevel.kInfo, "GET /x?access_token=abc&alt=json")
    hooks.LogText(LogLevel.kError, b"Authorization: Bearer tok rest")
    assert [level for level, _ in provider.lines] == [LogLevel.kInfo, LogLevel.kError]
    assert all(isinstance(line, str) for _, line in provider.lines)
    assert all(HOOKS_SITE.match(line) for _, line in provider.lines)
    assert texts(provider) == ["GET /x?access_token=<Redacted>&alt=json",
                               "Authorization: Bearer <Redacted> rest"]


def test_line_prefix_carries_the_logging_thread(provider):
    hooks.LogText(LogLevel.kInfo, "here")
    hooks.LogTextOnNativeThread(LogLevel.kInfo, "there")
    here, there = (int(HOOKS_SITE.match(line).group(1)) for _, line in provider.lines)
    assert here != there
    assert texts(provider) == ["here", "there"]


def test_lines_that_are_not_utf8_arrive_escaped(provider):
    hooks.LogText(LogLevel.kInfo, b"caf\xc3\xa9 \xff\xfe end")
    assert texts(provider) == ["caf\u00e9 \\xff\\xfe end"]


def test_global_level_filters(provider):
    Logger.SetGlobalLogLevel(LogLevel.kError)
    for level in (LogLevel.kFine, LogLevel.kInfo, LogLevel.kError):
        hooks.LogText(level, level.name)
    Logger.SetGlobalLogLevel(LogLevel(7))  # no name, silences every site
    hooks.LogText(LogLevel.kError, "silenced")
    Logger.SetGlobalLogLevel(LogLevel.kFine)
    hooks.LogText(LogLevel.kFine, "fine")
    assert texts(provider) == ["kError", "fine"]


def test_dropped_provider_sends_lines_to_stderr_silently(capfd):
    p = Recorder()
    Logger.Initialize(p)
    hooks.LogText(LogLevel.kInfo, "kept")
    assert texts(p) == ["kept"]
    del p
    gc.collect()
    with unraisable_reports() as unraisable:
        hooks.LogText(LogLevel.kInfo, "after drop state=x")
        hooks.LogTextOnNativeThread(LogLevel.kError, "from a native thread")
    err = capfd.readouterr().err.splitlines()
    assert [HOOKS_SITE.sub("", line) for line in err] == [
        "after drop state=<Redacted>", "from a native thread"]
    assert unraisable == []


def test_without_provider_each_line_is_one_stderr_line(capfd):
    Logger.Initialize(None)
    hooks.LogText(LogLevel.kInfo, "one")
    out = capfd.readouterr()
    assert HOOKS_SITE.match(out.err) and out.err.endswith(" one\n")
    assert out.out == ""


def test_raising_log_is_reported_and_the_line_kept(capfd):
    class Raising(InstrumentationProvider):
        def Log(self, log_level, line):
            raise ValueError("host failure")

    p = Raising()
    Logger.Initialize(p)
    with unraisable_reports() as unraisable:
        hooks.LogText(LogLevel.kError, "first")
        hooks.LogTextOnNativeThread(LogLevel.kError, "second")
    assert [type(u.exc_value) for u in unraisable] == [ValueError, ValueError]
    assert unraisable[0].object is p
    err = capfd.readouterr().err.splitlines()
    assert [HOOKS_SITE.sub("", line) for line in err] == ["first", "second"]


def test_provider_without_log_reports_pure_virtual_and_keeps_the_line(capfd):
    class Empty(InstrumentationProvider):
        pass

    p = Empty()
    Logger.Initialize(p)
    with unraisable_reports() as unraisable:
        hooks.LogText(LogLevel.kInfo, "lost? no")
    assert len(unraisable) == 1
    assert isinstance(unraisable[0].exc_value, RuntimeError)
    assert str(unraisable[0].exc_value) == PURE % "Log"
    assert capfd.readouterr().err.endswith(" lost? no\n")


@pytest.mark.parametrize("name,args", [
    ("Log", (LogLevel.kInfo, "x")),
    ("Log", (LogLevel.kInfo, b"x")),
    ("BeginFieldEvent", (FieldEvent(18), 5)),
    ("EndFieldEvent", (FieldEvent(18), True, 5)),
])
def test_missing_overrides_raise_pure_virtual_when_called(name, args):
    p = InstrumentationProvider()
    with pytest.raises(RuntimeError) as error:
        getattr(p, name)(*args)
    assert str(error.value) == PURE % name


def test_log_rejects_wrong_argument_types():
    p = Recorder()
    with pytest.raises(TypeError):
        InstrumentationProvider.Log(p, 1, "line")
    with pytest.raises(TypeError):
        InstrumentationProvider.Log(p, LogLevel.kInfo, 5)


def test_trace_calls_reach_the_provider():
    p = Recorder()
    trace_id = hooks.RunFieldEventTrace(p, True)
    assert p.calls == [
        ("RecordTraceEvent", "TraceEvent"),  # the thread announcement
        ("BeginFieldEvent", 18, trace_id),
        ("RecordTraceEvent", "TraceEvent"),
        ("EndFieldEvent", 18, True, trace_id),
        ("RecordTraceEvent", "TraceEvent"),
    ]


def test_trace_calls_to_a_provider_with_only_log_are_reported_not_raised():
    class OnlyLog(InstrumentationProvider):
        def Log(self, log_level, line):
            pass

    with unraisable_reports() as unraisable:
        hooks.RunFieldEventTrace(OnlyLog(), False)
    assert [str(u.exc_value) for u in unraisable] == [
        PURE % "RecordTraceEvent", PURE % "BeginFieldEvent", PURE % "RecordTraceEvent",
        PURE % "EndFieldEvent", PURE % "RecordTraceEvent"]


def test_raising_trace_override_does_not_escape_the_trace_end():
    class RaisingEnd(Recorder):
        def EndFieldEvent(self, event, cancelled, id):
            raise KeyError("end")

    p = RaisingEnd()
    with unraisable_reports() as unraisable:
        hooks.RunFieldEventTrace(p, False)
    assert [type(u.exc_value) for u in unraisable] == [KeyError]
    assert p.calls[-1] == ("RecordTraceEvent", "TraceEvent")


def test_log_level_enum():
    assert [(m.name, int(m)) for m in LogLevel.__members__.values()] == [
        ("kFine", 0), ("kInfo", 1), ("kError", 2), ("kNone", 3), ("kUnassigned", 4)]
    assert LogLevel.__doc__.startswith("Represents the severity of the logged message.")
    assert not hasattr(corva.instrumentation.instrumentation, "kInfo")
    assert LogLevel(7).value == 7
    with pytest.raises(TypeError):
        Logger.SetGlobalLogLevel(2)


def test_logger_class_surface():
    with pytest.raises(TypeError):
        Logger()
    assert Logger.__doc__ == "Global logger API."
    assert Logger.Initialize.__doc__.splitlines()[0] == (
        "Initialize(provider: corva.instrumentation.instrumentation.InstrumentationProvider)"
        " -> None")
    assert Logger.SetGlobalLogLevel.__doc__.splitlines()[0] == (
        "SetGlobalLogLevel(accepted: corva.instrumentation.instrumentation.LogLevel) -> None")
    assert not hasattr(Logger, "SetLogLevel")


def test_cleanup_drops_lines_until_initialize(capfd):
    p = Recorder()
    Logger.Initialize(p)
    Logger.Cleanup()
    Logger.Cleanup()
    hooks.LogText(LogLevel.kError, "dropped")
    warning = "WARNING: Corva Logger is used after Cleanup!"
    assert warning in capfd.readouterr().err
    Logger.Initialize(p)
    assert capfd.readouterr().err == warning + "\n"
    hooks.LogText(LogLevel.kError, "resumed")
    assert texts(p) == ["resumed"]


class AssertionRecorder(MetricsDelegate):
    def __init__(self, provider):
        MetricsDelegate.__init__(self)
        self.provider = provider
        self.ids = []

    def RecordAssertionId(self, id):
        # How many lines were logged when the id arrived.
        self.ids.append((id, len(self.provider.lines)))


def test_failed_assertion_reports_id_then_logs_and_goes_on(provider):
    delegate = AssertionRecorder(provider)
    assert hooks.CheckHttpCode(delegate, 0xF6F03174, 200) == 200
    assert delegate.ids == [] and provider.lines == []
    assert hooks.CheckHttpCode(delegate, 0xF6F03174, -1) == -1
    assert delegate.ids == [(4142936436, 0)]
    assert len(provider.lines) == 1
    level, line = provider.lines[0]
    assert level == LogLevel.kError
    assert line.endswith(":CheckHttpCode Assertion failed (0xF6F03174): http_code > 0")
    hooks.CheckHttpCode(delegate, 0x00ABC, 0)
    assert provider.lines[1][1].endswith("Assertion failed (0xABC): http_code > 0")


def test_plain_delegate_ignores_reports(provider):
    delegate = MetricsDelegate()
    assert hooks.CheckHttpCode(delegate, 1, 0) == 0
    delegate.RecordAssertion(hooks.MakeLocation(True))
    assert len(provider.lines) == 1


def test_raising_assertion_report_does_not_stop_the_core(provider):
    class Raising(MetricsDelegate):
        def RecordAssertionId(self, id):
            raise RuntimeError("metrics down")

    delegate = Raising()
    with unraisable_reports() as unraisable:
        assert hooks.CheckHttpCode(delegate, 0x10, -5) == -5
    assert [str(u.exc_value) for u in unraisable] == ["metrics down"]
    assert unraisable[0].object is delegate
    assert provider.lines[0][1].endswith("Assertion failed (0x10): http_code > 0")


def test_record_assertion_reaches_the_python_override():
    class Locations(MetricsDelegate):
        def __init__(self):
            MetricsDelegate.__init__(self)
            self.seen = []

        def RecordAssertion(self, location):
            self.seen.append(location.ToString())

    delegate = Locations()
    MetricsDelegate.RecordAssertion(delegate, hooks.MakeLocation(True))
    assert delegate.seen == ["timer.cc:110:Schedule"]
    with pytest.raises(TypeError):
        MetricsDelegate.RecordAssertion(delegate, "not a location")


def test_shipped_module_creates_no_logger_at_import(shipped_module):
    result = shipped_module(
        "from corva.instrumentation.logging import Logger\n"
        "Logger.Cleanup()\n"
        "Logger.Cleanup()\n"
        "print('done')\n")
    assert result.returncode == 0
    assert result.stdout == "done\n"
    assert result.stderr == ""
