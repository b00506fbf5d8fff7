"""Shared fixtures of the black-box tests: the built binary and a private
installation directory per test."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "devcenter"))

BIN = os.environ.get("VELTO_BIN", str(ROOT / "build" / "velto-probe"))


@pytest.fixture
def home(tmp_path):
    """A VELTO_HOME of its own."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def probe(home):
    """Runs the binary with VELTO_HOME set; returns the CompletedProcess."""

    def run(*args, env=None, timeout=30, **kw):
        e = dict(os.environ)
        e["VELTO_HOME"] = str(home)
        e.pop("PROBE_TOKEN", None)
        if env:
            e.update(env)
        return subprocess.run([BIN, *args], env=e, capture_output=True, text=True, timeout=timeout, **kw)

    return run


# The development center as a fixture: `devcenter` (one in-process center on a
# free loopback port) and `devcenter_factory` (more of them, TLS, ::1).
from fixture import devcenter, devcenter_factory  # noqa: E402,F401
