"""metrics_delegate bindings."""

from corva.instrumentation.location import Location

class MetricsDelegate:
    """Can be overridden by the client to record metrics reported by Corva and most notably its sync engine."""

    def __init__(self) -> None:
        """Constructor."""
    def RecordAssertion(self, location: Location) -> None:
        """Notifies every time an assertion occurs."""
