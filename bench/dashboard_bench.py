#!/usr/bin/python3
"""`make bench-dashboard`: the development center's dashboard with 2,000 ping
targets (ten minutes of 10 s cycles each, a few degraded, service checks, events
and heartbeats, posted through the probe API as a probe would) opened in
headless Chromium, in a private network namespace when run as root.

first_render_ms: from the start of navigation until the summary table is
drawn (page, charting library, first answers). update_ms: the median of five
update rounds after a new cycle of rows for every target reached the center:
the page's own fetch and redraw of the summary, plots, events and health.

BENCH_TARGETS changes the number of targets; BENCH_SHOT=FILE.png saves a
screenshot of the whole page.

Last line: targets=2000 first_render_ms=<n> update_ms=<n>"""
import contextlib
import gzip
import http.client
import json
import os
import pathlib
import random
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tools" / "devcenter"))

import browser  # noqa: E402
from devcenter import DevCenter  # noqa: E402

TARGETS = int(os.environ.get("BENCH_TARGETS", "2000"))
CYCLES = 60             # ten minutes of 10 s cycles (the center keeps every request in memory)
CYCLE_S = 10
TOKEN = "velto_" + "be" * 24


def post(url, path, body):
    host, port = url.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    try:
        conn.request("POST", path, gzip.compress(json.dumps(body).encode()),
                     {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json",
                      "Content-Encoding": "gzip"})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, (path, r.status)
    finally:
        conn.close()


def ping_rows(t, rng, degraded):
    rows = []
    for i in range(1, TARGETS + 1):
        lossy = i in degraded
        recv = rng.choice((0, 1, 2)) if lossy else 3
        base = 5 + (i % 40)
        rtt = [base + rng.random() * 3 for _ in range(recv)]
        rows.append({"t": t, "check_id": i, "family": 4, "ip": "10.%d.%d.1" % (i // 250, i % 250),
                     "sent": 3, "recv": recv, "min": min(rtt) if rtt else None,
                     "avg": sum(rtt) / len(rtt) if rtt else None, "max": max(rtt) if rtt else None,
                     "jitter": 0.2 if rtt else None})
    return rows


def fill(url, rng, start, degraded):
    """Ten minutes of cycles for every target, with their events and heartbeats."""
    for c in range(CYCLES):
        t = start + c * CYCLE_S
        checks = [{"t": t, "check_id": 100000 + k, "type": "tcp", "ok": (c + k) % 17 != 0, "ms": 1.5,
                   "code": 0, "detail": {}} for k in range(20)]
        post(url, "/probe/metrics", {"ping": ping_rows(t, rng, degraded), "check": checks})
        if c % 6 == 0:
            post(url, "/probe/heartbeat", {"queue_rows": 0, "dropped": 0, "load1": 0.4, "mem_free_mb": 900,
                                           "disk_free_mb": 20000, "queue_mb": 0, "degraded": False,
                                           "version": "bench", "config_rev": 1, "cycle_s": CYCLE_S})
    events = [{"t": start + 600, "kind": "degraded", "check_id": i, "family": 4,
               "payload": {"kind": "degraded", "loss": 66.7, "rtt": 7.1, "baseline": 6.0}} for i in degraded]
    post(url, "/probe/events", {"events": events})
    return start + CYCLES * CYCLE_S


def measure(center):
    rng = random.Random(7)
    degraded = set(rng.sample(range(1, TARGETS + 1), 25))
    center.set_config({"checks": [{"id": i, "type": "ping", "name": "target-%04d" % i,
                                   "address": "10.%d.%d.1" % (i // 250, i % 250)} for i in range(1, TARGETS + 1)]
                      + [{"id": 100000 + k, "type": "tcp", "name": "svc-%02d" % k, "address": "10.9.9.%d" % k,
                          "params": {"port": 22}} for k in range(20)]})
    center.add_token(TOKEN, name="bench")
    t = fill(center.url, rng, time.time() - CYCLES * CYCLE_S, degraded)
    with browser.chromium() as driver:
        driver.get(center.url + "/")
        end = time.monotonic() + 60
        first = None
        while time.monotonic() < end and first is None:
            first = driver.execute_script("return window.veltoDash && window.veltoDash.firstRenderMs")
            time.sleep(0.05)
        assert first is not None, "the summary never rendered"
        rows = driver.execute_script("return document.querySelectorAll('#targets tbody tr').length")
        updates = []
        for _ in range(5):
            # Let the page settle, then one new cycle for every target.
            time.sleep(1.5)
            before = driver.execute_script("return window.veltoDash.updates")
            post(center.url, "/probe/metrics", {"ping": ping_rows(t, rng, degraded), "check": []})
            t += CYCLE_S
            end = time.monotonic() + 30
            while time.monotonic() < end:
                if driver.execute_script("return window.veltoDash.updates") > before:
                    break
                time.sleep(0.02)
            updates.append(driver.execute_script("return window.veltoDash.lastUpdateMs"))
        errors = browser.console_errors(driver)
        if os.environ.get("BENCH_SHOT"):
            browser.full_screenshot(driver, os.environ["BENCH_SHOT"])
    print(f"summary rows on the first page: {rows}; console errors: {len(errors)}")
    for e in errors:
        print("  " + e.get("message", ""))
    print(f"update rounds (ms): {updates}")
    print(f"targets={TARGETS} first_render_ms={first} update_ms={int(statistics.median(updates))}")


def main():
    why = browser.available()
    if why:
        sys.exit("bench-dashboard: " + why)
    ns = contextlib.nullcontext()
    if os.geteuid() == 0:
        from service_env import private_netns
        ns = private_netns()
    with ns:
        center = DevCenter().start()    # no record file: the rows stay in memory only
        try:
            measure(center)
        finally:
            center.stop()


if __name__ == "__main__":
    main()
