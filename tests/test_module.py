"""The module's import surface: the submodule tree and its docstrings."""

import importlib
import os
import subprocess
import sys

import pytest

import corva
from conftest import SHIPPED_DIR, SHIPPED_MODULE, TESTING_DIR, TESTING_MODULE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LEAVES = {
    "corva.instrumentation.instrumentation": "instrumentation bindings.",
    "corva.instrumentation.location": "location bindings.",
    "corva.instrumentation.logging": "logging bindings.",
    "corva.instrumentation.metrics_delegate": "metrics_delegate bindings.",
    "corva.invalidations.hark": "hark bindings.",
    "corva.invalidations.push_notification_manager": "push_notification_manager bindings.",
    "corva.proto.field_event_proto": "field_event.proto bindings.",
    "corva.proto.invalidations_proto": "invalidations.proto bindings.",
    "corva.proto.status_proto": "status.proto bindings.",
    "corva.proto.trace_event_proto": "trace_event.proto bindings.",
    "corva.threading.task_executor": "task_executor bindings.",
    "corva.transport.buffer": "buffer bindings.",
    "corva.transport.chunked_buffer": "chunked_buffer bindings.",
    "corva.transport.http_client": "http_client bindings.",
    "corva.transport.http_delegate": "http_delegate bindings.",
}
PACKAGES = [
    "corva",
    "corva.instrumentation",
    "corva.invalidations",
    "corva.proto",
    "corva.threading",
    "corva.transport",
]


def test_shipped_module_loads_exactly_its_tree(shipped_module):
    result = shipped_module(
        "import corva, sys\n"
        "for n in sorted(sys.modules):\n"
        "    if n == 'corva' or n.startswith('corva.'):\n"
        "        print(n, repr(sys.modules[n].__doc__))\n")
    assert result.returncode == 0, result.stderr
    expected = sorted([(n, None) for n in PACKAGES] + list(LEAVES.items()))
    assert result.stdout.splitlines() == ["%s %r" % item for item in expected]
    assert len(expected) == 21


@pytest.mark.parametrize("directory, module", [(SHIPPED_DIR, SHIPPED_MODULE),
                                               (TESTING_DIR, TESTING_MODULE)])
def test_each_build_is_laid_out_as_the_installed_package(directory, module):
    # The package corva alone, as in a site directory: the module as its
    # __init__, the stubs beside it and corva.host from the source tree.
    assert os.listdir(directory) == ["corva"]
    for stub in ("__init__.pyi", "py.typed", os.path.join("transport", "http_client.pyi")):
        assert os.path.isfile(os.path.join(directory, "corva", stub)), stub
    result = subprocess.run(
        [sys.executable, "-c",
         "import os, sys, corva\n"
         "print(corva.__file__)\n"
         "print('aiohttp' in sys.modules)\n"
         "import corva.host\n"
         "print(os.path.realpath(corva.host.__file__))\n"],
        env=dict(os.environ, PYTHONPATH=directory), capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    # The module itself needs no aiohttp; only corva.host may import it.
    assert result.stdout.splitlines() == [module, "False",
                                          os.path.join(ROOT, "host", "__init__.py")]


def test_test_build_has_the_same_tree_plus_the_hooks():
    for name in PACKAGES:
        assert sys.modules[name].__doc__ is None, name
    for name, doc in LEAVES.items():
        assert sys.modules[name].__doc__ == doc
    assert "corva._testhooks" in sys.modules


def test_import_statement_and_attribute_path_reach_the_same_module():
    for name in LEAVES:
        imported = importlib.import_module(name)
        node = corva
        for part in name.split(".")[1:]:
            node = getattr(node, part)
        assert node is imported is sys.modules[name]
    import corva.transport.buffer as b

    assert b.__doc__ == "buffer bindings."


def test_location_cannot_be_constructed_from_python():
    from corva.instrumentation.location import Location

    assert Location.__doc__ == "A code location for trace or logging purposes."
    assert Location.ToString.__doc__.strip().endswith("Returns the code location as a string.")
    with pytest.raises(TypeError, match="No constructor defined!$"):
        Location()


def test_location_to_string_from_python():
    from corva import _testhooks

    assert _testhooks.MakeLocation(True).ToString() == "timer.cc:110:Schedule"
    assert _testhooks.MakeLocation(False).ToString() == ""


def test_module_exports_only_its_entry():
    out = subprocess.run(["nm", "-D", "--defined-only", SHIPPED_MODULE],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_corva"]
