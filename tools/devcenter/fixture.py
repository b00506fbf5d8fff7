"""pytest plugin: development center fixtures.

Load it from a conftest.py, for example:

    sys.path.insert(0, str(ROOT / "tools" / "devcenter"))
    pytest_plugins = ["fixture"]

Fixtures:
    devcenter          a started in-process DevCenter on a free 127.0.0.1 port
                       (record file in tmp_path), stopped after the test
    devcenter_factory  make(**DevCenter arguments) -> another started DevCenter;
                       all are stopped after the test (two centers, TLS, ::1)

Helpers for tests that need the center in a separate process:
    start_process(record=..., tokens=[...], ...) -> CenterProcess
    RemoteCenter(url)  the control interface over HTTP, with the same
                       methods as DevCenter
"""

import base64
import inspect
import json
import os
import select
import ssl
import subprocess
import sys
import time
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import devcenter as dcmod  # noqa: E402

DevCenter = dcmod.DevCenter
SCRIPT = os.path.join(HERE, "devcenter.py")

__all__ = ["DevCenter", "RemoteCenter", "CenterProcess", "start_process",
           "devcenter", "devcenter_factory"]


@pytest.fixture
def devcenter_factory(tmp_path):
    started = []

    def make(**kwargs):
        kwargs.setdefault("record", tmp_path / ("devcenter-%d.jsonl" % len(started)))
        c = DevCenter(**kwargs).start()
        started.append(c)
        return c

    yield make
    for c in started:
        c.stop()


@pytest.fixture
def devcenter(devcenter_factory):
    return devcenter_factory()


class RemoteCenter:
    """The control interface of a center in another process.

    Every DevCenter control method is available under the same name and
    arguments; bytes arguments travel as base64."""

    def __init__(self, url, cafile=None, timeout=10.0):
        self.url = url.rstrip("/")
        self.timeout = timeout
        self._ctx = None
        if self.url.startswith("https:"):
            if cafile:
                self._ctx = ssl.create_default_context(cafile=cafile)
            else:
                # Our own center on loopback: no verification for control calls.
                self._ctx = ssl._create_unverified_context()

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def call(self, name, **kwargs):
        body = {}
        for k, v in kwargs.items():
            if isinstance(v, (bytes, bytearray)):
                body[k + "_b64"] = base64.b64encode(v).decode()
            elif isinstance(v, os.PathLike):
                body[k] = os.fspath(v)
            else:
                body[k] = v
        req = urllib.request.Request(
            "%s/_control/%s" % (self.url, name), data=json.dumps(body).encode(),
            method="POST", headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=self.timeout, context=self._ctx) as r:
                return json.loads(r.read())["result"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s: http %d: %s" % (name, e.code, e.read().decode())) from None

    def __getattr__(self, name):
        if name not in DevCenter.CONTROL_METHODS:
            raise AttributeError(name)
        sig = inspect.signature(getattr(DevCenter, name))

        def method(*args, **kwargs):
            bound = sig.bind(None, *args, **kwargs)
            kw = dict(bound.arguments)
            kw.pop("self")
            for p in sig.parameters.values():
                if p.kind is p.VAR_KEYWORD and p.name in kw:
                    kw.update(kw.pop(p.name))
            return self.call(name, **kw)
        return method


class CenterProcess:
    """A devcenter.py process; `control` is its RemoteCenter."""

    def __init__(self, proc, url, cafile=None):
        self.proc = proc
        self.url = url
        self.port = int(url.rsplit(":", 1)[1])
        self.host = url.split("://", 1)[1].rsplit(":", 1)[0].strip("[]")
        self.tls = url.startswith("https:")
        self.control = RemoteCenter(url, cafile)

    def __getattr__(self, name):
        return getattr(self.control, name)

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start_process(host="127.0.0.1", port=0, tls_cert=None, tls_key=None, record=None,
                  config=None, tokens=(), org_keys=(), asn=None, release_dir=None,
                  cafile=None, extra_args=(), python="/usr/bin/python3", timeout=10.0):
    """Start devcenter.py in a process of its own and wait until it listens.

    `config` is a path to a JSON file; `cafile` lets the control client
    verify an HTTPS center."""
    args = [python, SCRIPT, "--host", host, "--port", str(port)]
    for flag, value in (("--tls-cert", tls_cert), ("--tls-key", tls_key),
                        ("--record", record), ("--config", config), ("--asn", asn),
                        ("--release-dir", release_dir)):
        if value:
            args += [flag, os.fspath(value)]
    for t in tokens:
        args += ["--token", t]
    for k in org_keys:
        args += ["--org-key", k]
    args += list(extra_args)
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if ready:
            line = proc.stdout.readline()
            if line.startswith("devcenter listening on "):
                return CenterProcess(proc, line.split()[-1], cafile)
            if not line:
                break
        if proc.poll() is not None:
            break
    proc.kill()
    out, err = proc.communicate()
    raise RuntimeError("devcenter did not start: %s%s" % (line, err))
