"""The push_notification_manager bindings: the options record and the
manager's Python class (argument handling, ownership, callbacks)."""

import gc
import re
import weakref

import pytest

from corva.instrumentation.metrics_delegate import MetricsDelegate
from corva.invalidations import push_notification_manager as pnm
from corva.invalidations.hark import HarkAuthData, NetworkDelegate
from corva.invalidations.push_notification_manager import (PushNotificationManager,
                                                          PushNotificationManagerOptions)
from corva.proto.status_proto import Status
from corva.threading.task_executor import TaskExecutor
from corva.transport.http_client import HttpClient, HttpMethod

INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)
TEXT = ["hark_web_api_key", "app_identifier", "tarn_stream_base_uri",
        "tarn_connection_base_uri", "device_checkin_base_uri", "device_registration_base_uri",
        "quilo_base_uri"]
ENDPOINTS = TEXT[2:]
NUMBERS = ["hark_token_ttl_secs", "tarn_stream_max_idle_secs", "tarn_connection_max_idle_secs",
           "exponential_backoff_start_ms", "exponential_backoff_limit_ms",
           "exponential_backoff_multiplier"]
PROPERTY_ORDER = ["hark_web_api_key", "app_identifier", "tarn_stream_base_uri",
                  "tarn_connection_base_uri", "device_checkin_base_uri",
                  "device_registration_base_uri", "hark_token_ttl_secs",
                  "tarn_stream_max_idle_secs", "tarn_connection_max_idle_secs", "quilo_base_uri",
                  "exponential_backoff_start_ms", "exponential_backoff_limit_ms",
                  "exponential_backoff_multiplier"]


def test_options_surface_and_defaults():
    assert pnm.__doc__ == "push_notification_manager bindings."
    assert PushNotificationManagerOptions.__doc__ == "Push notification manager options."
    properties = [name for name, value in vars(PushNotificationManagerOptions).items()
                  if isinstance(value, property)]
    assert properties == PROPERTY_ORDER
    options = PushNotificationManagerOptions()
    assert [getattr(options, name) for name in NUMBERS] == [604800, 60, 60, 0, 0, 0]
    assert all(type(getattr(options, name)) is int for name in NUMBERS)
    assert options.hark_web_api_key == "" and options.app_identifier == ""
    for name in ENDPOINTS:
        value = getattr(options, name)
        assert type(value) is str
        assert re.fullmatch(r"https://[a-z0-9.-]+", value), (name, value)


@pytest.mark.parametrize("name, value, read", [
    ("exponential_backoff_start_ms", 1500, 1500),
    ("exponential_backoff_limit_ms", -250, -250),
    ("exponential_backoff_multiplier", INT64_MIN, INT64_MIN),
    ("hark_token_ttl_secs", INT64_MAX, INT64_MAX),   # infinite, reads as the extreme
    ("tarn_connection_max_idle_secs", -1, -1),
    ("hark_web_api_key", "cl\u00e9", "cl\u00e9"),
    ("app_identifier", b"app\xc3\xa9", "app\u00e9"),  # bytes stored as they are
    ("quilo_base_uri", "", ""),
])
def test_options_read_back_what_was_written(name, value, read):
    options = PushNotificationManagerOptions()
    setattr(options, name, value)
    assert getattr(options, name) == read
    assert type(getattr(options, name)) is type(read)


@pytest.mark.parametrize("name, value", [
    ("hark_token_ttl_secs", 1.5),
    ("hark_token_ttl_secs", 2**63),
    ("exponential_backoff_start_ms", INT64_MIN - 1),
    ("exponential_backoff_multiplier", "2"),
    ("hark_web_api_key", 5),
    ("tarn_stream_base_uri", None),
])
def test_refused_values_keep_the_option(name, value):
    options = PushNotificationManagerOptions()
    before = getattr(options, name)
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert getattr(options, name) == before


def test_options_accept_no_other_attributes():
    options = PushNotificationManagerOptions()
    for name in ("hark_authorized_entity", "exponential_backoff_start", "extra"):
        with pytest.raises(AttributeError):
            setattr(options, name, 1)


def test_text_that_is_not_utf8_fails_on_read_only():
    options = PushNotificationManagerOptions()
    options.hark_web_api_key = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        options.hark_web_api_key
    options.hark_web_api_key = "ok"
    assert options.hark_web_api_key == "ok"


# --- The manager's Python class ----------------------------------------------------
#
# The host objects below keep what the core hands them and run nothing by
# themselves; the tests play the host's part by hand, on the test thread
# (which is the manager's thread).

