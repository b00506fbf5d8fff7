"""The measurement service end to end, against the development center, in a
private network namespace."""
import bisect
import gzip
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN
from service_env import TOKEN, V6_SETUP, fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")


def registered(center):
    return center.registrations()


def test_registers_heartbeats_and_uploads_rows(svc):
    env = svc(V6_SETUP)
    s = env.run(fast_config(
        checks=[ping_check(1, "127.0.0.1"), ping_check(2, "::1"), ping_check(3, "127.0.0.2", params={"family": 4})],
        canaries=[{"name": "lo", "ipv4": "127.0.0.9", "ipv6": "::1"}]))

    reg = wait_for(lambda: registered(env.center), what="registration")[0]
    assert list(reg) == sorted(reg)
    assert list(reg) == ["capabilities", "connection", "ipv4", "ipv6", "local_ipv4", "local_ipv6", "nat", "os",
                         "sources", "version"]
    assert reg["connection"] == "wired" and reg["version"] == "2.0.0"
    assert reg["ipv6"] == "2606:4700:4700::1111" and reg["nat"] is False
    caps = reg["capabilities"]
    assert list(caps) == sorted(caps)
    assert caps["ping"] is True and caps["mtu"] is False and caps["kick"] is True

    hb = wait_for(lambda: env.center.heartbeats(), what="heartbeat")[0]
    assert list(hb) == ["config_rev", "cycle_s", "degraded", "disk_free_mb", "dropped", "has_ipv6", "load1",
                        "mem_free_mb", "queue_mb", "queue_rows", "version"]
    assert hb["has_ipv6"] is True and hb["cycle_s"] == 1 and hb["degraded"] is False
    assert isinstance(hb["disk_free_mb"], int) and isinstance(hb["queue_rows"], int)

    # Rows for every check and family, with replies from loopback.
    def rows():
        got = {}
        for r in env.center.metrics_rows("ping"):
            got.setdefault((r["check_id"], r["family"]), r)
        return got if len(got) == 3 else None
    got = wait_for(rows, what="ping rows of three checks")
    assert got[(1, 4)]["ip"] == "127.0.0.1" and got[(2, 6)]["ip"] == "::1" and got[(3, 4)]["ip"] == "127.0.0.2"
    row = got[(1, 4)]
    assert list(row)[:4] == ["t", "check_id", "family", "ip"]
    assert row["sent"] == 2 and row["recv"] == 2 and 0 <= row["min"] <= row["avg"] <= row["max"]
    assert "src" not in got[(2, 6)]

    # Uploads are gzip with an idempotency key; the heartbeat file and the
    # service manager saw the service.
    rec = env.center.records(path="/probe/metrics")[0]
    assert rec["headers"].get("Content-Encoding") == "gzip"
    assert len(rec["headers"].get("Idempotency-Key", "")) == 32
    assert abs(int(s.data("heartbeat").read_text()) - time.time()) < 5
    wait_for(lambda: s.notify.messages.count("WATCHDOG=1") >= 2, what="watchdog notifications")
    assert s.notify.messages[0] == "READY=1"
    # The start line operators grep for, word for word.
    assert re.search(r" INFO probe velto-probe v2\.0\.0 starting, primary=(\S+) sources=\d+ ipv6=(true|false) "
                     r"centers=\[http://\S+\]$", s.log, re.M), s.log


def test_kick_wakes_heartbeat_and_restart_request_exits(svc):
    env = svc()
    s = env.run(fast_config(intervals={"heartbeat": 60}))
    # The first turn registers; the next one is a minute away unless kicked.
    wait_for(lambda: env.center.registrations(), what="registration")
    time.sleep(1.5)
    n = len(env.center.heartbeats())
    s.data("kick").touch()
    s.wait_log("kick received", timeout=5)
    wait_for(lambda: len(env.center.heartbeats()) > n, timeout=5, what="heartbeat after kick")

    s.data("restart_request").touch()
    assert s.proc.wait(5) == 0
    assert not s.data("restart_request").exists()
    assert "restart requested by agentd" in s.log


def test_reload_config_and_desired_version(svc):
    env = svc()
    s = env.run(fast_config(desired_version="9.9.9"))
    wait_for(lambda: env.center.records(path="/probe/config"), what="config fetch")
    req = json.loads(wait_for(lambda: s.data("update_request.json").exists() and s.data("update_request.json").read_text()))
    assert list(req) == ["ts", "version"] and req["version"] == "9.9.9"
    s.wait_log("update requested: 2.0.0 → 9.9.9")
    # With a tag known, a plain refresh sends it; reload_config sends none.
    env.center.set_heartbeat_reply(reload_config=True)
    wait_for(lambda: any("If-None-Match" not in r["headers"] for r in env.center.records(path="/probe/config")[1:]),
             what="a refresh without If-None-Match")


