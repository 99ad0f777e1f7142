"""instrumentation bindings."""

from typing import ClassVar

from corva.proto.field_event_proto import FieldEvent
from corva.proto.trace_event_proto import TraceEvent

class LogLevel:
    """Represents the severity of the logged message.

    Members:

      kFine

      kInfo

      kError

      kNone

      kUnassigned
    """

    kFine: ClassVar[LogLevel]
    kInfo: ClassVar[LogLevel]
    kError: ClassVar[LogLevel]
    kNone: ClassVar[LogLevel]
    kUnassigned: ClassVar[LogLevel]
    __members__: ClassVar[dict[str, LogLevel]]
    def __init__(self, value: int) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __index__(self) -> int: ...
    def __int__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

class InstrumentationProvider:
    """An interface which provides low level instrumentation capability."""

    # A host subclasses this and overrides the four methods; the core calls
    # them from any thread.
    def __init__(self) -> None:
        """Constructor."""
    def RecordTraceEvent(self, event: TraceEvent) -> None:
        """Called to record a low level trace event."""
    def BeginFieldEvent(self, event: FieldEvent, id: int) -> None:
        """In case field event recording is enabled, this is called when the event identified by |event| begins."""
    def EndFieldEvent(self, event: FieldEvent, cancelled: bool, id: int) -> None:
        """Called when the field event identified by |event| ends (only when event recording is enabled).  The cancelled flag means that the event did not complete successfully."""
    # The core passes `line` as str; a Python caller may pass str or bytes.
    def Log(self, log_level: LogLevel, line: str | bytes) -> None:
        """Low level log recording."""
