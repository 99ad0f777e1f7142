"""The push_notification_manager bindings: the options record and the
manager's Python class (argument handling, ownership, callbacks)."""

import re

import pytest

from corva.invalidations import push_notification_manager as pnm
from corva.invalidations.push_notification_manager import PushNotificationManagerOptions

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
