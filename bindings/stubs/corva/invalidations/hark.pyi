"""hark bindings."""

from collections.abc import Callable
from typing import ClassVar

from corva.proto.invalidations_proto import HarkCredentials, HarkToken

class HarkAuthData:
    """HARK auth data."""

    def __init__(self) -> None:
        """Constructor."""
    # Reading a member gives the message in place (it keeps this value
    # alive); writing one copies the message in.
    @property
    def credentials(self) -> HarkCredentials: ...
    @credentials.setter
    def credentials(self, value: HarkCredentials) -> None: ...
    @property
    def token(self) -> HarkToken: ...
    @token.setter
    def token(self, value: HarkToken) -> None: ...
    # Compares the values; another type gives NotImplemented. Unhashable.
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class NetworkDelegate:
    """This abstract class implements a basic interface for network connectivity.  Clients should subclass this and implement its methods."""

    # A host subclasses this and overrides the four methods.
    def __init__(self) -> None:
        """Constructor."""
    def IsOnline(self) -> bool:
        """Returns True if online, False otherwise."""
    def RecordAshvaleHttpError(self, http_code: int) -> None:
        """Called when a HTTP Ashvale error occurs."""
    def RecordAshvaleConnectionTimeout(self) -> None:
        """Called when a Ashvale connection times out."""
    # The core passes its listener, or None for an empty one.
    def ListenForNetworkStatusChange(self, callback: Callable[[bool], None] | None) -> None:
        """Notifies every time there is a newtork status change.  Important: Must run the callback once when called to notify of initial connectivity state (in addition to every time connectivity changes)."""
