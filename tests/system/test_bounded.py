"""Slow peers and a slow center never pile up threads, stall the cycle or
the heartbeat, or grow the state file: the service's own bounds, end to end."""
import http.server
import json
import os
import pathlib
import socket
import threading
import time

import pytest

from service_env import fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")

LOOPS = 9           # worker loops and the signal watcher
RUNNERS = 16 + 4    # check and trace runners
LOOKUPS = 8         # name lookups under way
SLACK = 12          # main thread, ping batches, libcurl, a download


def threads(proc):
    return len(os.listdir(f"/proc/{proc.pid}/task"))


def slow_mtr(tmp):
    """An mtr that takes 40 s and reports nothing."""
    d = pathlib.Path(tmp) / "slowbin"
    d.mkdir(exist_ok=True)
    (d / "mtr").write_text("#!/bin/sh\nexec sleep 40\n")
    (d / "mtr").chmod(0o755)
    return {"PATH": f"{d}:{os.environ['PATH']}"}


def black_hole(tmp):
    """A resolver that never answers: a bound UDP port that reads nothing,
    and a resolv.conf naming it, seen only by the service (its own mount
    namespace)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    conf = pathlib.Path(tmp) / "resolv.conf"
    conf.write_text("nameserver 127.0.0.1\noptions timeout:5 attempts:1\n")
    wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(conf)]
    return sock, wrap


def test_traces_never_pile_up_behind_a_slow_mtr(svc):
    env = svc()
    mtr = [{"id": 100 + i, "type": "mtr", "name": f"m{i}", "address": f"127.0.0.{10 + i}", "interval_s": 1}
           for i in range(20)]
    # Targets that cannot answer (no route here) degrade, and each event asks
    # for a trace too.
    lost = [ping_check(i, f"192.0.2.{i}") for i in range(1, 11)]
    cfg = fast_config(checks=mtr + lost, mtr={"interval_s": 1, "count": 1})
    env.center.set_config(cfg)
    s = env.make(cache=cfg, env=slow_mtr(env.tmp))
    s.start()
    s.wait_log("registered as", timeout=15)
    wait_for(lambda: sum(e["kind"] == "degraded" for e in env.center.events()) >= 10, timeout=20,
             what="ten targets degraded")
    first = threads(s.proc)
    peak = first
    for _ in range(20):
        time.sleep(0.5)
        peak = max(peak, threads(s.proc))
    assert peak <= LOOPS + RUNNERS + LOOKUPS + SLACK, peak
    assert threads(s.proc) <= first + 4, (first, threads(s.proc))
    assert s.proc.poll() is None
    # Four traces run; the others wait their turn instead of a thread each.
    sleeps = [p for p in os.listdir("/proc") if p.isdigit() and _cmd(p) == ["sleep", "40"]]
    assert len(sleeps) <= 4, sleeps
    assert s.terminate() == 0


def outside_history(path):
    """The state file's size less the analyzers' own histories, which fill
    up to their hour by design (720 samples at most each, checked here):
    what is left must not grow with what the targets answer."""
    state = json.loads(path.read_text())
    for rec in state.get("check_state", {}).values():
        assert len(rec.get("hist") or []) <= 720
        rec["hist"] = None
    return len(json.dumps(state))


def _cmd(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().rstrip(b"\0").decode().split("\0")
    except OSError:
        return []


def test_a_black_holed_resolver_never_starves_literal_targets(svc):
    env = svc()
    sock, wrap = black_hole(env.tmp)
    try:
        names = [ping_check(10 + i, f"hole{i}.example.test") for i in range(5)]
        cfg = fast_config(checks=[ping_check(1, "127.0.0.1")] + names)
        env.center.set_config(cfg)
        s = env.make(cache=cfg, wrap=wrap).start()
        s.wait_log("registered as", timeout=15)
        wait_for(lambda: [r for r in env.center.metrics_rows("ping") if r["check_id"] == 1], what="first row")
        t0 = time.time()
        # 1 s cycles, each waiting at most a second for the names: three
        # cycles well within 15 s, even in a sanitizer build (serial lookups
        # made one cycle take 25 s).
        wait_for(lambda: len([r for r in env.center.metrics_rows("ping")
                              if r["check_id"] == 1 and r["t"] >= t0]) >= 3,
                 timeout=15, what="three cycles while the names hang")
        assert not [r for r in env.center.metrics_rows("ping") if r["check_id"] >= 10]
    finally:
        sock.close()


class _Redirector(http.server.BaseHTTPRequestHandler):
    n = 0

    def do_GET(self):
        type(self).n += 1
        self.send_response(302)
        self.send_header("Location", f"http://r{type(self).n}.redirect.test:{self.server.server_port}/")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *a):
        pass


def test_redirect_names_are_not_remembered(svc):
    env = svc()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Redirector)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    try:
        check = {"id": 5, "type": "http", "name": "redir", "address": "localhost", "interval_s": 1,
                 "params": {"url": f"http://localhost:{srv.server_port}/"}}
        s = env.run(fast_config(checks=[check]))
        wait_for(lambda: len(env.center.metrics_rows("check")) >= 2, timeout=20, what="two check runs")

        def resolved():
            p = s.data("state.json")
            return json.loads(p.read_text()).get("resolved", {}) if p.exists() else {}
        # A heartbeat turn saves the state with the names of both runs.
        names = wait_for(lambda: (r := resolved()) and "localhost" in r and r, what="the state saved")
        assert not [k for k in names if "redirect.test" in k], names
    finally:
        srv.shutdown()


def test_a_slow_center_does_not_hold_the_heartbeat_during_a_drain(svc):
    env = svc()
    cfg = fast_config(checks=[ping_check(1, "127.0.0.1")], intervals={"metrics_flush": 3600})
    env.center.set_config(cfg)
    # A 1 s heartbeat: each drain turn may take a second at most.
    s = env.make(cache=cfg)
    # A backlog of twelve batches left by an earlier outage.
    qdir = s.data("queue") / "metrics"
    qdir.mkdir(parents=True)
    for i in range(12):
        row = {"ts": time.time(), "body": {"idem": f"old-{i}", "batch": {"check": [], "ping": []}}}
        (qdir / f"{i + 1:010d}.jsonl").write_text(json.dumps(row) + "\n")
    env.center.delay("/probe/metrics", 1.0)
    s.start()
    wait_for(lambda: not any(qdir.iterdir()), timeout=60, what="backlog drained")
    beats = [r["time"] for r in env.center.records(path="/probe/heartbeat")]
    gaps = [b - a for a, b in zip(beats, beats[1:])]
    # A whole drain in one turn would have kept the heartbeat away ~12 s.
    assert max(gaps) < 7, gaps
    keys = {r["headers"].get("Idempotency-Key") for r in env.center.records(path="/probe/metrics")}
    assert {f"old-{i}" for i in range(12)} <= keys
    assert "turn budget used" in s.log


@pytest.mark.skipif(not os.environ.get("VELTO_SLOW"), reason="a 10-minute soak; make soak runs it")
def test_soak_slow_mtr_black_holed_resolver_slow_center(svc):
    env = svc()
    sock, wrap = black_hole(env.tmp)
    try:
        mtr = [{"id": 100 + i, "type": "mtr", "name": f"m{i}", "address": f"127.0.0.{10 + i}", "interval_s": 1}
               for i in range(10)]
        names = [ping_check(10 + i, f"hole{i}.example.test") for i in range(5)]
        lost = [ping_check(50 + i, f"192.0.2.{i + 1}") for i in range(5)]
        cfg = fast_config(checks=[ping_check(1, "127.0.0.1")] + names + lost + mtr, mtr={"interval_s": 1})
        env.center.set_config(cfg)
        s = env.make(cache=cfg, wrap=wrap, env=slow_mtr(env.tmp))
        s.start()
        s.wait_log("registered as", timeout=15)
        env.center.delay("*", 2.0)
        seconds = float(os.environ.get("SOAK_SLOW_PEERS_S", "600"))
        samples = []
        end = time.time() + seconds
        while time.time() < end:
            time.sleep(10)
            rss = int(pathlib.Path(f"/proc/{s.proc.pid}/statm").read_text().split()[1]) * 4096 // 1024 // 1024
            hb = float(s.data("heartbeat").read_text() or 0)
            samples.append((threads(s.proc), rss, outside_history(s.data("state.json")), time.time() - hb))
        t, rss, size, age = zip(*samples[2:])
        assert max(t) <= LOOPS + RUNNERS + LOOKUPS + SLACK, t
        assert max(rss) <= min(rss) + 8, rss
        assert max(size) <= min(size) * 1.5 + 4096, size
        assert max(age) < 30, age
        t0 = time.time() - seconds / 2
        rows = [r for r in env.center.metrics_rows("ping") if r["check_id"] == 1 and r["t"] >= t0]
        assert len(rows) >= seconds / 2 / 3, len(rows)
    finally:
        sock.close()