def test_three_401s_remove_the_probe(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.revoke_token(TOKEN)
    s.wait_log("probe removed on center", timeout=15)
    log = s.log
    assert log.count("probe removed on center — measurements stopped") == 1
    assert "(3/3)" in log
    # Measuring stops: no more ping rows are produced.
    time.sleep(2.5)
    n = len(env.center.metrics_rows("ping"))
    time.sleep(2.5)
    assert len(env.center.metrics_rows("ping")) == n
    # Removed, it retries registration every 5 minutes; a kick brings the
    # retry forward, and once the center accepts the token again it measures.
    env.center.add_token(TOKEN)
    s.data("kick").touch()
    wait_for(lambda: s.log.count("registered as") == 2, timeout=10, what="second registration")
    wait_for(lambda: len(env.center.metrics_rows("ping")) > n, timeout=15, what="rows after re-registration")


def test_outage_keeps_rows_on_disk_and_drains_them(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.outage("refuse")
    down = time.time()
    s.wait_log("center unreachable (", timeout=10)
    wait_for(lambda: any((s.data("queue") / "metrics").iterdir()), what="a queued metrics segment")
    time.sleep(2)
    up = time.time()
    env.center.end_outage()
    # Everything measured during the outage arrives, each row once.
    def drained():
        return not any((s.data("queue") / "metrics").iterdir())
    wait_for(drained, timeout=15, what="queue drained")
    times = [r["t"] for r in env.center.metrics_rows("ping")]
    assert len(times) == len(set(times))
    assert any(down <= t <= up for t in times), "no row measured during the outage arrived"


def test_sigterm_keeps_pending_rows_and_events_for_the_next_start(svc):
    env = svc()
    s = env.run(fast_config(intervals={"metrics_flush": 3600}, checks=[ping_check(1, "127.0.0.1")],
                                      ping={"cycle_s": 1, "count": 1, "max_pps": 1}))
    # max_pps 1 with one target and count 1 stays silent; rows pile up unsent.
    s.wait_log("registered as", timeout=10)
    time.sleep(2.5)
    t0 = time.monotonic()
    assert s.terminate() == 0
    assert time.monotonic() - t0 < 5  # within 2 s when the machine is not loaded
    assert "kept" in s.log
    assert not env.center.metrics_rows("ping")
    # The next start uploads them.
    s.start()
    wait_for(lambda: env.center.metrics_rows("ping"), timeout=15, what="rows of the first run")


def test_busy_marker_writes_gap_rows(svc):
    env = svc()
    cfg = fast_config(checks=[ping_check(7, "127.0.0.1")])
    env.center.set_config(cfg)
    s = env.make(cache=cfg)
    s.data("busy.lock").write_text(json.dumps({"reason": "iperf", "until": time.time() + 3600}))
    s.start()
    row = wait_for(lambda: env.center.metrics_rows("ping"), what="gap row")[0]
    assert row == {"t": row["t"], "check_id": 7, "family": 4, "sent": 0, "recv": 0, "gap": "iperf"}


def test_capacity_rule_lengthens_the_cycle(svc):
    env = svc()
    checks = [ping_check(i, f"127.0.1.{i}") for i in range(1, 21)]
    s = env.run(fast_config(checks=checks, ping={"cycle_s": 1, "count": 2, "max_pps": 10}))
    s.wait_log("capacity: 20 targets × 2 > 10 pps → cycle 5 s", timeout=15)
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "capacity_warning"], what="event")[0]
    assert ev["payload"] == {"cycle_s": 5, "targets": 20}
    assert ev["check_id"] is None and ev["family"] is None
    hb = wait_for(lambda: [h for h in env.center.heartbeats() if h["cycle_s"] == 5], what="heartbeat with cycle 5")
    assert hb


SO_TIMESTAMPNS = 35  # Linux; the socket module does not name it


