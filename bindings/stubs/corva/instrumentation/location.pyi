"""location bindings."""

class Location:
    """A code location for trace or logging purposes."""

    # No constructor: Python only receives the core's locations.
    def ToString(self) -> str:
        """Returns the code location as a string."""
