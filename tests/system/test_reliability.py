"""Outages, kills and restarts: nothing the probe wrote down is lost.

SOAK_OUTAGE_S and SOAK_KILLS lengthen the runs (`make soak` sets them to the
long form: a 2-minute outage and 50 kills)."""
import json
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
    time.sleep(3)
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
    # Re-sent batches reuse their key; the center counted them as duplicates,
    # never as new rows.
    assert not queued_rows(s)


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
        wait_for(lambda: s.log.count("starting,") == i + 2, timeout=10, what="restart")
    env.center.end_outage()
    wait_for(lambda: written <= center_rows(env.center), timeout=30,
             what=f"{len(written - center_rows(env.center))} queued rows still missing")
    assert s.log.count("velto-probe v2.0.0 starting") == KILLS + 1
