"""The transport bindings: request records, the host's HTTP client, the
delegate contract and the byte buffers.

Requests are issued natively through corva._testhooks.RecordedRequest,
which hands a record and a native recording delegate to a client's Execute
and keeps a transcript of every delegate call.
"""

import gc
import threading
import weakref

import pytest

from corva import _testhooks as hooks
from corva.instrumentation.instrumentation import InstrumentationProvider, LogLevel
from corva.instrumentation.logging import Logger
from corva.proto.status_proto import Status
from corva.transport.buffer import Buffer
from corva.transport.chunked_buffer import ChunkedBuffer
from corva.transport.http_client import HttpClient, HttpMethod, RequestContext
from corva.transport.http_delegate import HttpDelegate

PURE = 'Tried to call pure virtual function "%s"'
BINARY_300 = bytes(range(256)) + bytes(range(255, 211, -1))
INT64_MIN = -(2 ** 63)


class KeepingClient(HttpClient):
    """Keeps every (record, delegate) pair it is handed."""

    def __init__(self):
        HttpClient.__init__(self)
        self.requests = []

    def Execute(self, request_context, delegate):
        self.requests.append((request_context, delegate))


class LogRecorder(InstrumentationProvider):
    def __init__(self):
        InstrumentationProvider.__init__(self)
        self.lines = []

    def Log(self, log_level, line):
        self.lines.append((log_level, line))


@pytest.fixture
def log():
    provider = LogRecorder()
    Logger.Initialize(provider)
    yield provider
    Logger.Initialize(None)


def issue(body=b"", **execute_args):
    """Issues one request to a KeepingClient; returns (request, record, delegate)."""
    request = hooks.RecordedRequest(body=body)
    client = KeepingClient()
    request.Execute(client, **execute_args)
    (record, delegate), = client.requests
    return request, record, delegate


# --- docstrings ---------------------------------------------------------

@pytest.mark.parametrize("obj,doc", [
    (Buffer, "Wraps a move-only dynamic array of bytes."),
    (ChunkedBuffer, "Move-only multi-chunk buffer of bytes."),
    (HttpMethod, "Represents the method type for a HTTP request."),
    (RequestContext, "Request parameters passed by the client to the HttpClient."),
    (HttpClient, "This abstract class implements a basic HTTP client that supports executing "
                 "HTTP requests.  Clients should subclass this and implement Execute()."),
    (HttpDelegate, "This is used for interacting with requests executed by the HttpClient."),
])
def test_class_docstrings(obj, doc):
    # An enumeration's docstring goes on with the binding library's list of
    # its members.
    assert obj.__doc__.split("\n\nMembers:")[0] == doc


def test_method_docstrings_and_signatures():
    doc = HttpDelegate.OnRequestDataRequestedAsync.__doc__
    assert "OnRequestDataRequestedAsync(self: corva.transport.http_delegate.HttpDelegate, " \
           "size: int, callback: Callable[[int, bytes], None]) -> None" in doc
    assert doc.endswith("so it  was changed to work in Python by passing the data to the "
                        "callback called when done.\n")
    assert "-> Tuple[int, bytes]" in HttpDelegate.OnRequestDataRequested.__doc__
    chunk_doc = HttpDelegate.OnResponseDataChunkReceived.__doc__
    assert "buffer: corva.transport.chunked_buffer.ChunkedBuffer" in chunk_doc
    assert "Python-only overloaded instance method (doesn't need an intermediate " \
           "ChunkedBuffer instance)." in chunk_doc
    assert "transport_status: corva.proto.status_proto.Status" in \
        HttpDelegate.OnResponseComplete.__doc__
    assert "delegate: corva.transport.http_delegate.HttpDelegate" in HttpClient.Execute.__doc__


# --- RequestContext -----------------------------------------------------

def test_record_of_a_request_without_body_or_idle_limit():
    _, record, _ = issue()
    assert record.http_method == HttpMethod.GET
    assert record.url == ""
    assert record.has_body_data_sender is False
    assert record.has_async_data_reader is False
    assert record.request_body_size == -1
    assert record.headers == []
    assert record.low_priority is False
    assert record.max_idle_seconds == INT64_MIN


