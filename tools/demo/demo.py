#!/usr/bin/python3
"""The main job on loopback: a development center and `velto-probe run` in a
private network namespace (loopback only, nothing leaves it), pinging a few
127.x addresses and ::1, with a live summary of what the center receives
and the center's dashboard on the host's loopback (its URL is the first line).

    tools/demo/demo.py [--seconds N] [--binary build/velto-probe] [--dashboard-port 8780]

Ctrl-C stops everything and cleans up; with --seconds it ends by itself after
printing the final summary."""
import argparse
import ctypes
import errno
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "devcenter"))
from devcenter import DevCenter  # noqa: E402

CLONE_NEWNET = 0x40000000
TOKEN = "velto_" + "0d" * 24

CONFIG = {
    "intervals": {"heartbeat": 5, "metrics_flush": 2, "config_refresh_h": 12},
    "ping": {"cycle_s": 2, "count": 3, "batch": 100, "max_pps": 500},
    "thresholds": {"bad_cycles": 2, "good_cycles": 3, "loss_pct": 20},
    "mtr": {"interval_s": 900, "count": 3},
    # Each target has a target id of its own: its stored route is keyed by it.
    "checks": [
        {"id": 1, "target_id": 1, "type": "ping", "name": "loopback", "address": "127.0.0.1"},
        {"id": 2, "target_id": 2, "type": "ping", "name": "loopback6", "address": "::1"},
        {"id": 3, "target_id": 3, "type": "ping", "name": "lo-2", "address": "127.0.0.2", "params": {"family": 4}},
        {"id": 4, "target_id": 4, "type": "ping", "name": "lo-3", "address": "127.0.0.3"},
        {"id": 5, "target_id": 5, "type": "ping", "name": "lossy", "address": "127.0.0.4"},
        # A service that is down now and then (see Flaky).
        {"id": 6, "target_id": 1, "type": "tcp", "name": "flaky-service", "address": "127.0.0.1",
         "interval_s": 2, "params": {"port": 8799}},
    ],
    "canaries": [{"name": "lo", "ipv4": "127.0.0.9", "ipv6": "::1"}],
}

# Inside the namespace only: a global-looking IPv6 address on loopback so
# the probe finds IPv6 usable, and a rule that drops half of every echo
# request to 127.0.0.4, as a lossy link would: one target degrades, and its
# trace shows the loss too.
SETUP = ["ip link set lo up", "ip -6 addr add 2606:4700:4700::1111/128 dev lo"]
LOSSY = [
    ["nft", "add", "table", "inet", "demo"],
    ["nft", "add", "chain", "inet", "demo", "out", "{ type filter hook output priority 0 ; }"],
    ["nft", "add", "rule", "inet", "demo", "out", "ip", "daddr", "127.0.0.4", "icmp", "type", "echo-request",
     "numgen", "random", "mod", "2", "==", "0", "drop"],
]
# The flaky service: listening for FLAKY_UP seconds, then gone for
# FLAKY_DOWN, over and over.
FLAKY_PORT, FLAKY_UP, FLAKY_DOWN = 8799, 20, 8


class Flaky(threading.Thread):
    """A TCP service on 127.0.0.1:FLAKY_PORT in the demo's namespace that
    accepts (and closes) connections, with an outage now and then."""

    def __init__(self):
        super().__init__(daemon=True, name="flaky-service")
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", FLAKY_PORT))
                s.listen(16)
                s.settimeout(0.2)
                up_until = time.monotonic() + FLAKY_UP
                while time.monotonic() < up_until and not self.stop.is_set():
                    try:
                        conn, _ = s.accept()
                        conn.close()
                    except socket.timeout:
                        pass
            self.stop.wait(FLAKY_DOWN)


def enter_namespace():
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        sys.exit("demo: cannot make a private network namespace (run as root)")
    for cmd in SETUP:
        subprocess.run(cmd.split(), check=True, capture_output=True)
    lossy = shutil.which("nft") is not None
    if lossy:
        for cmd in LOSSY:
            if subprocess.run(cmd, capture_output=True).returncode != 0:
                lossy = False
                break
    return lossy


