"""corva.host: the host side of every contract of corva's core, on asyncio
and aiohttp, so that an application supplies only options and callbacks.

The core has no thread of its own: it runs the closures it posts on the
host's executor, sends every request through the host's HTTP client, asks
the host whether the machine is online, and reports its log lines and
failed assertions to the host. This package implements those contracts on
one asyncio event loop, whose thread is the one thread the core's objects
require:

=======================  =====================================================
``PushHost``             a PushNotificationManager with all of the below, on
                         the application's loop or on a loop thread of its
                         own; ``call`` runs code there; closed in order
``LoopExecutor``         the TaskExecutor: each closure the core posts is a
                         timer of the loop
``AiohttpClient``        the HttpClient: a task per request on the loop,
                         connections kept per origin with TCP_NODELAY, TLS
                         verified against the system's trust store, proxies
                         from the environment, the delegate's cancel flag
                         honoured; ``Exchange`` records what it did
``HostNetworkDelegate``  the NetworkDelegate: connectivity as the kernel (a
                         PushHost hears its network changes) and the
                         application (``set_online``) report it, told to the
                         core on the loop
``HostMetricsDelegate``  the MetricsDelegate: counts the core's failed
                         assertions
``LoggingProvider``      an InstrumentationProvider that hands the core's log
                         lines to Python's logging (logger ``corva.core``)
=======================  =====================================================

A complete host::

    from corva.host import PushHost
    from corva.invalidations.hark import HarkAuthData

    with PushHost(options) as host:                # options: the manager's
        host.start(HarkAuthData(), -1, on_connection, on_notification, on_failure)
        ...                                        # until the application ends

The host logs through Python's logging under the logger ``corva.host``: the
first failure of a series, per origin, as a WARNING naming the host:port
and the reason (a refused or timed-out connection, a name that does not
resolve, a refused TLS certificate or proxy, an HTTP error, a web page in
place of the service), the failures after it and the success that ends
them at INFO. Its lines name a request by its method and URL without the
query and never carry a header value, a body, a token or a credential.

Nothing is kept per request or per log line beyond what a ``history``
argument asks for, and that is bounded by it. ``import corva`` does not
need aiohttp; this package does (Debian: python3-aiohttp).
"""

try:
    import aiohttp as _aiohttp  # noqa: F401
except ImportError as _error:   # pragma: no cover - the wheel declares it
    raise ImportError("corva.host needs aiohttp 3.8 or later (Debian: apt-get install "
                      "python3-aiohttp; else pip install aiohttp): %s" % _error) from _error

from ._delegates import HostMetricsDelegate, HostNetworkDelegate, LoggingProvider
from ._http import AiohttpClient, Exchange
from ._loop import ErrorHandler, HostClosed, LoopExecutor
from ._push_host import PushHost

__all__ = ["AiohttpClient", "ErrorHandler", "Exchange", "HostClosed", "HostMetricsDelegate",
           "HostNetworkDelegate", "LoggingProvider", "LoopExecutor", "PushHost"]