def test_record_carries_what_the_core_set():
    _, record, _ = issue(body=b"xyz", method=int(HttpMethod.POST), url="https://h\u00e9.test/a",
                         headers=[("A", "1"), ("A", b"2")], max_idle_ms=-1500)
    assert record.http_method == HttpMethod.POST
    assert record.url == "https://h\u00e9.test/a"
    assert record.has_body_data_sender is True
    assert record.request_body_size == 3
    assert record.headers == [("A", "1"), ("A", "2")]
    assert record.max_idle_seconds == -1  # cut toward zero


def test_patch_reads_as_a_value_without_member():
    _, record, _ = issue(method=5)
    assert int(record.http_method) == 5
    assert record.http_method not in HttpMethod.__members__.values()


@pytest.mark.parametrize("name,value,read", [
    ("http_method", HttpMethod.DELETE, HttpMethod.DELETE),
    ("url", "https://\u00e9.test/x", "https://\u00e9.test/x"),
    ("url", b"https://a.test/b", "https://a.test/b"),
    ("has_body_data_sender", 1, True),
    ("has_body_data_sender", None, False),
    ("has_async_data_reader", True, True),
    ("low_priority", 1, True),
    ("low_priority", None, False),
    ("low_priority", 0.0, False),
    ("request_body_size", 2 ** 40, 2 ** 40),
    ("headers", [("Content-Type", "application/json")], [("Content-Type", "application/json")]),
    ("headers", ((b"k", "\u00e9"), ["k", b"v"]), [("k", "\u00e9"), ("k", "v")]),
    ("max_idle_seconds", 60, 60),
    ("max_idle_seconds", -7, -7),
])
def test_record_properties_read_back_what_was_assigned(name, value, read):
    _, record, _ = issue(headers=[("Old", "1")])
    setattr(record, name, value)
    assert getattr(record, name) == read
    assert type(getattr(record, name)) is type(read)


@pytest.mark.parametrize("name,value", [
    ("headers", "ab"),
    ("headers", {"a": "b"}),
    ("headers", [("a", "b", "c")]),
    ("headers", [("a", 1)]),
    ("low_priority", "yes"),
    ("has_body_data_sender", ""),
    ("request_body_size", 1.5),
    ("http_method", 1),
    ("max_idle_seconds", 1.5),
    ("url", 5),
])
def test_refused_assignments_raise_type_error_and_keep_the_member(name, value):
    _, record, _ = issue(headers=[("Old", "1")], url="https://kept.test")
    before = getattr(record, name)
    with pytest.raises(TypeError):
        setattr(record, name, value)
    assert getattr(record, name) == before


def test_reading_gives_new_objects_and_non_utf8_url_fails_only_on_read():
    _, record, _ = issue(headers=[("A", "1")])
    headers = record.headers
    headers.append(("B", "2"))
    assert record.headers == [("A", "1")]
    record.url = b"https://x.test/\xff"
    with pytest.raises(UnicodeDecodeError):
        record.url


def test_request_context_cannot_be_made_from_python():
    with pytest.raises(TypeError, match=r": No constructor defined!$"):
        RequestContext()


# --- The delegate contract, driven from Python --------------------------

def test_python_client_drives_a_native_delegate_in_contract_order():
    request, record, delegate = issue(body=b"0123456789", method=int(HttpMethod.POST))
    reads = []
    while True:
        reads.append(delegate.OnRequestDataRequested(4))
        if reads[-1][0] == 0:
            break
    assert reads == [(4, b"0123"), (4, b"4567"), (2, b"89"), (0, b"")]
    assert delegate.IsOnline() is True
    assert delegate.ShouldCancelRequest() is False
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseHeaderReceived("Content-Type", b"text/plain")
    delegate.OnResponseHeaderReceived(b"X-\xff", "\u00e9")
    delegate.OnResponseDataChunkReceived(ChunkedBuffer(Buffer(b"ab")))
    delegate.OnResponseDataChunkReceived(b"\x00\xff")
    delegate.OnResponseDataChunkReceived("\u00e9")
    delegate.OnResponseDataChunkReceived("")
    flushed = []
    delegate.FlushReceivedDataChunksAsync(lambda: flushed.append(True))
    assert flushed == [True]
    delegate.OnResponseComplete(Status.SUCCESS)
    assert not request.destroyed
    del record, delegate
    gc.collect()
    assert request.destroyed

    assert request.calls == [
        "OnRequestDataRequested(4) -> 4",
        "OnRequestDataRequested(4) -> 4",
        "OnRequestDataRequested(4) -> 2",
        "OnRequestDataRequested(4) -> 0",
        "IsOnline -> true",
        "OnResponseCodeReceived(200)",
        'OnResponseHeaderReceived("Content-Type", "text/plain")',
        'OnResponseHeaderReceived("X-\\xff", "\\xc3\\xa9")',
        'OnResponseDataChunkReceived("ab")',
        'OnResponseDataChunkReceived("\\x00\\xff")',
        'OnResponseDataChunkReceived("\\xc3\\xa9")',
        'OnResponseDataChunkReceived("")',
        "FlushReceivedDataChunksAsync",
        "OnResponseComplete(SUCCESS)",
        "~HttpDelegate",
    ]
    assert request.violations == []
    assert request.body_received == b"ab\x00\xff\xc3\xa9"


