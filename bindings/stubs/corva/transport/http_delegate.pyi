"""http_delegate bindings."""

from collections.abc import Callable
from typing import overload

from corva.proto.status_proto import Status
from corva.transport.chunked_buffer import ChunkedBuffer

class HttpDelegate:
    """This is used for interacting with requests executed by the HttpClient."""

    # The core's delegates reach the host through HttpClient.Execute; the
    # host calls them. Bodies cross as bytes; text arguments take str
    # (encoded as UTF-8) or bytes. What a callback returns is ignored.
    @overload
    def __init__(self) -> None:
        """Constructor."""
    @overload
    def __init__(self, delegate: HttpDelegate) -> None:
        """Python-only overloaded constructor to allow overriding should_cancel_request without having to mess with shared_ptr and atomic."""
    def OnRequestDataRequested(self, size: int) -> tuple[int, bytes]:
        """Returns request data.  Note that original method modifies a char* buffer argument instead, so it was changed to work in Python."""
    def OnRequestDataRequestedAsync(self, size: int, callback: Callable[[int, bytes], object]) -> None:
        """Gets request data from async reader, calling callback with the read bytes and data when done.  Note that original method modifies a char* buffer argument instead, so it  was changed to work in Python by passing the data to the callback called when done."""
    def OnResponseCodeReceived(self, http_code: int) -> None:
        """Called with the response code, when received."""
    def OnResponseHeaderReceived(self, key: str | bytes, value: str | bytes) -> None:
        """Called with a response header, every time one is received."""
    @overload
    def OnResponseDataChunkReceived(self, buffer: ChunkedBuffer) -> None:
        """Called with a response data chunk, everytime one is received.  Note it will move the passed ChunkedBuffer instance, so it is not safe to use it afterwards."""
    @overload
    def OnResponseDataChunkReceived(self, buffer: str | bytes) -> None:
        """Python-only overloaded instance method (doesn't need an intermediate ChunkedBuffer instance)."""
    def FlushReceivedDataChunksAsync(self, callback: Callable[[], object]) -> None:
        """Called to flush the data chunks received."""
    def OnResponseComplete(self, transport_status: Status) -> None:
        """Called when the response is complete."""
    def IsOnline(self) -> bool:
        """Returns True if online, False otherwise."""
    def ShouldCancelRequest(self) -> bool:
        """Returns True if the request was cancelled and execution should stop."""