def open_dashboard(center, port):
    """The dashboard's listener, opened in the host's network namespace (so
    that a browser there reaches it) before the demo moves into its own;
    another free port when `port` is taken."""
    try:
        return center.serve_dashboard("127.0.0.1", port)
    except OSError as e:
        if e.errno != errno.EADDRINUSE or port == 0:
            raise
        return center.serve_dashboard("127.0.0.1", 0)


def fmt_ms(v):
    return "-" if v is None else f"{v:.3f}"


def state_text(persisted, thresholds):
    """The probe's own verdict on a target, from its saved analyzer: the
    state, and the run of cycles that is counting towards a change."""
    if not isinstance(persisted, dict):
        return "-"
    state = persisted.get("state") or "ok"
    bad, good = persisted.get("bad") or 0, persisted.get("good") or 0
    if state == "degraded":
        need = thresholds.get("good_cycles", 5)
        return f"degraded (good {good}/{need})" if good else "degraded"
    need = thresholds.get("bad_cycles", 3)
    return f"ok (bad {bad}/{need})" if bad else "ok"


def probe_states(home):
    """check_state of the probe's state file: "<id>:<family>" → record."""
    try:
        return json.loads((home / "data" / "state.json").read_text()).get("check_state", {})
    except (OSError, ValueError, AttributeError):
        return {}


def payload_text(payload, width=100):
    """An event's payload on one line: whole when it fits, otherwise each
    member with long values summarised, never cut in the middle."""
    whole = json.dumps(payload, sort_keys=True)
    if len(whole) <= width or not isinstance(payload, dict):
        return whole if len(whole) <= width else f"({len(whole)} bytes)"
    parts = []
    for k in sorted(payload):
        v = payload[k]
        text = json.dumps(v)
        if isinstance(v, list) and len(text) > 30:
            text = f"[{len(v)} items]"
        elif isinstance(v, dict) and len(text) > 30:
            text = "{" + ", ".join(sorted(v)) + "}"
        parts.append(f"{k}={text}")
    return " ".join(parts)


