"""The proto submodules: Status, FieldEvent, the Hark messages, TraceEvent."""

import pytest

from corva import _testhooks
from corva.proto import field_event_proto, invalidations_proto, status_proto, trace_event_proto


def test_status_exposes_exactly_eight_codes():
    Status = status_proto.Status
    assert Status.__doc__.startswith("Defines the enum for response status.")
    assert {name: int(member) for name, member in Status.__members__.items()} == {
        "SUCCESS": 1,
        "UNAVAILABLE_WHILE_OFFLINE": 2,
        "AUTH_ERROR": 4,
        "CANCELLED": 8,
        "TEMPORARILY_UNAVAILABLE": 10,
        "INVALID_ARGUMENT": 14,
        "NETWORK_TRANSPORT_ERROR": 58,
        "TIMEOUT_EXCEEDED": 86,
    }
    assert Status.SUCCESS == 1
    assert int(Status.TIMEOUT_EXCEEDED) == 86
    assert Status(10) == Status.TEMPORARILY_UNAVAILABLE
    assert not hasattr(status_proto, "SUCCESS")  # members stay on the class
    with pytest.raises(AttributeError):
        Status.GENERIC_ERROR


def test_field_event_has_no_members_but_takes_any_number():
    FieldEvent = field_event_proto.FieldEvent
    assert FieldEvent.__members__ == {}
    assert FieldEvent(18).value == 18
    assert int(FieldEvent(18)) == 18
    assert FieldEvent(18) == FieldEvent(18)
    assert FieldEvent.__doc__.startswith("Supported corva timing events")


@pytest.mark.parametrize("cls", [
    invalidations_proto.HarkCredentials,
    invalidations_proto.HarkToken,
    trace_event_proto.TraceEvent,
])
def test_message_classes_cannot_be_constructed(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        cls()


def test_hark_token_round_trip():
    token = _testhooks.NewHarkToken()
    assert token.SerializeAsString() == b""
    assert token.ParseFromString(b"\x0a\x03xyz\x10\x01") is True
    assert token.value() == "xyz"
    assert token.SerializeAsString() == b"\x0a\x03xyz\x10\x01"
    # A negative creation time takes ten bytes and survives.
    negative = b"\x10" + b"\xff" * 9 + b"\x01"
    assert token.ParseFromString(negative) is True
    assert _testhooks.HarkTokenFields(token) == (False, b"", True, -1)
    assert token.SerializeAsString() == negative


def test_hark_credentials_round_trip_keeps_presence():
    creds = _testhooks.NewHarkCredentials()
    assert creds.ParseFromString(b"\x0a\x00\x12\x00\x1a\x00") is True
    assert creds.SerializeAsString() == b"\x0a\x00\x12\x00\x1a\x00"
    other = _testhooks.NewHarkCredentials()
    assert other.ParseFromString(creds.SerializeAsString())
    assert other.SerializeAsString() == b"\x0a\x00\x12\x00\x1a\x00"


def test_corrupt_bytes_are_reported_and_keep_what_was_read():
    token = _testhooks.NewHarkToken()
    # value "xyz" complete, then creation time cut inside its varint.
    assert token.ParseFromString(b"\x0a\x03xyz\x10\x80") is False
    assert _testhooks.HarkTokenFields(token)[:2] == (True, b"xyz")


def test_parse_takes_bytes_only_and_leaves_the_message_alone_otherwise():
    token = _testhooks.NewHarkToken()
    token.ParseFromString(b"\x0a\x01a")
    with pytest.raises(TypeError):
        token.ParseFromString("\x0a\x01b")
    assert token.value() == "a"


def test_token_value_that_is_not_utf8_raises_only_on_reading():
    token = _testhooks.NewHarkToken()
    assert token.ParseFromString(b"\x0a\x02\xff\xfe") is True
    assert token.SerializeAsString() == b"\x0a\x02\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        token.value()


def test_every_schema_file_is_registered_when_the_module_loads():
    import pathlib

    root = pathlib.Path(__file__).resolve().parent.parent / "proto"
    names = sorted(str(p.relative_to(root)) for p in root.rglob("*.proto")
                   if p.relative_to(root).parts[0] != "tests")
    assert len(names) >= 75
    assert _testhooks.FilesMissingFromGeneratedPool(names) == []
    assert _testhooks.FilesMissingFromGeneratedPool(["no/such.proto"]) == ["no/such.proto"]
