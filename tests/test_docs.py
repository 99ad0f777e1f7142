"""Every relative link of README.md and docs/*.md names a file or directory
that exists, and the loopback push service's --help lists every control
request it serves."""

import ast
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^```.*?^```", re.MULTILINE | re.DOTALL)


def documents():
    return [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))


def relative_links(path):
    with open(path, encoding="utf-8") as f:
        text = FENCE.sub("", f.read())
    for target in LINK.findall(text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target, re.IGNORECASE) or target.startswith("#"):
            continue                                    # a URL, or a place in the same file
        yield target.split("#", 1)[0]


def test_the_readme_links_the_docs():
    assert list(relative_links(os.path.join(ROOT, "README.md")))


def test_every_relative_link_points_to_an_existing_file():
    broken = []
    for path in documents():
        for target in relative_links(path):
            if not os.path.exists(os.path.join(os.path.dirname(path), target)):
                broken.append("%s: %s" % (os.path.relpath(path, ROOT), target))
    assert not broken, "links to missing files: %s" % broken


LOOPBACK_SERVICE = os.path.join(ROOT, "tools", "loopback_push_service.py")


def served_control_requests():
    """(method, name) of every control request that the loopback service's
    dispatch (`_Handler._control`) serves: each branch that compares `name`
    with a constant, under the method its branch names (POST unless the
    branch asks for `self.command == "GET"`)."""
    with open(LOOPBACK_SERVICE, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    control = next(node for node in ast.walk(tree)
                   if isinstance(node, ast.FunctionDef) and node.name == "_control")
    served = set()
    for branch in ast.walk(control):
        if not isinstance(branch, ast.If):
            continue
        method, names = "POST", []
        for compare in ast.walk(branch.test):
            if not isinstance(compare, ast.Compare) or len(compare.ops) != 1:
                continue
            left, op, right = compare.left, compare.ops[0], compare.comparators[0]
            if isinstance(left, ast.Name) and left.id == "name":
                if isinstance(op, ast.Eq) and isinstance(right, ast.Constant):
                    names.append(right.value)
                elif isinstance(op, ast.In) and isinstance(right, ast.Tuple):
                    names.extend(element.value for element in right.elts)
            elif (isinstance(left, ast.Attribute) and left.attr == "command"
                  and isinstance(op, ast.Eq) and isinstance(right, ast.Constant)):
                method = right.value
        served.update((method, name) for name in names)
    return served


def test_the_loopback_services_help_lists_every_control_request():
    requests = served_control_requests()
    assert {("GET", "endpoints"), ("POST", "inject")} <= requests     # the parse found them
    run = subprocess.run([sys.executable, LOOPBACK_SERVICE, "--help"], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    missing = sorted("%s %s" % request for request in requests
                     if not re.search(r"^\s+%s\s+%s\s" % request, run.stdout, re.MULTILINE))
    assert not missing, "control requests missing from --help: %s" % missing