def summary(center, home, started, lossy):
    rows = center.metrics_rows("ping")
    events = center.events()
    hbs = center.heartbeats()
    last = {}
    for r in rows:
        last[(r["check_id"], r["family"])] = r
    states = probe_states(home)
    names = {c["id"]: (c["name"], c["address"]) for c in CONFIG["checks"]}
    out = [f"\n=== velto-probe demo — {time.monotonic() - started:5.1f} s ===",
           f"{'target':<10} {'address':<11} {'fam':>3} {'loss %':>6} {'min ms':>8} {'avg ms':>8} {'max ms':>8} "
           f"{'jitter ms':>9}  state (the probe's own)"]
    for key in sorted(last):
        r = last[key]
        name, addr = names.get(key[0], (str(key[0]), "?"))
        loss = 100.0 * (r["sent"] - r["recv"]) / r["sent"] if r["sent"] else 0.0
        st = state_text(states.get(f"{key[0]}:{key[1]}"), CONFIG["thresholds"])
        out.append(f"{name:<10} {r.get('ip', addr):<11} {key[1]:>3} {loss:6.1f} {fmt_ms(r['min']):>8} "
                   f"{fmt_ms(r['avg']):>8} {fmt_ms(r['max']):>8} {fmt_ms(r['jitter']):>9}  {st}")
    if not last:
        out.append("(no rows yet: registering, first cycle and first upload take a few seconds)")
    kinds = {}
    for e in events:
        kinds[e["kind"]] = kinds.get(e["kind"], 0) + 1
    q = hbs[-1]["queue_rows"] if hbs else 0
    out.append(f"rows received {len(rows)}, heartbeats {len(hbs)}, queue rows {q}, events {len(events)} "
               f"{json.dumps(kinds, sort_keys=True)}")
    for e in events[-4:]:
        out.append(f"  event {e['kind']:<17} check {e['check_id']} v{e['family']}: {payload_text(e.get('payload'))}")
    checks = {}
    for r in center.metrics_rows("check"):
        checks[r["check_id"]] = r
    for cid, r in sorted(checks.items()):
        name, addr = names.get(cid, (str(cid), "?"))
        out.append(f"service check {name} ({r.get('type')} {addr}): {'up' if r.get('ok') else 'down'}, "
                   f"{fmt_ms(r.get('ms'))} ms")
    if lossy:
        out.append("(127.0.0.4 loses half its echo requests to a rule inside the demo's namespace)")
    out.append(f"(flaky-service on 127.0.0.1:{FLAKY_PORT} is down {FLAKY_DOWN} s of every {FLAKY_UP + FLAKY_DOWN} s)")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=0, help="stop after this many seconds (0: until Ctrl-C)")
    ap.add_argument("--binary", default=str(ROOT / "build" / "velto-probe"))
    ap.add_argument("--every", type=float, default=3, help="seconds between summaries")
    ap.add_argument("--keep", action="store_true", help="keep the probe's home and log afterwards")
    ap.add_argument("--dashboard-port", type=int, default=8780,
                    help="the dashboard's port on the host's 127.0.0.1 (a free one when taken; 0: any)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("demo: run as root (raw sockets and a private network namespace)")

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velto-demo-"))
    center = DevCenter(record=tmp / "center.jsonl", tokens=[TOKEN])
    print(f"demo: dashboard {open_dashboard(center, args.dashboard_port)} (live; Ctrl-C ends the demo)", flush=True)
    lossy = enter_namespace()
    flaky = Flaky()
    flaky.start()
    center.start()
    center.set_config(CONFIG)
    # A private AS for loopback, so that the dashboard's hop tables name one.
    center.set_asn(b"127.0.0.0/8\t64512\n::1/128\t64512\n")
    home = tmp / "home"
    (home / "data").mkdir(parents=True)
    (home / "config.yaml").write_text(f"centers:\n  - {center.url}\nfirewall_managed: false\n")
    (home / "secrets.env").write_text(f"PROBE_TOKEN={TOKEN}\n")
    (home / "data" / "config.json").write_text(json.dumps(CONFIG))
    env = dict(os.environ, VELTO_HOME=str(home))
    env.pop("NOTIFY_SOCKET", None)
    log = open(tmp / "probe.stdout", "wb")
    proc = subprocess.Popen([args.binary, "run"], env=env, stdout=log, stderr=subprocess.STDOUT)
    print(f"demo: center {center.url}, probe home {home}, log {home / 'logs' / 'probe.log'}")

    stopping = []
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    started = time.monotonic()
    try:
        while not stopping and proc.poll() is None:
            deadline = time.monotonic() + args.every
            while time.monotonic() < deadline and not stopping:
                time.sleep(0.1)
            if args.seconds and time.monotonic() - started >= args.seconds:
                break
            print(summary(center, home, started, lossy), flush=True)
    finally:
        rc = proc.poll()
        if rc is None:
            proc.send_signal(signal.SIGTERM)
            try:
                rc = proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                rc = proc.wait()
        print(summary(center, home, started, lossy))
        print(f"\ndemo: probe stopped with status {rc}; last log lines:")
        lines = (home / "logs" / "probe.log").read_text().splitlines() if (home / "logs" / "probe.log").exists() else []
        for line in lines[-8:]:
            print("  " + line)
        flaky.stop.set()
        center.stop()
        log.close()
        if args.keep:
            print(f"\ndemo: the probe's home and the center's record stay in {tmp} (log: {home / 'logs' / 'probe.log'})")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
            print(f"\ndemo: removed {tmp} (the probe's home and log); --keep (make demo KEEP=1) keeps it")
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