def test_binary_body_round_trips_unchanged():
    request, _, delegate = issue(body=BINARY_300, method=int(HttpMethod.POST))
    assert delegate.OnRequestDataRequested(1000) == (300, BINARY_300)
    assert delegate.OnRequestDataRequested(1000) == (0, b"")
    delegate.OnResponseCodeReceived(200)
    delegate.OnResponseDataChunkReceived(BINARY_300)
    delegate.OnResponseDataChunkReceived(ChunkedBuffer(Buffer(BINARY_300, 300)))
    delegate.OnResponseComplete(Status.SUCCESS)
    assert request.body_received == BINARY_300 * 2

    request, _, delegate = issue(body=BINARY_300, method=int(HttpMethod.POST))
    got = []
    delegate.OnRequestDataRequestedAsync(1000, lambda n, data: got.append((n, data)))
    assert got == [(300, BINARY_300)]


def test_cancellation_flag_is_shared_with_the_issuer_and_with_wrapping_delegates():
    request, _, delegate = issue()
    wrapper = HttpDelegate(delegate)
    independent = HttpDelegate()
    assert not wrapper.ShouldCancelRequest()
    request.Cancel()
    assert delegate.ShouldCancelRequest() is True
    assert wrapper.ShouldCancelRequest() is True
    assert independent.ShouldCancelRequest() is False
    # A wrapper made after the original is gone still shares the flag.
    second = HttpDelegate(wrapper)
    delegate.OnResponseComplete(Status.CANCELLED)
    del delegate, wrapper
    gc.collect()
    assert request.destroyed
    assert second.ShouldCancelRequest() is True
    assert request.calls[-2:] == ["OnResponseComplete(CANCELLED)", "~HttpDelegate"]
    assert request.violations == []


def test_async_body_reads_call_back_once_with_bytes(log):
    got = []
    callback = lambda n, data: got.append((n, data))  # noqa: E731

    request = hooks.RecordedRequest(body=b"abcdef", async_completion="deferred")
    client = KeepingClient()
    request.Execute(client)
    delegate = client.requests[0][1]
    delegate.OnRequestDataRequestedAsync(4, callback)
    assert got == []
    assert request.RunDeferredReads() == 1
    assert got == [(4, b"abcd")]

    request = hooks.RecordedRequest(body=b"abcdef", async_completion="twice")
    client = KeepingClient()
    request.Execute(client)
    client.requests[0][1].OnRequestDataRequestedAsync(2, callback)
    assert got == [(4, b"abcd"), (2, b"ab")]  # the second run is ignored...
    assert [level for level, _ in log.lines] == [LogLevel.kError]  # ...and logged
    assert "was run again" in log.lines[0][1]


def test_async_read_that_never_completes_releases_the_callback():
    class Callback:
        calls = 0

        def __call__(self, n, data):
            Callback.calls += 1

    request = hooks.RecordedRequest(body=b"abc", async_completion="never")
    client = KeepingClient()
    request.Execute(client)
    callback = Callback()
    watch = weakref.ref(callback)
    client.requests[0][1].OnRequestDataRequestedAsync(3, callback)
    del callback
    gc.collect()
    assert watch() is None
    assert Callback.calls == 0


def test_argument_errors_of_delegate_methods():
    _, _, delegate = issue()
    for call in (lambda: delegate.OnRequestDataRequested(-1),
                 lambda: delegate.OnRequestDataRequested(2 ** 32),
                 lambda: delegate.OnRequestDataRequested(1.0),
                 lambda: delegate.OnResponseDataChunkReceived(5),
                 lambda: delegate.OnResponseHeaderReceived("k", 1),
                 lambda: delegate.OnResponseComplete(1)):
        with pytest.raises(TypeError):
            call()
    assert delegate.OnRequestDataRequested(0) == (0, b"")


