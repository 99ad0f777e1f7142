"""Makes the built module importable: CORVA_BUILD_DIR (default: build/)."""

import os
import sys

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_BUILD = os.environ.get("CORVA_BUILD_DIR", os.path.join(_ROOT, "build"))
sys.path.insert(0, os.path.join(_BUILD, "python"))
