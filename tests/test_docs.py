"""Every relative link of README.md and docs/*.md names a file or directory
that exists."""

import glob
import os
import re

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