class KeepingClient(HttpClient):
    def __init__(self, requests=None):
        HttpClient.__init__(self)
        self.requests = [] if requests is None else requests

    def Execute(self, request_context, delegate):
        self.requests.append((request_context.http_method, request_context.url, delegate))


class QueueExecutor(TaskExecutor):
    def __init__(self):
        TaskExecutor.__init__(self)
        self.posts = []

    def ScheduleWork(self, delay_ms, location, schedule_work_closure):
        self.posts.append((delay_ms, schedule_work_closure))


class Network(NetworkDelegate):
    def __init__(self):
        NetworkDelegate.__init__(self)
        self.listeners = []

    def IsOnline(self):
        return True

    def RecordAshvaleHttpError(self, http_code):
        pass

    def RecordAshvaleConnectionTimeout(self):
        pass

    def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)


class Metrics(MetricsDelegate):
    def __init__(self):
        MetricsDelegate.__init__(self)
        self.ids = []

    def RecordAssertionId(self, id):
        self.ids.append(id)


def ready_options(**overrides):
    options = PushNotificationManagerOptions()
    options.exponential_backoff_start_ms = 10
    options.exponential_backoff_limit_ms = 100
    options.exponential_backoff_multiplier = 2
    for name, value in overrides.items():
        setattr(options, name, value)
    return options


def host_objects():
    return dict(network_delegate=Network(), metrics_delegate=Metrics(),
                task_executor=QueueExecutor(), http_client=KeepingClient())


def test_manager_surface():
    assert PushNotificationManager.__doc__ == "Push notification manager."
    q = r"\S+"
    expected = {
        "__init__": (r"__init__\(self: {q}PushNotificationManager, options: "
                     r"{q}PushNotificationManagerOptions, network_delegate: {q}NetworkDelegate, "
                     r"metrics_delegate: {q}MetricsDelegate, task_executor: {q}TaskExecutor, "
                     r"http_client: {q}HttpClient\) -> None", "Constructor."),
        "Start": (r"Start\(self: {q}PushNotificationManager, auth_data: {q}HarkAuthData, "
                  r"max_retries: int, on_connection_callback: Callable\[\[{q}Status, "
                  r"{q}HarkAuthData\], None\], notification_callback: Callable\[\[str, int\], "
                  r"None\], failure_callback: Callable\[\[{q}Status\], None\]\) -> None",
                  "Starts push notification manager."),
        "Restart": (r"Restart\(self: {q}PushNotificationManager\) -> None",
                    "Restarts a running push manager forcing a re-request of TARN token."),
        "SubscribeToMyVarno": (r"SubscribeToMyVarno\(self: {q}PushNotificationManager, "
                               r"access_token: str, subscriber_token: str, "
                               r"callback: Callable\[\[{q}Status\], None\]\) -> None",
                               "Listens to changes for the user's My Varno."),
        "PurgeAuthData": (r"PurgeAuthData\(self: {q}PushNotificationManager, auth_data: "
                          r"{q}HarkAuthData, max_retries: int, "
                          r"callback: Callable\[\[{q}Status\], None\]\) -> None",
                          "Purges HARK auth data from TARN servers.  Note it will disconnect "
                          "if manager is currently connected."),
    }
    for name, (signature, doc) in expected.items():
        text = getattr(PushNotificationManager, name).__doc__
        assert re.search(signature.format(q=q), text), text
        assert doc in text
    assert not hasattr(PushNotificationManager, "SubscribeToTeamVarno")
    assert not hasattr(PushNotificationManager, "UnsubscribeFromTeamVarno")


def test_keyword_construction_in_any_order_gives_a_working_manager():
    objects = host_objects()
    options = ready_options(device_checkin_base_uri="http://checkin.test")
    manager = PushNotificationManager(http_client=objects["http_client"],
                                      task_executor=objects["task_executor"],
                                      options=options,
                                      metrics_delegate=objects["metrics_delegate"],
                                      network_delegate=objects["network_delegate"])
    assert len(objects["network_delegate"].listeners) == 1
    options.device_checkin_base_uri = "http://changed.test"   # the manager kept a copy
    manager.Start(HarkAuthData(), -1, lambda s, d: None, lambda t, v: None, lambda s: None)
    (method, url, _), = objects["http_client"].requests
    assert method == HttpMethod.POST and url == "http://checkin.test/checkin"
    assert objects["metrics_delegate"].ids == []


