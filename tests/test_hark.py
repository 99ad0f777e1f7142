"""The hark bindings: HarkAuthData and the NetworkDelegate trampoline.

Native calls into a delegate go through corva._testhooks, the way the push
core makes them.
"""

import gc
import re
import weakref

import pytest

from corva import _testhooks as hooks
from corva.invalidations import hark
from corva.invalidations.hark import HarkAuthData, NetworkDelegate

PURE = 'Tried to call pure virtual function "NetworkDelegate::%s"'
CAST_ERROR = "Unable to cast Python instance to C++ type (compile in debug mode for details)"
# client_id "id", security_token "secret", version_info "v1"
CREDENTIALS = b"\x0a\x02id\x12\x06secret\x1a\x02v1"
TOKEN = b"\x0a\x03tok\x10\x05"  # value "tok", creation_time_ms 5


def auth_data(credentials=b"", token=b""):
    data = HarkAuthData()
    assert data.credentials.ParseFromString(credentials)
    assert data.token.ParseFromString(token)
    return data


class Delegate(NetworkDelegate):
    def __init__(self, online=True):
        NetworkDelegate.__init__(self)
        self.online = online
        self.calls = []
        self.listeners = []

    def IsOnline(self):
        self.calls.append("IsOnline")
        return self.online

    def RecordAshvaleHttpError(self, http_code):
        self.calls.append(("RecordAshvaleHttpError", http_code))

    def RecordAshvaleConnectionTimeout(self):
        self.calls.append("RecordAshvaleConnectionTimeout")

    def ListenForNetworkStatusChange(self, callback):
        self.listeners.append(callback)
        if callback is not None:
            callback(self.online)


def test_module_and_class_surface():
    assert hark.__doc__ == "hark bindings."
    assert HarkAuthData.__doc__ == "HARK auth data."
    assert "Constructor." in HarkAuthData.__init__.__doc__
    assert NetworkDelegate.__doc__ == (
        "This abstract class implements a basic interface for network connectivity.  "
        "Clients should subclass this and implement its methods.")
    docs = {
        "IsOnline": (r"IsOnline\(self: \S+NetworkDelegate\) -> bool",
                     "Returns True if online, False otherwise."),
        "RecordAshvaleHttpError": (
            r"RecordAshvaleHttpError\(self: \S+NetworkDelegate, http_code: int\) -> None",
            "Called when a HTTP Ashvale error occurs."),
        "RecordAshvaleConnectionTimeout": (
            r"RecordAshvaleConnectionTimeout\(self: \S+NetworkDelegate\) -> None",
            "Called when a Ashvale connection times out."),
        "ListenForNetworkStatusChange": (
            r"ListenForNetworkStatusChange\(self: \S+NetworkDelegate, "
            r"callback: Callable\[\[bool\], None\]\) -> None",
            "Notifies every time there is a newtork status change.  Important: Must run the "
            "callback once when called to notify of initial connectivity state (in addition "
            "to every time connectivity changes)."),
    }
    for name, (signature, doc) in docs.items():
        text = getattr(NetworkDelegate, name).__doc__
        assert re.search(signature, text), text
        assert doc in text


# --- HarkAuthData ----------------------------------------------------------

@pytest.mark.parametrize("a, b, equal", [
    (auth_data(), auth_data(), True),
    (auth_data(), auth_data(token=b"\x10\x07"), False),           # creation time only
    (auth_data(b"\x0a\x00"), auth_data(), True),                   # empty client_id == unset
    (auth_data(token=b"\x10\x00"), auth_data(), True),             # time 0 == unset
    (auth_data(CREDENTIALS, TOKEN), auth_data(CREDENTIALS, TOKEN), True),
    (auth_data(CREDENTIALS, TOKEN), auth_data(CREDENTIALS, b"\x0a\x03toK\x10\x05"), False),
    (auth_data(CREDENTIALS, TOKEN), auth_data(b"\x0a\x02id\x12\x06secret\x1a\x02v2", TOKEN),
     False),
    (auth_data(b"\x12\x02ab"), auth_data(b"\x12\x03ab\x00"), False),  # bytes, not C strings
    # A field the schema does not define is not compared.
    (auth_data(CREDENTIALS + b"\xa0\x06\x01", TOKEN), auth_data(CREDENTIALS, TOKEN), True),
])
def test_equality_compares_the_five_values(a, b, equal):
    assert (a == b) is equal and (b == a) is equal
    assert (a != b) is (not equal)


def test_comparison_with_another_type_and_hashing():
    data = HarkAuthData()
    assert (data == 5) is False and (data != 5) is True
    assert data != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(data)
    with pytest.raises(TypeError):
        {data}


def test_members_are_the_messages_in_place():
    data = HarkAuthData()
    assert data.credentials.ParseFromString(CREDENTIALS)
    assert data.token.ParseFromString(TOKEN)
    assert data.credentials.SerializeAsString() == CREDENTIALS
    assert data.token.value() == "tok"
    assert data == auth_data(CREDENTIALS, TOKEN)


def test_a_member_keeps_its_value_alive():
    data = HarkAuthData()
    alive = weakref.ref(data)
    credentials = data.credentials
    del data
    gc.collect()
    assert alive() is not None
    assert credentials.ParseFromString(CREDENTIALS)
    assert alive().credentials.SerializeAsString() == CREDENTIALS
    del credentials
    gc.collect()
    assert alive() is None


