"""A hostile or broken center: once the probe runs, the center starts serving
configuration bodies built to hurt (deep nesting, huge counts and intervals,
huge strings, wrong types). Whatever it sends, the service stays up, keeps
its heartbeat pace and CPU low, and goes on measuring."""
import json
import os
import time

import pytest

from service_env import TOKEN, fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")

WINDOW_S = 6  # how long the pace and the CPU use are watched


def nested(levels, inner="1"):
    return "[" * levels + inner + "]" * levels


def body(**members):
    """A fast configuration measuring 127.0.0.1, with members replaced."""
    cfg = fast_config(checks=[ping_check(1, "127.0.0.1")])
    for k, v in members.items():
        if isinstance(v, dict) and isinstance(cfg.get(k), dict):
            cfg[k].update(v)
        else:
            cfg[k] = v
    return json.dumps(cfg)


# name, raw body, what the log shows once it was taken in, heartbeats per
# second it leaves (None: the body sets a day), whether new rows still arrive
# within the test (False: the body sets a one-day flush), seconds to wait for them.
HOSTILE = [
    ("deep params", '{"checks":[{"id":1,"type":"ping","address":"127.0.0.1","params":{"p":%s}}]}' % nested(100000),
     "config: invalid json: nesting deeper than 128 levels", 1, True, 20),
    ("deep thresholds", '{"thresholds":{"loss_pct":%s}}' % nested(150000, '{"a":1}'),
     "config: invalid json: nesting deeper than 128 levels", 1, True, 20),
    ("huge counts", body(ping={"count": 2000000000, "batch": 1, "max_pps": 4294967296},
                         mtr={"count": 1000000}),
     "ping.count 2000000000 → 100", 1, True, 60),
    ("count wrapping to zero", body(ping={"count": 4294967296}), "ping.count 4294967296 → 100", 1, True, 60),
    ("huge heartbeat", body(intervals={"heartbeat": 10000000000}),
     "intervals.heartbeat 10000000000 → 86400", None, True, 20),
    ("huge flush and cycle", body(intervals={"metrics_flush": 10000000000}, ping={"cycle_s": 10000000000}),
     "intervals.metrics_flush 10000000000 → 86400", 1, False, 0),
    ("huge strings", body(name="n" * 3_000_000, extra="x" * 2_000_000,
                          checks=[ping_check(1, "127.0.0.1", name="c" * 1_000_000)]),
     "config updated", 1, True, 20),
    ("wrong types", '{"intervals":{"heartbeat":"1"},"ping":{"count":1.5},"checks":{}}',
     "config: json: cannot unmarshal", 1, True, 20),
    ("not json", "\x00\xff[[[{", "config: invalid json", 1, True, 20),
]


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("name,raw,taken,beats_per_s,measures,rows_within", HOSTILE,
                         ids=[c[0] for c in HOSTILE])
def test_hostile_center_body(svc, name, raw, taken, beats_per_s, measures, rows_within):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.registrations(), what="registration")
    wait_for(lambda: env.center.metrics_rows("ping"), what="first ping rows")

    fetched = len(env.center.records(path="/probe/config"))
    said0 = s.log.count(taken)
    env.center.set_raw_config(raw)
    env.center.set_heartbeat_reply(token=TOKEN, reload_config=True)
    wait_for(lambda: len(env.center.records(path="/probe/config")) > fetched, what="the hostile body fetched")
    # Taken in (or refused) on the heartbeat thread.
    wait_for(lambda: s.log.count(taken) > said0, what=f"{taken!r} in the log")

    rows0 = len(env.center.metrics_rows("ping"))
    beats0 = len(env.center.heartbeats())
    cpu0, t0 = cpu_seconds(s.proc.pid), time.monotonic()
    # The pace and CPU use are watched for WINDOW_S at least, and while new
    # rows are awaited.
    if measures:
        wait_for(lambda: len(env.center.metrics_rows("ping")) > rows0, timeout=WINDOW_S + rows_within,
                 what="ping rows after the hostile body")
    time.sleep(max(0.0, WINDOW_S - (time.monotonic() - t0)))
    assert s.proc.poll() is None, f"the service ended: {s.stdout[-2000:]}"
    elapsed = time.monotonic() - t0
    beats = len(env.center.heartbeats()) - beats0
    cpu = (cpu_seconds(s.proc.pid) - cpu0) / elapsed

    # Loose bounds: a flood is thousands of heartbeats, a spinning loop a
    # whole core.
    if beats_per_s is None:
        assert beats <= 1, f"{beats} heartbeats in {elapsed:.1f} s with a one-day interval"
    else:
        assert 1 <= beats <= 3 * elapsed * beats_per_s, f"{beats} heartbeats in {elapsed:.1f} s"
    assert cpu < 0.5, f"{cpu:.0%} of a core"
    # Fixed pools: the worker loops, 16 check and 4 trace runners, 8 name
    # lookups and a few short-lived threads, whatever the body asked for.
    threads = len(os.listdir(f"/proc/{s.proc.pid}/task"))
    assert threads <= 9 + 20 + 8 + 12, f"{threads} threads"
    assert s.proc.poll() is None
    assert taken in s.log
    # Loopback answers every request: a count that wrapped to zero would
    # report it 100 % lost.
    assert ": degraded (" not in s.log
    # Nothing of the body forged or flooded the log: every line is one message.
    assert max(len(line) for line in s.log.splitlines()) < 20000


ASN_OLD = "11.0.0.0/8\t100\n"
ASN_NEW = "11.0.0.0/8\t200\n"


def test_overlapping_asn_downloads_end_with_the_newest_table(svc):
    """A slow download of the old table is still running when the center
    announces a new one: the second download must not finish first and then
    be overwritten by the first, leaving the old table stored as current."""
    env = svc()
    env.center.set_asn(ASN_NEW, etag='"asn-new"')
    # The first download answers with the old table, slowly and untagged.
    env.center.inject(path="/probe/assets/asn.dat", status=200, body=ASN_OLD, delay=3, count=1)
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    # Registration starts the first download; the next heartbeat, a second
    # while the first still waits.
    wait_for(lambda: env.center.registrations(), what="registration")
    env.center.set_heartbeat_reply(token=TOKEN, reload_config=True)

    def state():
        p = s.data("state.json")
        return json.loads(p.read_text()) if p.exists() else {}
    wait_for(lambda: len(env.center.records(path="/probe/assets/asn.dat")) >= 2, what="second asn download")
    wait_for(lambda: state().get("misc", {}).get("asn_etag") == '"asn-new"', timeout=20,
             what="the new table's tag stored")
    time.sleep(4)  # the slow download has long ended
    assert state()["misc"]["asn_etag"] == '"asn-new"'
    assert s.data("asn.dat").read_text() == ASN_NEW