class EchoCapture(threading.Thread):
    """The echo requests leaving on loopback (a packet socket in the test's
    namespace), with the kernel's time of each."""

    def __init__(self, prefix):
        super().__init__(daemon=True)
        self.prefix, self.times, self.stop = prefix, [], threading.Event()
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))  # ETH_P_ALL: outgoing too
        self.sock.bind(("lo", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.settimeout(0.2)

    def run(self):
        while not self.stop.is_set():
            try:
                data, anc, _, addr = self.sock.recvmsg(2048, 64)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING or len(data) < 14 + 20 + 1:
                continue
            ip = data[14:]
            ihl = (ip[0] & 0x0F) * 4
            if ip[9] != 1 or len(ip) <= ihl or ip[ihl] != 8 or not socket.inet_ntoa(ip[16:20]).startswith(self.prefix):
                continue
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    self.times.append(sec + nsec / 1e9)

    def close(self):
        self.stop.set()
        self.join(5)
        self.sock.close()


# The operator's packet budget holds: the lengthened cycle keeps its length
# (the next cycles compute 60 / 7 ≈ 8.6 pps and say nothing), and the echo
# requests never leave faster than max_pps over any second, give or take one
# burst.
def test_capacity_rule_holds_and_the_pinger_keeps_max_pps(svc):
    env = svc()
    checks = [ping_check(i, f"127.0.1.{i}") for i in range(1, 21)]
    cap = EchoCapture("127.0.1.")
    cap.start()
    try:
        s = env.run(fast_config(checks=checks, ping={"cycle_s": 2, "count": 3, "max_pps": 10}))
        s.wait_log("capacity: 20 targets × 3 > 10 pps → cycle 7 s", timeout=20)
        times = wait_for(lambda: (lambda t: t if len(t) >= 4 else None)(
            sorted({r["t"] for r in env.center.metrics_rows("ping") if r["check_id"] == 1})),
            timeout=60, what="four cycles of rows")
    finally:
        cap.close()
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(g >= 6.9 for g in gaps), gaps
    assert s.log.count("capacity: ") == 1, s.log
    assert sum(e["kind"] == "capacity_warning" for e in env.center.events()) == 1
    sent = sorted(cap.times)
    assert len(sent) >= 3 * 60, len(sent)
    burst = 3
    for i, t in enumerate(sent):
        in_second = bisect.bisect_left(sent, t + 1.0) - i
        assert in_second <= 10 + burst, (i, in_second)


def test_refuses_to_start_without_token(svc, tmp_path):
    env = svc()
    s = env.make(token=None)
    s.start()
    assert s.proc.wait(10) == 1
    assert "error: PROBE_TOKEN not set in secrets.env" in s.stdout


def test_not_root_is_refused():
    import tempfile
    home = pathlib.Path(tempfile.mkdtemp(prefix="velto-nonroot-"))
    (home / "secrets.env").write_text("PROBE_TOKEN=x\n")
    (home / "config.yaml").write_text("firewall_managed: false\ncenters: [http://127.0.0.1:9]\n")
    os.chmod(home, 0o777)
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, "run"],
                       env=dict(os.environ, VELTO_HOME=str(home)), capture_output=True, text=True, timeout=20)
    shutil.rmtree(home)
    assert r.returncode == 1
    assert r.stderr.endswith("error: velto-probe run must be started as root (raw sockets, nftables)\n")


def nft(*args):
    subprocess.run(["nft", *args], check=True, capture_output=True)


def drop_echo_to(ip):
    """A rule inside the test's namespace that drops echo requests to ip."""
    nft("add", "table", "inet", "t")
    nft("add", "chain", "inet", "t", "out", "{ type filter hook output priority 0 ; }")
    nft("add", "rule", "inet", "t", "out", "ip", "daddr", ip, "icmp", "type", "echo-request", "drop")


@pytest.mark.skipif(not shutil.which("nft"), reason="needs nft")
def test_degraded_then_recovered_and_self_test(svc):
    env = svc()
    thr = {"bad_cycles": 2, "good_cycles": 2, "loss_pct": 20}
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1"), ping_check(5, "127.0.0.5")],
                            canaries=[{"name": "c", "ipv4": "127.0.0.9", "ipv6": ""}], thresholds=thr))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    drop_echo_to("127.0.0.5")
    drop_echo_to("127.0.0.9")
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "degraded"], what="degraded event")[0]
    assert (ev["check_id"], ev["family"]) == (5, 4)
    assert ev["payload"]["kind"] == "degraded" and ev["payload"]["loss"] == 100
    s.wait_log("t5 v4 127.0.0.5: degraded (loss 100.0%)")
    # Every canary silent for three cycles: the probe blames itself.
    sd = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "self_degraded"], what="self_degraded")[0]
    assert sd["payload"] == {"reason": "all canaries unreachable"}
    wait_for(lambda: any(h["degraded"] for h in env.center.heartbeats()), what="degraded heartbeat")

    nft("flush", "ruleset")
    wait_for(lambda: [e for e in env.center.events() if e["kind"] == "recovered"], what="recovered event")
    ok = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "self_ok"], what="self_ok")[0]
    assert ok["payload"] == {"reason": "recovered"}
    assert s.log.count("SELF-TEST DEGRADED: all canaries unreachable") == 1
    # The orderly end writes the analyzers and the verdict to the state store.
    assert s.terminate() == 0
    st = json.loads(s.data("state.json").read_text())
    assert st["check_state"]["5:4"]["state"] == "ok"