def test_writing_a_member_copies_the_message():
    source = auth_data(CREDENTIALS, TOKEN)
    target = auth_data(token=b"\x0a\x01x")
    target.credentials = source.credentials
    target.token = source.token
    assert target == source
    source.credentials.ParseFromString(b"")
    source.token.ParseFromString(b"")
    assert target.credentials.SerializeAsString() == CREDENTIALS
    assert target.token.SerializeAsString() == TOKEN
    for name, value in [("credentials", None), ("token", None),
                        ("credentials", target.token), ("token", b"\x0a\x01x")]:
        with pytest.raises(TypeError):
            setattr(target, name, value)
    assert target == auth_data(CREDENTIALS, TOKEN)


# --- NetworkDelegate -------------------------------------------------------

@pytest.mark.parametrize("name, call", [
    ("IsOnline", lambda d: hooks.NetworkIsOnline(d)),
    ("RecordAshvaleHttpError", lambda d: hooks.NetworkRecordHttpError(d, 503)),
    ("RecordAshvaleConnectionTimeout", lambda d: hooks.NetworkRecordTimeout(d)),
    ("ListenForNetworkStatusChange", lambda d: hooks.ListenerProbe().Listen(d)),
])
def test_missing_override_raises_the_pure_virtual_error(name, call):
    class Empty(NetworkDelegate):
        pass

    for delegate in (Empty(), NetworkDelegate()):
        with pytest.raises(RuntimeError, match="^%s$" % re.escape(PURE % name)):
            call(delegate)


def test_calling_the_base_from_the_override_raises_the_pure_virtual_error():
    class CallsBase(NetworkDelegate):
        def IsOnline(self):
            return NetworkDelegate.IsOnline(self)

    with pytest.raises(RuntimeError, match=re.escape(PURE % "IsOnline")):
        hooks.NetworkIsOnline(CallsBase())


def test_native_calls_reach_the_overrides_from_any_thread():
    delegate = Delegate(online=False)
    assert hooks.NetworkIsOnline(delegate) is False
    assert hooks.NetworkIsOnline(delegate, on_native_thread=True) is False
    hooks.NetworkRecordHttpError(delegate, 401)
    hooks.NetworkRecordHttpError(delegate, 503, on_native_thread=True)
    hooks.NetworkRecordTimeout(delegate)
    assert delegate.calls == ["IsOnline", "IsOnline", ("RecordAshvaleHttpError", 401),
                              ("RecordAshvaleHttpError", 503), "RecordAshvaleConnectionTimeout"]
    # Through the Python class, the same overrides answer.
    delegate.online = True
    assert NetworkDelegate.IsOnline(delegate) is True


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class Sized:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize("answer, online", [
    (True, True), (False, False), (None, False), (1, True), (0, False), (2.5, True),
    (Truthy(True), True), (Truthy(False), False), (Sized(0), False), (Sized(3), True),
])
def test_is_online_converts_the_answer(answer, online):
    assert hooks.NetworkIsOnline(Delegate(online=answer)) is online


@pytest.mark.parametrize("answer", ["yes", [1], (1,), {"a": 1}, b"x", object()])
def test_is_online_refuses_answers_without_a_truth_value_of_their_own(answer):
    with pytest.raises(RuntimeError, match="^%s$" % re.escape(CAST_ERROR)):
        hooks.NetworkIsOnline(Delegate(online=answer))


def test_is_online_raises_what_a_length_raises():
    with pytest.raises(ValueError):
        hooks.NetworkIsOnline(Delegate(online=Sized(-1)))


def test_exception_of_an_override_reaches_the_native_caller():
    class Failing(Delegate):
        def RecordAshvaleHttpError(self, http_code):
            raise KeyError(http_code)

    with pytest.raises(KeyError, match="418"):
        hooks.NetworkRecordHttpError(Failing(), 418)
    with pytest.raises(KeyError, match="419"):
        hooks.NetworkRecordHttpError(Failing(), 419, on_native_thread=True)


def test_listener_kept_by_python_outlives_the_native_copy():
    delegate = Delegate(online=False)
    probe = hooks.ListenerProbe()
    probe.Listen(delegate)
    (listener,) = delegate.listeners
    assert probe.reports == [False] and probe.notifier_online is False
    gc.collect()
    for value in (True, None, False, 1, 0.0, True):
        assert listener(value) is None
    assert probe.reports == [False, True, False, False, True, False, True]
    assert probe.notifier_online is True


@pytest.mark.parametrize("value", ["online", [True], object()])
def test_listener_refuses_arguments_without_a_truth_value(value):
    delegate = Delegate(online=True)
    probe = hooks.ListenerProbe()
    probe.Listen(delegate)
    with pytest.raises(TypeError):
        delegate.listeners[0](value)
    assert probe.reports == [True] and probe.notifier_state == 2


def test_empty_listeners_cross_as_none():
    delegate = Delegate()
    hooks.ListenerProbe.ListenEmpty(delegate)
    NetworkDelegate.ListenForNetworkStatusChange(delegate, None)
    assert delegate.listeners == [None, None]


def test_python_listener_given_through_the_class_is_called_back():
    delegate = Delegate(online=True)
    seen = []
    NetworkDelegate.ListenForNetworkStatusChange(delegate, seen.append)
    delegate.listeners[0](False)
    assert seen == [True, False]
    with pytest.raises(TypeError):
        NetworkDelegate.ListenForNetworkStatusChange(delegate, 5)
