"""The package installed from the wheel, as a host gets it.

tools/check_installed_wheel.sh runs this file with the interpreter of a
fresh virtual environment into which it installed the wheel, from a folder
outside the source tree and with no PYTHONPATH (conftest.py leaves this
file out of other runs).
"""

import importlib.metadata
import os
import subprocess
import sys
import sysconfig

import corva
import stub_check
from conftest import BUILD_DIR

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.dirname(corva.__file__)
MODULE_FILE = "__init__" + sysconfig.get_config_var("EXT_SUFFIX")
MAX_MODULE_BYTES = 16 * 1024 * 1024


def sections(path):
    out = subprocess.run(["readelf", "--section-headers", "--wide", path],
                         capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            fields = line.split("]", 1)[1].split()
            if fields:
                names.add(fields[0])
    return names


def defined_functions(path):
    out = subprocess.run(["nm", "--defined-only", path],
                         capture_output=True, text=True, check=True).stdout
    return {line.split()[-1] for line in out.splitlines()
            if len(line.split()) == 3 and line.split()[1] in "Tt"}


def test_the_package_is_the_venvs_own():
    assert sys.prefix != sys.base_prefix, "not run from a virtual environment"
    site = sysconfig.get_paths()["platlib"]
    assert corva.__file__ == os.path.join(site, "corva", MODULE_FILE)
    assert not os.path.abspath(os.getcwd()).startswith(ROOT + os.sep)
    assert "PYTHONPATH" not in os.environ
    assert corva.__spec__.submodule_search_locations == [PACKAGE_DIR]


def test_version_and_metadata_come_from_the_projects_files():
    with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
        version = f.read().strip()
    assert corva.__version__ == version == importlib.metadata.version("corva")
    meta = importlib.metadata.metadata("corva")
    assert meta["Name"] == "corva"
    assert meta["Summary"]
    assert meta["Requires-Python"] == "<3.12,>=3.11"
    # corva.host's HTTP client, at Debian 12's version or later.
    assert meta.get_all("Requires-Dist") == ["aiohttp (<4,>=3.8.4)"]
    assert meta["Description-Content-Type"] == "text/markdown"
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        assert meta.get_payload().strip() == f.read().strip()


def test_wheel_is_tagged_for_this_interpreter():
    distribution = importlib.metadata.distribution("corva")
    wheel = distribution.read_text("WHEEL")
    assert "Root-Is-Purelib: false" in wheel
    assert [line for line in wheel.splitlines() if line.startswith("Tag:")] == [
        "Tag: cp311-cp311-linux_x86_64"]


def test_the_package_holds_the_module_the_stubs_py_typed_and_corva_host():
    files = {str(f) for f in importlib.metadata.files("corva") if str(f).startswith("corva/")}
    stubs = {f for f in files if f.endswith(".pyi")}
    # corva.host: every module of host/, and what pip compiled of them.
    host = {"corva/host/" + name for name in os.listdir(os.path.join(ROOT, "host"))
            if name.endswith(".py")}
    assert "corva/host/__init__.py" in host
    compiled = {f for f in files if f.startswith("corva/host/__pycache__/") and f.endswith(".pyc")}
    assert files == stubs | host | compiled | {"corva/" + MODULE_FILE, "corva/py.typed"}
    assert len(stubs) == 21
    for name in sorted(n for n, m in sys.modules.items()
                       if n.startswith("corva.") and stub_check.described_by_stubs(m)):
        parts = name.split(".")[1:]
        assert ("corva/%s.pyi" % "/".join(parts) in stubs
                or "corva/%s/__init__.pyi" % "/".join(parts) in stubs), name


def test_corva_host_is_the_packages_own():
    import corva.host

    assert corva.host.__file__ == os.path.join(PACKAGE_DIR, "host", "__init__.py")


def test_module_has_no_debug_sections_and_keeps_its_symbol_table():
    installed = os.path.join(PACKAGE_DIR, MODULE_FILE)
    installed_sections = sections(installed)
    assert not [s for s in installed_sections if s.startswith((".debug", ".zdebug"))]
    assert ".symtab" in installed_sections and ".strtab" in installed_sections
    assert os.path.getsize(installed) <= MAX_MODULE_BYTES
    # The developers' build keeps its debug information; the wheel's copy
    # names every function it does.
    built = os.path.join(BUILD_DIR, "python", "corva", MODULE_FILE)
    assert ".debug_info" in sections(built)
    functions = defined_functions(installed)
    assert len(functions) > 10000
    assert functions == defined_functions(built)