def test_chunked_buffer_handed_to_a_delegate_is_left_empty():
    _, _, delegate = issue()
    sequence = ChunkedBuffer(b"data")
    delegate.OnResponseDataChunkReceived(sequence)
    assert hooks.ChunkedBufferChunks(sequence) == []
    delegate.OnResponseDataChunkReceived(sequence)  # delivers no chunks
    delegate.OnResponseComplete(Status.SUCCESS)


# --- A failing HttpClient -----------------------------------------------

class RaisingClient(HttpClient):
    def __init__(self, before_raise=None):
        HttpClient.__init__(self)
        self.before_raise = before_raise
        self.kept = None

    def Execute(self, request_context, delegate):
        if self.before_raise:
            self.before_raise(self, delegate)
        raise ValueError("host client failed")


def test_raising_execute_completes_the_request_and_propagates(log):
    request = hooks.RecordedRequest()
    with pytest.raises(ValueError, match="host client failed"):
        request.Execute(RaisingClient())
    gc.collect()
    assert request.calls == ["OnResponseComplete(NETWORK_TRANSPORT_ERROR)", "~HttpDelegate"]
    assert request.violations == []
    assert [level for level, _ in log.lines] == [LogLevel.kError]
    assert "host client failed" in log.lines[0][1]


def test_delegate_kept_by_a_raising_execute_cannot_complete_twice():
    def keep(client, delegate):
        client.kept = delegate
        delegate.OnResponseCodeReceived(503)

    client = RaisingClient(keep)
    request = hooks.RecordedRequest()
    with pytest.raises(ValueError):
        request.Execute(client)
    assert not request.destroyed
    client.kept.OnResponseComplete(Status.SUCCESS)  # late: dropped
    client.kept = None
    gc.collect()
    assert request.calls == ["OnResponseCodeReceived(503)",
                             "OnResponseComplete(NETWORK_TRANSPORT_ERROR)", "~HttpDelegate"]
    assert request.violations == []


def test_execute_that_completed_before_raising_is_not_completed_again():
    client = RaisingClient(lambda c, d: d.OnResponseComplete(Status.AUTH_ERROR))
    request = hooks.RecordedRequest()
    with pytest.raises(ValueError):
        request.Execute(client)
    gc.collect()
    assert request.calls == ["OnResponseComplete(AUTH_ERROR)", "~HttpDelegate"]


def test_client_without_execute_fails_every_request():
    class NoExecute(HttpClient):
        pass

    request = hooks.RecordedRequest()
    with pytest.raises(RuntimeError) as error:
        request.Execute(NoExecute())
    assert str(error.value) == PURE % "HttpClient::Execute"
    assert request.calls == ["OnResponseComplete(NETWORK_TRANSPORT_ERROR)", "~HttpDelegate"]

    # Calling the base from Python reaches the same error, without a delegate.
    class CallsBase(HttpClient):
        def Execute(self, request_context, delegate):
            HttpClient.Execute(self, request_context, delegate)

    with pytest.raises(RuntimeError, match="HttpClient::Execute"):
        hooks.RecordedRequest().Execute(CallsBase())


def test_execute_from_a_native_thread_takes_the_interpreter_lock():
    class ThreadNoting(HttpClient):
        def __init__(self, fail):
            HttpClient.__init__(self)
            self.fail = fail
            self.threads = []

        def Execute(self, request_context, delegate):
            self.threads.append(threading.get_ident())
            if self.fail:
                raise ValueError("from the native thread")
            delegate.OnResponseCodeReceived(204)
            delegate.OnResponseComplete(Status.SUCCESS)

    client = ThreadNoting(fail=False)
    request = hooks.RecordedRequest()
    request.Execute(client, on_native_thread=True)
    assert client.threads[0] != threading.get_ident()
    assert request.calls == ["OnResponseCodeReceived(204)", "OnResponseComplete(SUCCESS)",
                             "~HttpDelegate"]

    request = hooks.RecordedRequest()
    with pytest.raises(ValueError, match="from the native thread"):
        request.Execute(ThreadNoting(fail=True), on_native_thread=True)
    gc.collect()
    assert request.calls == ["OnResponseComplete(NETWORK_TRANSPORT_ERROR)", "~HttpDelegate"]


def test_subclass_must_call_the_base_init():
    class NoInit(HttpClient):
        def __init__(self):
            pass

        def Execute(self, request_context, delegate):
            pass

    with pytest.raises(TypeError, match=r"__init__\(\) must be called when overriding __init__"):
        NoInit()