@pytest.mark.parametrize("name", ["network_delegate", "metrics_delegate", "task_executor",
                                  "http_client"])
def test_host_objects_must_be_given(name):
    objects = host_objects()
    objects[name] = None
    with pytest.raises(TypeError):
        PushNotificationManager(ready_options(), **objects)
    with pytest.raises(TypeError):
        PushNotificationManager(None, **host_objects())


@pytest.mark.parametrize("args", [
    (HarkAuthData(), 2.0, None, None, None),
    (HarkAuthData(), 2**63, None, None, None),
    (None, -1, None, None, None),
    (HarkAuthData(), -1, 5, None, None),
    (HarkAuthData(), -1, None, "callback", None),
])
def test_refused_start_arguments_start_nothing(args):
    objects = host_objects()
    manager = PushNotificationManager(ready_options(), **objects)
    with pytest.raises(TypeError):
        manager.Start(*args)
    assert objects["http_client"].requests == []


def test_manager_keeps_the_host_objects_alive():
    requests = []
    objects = host_objects()
    objects["http_client"] = KeepingClient(requests)
    alive = {name: weakref.ref(obj) for name, obj in objects.items()}
    manager = PushNotificationManager(ready_options(), **objects)
    del objects
    gc.collect()
    assert all(ref() is not None for ref in alive.values())
    manager.Start(HarkAuthData(), -1, lambda s, d: None, lambda t, v: None, None)
    assert len(requests) == 1
    requests.clear()        # the request's delegate dies before its manager
    del manager
    gc.collect()
    assert {name: ref() for name, ref in alive.items()} == dict.fromkeys(alive)


def test_deleting_the_manager_releases_the_callables_it_kept():
    class Callback:
        def __call__(self, *args):
            pass

    callbacks = [Callback() for _ in range(4)]
    alive = [weakref.ref(c) for c in callbacks]
    objects = host_objects()
    manager = PushNotificationManager(ready_options(), **objects)
    manager.Start(HarkAuthData(), -1, *callbacks[:3])
    manager.SubscribeToMyVarno("access", "subscriber", callbacks[3])
    del callbacks
    gc.collect()
    assert all(ref() is not None for ref in alive)
    objects["http_client"].requests.clear()
    objects["task_executor"].posts.clear()
    del manager
    gc.collect()
    assert [ref() for ref in alive] == [None] * 4


# --- Options the manager refuses -----------------------------------------------------

START_ZERO = ("exponential_backoff_start_ms must be above 0 (the first retry's delay in "
              "milliseconds; e.g. 1000), not 0")
LIMIT_ZERO = ("exponential_backoff_limit_ms must be above 0 (the longest retry delay in "
              "milliseconds; e.g. 60000), not 0")
MULTIPLIER_ZERO = ("exponential_backoff_multiplier must be 1 or more (how much each retry's "
                   "delay grows; e.g. 2), not 0")


class OrderedMetrics(Metrics):
    """Records each assertion identifier in a list shared with the test."""

    def __init__(self, events):
        Metrics.__init__(self)
        self.events = events

    def RecordAssertionId(self, id):
        Metrics.RecordAssertionId(self, id)
        self.events.append(id)


def assert_nothing_was_left(objects):
    assert objects["network_delegate"].listeners == []
    assert objects["task_executor"].posts == []
    assert objects["http_client"].requests == []


@pytest.mark.parametrize("name, value, ids, message", [
    ("exponential_backoff_start_ms", 0, [0x58DAF398], START_ZERO),
    ("exponential_backoff_start_ms", -5, [], START_ZERO[:-1] + "-5"),
    ("exponential_backoff_limit_ms", 0, [0x8FE7DAE5], LIMIT_ZERO),
    ("exponential_backoff_limit_ms", INT64_MIN, [], LIMIT_ZERO[:-1] + str(INT64_MIN)),
    ("exponential_backoff_multiplier", 0, [0x8BCAC493], MULTIPLIER_ZERO),
    ("exponential_backoff_multiplier", -1, [], MULTIPLIER_ZERO[:-1] + "-1"),
    ("hark_token_ttl_secs", -1,  [],
     "hark_token_ttl_secs must be above 0 (the time to live of stored authorization data "
     "in seconds; e.g. 604800), not -1"),
    ("hark_token_ttl_secs", 0,  [],
     "hark_token_ttl_secs must be above 0 (the time to live of stored authorization data "
     "in seconds; e.g. 604800), not 0"),
    ("tarn_stream_max_idle_secs", -60, [],
     "tarn_stream_max_idle_secs must not be negative (an idle limit in seconds; e.g. 60), "
     "not -60"),
    ("tarn_connection_max_idle_secs", -1, [],
     "tarn_connection_max_idle_secs must not be negative (the stream's idle limit in "
     "seconds; e.g. 60), not -1"),
])
def test_refused_options_raise_value_error_naming_the_property(name, value, ids, message):
    events = []
    objects = host_objects()
    objects["metrics_delegate"] = OrderedMetrics(events)
    with pytest.raises(ValueError) as raised:
        PushNotificationManager(ready_options(**{name: value}), **objects)
        events.append("built")
    events.append("raised")
    assert str(raised.value) == message
    assert events == ids + ["raised"]   # the assertions were reported first
    assert_nothing_was_left(objects)


