# Type stubs of the extension module corva (PEP 561). The module is native
# code: these stubs give its types to type checkers and editors. They are
# checked against the module by mypy's stubtest and by tests/test_stubs.py.
from corva import instrumentation as instrumentation
from corva import invalidations as invalidations
from corva import proto as proto
from corva import threading as threading
from corva import transport as transport

__version__: str