# --- Python delegates called natively -----------------------------------

class Recording(HttpDelegate):
    """Records what each override receives."""

    def __init__(self, *args):
        HttpDelegate.__init__(self, *args)
        self.calls = []
        self.online = True

    def OnRequestDataRequested(self, buffer, size):
        self.calls.append(("OnRequestDataRequested", buffer, size))
        return 2

    def OnRequestDataRequestedAsync(self, buffer, size, done):
        self.calls.append(("OnRequestDataRequestedAsync", buffer, size))
        done(1)

    def OnResponseCodeReceived(self, http_code):
        self.calls.append(("OnResponseCodeReceived", http_code))

    def OnResponseHeaderReceived(self, key, value):
        self.calls.append(("OnResponseHeaderReceived", key, value))

    def OnResponseDataChunkReceived(self, buffer):
        self.calls.append(("OnResponseDataChunkReceived", hooks.ChunkedBufferChunks(buffer)))

    def FlushReceivedDataChunksAsync(self, callback):
        self.calls.append(("FlushReceivedDataChunksAsync",))
        callback()

    def OnResponseComplete(self, transport_status):
        self.calls.append(("OnResponseComplete", transport_status))

    def IsOnline(self):
        return self.online


def test_overrides_receive_python_values():
    d = Recording()
    assert hooks.NativeReadBody(d, 4, b"ab\x00cdef") == (2, b"ab\x00c")
    assert hooks.NativeReadBody(d, 3, b"xyzw") == (2, b"xyz")
    assert hooks.NativeReadBody(d, 4, None) == (2, None)
    assert hooks.NativeReadBodyAsync(d, 8) == [1]
    hooks.NativeOnResponseCodeReceived(d, 404)
    hooks.NativeOnResponseHeaderReceived(d, b"K", b"caf\xc3\xa9")
    hooks.NativeOnResponseDataChunkReceived(d, [b"a", b"\xff"])
    assert hooks.NativeFlush(d) is True
    hooks.NativeOnResponseComplete(d, Status.TIMEOUT_EXCEEDED)
    assert d.calls == [
        ("OnRequestDataRequested", b"ab", 4),  # up to the first zero byte
        ("OnRequestDataRequested", b"xyz", 3),  # at most size bytes
        ("OnRequestDataRequested", None, 4),
        ("OnRequestDataRequestedAsync", b"", 8),
        ("OnResponseCodeReceived", 404),
        ("OnResponseHeaderReceived", "K", "caf\u00e9"),
        ("OnResponseDataChunkReceived", [b"a", b"\xff"]),
        ("FlushReceivedDataChunksAsync",),
        ("OnResponseComplete", Status.TIMEOUT_EXCEEDED),
    ]
    assert type(d.calls[-1][1]) is Status


@pytest.mark.parametrize("answer,expected", [(True, True), (False, False), (None, False),
                                             (1, True), (0, False), (2.5, True)])
def test_is_online_answer_is_converted_to_bool(answer, expected):
    d = Recording()
    d.online = answer
    assert hooks.NativeIsOnline(d) is expected


def test_override_results_that_cannot_convert_raise():
    d = Recording()
    d.online = "yes"
    with pytest.raises(RuntimeError, match="Unable to cast"):
        hooks.NativeIsOnline(d)

    class Negative(Recording):
        def OnRequestDataRequested(self, buffer, size):
            return -1

    with pytest.raises(RuntimeError, match="Unable to cast"):
        hooks.NativeReadBody(Negative(), 4, b"")
    with pytest.raises(UnicodeDecodeError):
        hooks.NativeOnResponseHeaderReceived(Recording(), b"\xff", b"v")


@pytest.mark.parametrize("call,name", [
    (lambda d: hooks.NativeOnResponseComplete(d, Status.SUCCESS), "OnResponseComplete"),
    (lambda d: hooks.NativeIsOnline(d), "IsOnline"),
    (lambda d: hooks.NativeReadBody(d, 1, b""), "OnRequestDataRequested"),
    (lambda d: hooks.NativeOnResponseDataChunkReceived(d, [b"x"]), "OnResponseDataChunkReceived"),
    (lambda d: d.OnResponseCodeReceived(200), "OnResponseCodeReceived"),
    (lambda d: d.FlushReceivedDataChunksAsync(lambda: None), "FlushReceivedDataChunksAsync"),
])
def test_missing_overrides_raise_pure_virtual(call, name):
    class Empty(HttpDelegate):
        pass

    for d in (Empty(), HttpDelegate()):
        with pytest.raises(RuntimeError) as error:
            call(d)
        assert str(error.value) == PURE % ("HttpDelegate::" + name)


