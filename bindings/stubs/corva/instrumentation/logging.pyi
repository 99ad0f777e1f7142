"""logging bindings."""

from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel

class Logger:
    """Global logger API."""

    # No constructor: static operations only.
    @staticmethod
    def SetGlobalLogLevel(accepted: LogLevel) -> None:
        """Sets the level below which log messages are ignored. This applies only to those modules that SetLogLevel() wasn't called for."""
    # None leaves the core without a provider.
    @staticmethod
    def Initialize(provider: InstrumentationProvider | None) -> None:
        """Initializes the global instrumentation instance. Must only be called once."""
    @staticmethod
    def Cleanup() -> None:
        """Deletes the global instrumentation instance."""
