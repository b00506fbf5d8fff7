"""Outages, kills and restarts: nothing the probe wrote down is lost.

SOAK_OUTAGE_S and SOAK_KILLS lengthen the runs (`make soak` sets them to the
long form: a 2-minute outage and 50 kills)."""
import json
import subprocess
import os
import random
import signal
import time

import pytest

from service_env import fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")

OUTAGE_S = float(os.environ.get("SOAK_OUTAGE_S", "6"))
KILLS = int(os.environ.get("SOAK_KILLS", "6"))


def queued_rows(s):
    """(check_id, t) of every ping row in the metrics queue files."""
    out = set()
    qdir = s.data("queue") / "metrics"
    for f in qdir.iterdir() if qdir.exists() else ():
        for line in f.read_text().splitlines():
            try:
                body = json.loads(line)["body"]
            except (ValueError, KeyError):
                continue
            for r in body.get("batch", {}).get("ping", []):
                out.add((r["check_id"], r["t"]))
    return out


def center_rows(center):
    return {(r["check_id"], r["t"]) for r in center.metrics_rows("ping")}


def test_outage_while_rows_flow_loses_nothing(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1"), ping_check(2, "127.0.0.2")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.outage("drop")
    time.sleep(OUTAGE_S)
    env.center.end_outage()
    # The drain after the next heartbeat sends what the outage left queued.
    wait_for(lambda: not queued_rows(s), timeout=30 + OUTAGE_S / 2, step=0.5, what="the queue drained")
    time.sleep(2)
    s.terminate()
    # Every cycle from the first to the last produced one row per check.
    rows = env.center.metrics_rows("ping")
    per_check = {}
    for r in rows:
        per_check.setdefault(r["check_id"], []).append(r["t"])
    assert set(per_check) == {1, 2}
    for ts in per_check.values():
        assert len(ts) == len(set(ts)), "a row arrived twice"
    cycles = sorted(set(per_check[1]))
    gaps = [b - a for a, b in zip(cycles, cycles[1:])]
    assert max(gaps) < 3, f"cycles missing: largest gap {max(gaps):.1f} s"
    # Re-sent batches reuse their key: the center counts them as duplicates,
    # never as new rows (checked above). What is queued now is only what the
    # orderly end kept for the next start.


def test_sigkill_at_random_moments_loses_no_queued_row(svc):
    env = svc()
    rng = random.Random(7)
    cfg = fast_config(checks=[ping_check(1, "127.0.0.1")])
    s = env.run(cfg)
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    written = set()
    for i in range(KILLS):
        if i % 2 == 0:
            env.center.outage("refuse")
        else:
            env.center.end_outage()
        time.sleep(rng.uniform(0.3, 2.5))
        written |= queued_rows(s)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait(10)
        written |= queued_rows(s)
        s.start()
        wait_for(lambda: s.log.count(" starting, primary=") == i + 2, timeout=10, what="restart")
    env.center.end_outage()
    wait_for(lambda: written <= center_rows(env.center), timeout=30,
             what=f"{len(written - center_rows(env.center))} queued rows still missing")
    assert s.log.count("velto-probe v2.0.0 starting") == KILLS + 1


@pytest.mark.skipif(not os.environ.get("VELTO_SLOW"), reason="waits for the 5-minute network watch; make soak runs it")
def test_address_moved_to_another_interface(svc):
    # Two veth pairs stand in for the host's uplinks; the public address moves
    # from the first to the second between two watch ticks.
    env = svc([
        "ip link add up0 type veth peer name up0p", "ip link add up1 type veth peer name up1p",
        "ip link set up0 up", "ip link set up0p up", "ip link set up1 up", "ip link set up1p up",
        "ip addr add 203.0.114.9/24 dev up0", "ip route add default via 203.0.114.1 dev up0",
    ])
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    reg = wait_for(lambda: env.center.registrations(), what="registration")[0]
    assert reg["sources"] == [{"ip": "203.0.114.9", "primary": True, "label": "up0"}]
    for cmd in ("ip addr add 203.0.114.10/24 dev up1", "ip route replace default via 203.0.114.1 dev up1",
                "ip addr del 203.0.114.9/24 dev up0"):
        subprocess.run(cmd.split(), check=True)
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "network_changed"], timeout=330,
                  step=1, what="network_changed")[0]
    assert ev["payload"]["what"] == ["ipv4", "local_ipv4", "sources"]
    assert ev["src"] == "203.0.114.10" and ev["payload"]["ipv4"] == "203.0.114.10"
    assert "local_ipv6" not in ev["payload"]
    regs = wait_for(lambda: len(env.center.registrations()) >= 2 and env.center.registrations(), what="re-registration")
    assert regs[-1]["sources"] == [{"ip": "203.0.114.10", "primary": True, "label": "up1"}]
    s.wait_log("network changed: [ipv4 local_ipv4 sources] (primary 203.0.114.10, sources 1, ipv6 false)")
    # Pings leave from the new source.
    wait_for(lambda: any(r.get("src") == "203.0.114.10" for r in env.center.metrics_rows("ping")), what="new source")
