"""push_notification_manager bindings."""

from collections.abc import Callable

from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.invalidations.hark import HarkAuthData, NetworkDelegate
from corva.proto.status_proto import Status
from corva.threading.task_executor import TaskExecutor
from corva.transport.http_client import HttpClient

class PushNotificationManagerOptions:
    """Push notification manager options."""

    def __init__(self) -> None:
        """Constructor."""
    # Text options read as str and take str (stored UTF-8 encoded) or bytes.
    @property
    def hark_web_api_key(self) -> str: ...
    @hark_web_api_key.setter
    def hark_web_api_key(self, value: str | bytes) -> None: ...
    @property
    def app_identifier(self) -> str: ...
    @app_identifier.setter
    def app_identifier(self, value: str | bytes) -> None: ...
    @property
    def tarn_stream_base_uri(self) -> str: ...
    @tarn_stream_base_uri.setter
    def tarn_stream_base_uri(self, value: str | bytes) -> None: ...
    @property
    def tarn_connection_base_uri(self) -> str: ...
    @tarn_connection_base_uri.setter
    def tarn_connection_base_uri(self, value: str | bytes) -> None: ...
    @property
    def device_checkin_base_uri(self) -> str: ...
    @device_checkin_base_uri.setter
    def device_checkin_base_uri(self, value: str | bytes) -> None: ...
    @property
    def device_registration_base_uri(self) -> str: ...
    @device_registration_base_uri.setter
    def device_registration_base_uri(self, value: str | bytes) -> None: ...
    @property
    def quilo_base_uri(self) -> str: ...
    @quilo_base_uri.setter
    def quilo_base_uri(self, value: str | bytes) -> None: ...
    # Durations in whole seconds or milliseconds, signed 64-bit.
    hark_token_ttl_secs: int
    tarn_stream_max_idle_secs: int
    tarn_connection_max_idle_secs: int
    exponential_backoff_start_ms: int
    exponential_backoff_limit_ms: int
    exponential_backoff_multiplier: int

class PushNotificationManager:
    """Push notification manager."""

    # Built, called and dropped on the host's loop thread. The callbacks run
    # there too; None gives no callback. What a callback returns is ignored.
    # __init__ raises ValueError, naming each refused property, for options
    # the manager refuses: exponential_backoff_start_ms or
    # exponential_backoff_limit_ms not above 0, exponential_backoff_multiplier
    # below 1, or a negative hark_token_ttl_secs, tarn_stream_max_idle_secs or
    # tarn_connection_max_idle_secs (after the manager's failed assertions
    # were reported to metrics_delegate); no manager is kept.
    def __init__(
        self,
        options: PushNotificationManagerOptions,
        network_delegate: NetworkDelegate,
        metrics_delegate: MetricsDelegate,
        task_executor: TaskExecutor,
        http_client: HttpClient,
    ) -> None:
        """Constructor."""
    def Start(
        self,
        auth_data: HarkAuthData,
        max_retries: int,
        on_connection_callback: Callable[[Status, HarkAuthData], object] | None,
        notification_callback: Callable[[str, int], object] | None,
        failure_callback: Callable[[Status], object] | None,
    ) -> None:
        """Starts push notification manager."""
    def Restart(self) -> None:
        """Restarts a running push manager forcing a re-request of TARN token."""
    def SubscribeToMyVarno(
        self,
        access_token: str | bytes,
        subscriber_token: str | bytes,
        callback: Callable[[Status], object] | None,
    ) -> None:
        """Listens to changes for the user's My Varno."""
    def PurgeAuthData(
        self, auth_data: HarkAuthData, max_retries: int, callback: Callable[[Status], object] | None
    ) -> None:
        """Purges HARK auth data from TARN servers.  Note it will disconnect if manager is currently connected."""
