"""trace_event.proto bindings."""

class TraceEvent:
    """Trace event information."""

    # Opaque, with no constructor: Python holds the events it receives and
    # passes them on.
