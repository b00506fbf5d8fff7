"""Service checks and traces scheduled by the running service."""
import json
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from service_env import fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")


class BannerServer:
    """A TCP server on loopback that greets every connection with `banner`."""

    def __init__(self, host="127.0.0.1", port=0, banner="SSH-2.0-test"):
        self.banner = banner.encode()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            try:
                c.sendall(self.banner + b"\r\n")
            finally:
                c.close()

    def close(self):
        self.sock.close()


def tcp_check(cid, port, **kw):
    c = {"id": cid, "type": "tcp", "name": f"svc{cid}", "address": "127.0.0.1", "interval_s": 1,
         "params": {"port": port}}
    c.update(kw)
    return c


def test_tcp_check_rows_and_fail_counter(svc):
    env = svc()
    srv = BannerServer()
    s = env.run(fast_config(checks=[tcp_check(10, srv.port, params={"port": srv.port, "expect_banner": "SSH-2.0"}),
                                    {"id": 11, "type": "mtu", "address": "127.0.0.1"}],
                            thresholds={"fail_count": 2}))
    row = wait_for(lambda: env.center.metrics_rows("check"), what="check row")[0]
    assert list(row) == ["t", "check_id", "type", "ok", "ms", "code", "detail"]
    assert row["check_id"] == 10 and row["type"] == "tcp" and row["ok"] is True
    port = srv.port
    srv.close()
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "degraded"], timeout=25,
                  what="degraded after two failures")[0]
    assert ev["check_id"] == 10 and ev["family"] == 4
    assert ev["payload"]["loss"] == 100 and ev["payload"]["rtt"] is None
    assert ev["payload"]["detail"].startswith("connect failed: ")
    failed = [r for r in env.center.metrics_rows("check") if not r["ok"]]
    assert failed[0]["code"] == 111
    assert "svc10 tcp: degraded (connect failed: " in s.log
    # Back again: the next success recovers it, once.
    srv2 = BannerServer(port=port)
    try:
        wait_for(lambda: [e for e in env.center.events() if e["kind"] == "recovered"], timeout=25, what="recovered")
    finally:
        srv2.close()
    assert not [r for r in env.center.metrics_rows("check") if r["check_id"] == 11]


def test_no_address_in_family_is_a_failed_row(svc):
    env = svc()
    env.run(fast_config(checks=[tcp_check(20, 22, address="::1", params={"port": 22, "family": 6})]))
    row = wait_for(lambda: env.center.metrics_rows("check"), what="check row")[0]
    assert row["ok"] is False and row["code"] == -1
    assert row["detail"] == {"error": "no v6 address for ::1"}
    assert "src" not in row


@pytest.mark.skipif(not shutil.which("mtr") or not shutil.which("nft"), reason="needs mtr and nft")
def test_state_change_starts_a_trace(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(5, "127.0.0.5", target_id=55)],
                            thresholds={"bad_cycles": 1, "good_cycles": 1}, mtr={"count": 4}))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    # Every other echo reply from the target is lost: the ping analyzer
    # degrades it, while the trace still hears from it.
    for cmd in (["nft", "add", "table", "inet", "t"],
                ["nft", "add", "chain", "inet", "t", "inp", "{ type filter hook input priority 0 ; }"],
                ["nft", "add", "rule", "inet", "t", "inp", "ip", "saddr", "127.0.0.5", "icmp", "type",
                 "echo-reply", "numgen", "inc", "mod", "2", "==", "0", "drop"]):
        subprocess.run(cmd, check=True)
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "trace"], timeout=30, what="trace event")[0]
    assert ev["check_id"] == 5 and ev["family"] == 4
    assert ev["payload"]["phase"] == "degraded" and ev["payload"]["ip"] == "127.0.0.5"
    assert isinstance(ev["payload"]["mtr"], list) and ev["payload"]["mtr"]
    s.terminate()
    routes = json.loads(s.data("state.json").read_text())["routes"]
    assert "55:4" in routes


class SlowServers:
    """Many loopback ports whose connections get their banner only after
    `hold` seconds; records how many connections are open at once, per port
    and in all."""

    def __init__(self, n, hold):
        import selectors
        self.hold = hold
        self.socks = []
        for _ in range(n):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(8)
            self.socks.append(s)
        self.ports = [s.getsockname()[1] for s in self.socks]
        self.lock = threading.Lock()
        self.open = {}
        self.max_total = 0
        self.max_per_port = 0
        self.accepted = 0
        self._stop = False
        self._sel = selectors.DefaultSelector()
        for s in self.socks:
            self._sel.register(s, selectors.EVENT_READ)
        threading.Thread(target=self._run, daemon=True).start()

    def _serve(self, conn, port):
        time.sleep(self.hold)
        # Counted closed before the greeting goes out: once the probe has the
        # greeting its check may end and the next one start, possibly before
        # this thread runs again.
        with self.lock:
            self.open[port] -= 1
        try:
            conn.sendall(b"OK\r\n")
        finally:
            conn.close()

    def _run(self):
        while not self._stop:
            for key, _ in self._sel.select(0.2):
                conn, _ = key.fileobj.accept()
                port = key.fileobj.getsockname()[1]
                with self.lock:
                    self.accepted += 1
                    self.open[port] = self.open.get(port, 0) + 1
                    self.max_per_port = max(self.max_per_port, self.open[port])
                    self.max_total = max(self.max_total, sum(self.open.values()))
                threading.Thread(target=self._serve, args=(conn, port), daemon=True).start()

    def close(self):
        self._stop = True
        for s in self.socks:
            s.close()


def test_at_most_sixteen_checks_at_once_none_twice(svc):
    env = svc()
    servers = SlowServers(20, hold=2)
    try:
        checks = [tcp_check(100 + i, p, params={"port": p, "expect_banner": "OK"}) for i, p in enumerate(servers.ports)]
        env.run(fast_config(checks=checks))
        wait_for(lambda: len(env.center.metrics_rows("check")) >= 20, timeout=40, what="a row from every check")
        assert servers.max_total == 16
        assert servers.max_per_port == 1
        rows = env.center.metrics_rows("check")
        assert all(r["ok"] for r in rows), [r for r in rows if not r["ok"]][:2]
    finally:
        servers.close()


def test_busy_marker_pauses_check_starts(svc):
    env = svc()
    srv = BannerServer()
    cfg = fast_config(checks=[tcp_check(30, srv.port)])
    env.center.set_config(cfg)
    s = env.make(cache=cfg)
    s.data("busy.lock").write_text(json.dumps({"reason": "iperf", "until": time.time() + 3600}))
    s.start()
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    time.sleep(7)
    assert not env.center.metrics_rows("check")
    s.data("busy.lock").unlink()
    wait_for(lambda: env.center.metrics_rows("check"), timeout=15, what="check row after the pause")
    srv.close()


def test_check_thresholds_override_the_center(svc):
    env = svc()
    srv = BannerServer()
    port = srv.port
    srv.close()  # refused from the start
    s = env.run(fast_config(checks=[tcp_check(40, port, thresholds={"fail_count": 1})],
                            thresholds={"fail_count": 5}))
    wait_for(lambda: [e for e in env.center.events() if e["kind"] == "degraded"], timeout=15, what="degraded")
    assert len([r for r in env.center.metrics_rows("check") if r["check_id"] == 40]) <= 2
    assert s.log.count("svc40 tcp: degraded") == 1