def test_unset_backoff_options_are_reported_then_refused_all_at_once():
    events = []
    objects = host_objects()
    objects["metrics_delegate"] = OrderedMetrics(events)
    options = PushNotificationManagerOptions()
    options.tarn_stream_base_uri = ""
    with pytest.raises(ValueError) as raised:
        PushNotificationManager(options, **objects)
    events.append("raised")
    # Every refused option, in the record's order.
    assert str(raised.value) == "; ".join([START_ZERO, LIMIT_ZERO, MULTIPLIER_ZERO])
    assert events == [0x9E959BBB, 0x58DAF398, 0x8FE7DAE5, 0x8BCAC493, "raised"]
    assert_nothing_was_left(objects)


def test_a_refused_manager_keeps_nothing_alive():
    objects = host_objects()
    alive = {name: weakref.ref(obj) for name, obj in objects.items()}
    with pytest.raises(ValueError):
        PushNotificationManager(PushNotificationManagerOptions(), **objects)
    del objects
    gc.collect()
    assert {name: ref() for name, ref in alive.items()} == dict.fromkeys(alive)


@pytest.mark.parametrize("overrides, ids", [
    (dict(exponential_backoff_start_ms=1, exponential_backoff_limit_ms=1,
          exponential_backoff_multiplier=1), []),
    (dict(hark_token_ttl_secs=1, tarn_stream_max_idle_secs=0, tarn_connection_max_idle_secs=0),
     []),
    (dict(exponential_backoff_limit_ms=INT64_MAX, exponential_backoff_multiplier=INT64_MAX), []),
    (dict(tarn_stream_base_uri=""), [0x9E959BBB]),   # asserted, not refused
])
def test_the_edges_of_the_accepted_values_build_a_manager(overrides, ids):
    objects = host_objects()
    options = ready_options(**overrides)
    manager = PushNotificationManager(options, **objects)
    assert objects["metrics_delegate"].ids == ids
    assert len(objects["network_delegate"].listeners) == 1
    manager.Start(HarkAuthData(), -1, lambda s, d: None, lambda t, v: None, None)
    assert len(objects["http_client"].requests) == 1   # it works: the check-in is sent


def test_push_host_refuses_the_options_too():
    from corva.host import PushHost
    with pytest.raises(ValueError, match="^exponential_backoff_start_ms must be above 0"):
        PushHost(PushNotificationManagerOptions())


def test_none_callbacks_are_skipped():
    objects = host_objects()
    manager = PushNotificationManager(ready_options(), **objects)
    manager.Start(HarkAuthData(), -1, None, None, None)
    assert objects["metrics_delegate"].ids == [0xDA763B6F, 0x96E17524]
    (_, _, checkin), = objects["http_client"].requests
    checkin.OnResponseComplete(Status.CANCELLED)    # gives up: the failure callback is None
    manager.PurgeAuthData(HarkAuthData(), 0, None)
    (_, url, purge) = objects["http_client"].requests[-1]
    purge.OnResponseComplete(Status.CANCELLED)


def test_exception_of_a_callback_is_raised_by_the_host_call_that_led_to_it():
    objects = host_objects()
    manager = PushNotificationManager(ready_options(), **objects)
    calls = []

    def failure_callback(status):
        calls.append(status)
        raise ValueError("host callback")

    manager.Start(HarkAuthData(), -1, lambda s, d: None, lambda t, v: None, failure_callback)
    (_, _, checkin), = objects["http_client"].requests
    with pytest.raises(ValueError, match="host callback"):
        checkin.OnResponseComplete(Status.CANCELLED)
    assert calls == [Status.CANCELLED]
