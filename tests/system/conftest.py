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


@pytest.fixture
def svc(tmp_path):
    """A private network namespace holding a development center; `make()`
    prepares a probe service against it (call `.start()`)."""
    import types

    from fixture import DevCenter
    from service_env import TOKEN, Service, private_netns

    def enter(setup=()):
        state = {}
        cm = private_netns(setup)
        cm.__enter__()
        state["cm"] = cm
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN]).start()
        services = []

        def make(**kw):
            s = Service(tmp_path / f"home{len(services)}", center.url, **kw)
            services.append(s)
            return s

        def close():
            for s in services:
                s.close()
            center.stop()
            cm.__exit__(None, None, None)

        def run(cfg, **kw):
            """The center hands out cfg, which an earlier run also cached."""
            center.set_config(cfg)
            return make(cache=cfg, **kw).start()

        return types.SimpleNamespace(center=center, make=make, run=run, close=close, tmp=tmp_path)

    opened = []

    def open_env(setup=()):
        env = enter(setup)
        opened.append(env)
        return env

    yield open_env
    for env in reversed(opened):
        env.close()