def test_override_calling_the_base_member_ends_in_pure_virtual_not_a_loop():
    class CallsBase(HttpDelegate):
        def IsOnline(self):
            return HttpDelegate.IsOnline(self)

    with pytest.raises(RuntimeError) as error:
        hooks.NativeIsOnline(CallsBase())
    assert str(error.value) == PURE % "HttpDelegate::IsOnline"


def test_python_exception_of_an_override_reaches_the_native_callers_caller():
    class Raising(Recording):
        def OnResponseComplete(self, transport_status):
            raise KeyError("host")

    with pytest.raises(KeyError):
        hooks.NativeOnResponseComplete(Raising(), Status.SUCCESS)


def test_python_delegate_wrapping_a_core_delegate_passes_chunks_on():
    request, _, inner = issue()

    class Wrapper(HttpDelegate):
        def __init__(self, wrapped):
            HttpDelegate.__init__(self, wrapped)
            self.wrapped = wrapped

        def OnResponseDataChunkReceived(self, buffer):
            self.wrapped.OnResponseDataChunkReceived(buffer)

        def OnResponseComplete(self, transport_status):
            self.wrapped.OnResponseComplete(transport_status)

    wrapper = Wrapper(inner)
    hooks.NativeOnResponseDataChunkReceived(wrapper, [b"one", b"two"])
    hooks.NativeOnResponseComplete(wrapper, Status.SUCCESS)
    request.Cancel()
    assert wrapper.ShouldCancelRequest()
    assert request.calls == ['OnResponseDataChunkReceived("one", "two")',
                             "OnResponseComplete(SUCCESS)"]


def test_delegate_init_with_none_is_refused():
    with pytest.raises(TypeError):
        HttpDelegate(None)


# --- Buffer and ChunkedBuffer -------------------------------------------

@pytest.mark.parametrize("args,expected", [
    ((b"abc",), b"abc"),
    (("caf\u00e9",), b"caf\xc3\xa9"),
    ((b"abc", 3), b"abc"),
    (("\u00e9", 2), b"\xc3\xa9"),
    ((b"abcdef", 2), b"ab"),
    ((None, 0), b""),
    ((b"", 0), b""),
    ((BINARY_300,), BINARY_300),
])
def test_buffer_holds_the_given_bytes(args, expected):
    buffer = Buffer(*args)
    assert hooks.BufferBytes(buffer) == expected
    assert hooks.BufferCapacity(buffer) == len(expected)


@pytest.mark.parametrize("buf,size", [
    (b"abc", 4),
    ("\u00e9", 3),  # two bytes in UTF-8
    (b"abc", -1),
    (None, 1),
    (None, -1),
])
def test_buffer_refuses_sizes_outside_the_given_bytes(buf, size):
    with pytest.raises(ValueError):
        Buffer(buf, size)


@pytest.mark.parametrize("args", [(1.5,), ([1, 2],), (None,), (b"abc", 1.0), (b"abc", 2 ** 63)])
def test_buffer_refuses_other_types(args):
    with pytest.raises(TypeError):
        Buffer(*args)


def test_chunked_buffer_takes_the_buffer_over():
    buffer = Buffer(b"hello")
    first = ChunkedBuffer(buffer)
    assert hooks.ChunkedBufferChunks(first) == [b"hello"]
    assert hooks.BufferBytes(buffer) == b""
    assert hooks.BufferCapacity(buffer) == 0
    # The emptied Buffer is still usable: it gives one chunk of no bytes.
    assert hooks.ChunkedBufferChunks(ChunkedBuffer(buffer)) == [b""]


@pytest.mark.parametrize("text,chunks", [
    ("", [b""]),
    ("\u00e9", [b"\xc3\xa9"]),
    (b"\xff\x00", [b"\xff\x00"]),
])
def test_chunked_buffer_from_text_is_one_chunk(text, chunks):
    assert hooks.ChunkedBufferChunks(ChunkedBuffer(text)) == chunks


@pytest.mark.parametrize("arg", [None, 5, [b"a"]])
def test_chunked_buffer_refuses_other_types(arg):
    with pytest.raises(TypeError):
        ChunkedBuffer(arg)
