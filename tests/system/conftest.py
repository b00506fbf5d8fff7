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


def _portable(binary):
    """Whether the program under test was linked the way releases are
    (sanitizer builds keep their runtime and libraries shared)."""
    cache = pathlib.Path(binary).parent / "CMakeCache.txt"
    return not cache.exists() or "VELTO_PORTABLE:BOOL=ON" in cache.read_text()


PORTABLE = _portable(BIN)
NOT_PORTABLE = "a sanitizer build links its runtime and libraries shared, unlike a release"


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


@pytest.fixture(scope="session")
def package(tmp_path_factory):
    """The release package of `make package` and its unpacked directory."""
    import tarfile
    version = (ROOT / "VERSION").read_text().strip()
    out = tmp_path_factory.mktemp("package")
    # The tested program trusts the test key: packaged only when asked, and marked.
    r = subprocess.run([str(ROOT / "tools/release/package.sh"), str(pathlib.Path(BIN).parent), str(out)],
                       capture_output=True, text=True, env=dict(os.environ, RELEASE_KEY="test"))
    assert r.returncode == 0, r.stderr
    pkg = out / f"velto-probe_v{version}_linux-testkey.tar.gz"
    assert r.stdout.strip() == str(pkg)
    unpacked = out / "unpacked"
    with tarfile.open(pkg) as tf:
        tf.extractall(unpacked)
    return pkg, unpacked / "velto-probe"


@pytest.fixture
def site(tmp_path, package):
    """A private network namespace holding a center, and a fresh host."""
    from fixture import DevCenter
    from host_env import Host
    from service_env import private_netns
    _, release = package
    opened = []
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl").start()

        def host(name="host", **kw):
            h = Host(tmp_path / name, release, **kw)
            opened.append(h)
            return h

        try:
            yield center, host
        finally:
            for h in opened:
                h.close()
            center.stop()
