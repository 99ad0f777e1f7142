"""The type stubs against the module (see stub_check.py for what is compared).

The stubs are those beside the module: in the build, links to the source
tree's (bindings/stubs/corva), and in the installed package
(tools/check_installed_wheel.sh runs this file so), the wheel's copies.
"""

import os
import sys

import pytest

import corva
import stub_check

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STUBS = os.path.dirname(corva.__file__)
MODULES = sorted(n for n, m in sys.modules.items()
                 if (n == "corva" or n.startswith("corva.")) and n != "corva._testhooks"
                 and stub_check.described_by_stubs(m))


def stub_path(name):
    parts = name.split(".")[1:]
    package = os.path.join(STUBS, *parts, "__init__.pyi")
    return package if os.path.exists(package) else os.path.join(STUBS, *parts) + ".pyi"


def read_stub(name):
    with open(stub_path(name), encoding="utf-8") as f:
        return f.read()


def test_every_module_has_a_stub_and_every_stub_a_module():
    stubs = set()
    # The build's stub directories are links.
    for directory, _, files in os.walk(STUBS, followlinks=True):
        for file in files:
            if file.endswith(".pyi"):
                relative = os.path.relpath(os.path.join(directory, file[:-4]), STUBS)
                parts = [p for p in relative.split(os.sep) if p not in ("__init__", ".")]
                stubs.add(".".join(["corva"] + parts))
    assert stubs == set(MODULES)
    assert len(MODULES) == 21
    assert os.path.isfile(os.path.join(STUBS, "py.typed"))


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_the_module(name):
    assert stub_check.problems(sys.modules[name], read_stub(name)) == []


def test_version_is_the_projects():
    with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
        assert corva.__version__ == f.read().strip()


# The comparison itself: each planted difference is reported.
MANAGER = "corva.invalidations.push_notification_manager"
HTTP_CLIENT = "corva.transport.http_client"
PLANTED = [
    # (module, text replaced, replacement, expected report)
    (MANAGER, "    def Restart(self) -> None:", "    def Restarted(self) -> None:",
     ["PushNotificationManager.Restart: not in the stub",
      "PushNotificationManager.Restarted: not in the module"]),
    (MANAGER, "notification_callback: Callable[[str, int], object] | None",
     "notification_callback: Callable[[str], object] | None",
     ["Start: notification_callback is Callable[[str], object] | None, the module takes "
      "Callable[[str, int], None]"]),
    (MANAGER, "access_token: str | bytes,", "token: str | bytes,",
     ["SubscribeToMyVarno: parameters ['token', 'subscriber_token', 'callback'], the module has "
      "['access_token', 'subscriber_token', 'callback']"]),
    (MANAGER, "    hark_token_ttl_secs: int\n",
     "    @property\n    def hark_token_ttl_secs(self) -> int: ...\n",
     ["hark_token_ttl_secs: settable is True in the module"]),
    (MANAGER, "    def app_identifier(self, value: str | bytes) -> None: ...",
     "    def app_identifier(self, value: str) -> None: ...",
     ["app_identifier: takes str | bytes, the stub says str"]),
    (MANAGER, '        """Starts push notification manager."""',
     '        """Starts the push notification manager."""',
     ["Start: docstring differs"]),
    (HTTP_CLIENT, "    DELETE: ClassVar[HttpMethod]\n",
     "    DELETE: ClassVar[HttpMethod]\n    PATCH: ClassVar[HttpMethod]\n",
     ["HttpMethod.PATCH: not in the module"]),
    (HTTP_CLIENT, "    low_priority: bool", "    low_priority: int",
     ["low_priority: type int, the module gives bool"]),
    ("corva.transport.buffer", "    def __init__(self, buffer: str | bytes) -> None:",
     "    def __init__(self, buffer: bytes) -> None:",
     ["Buffer.__init__ (overload 2): buffer is bytes, the module takes str | bytes"]),
    ("corva.transport.http_delegate", "    def OnRequestDataRequested(self, size: int) -> tuple[int, bytes]:",
     "    def OnRequestDataRequested(self, size: int) -> tuple[int, str]:",
     ["OnRequestDataRequested: returns tuple[int, str], the module gives Tuple[int, bytes]"]),
    ("corva", "__version__: str\n", "", ["corva.__version__: not in the stub"]),
    ("corva.instrumentation.location", "    def ToString(self) -> str:",
     "    def __init__(self) -> None: ...\n    def ToString(self) -> str:",
     ["Location.__init__: not in the module"]),
    ("corva.proto.trace_event_proto", "class TraceEvent:", "class TraceEvents:",
     ["TraceEvent: not in the stub", "TraceEvents: not in the module"]),
    ("corva.proto.status_proto", "    def name(self) -> str: ...\n",
     "    def name(self) -> str: ...\n    @name.setter\n    def name(self, value: str) -> None: ...\n",
     ["Status.name: settable is False in the module"]),
]


@pytest.mark.parametrize("name, old, new, expected", PLANTED)
def test_planted_differences_are_reported(name, old, new, expected):
    source = read_stub(name)
    assert old in source and old != new
    report = stub_check.problems(sys.modules[name], source.replace(old, new))
    assert len(report) == len(expected), report
    for line, text in zip(sorted(report), sorted(expected)):
        assert line.endswith(text), report
