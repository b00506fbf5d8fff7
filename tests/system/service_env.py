"""A private network namespace with a development center and a running
`velto-probe run`, for black-box tests of the measurement service.

The test process itself moves into a fresh network namespace (only loopback,
no route out) for the duration of a test, so the in-process center, the probe
and every packet they send stay inside it."""
import contextlib
import ctypes
import json
import os
import pathlib
import signal
import socket
import subprocess
import threading
import time

from conftest import BIN

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)

TOKEN = "velto_" + "ab" * 24


@contextlib.contextmanager
def _away_from_host(enter):
    """Runs enter() (which moves the calling thread into another network
    namespace) and brings the thread back afterwards."""
    host = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        enter()
        try:
            yield
        finally:
            if _libc.setns(host, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back to the host namespace")
    finally:
        os.close(host)


@contextlib.contextmanager
def private_netns(setup=()):
    """Moves the calling thread into a new network namespace; every process
    and thread started meanwhile lives there too."""
    def enter():
        if _libc.unshare(CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    with _away_from_host(enter):
        for cmd in ("ip link set lo up",) + tuple(setup):
            subprocess.run(cmd.split(), check=True, capture_output=True)
        yield


@contextlib.contextmanager
def named_netns(name):
    """Moves the calling thread into the namespace `ip netns add` made as
    `name`; sockets and threads made meanwhile live there."""
    def enter():
        fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {name}")
        finally:
            os.close(fd)
    with _away_from_host(enter):
        yield


# Global-looking IPv6 on loopback inside the namespace: the probe then finds a
# global IPv6 source and its IPv6 test target answers locally.
V6_SETUP = ("ip -6 addr add 2606:4700:4700::1111/128 dev lo",)


class Notify:
    """Our own service manager socket: collects what the probe sends."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.messages = []
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            try:
                self.messages.append(self.sock.recv(4096).decode())
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self._stop = True
        self._t.join(2)
        self.sock.close()


def wait_for(pred, timeout=15, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class Service:
    """One `velto-probe run` with its own VELTO_HOME."""

    def __init__(self, home, center_url, token=TOKEN, yaml_extra="", env=None, cache=None, wrap=()):
        self.home = pathlib.Path(home)
        self.home.mkdir(parents=True, exist_ok=True)
        if cache is not None:
            # A configuration cached by an earlier run: the loops start with
            # its intervals instead of the defaults.
            (self.home / "data").mkdir(exist_ok=True)
            (self.home / "data" / "config.json").write_text(json.dumps(cache))
        (self.home / "config.yaml").write_text(
            f"centers:\n  - {center_url}\nfirewall_managed: false\n{yaml_extra}")
        if token is not None:
            (self.home / "secrets.env").write_text(f"PROBE_TOKEN={token}\n")
        self.notify = Notify(self.home / "notify.sock")
        self.env = dict(os.environ, VELTO_HOME=str(self.home), NOTIFY_SOCKET=self.notify.path)
        self.env.pop("PROBE_TOKEN", None)
        self.env.update(env or {})
        self.wrap = list(wrap)  # a command the service is started through (it must exec it)
        self.proc = None
        self.out = None

    def start(self):
        self.out = open(self.home / "stdout.log", "ab")
        self.proc = subprocess.Popen(self.wrap + [BIN, "run"], env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        return self

    @property
    def log(self):
        p = self.home / "logs" / "probe.log"
        return p.read_text() if p.exists() else ""

    @property
    def stdout(self):
        return (self.home / "stdout.log").read_text()

    def wait_log(self, text, timeout=15):
        return wait_for(lambda: text in self.log, timeout, what=repr(text))

    def terminate(self, sig=signal.SIGTERM, timeout=10):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        self.terminate()
        if self.out:
            self.out.close()
        self.notify.close()

    def data(self, name):
        return self.home / "data" / name


def fast_config(checks=(), canaries=(), **extra):
    """A configuration that turns quickly: 1 s heartbeats, cycles and flushes."""
    cfg = {
        "intervals": {"heartbeat": 1, "metrics_flush": 1, "config_refresh_h": 12},
        "ping": {"cycle_s": 1, "count": 2, "batch": 100, "max_pps": 1000},
        "checks": list(checks),
        "canaries": list(canaries),
    }
    for k, v in extra.items():
        if isinstance(v, dict) and isinstance(cfg.get(k), dict):
            cfg[k].update(v)
        else:
            cfg[k] = v
    return cfg


def ping_check(cid, address, **kw):
    c = {"id": cid, "type": "ping", "name": f"t{cid}", "address": address}
    c.update(kw)
    return c