def test_two_checks_on_one_address_and_family_settings(svc):
    env = svc()
    s = env.run(fast_config(checks=[
        ping_check(1, "127.0.0.1"), ping_check(2, "127.0.0.1"),
        ping_check(3, "127.0.0.3", params={"family": 6}),      # no usable IPv6 here: no target
        ping_check(4, "[::1]", params={"family": "auto"}),     # IPv6 literal, IPv6 unusable: no target
        ping_check(5, "127.0.0.5", params={"family": "4"}),
    ]))
    rows = wait_for(lambda: len({r["check_id"] for r in env.center.metrics_rows("ping")}) >= 3 and
                    env.center.metrics_rows("ping"), what="rows")
    assert {r["check_id"] for r in rows} == {1, 2, 5}
    first = {}
    for r in rows:
        first.setdefault(r["check_id"], r)
    assert first[1]["t"] == first[2]["t"] and first[1]["ip"] == first[2]["ip"] == "127.0.0.1"
    # One echo exchange for both checks: the center cannot see packets, but the
    # analyzers are separate.
    time.sleep(1.5)
    s.terminate()
    st = json.loads(s.data("state.json").read_text())
    assert {"1:4", "2:4", "5:4"} <= set(st["check_state"])
    assert "3:6" not in st["check_state"] and "4:6" not in st["check_state"]


def test_state_survives_restart_and_stale_keys_go(svc):
    env = svc()
    cfg = fast_config(checks=[ping_check(1, "127.0.0.1")])
    s = env.make(cache=cfg)
    s.data("x").parent.mkdir(parents=True, exist_ok=True)
    hist = [{"t": time.time() - 60 + i, "avg": 0.05} for i in range(12)]
    s.data("state.json").write_text(json.dumps({
        "check_state": {"1:4": {"state": "degraded", "bad": 3, "good": 0, "hist": hist},
                        "99:0": {"state": "degraded", "bad": 5, "good": 0, "hist": None}},
        "misc": {"self_degraded": True, "status": "online"},
        "resolved": {"example.test": {"4": "127.0.0.77", "6": None}},
        "routes": {"1:4": {"hops": []}, "0:4": {"hops": []}},
        "keep_me": {"k": [1]},
    }))
    env.center.set_config(cfg)
    s.start()
    # Started self-degraded, as stored: the cached configuration is measured
    # at once, and the first cycle's healthy self-test clears the flag and
    # says so (an event only a stored true can give).
    wait_for(lambda: [e for e in env.center.events() if e["kind"] == "self_ok"], what="self_ok")
    # The restored analyzer recovers with good cycles and says so.
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "recovered"], what="recovered")[0]
    assert ev["check_id"] == 1 and ev["payload"]["baseline"] == 0.05
    s.terminate()
    st = json.loads(s.data("state.json").read_text())
    assert "99:0" not in st["check_state"]                 # stale key deleted on sync
    assert st["check_state"]["1:4"]["state"] == "ok"
    assert len(st["check_state"]["1:4"]["hist"]) > 12      # history kept and extended
    # What the state kept of targets no check has goes with the configuration.
    assert "example.test" not in st.get("resolved", {})
    assert "0:4" not in st.get("routes", {})
    assert st["keep_me"] == {"k": [1]}


def test_delivery_during_outage_and_drain(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1"), ping_check(2, "127.0.0.2")],
                            ping={"cycle_s": 1, "count": 1, "max_pps": 1}))  # max_pps 1: capacity events
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.outage("refuse")
    wait_for(lambda: any((s.data("queue") / "metrics").iterdir()), what="queued metrics")
    # Events emitted meanwhile are queued too (the capacity warning repeats
    # whenever the configuration is applied; force one by a restart later).
    line = next((s.data("queue") / "metrics").iterdir()).read_text().splitlines()[0]
    row = json.loads(line)
    assert list(row) == ["ts", "body"] and list(row["body"]) == ["idem", "batch"]
    assert list(row["body"]["batch"]) == ["check", "ping"]
    idem = row["body"]["idem"]
    env.center.end_outage()
    wait_for(lambda: not any((s.data("queue") / "metrics").iterdir()), timeout=20, what="drained")
    keys = [r["headers"].get("Idempotency-Key") for r in env.center.records(path="/probe/metrics")]
    assert idem in keys


def test_401_during_upload_drops_during_drain_keeps(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.unauthorized("/probe/metrics", count=1)
    s.wait_log("metrics: 401 (1/3)", timeout=10)
    assert not any((s.data("queue") / "metrics").iterdir())   # dropped, not queued
    s.wait_log("rows the center refused (401)", timeout=5)
    assert re.search(r"metrics: dropped [1-9]\d* rows the center refused \(401\)", s.log)
    # A queued batch met by a 401 while draining stays queued.
    env.center.outage("refuse")
    wait_for(lambda: any((s.data("queue") / "metrics").iterdir()), what="queued metrics")
    env.center.end_outage()
    env.center.unauthorized("/probe/metrics", count=50)
    s.wait_log("queue: 401", timeout=15)
    assert any((s.data("queue") / "metrics").iterdir())
