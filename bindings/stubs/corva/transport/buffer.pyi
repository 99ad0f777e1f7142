"""buffer bindings."""

from typing import overload

class Buffer:
    """Wraps a move-only dynamic array of bytes."""

    # Text is taken as bytes (str encoded as UTF-8). Python can make a
    # Buffer and hand it on, but not read it.
    @overload
    def __init__(self, buf: str | bytes | None, size: int) -> None:
        """Constructor."""
    @overload
    def __init__(self, buffer: str | bytes) -> None:
        """Python-only overloaded constructor (doesn't need buffer size)."""
