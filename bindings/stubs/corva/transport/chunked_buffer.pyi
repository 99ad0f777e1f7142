"""chunked_buffer bindings."""

from typing import overload

from corva.transport.buffer import Buffer

class ChunkedBuffer:
    """Move-only multi-chunk buffer of bytes."""

    # Python builds one only to hand it to an HttpDelegate.
    @overload
    def __init__(self, buffer: Buffer) -> None:
        """Constructor.  Note that the passed Buffer instance will be moved, so it is not safe to use afterwards."""
    @overload
    def __init__(self, buffer: str | bytes) -> None:
        """Python-only overloaded constructor (doesn't need an intermediate Buffer instance)."""
