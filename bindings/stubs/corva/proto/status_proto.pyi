"""status.proto bindings."""

from typing import ClassVar

class Status:
    """Defines the enum for response status.

    Members:

      SUCCESS

      UNAVAILABLE_WHILE_OFFLINE

      AUTH_ERROR

      CANCELLED

      TEMPORARILY_UNAVAILABLE

      INVALID_ARGUMENT

      NETWORK_TRANSPORT_ERROR

      TIMEOUT_EXCEEDED
    """

    SUCCESS: ClassVar[Status]
    UNAVAILABLE_WHILE_OFFLINE: ClassVar[Status]
    AUTH_ERROR: ClassVar[Status]
    CANCELLED: ClassVar[Status]
    TEMPORARILY_UNAVAILABLE: ClassVar[Status]
    INVALID_ARGUMENT: ClassVar[Status]
    NETWORK_TRANSPORT_ERROR: ClassVar[Status]
    TIMEOUT_EXCEEDED: ClassVar[Status]
    __members__: ClassVar[dict[str, Status]]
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
