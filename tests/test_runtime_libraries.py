"""The README's list of the Debian packages a machine needs to import the
module, against the libraries the module loads: every library `ldd` lists
for it belongs (`dpkg -S`) to a listed package, and every listed package
brings one of them."""

import os
import re
import subprocess

from conftest import SHIPPED_MODULE

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = "<!-- runtime-packages"


def readme_packages():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index(MARKER):].split("\n\n", 1)[0]
    packages = set()
    for row in table.splitlines()[3:]:                  # past the marker and the header
        first_column = row.split("|")[1]
        packages.update(re.findall(r"`([a-z0-9][a-z0-9.+-]+)`", first_column))
    return packages


def loaded_libraries(module):
    out = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    libraries = []
    for line in out.splitlines():
        match = re.search(r"=> (/\S+)", line) or re.match(r"\s*(/\S+)", line)
        if match:
            libraries.append(match.group(1))
        else:
            assert "linux-vdso" in line or "not found" not in line, line
    return libraries


def other_names(library):
    """`library` under each of its names: Debian 12 merged /lib into
    /usr/lib, and dpkg knows a file under one of them."""
    names = []
    for path in (library, os.path.realpath(library)):
        names += [path, path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path]
    return names


def owning_packages(libraries):
    """{library: the package that owns it}, from one dpkg query."""
    names = sorted({name for library in libraries for name in other_names(library)})
    out = subprocess.run(["dpkg", "-S"] + names, capture_output=True, text=True).stdout
    owner_of = {}
    for line in out.splitlines():
        package, _, path = line.partition(": ")
        owner_of[path] = package.split(":")[0]
    owners = {}
    for library in libraries:
        found = [owner_of[name] for name in other_names(library) if name in owner_of]
        assert found, "no package owns %s" % library
        owners[library] = found[0]
    return owners


def test_readme_names_the_packages_of_every_library_the_module_loads():
    libraries = loaded_libraries(SHIPPED_MODULE)
    assert any("libprotobuf" in library for library in libraries)
    owners = set(owning_packages(libraries).values())
    listed = readme_packages()
    assert listed == owners, "README lists %s; the module loads libraries of %s" % (
        sorted(listed), sorted(owners))
