"""http_client bindings."""

from collections.abc import Sequence
from typing import ClassVar

from corva.transport.http_delegate import HttpDelegate

class HttpMethod:
    """Represents the method type for a HTTP request.

    Members:

      GET

      POST

      PUT

      HEAD

      DELETE
    """

    GET: ClassVar[HttpMethod]
    POST: ClassVar[HttpMethod]
    PUT: ClassVar[HttpMethod]
    HEAD: ClassVar[HttpMethod]
    DELETE: ClassVar[HttpMethod]
    __members__: ClassVar[dict[str, HttpMethod]]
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

class RequestContext:
    """Request parameters passed by the client to the HttpClient."""

    # No constructor: Python receives records only as the first argument of
    # HttpClient.Execute. Text reads back as str; writing takes str or bytes.
    http_method: HttpMethod
    @property
    def url(self) -> str: ...
    @url.setter
    def url(self, value: str | bytes) -> None: ...
    has_body_data_sender: bool
    has_async_data_reader: bool
    request_body_size: int
    @property
    def headers(self) -> list[tuple[str, str]]: ...
    @headers.setter
    def headers(self, value: Sequence[tuple[str | bytes, str | bytes]]) -> None: ...
    low_priority: bool
    max_idle_seconds: int

class HttpClient:
    """This abstract class implements a basic HTTP client that supports executing HTTP requests.  Clients should subclass this and implement Execute()."""

    def __init__(self) -> None:
        """Constructor."""
    # The core calls an override from any thread; the override owns the
    # delegate from then on and must complete it.
    def Execute(self, request_context: RequestContext, delegate: HttpDelegate) -> None:
        """Executes the HTTP request defined by |request_context|, notifying different events to |delegate| (see HttpDelegate interface)."""
