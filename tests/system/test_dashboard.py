"""The development center's dashboard in headless Chromium, fed by the real
service in a private network namespace: a target that answers, one that loses
half its echo requests (nft inside the namespace), and a TCP check against a
local server whose banner is markup."""
import http.client
import json
import os
import shutil
import subprocess
import time

import pytest

import browser
from conftest import ROOT
from service_env import TOKEN, fast_config, ping_check, wait_for
from test_schedule import BannerServer

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)"),
              pytest.mark.skipif(not shutil.which("nft"), reason="needs nft"),
              pytest.mark.skipif(browser.available() is not None, reason=str(browser.available()))]

# Where the test leaves its picture of the page, hostile texts and all (the
# README's picture is the demo's page: tests/system/test_demo.py).
SHOT = ROOT / "build" / "dashboard-hostile.png"

HOSTILE = "<img src=x onerror=\"window.__pwned=1;document.title='pwned'\">"


def lose_half_the_echo_requests_to(ip):
    """Half the probe's pings to ip are dropped inside the namespace; a
    trace's probes (TTLs of a few hops) all pass, so its hop table is whole."""
    for cmd in (["nft", "add", "table", "inet", "dash"],
                ["nft", "add", "chain", "inet", "dash", "out", "{ type filter hook output priority 0 ; }"],
                ["nft", "add", "rule", "inet", "dash", "out", "ip", "daddr", ip, "icmp", "type", "echo-request",
                 "ip", "ttl", ">", "8", "numgen", "random", "mod", "2", "==", "0", "drop"]):
        subprocess.run(cmd, check=True, capture_output=True)


def post_events(center, events):
    """Events straight to the center, as a probe would post them."""
    conn = http.client.HTTPConnection(center.host, center.port, timeout=5)
    try:
        conn.request("POST", "/probe/events", json.dumps({"events": events}).encode(),
                     {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
        assert conn.getresponse().status == 200
    finally:
        conn.close()


# Page queries, each returning plain values.
ROW_STATE = """
for (const tr of document.querySelectorAll('#targets tbody tr'))
  if (tr.children[1] && tr.children[1].textContent === arguments[0])
    return {id: tr.dataset.id, state: tr.querySelector('.badge').textContent};
return null;"""
PLOT = """
const p = document.querySelector('.plot[data-id="' + arguments[0] + '"]');
return p && {maxLoss: p.dataset.maxLoss, points: +p.dataset.points, canvas: !!p.querySelector('canvas'),
             text: p.textContent};"""
EVENTS = """
return Array.from(document.querySelectorAll('#events li[data-kind]'), li =>
  ({kind: li.dataset.kind, who: li.querySelector('.who').textContent, what: li.querySelector('.what').textContent}));"""
HOPS = "return Array.from(document.querySelectorAll('#hops tbody tr'), tr => Array.from(tr.children, c => c.textContent));"
CHECK_FAILURE = "const r = document.querySelector('#checks td.reason'); return r && r.textContent;"


def test_dashboard_shows_the_probe_live_and_inserts_what_it_sent_as_text(svc):
    env = svc()
    srv = BannerServer(banner=HOSTILE)
    # The steady target reads "ok" once its rows make a run of good cycles
    # (before that, and before any event, the page says "unknown").
    checks = [ping_check(1, "127.0.0.1", name="steady", thresholds={"good_cycles": 3}),
              ping_check(2, "127.0.0.4", name="lossy"),
              {"id": 3, "type": "tcp", "name": "banner", "address": "127.0.0.1", "interval_s": 1,
               "params": {"port": srv.port, "expect_banner": "SSH-"}}]
    # Two lossy cycles degrade; thirty good ones in a row (unlikely at 50 %
    # loss) would be needed to recover.
    # The center's ASN table names the AS of each hop of a trace.
    env.center.set_asn(b"127.0.0.0/8\t64512\n")
    env.run(fast_config(checks=checks, ping={"count": 4}, mtr={"count": 2},
                        thresholds={"bad_cycles": 2, "good_cycles": 30, "loss_pct": 20, "fail_count": 1}))
    lose_half_the_echo_requests_to("127.0.0.4")
    try:
        with browser.chromium() as d:
            try:
                d.get(env.center.url + "/")
                title = d.title
                d.execute_script("window.__sameLoad = true")

                lossy = wait_for(lambda: d.execute_script(ROW_STATE, "lossy"), timeout=20, what="the lossy row")
                plot = wait_for(lambda: (lambda p: p if p and p["canvas"] and p["maxLoss"] and float(p["maxLoss"]) > 0
                                         else None)(d.execute_script(PLOT, lossy["id"])),
                                timeout=30, what="loss on the lossy target's plot")
                assert "lossy v4" in plot["text"] and plot["points"] >= 2
                wait_for(lambda: d.execute_script(ROW_STATE, "lossy")["state"] == "degraded", timeout=30,
                         what="the lossy target degraded on the page")
                wait_for(lambda: d.execute_script(ROW_STATE, "steady")["state"] == "ok", timeout=15,
                         what="the steady target ok on the page")
                evs = wait_for(lambda: [e for e in d.execute_script(EVENTS)
                                        if e["kind"] == "degraded" and e["who"] == "lossy v4"],
                               timeout=15, what="the degraded event in the timeline")
                assert evs[0]["what"].startswith("loss ")

                # The banner's markup arrives as text, in the timeline and
                # in the check's last failure, and nothing of it runs.
                hostile = wait_for(lambda: [e for e in d.execute_script(EVENTS) if HOSTILE in e["what"]],
                                   timeout=20, what="the check's degraded event")
                assert hostile[0]["kind"] == "degraded" and hostile[0]["what"] == "loss 100 % · banner mismatch: " + HOSTILE
                assert HOSTILE in wait_for(lambda: d.execute_script(CHECK_FAILURE), what="the last failure")
                assert d.execute_script("return document.querySelectorAll('img').length") == 0
                assert d.execute_script("return window.__pwned") is None and d.title == title

                # Kinds the probe does not send yet show when they arrive.
                now = time.time()
                post_events(env.center, [
                    {"t": now, "kind": "diagnosis", "check_id": 2, "family": 4,
                     "payload": {"verdict": "<b>loss</b> past hop 1"}},
                    {"t": now, "kind": "ecmp_shift", "check_id": 2, "family": 4,
                     "payload": {"old": {"asn_path": [1]}, "new": {"asn_path": [2]}}},
                    {"t": now, "kind": "network_changed", "check_id": None, "family": None, "src": "127.0.0.1",
                     "payload": {"what": ["ipv4"], "ipv4": "198.51.100.7", "has_ipv6": False}},
                    {"t": now, "kind": "self_degraded", "check_id": None, "family": None,
                     "payload": {"reason": "all canaries unreachable"}}])
                kinds = {"diagnosis", "ecmp_shift", "network_changed", "self_degraded"}
                wait_for(lambda: kinds <= {e["kind"] for e in d.execute_script(EVENTS)},
                         what="the posted kinds in the timeline")
                texts = {e["kind"]: (e["who"], e["what"]) for e in d.execute_script(EVENTS)}
                assert texts["diagnosis"] == ("lossy v4", "verdict: <b>loss</b> past hop 1")
                assert texts["ecmp_shift"] == ("lossy v4", "AS 1 → AS 2")
                assert texts["network_changed"] == ("127.0.0.1", "changed: ipv4 · ipv4 198.51.100.7 · no IPv6")
                assert texts["self_degraded"] == ("probe-1", "all canaries unreachable")
                wait_for(lambda: "<b>loss</b> past hop 1" in d.execute_script(
                    "return document.querySelector('#targets tbody').textContent"), what="the verdict on the row")
                assert d.execute_script("return document.querySelectorAll('b').length") == 0

                # A payload opens on demand, as text.
                d.execute_script("document.querySelector('#events li[data-kind=diagnosis] summary').click()")
                pre = wait_for(lambda: d.execute_script(
                    "const p = document.querySelector('#events li[data-kind=diagnosis] pre'); return p && p.textContent"),
                    what="the payload")
                assert json.loads(pre) == {"verdict": "<b>loss</b> past hop 1"}

                # The state change started a trace of the lossy target.
                if shutil.which("mtr"):
                    hops = wait_for(lambda: [h for h in d.execute_script(HOPS) if len(h) > 2], timeout=30,
                                    what="the trace's hop table")
                    assert [h[1:3] for h in hops][-1] == ["127.0.0.4", "AS64512"]

                # Health from the heartbeats, and still the first load.
                health = d.execute_script("return document.getElementById('health').textContent")
                assert "queue rows" in health and "last heartbeat" in health
                assert d.execute_script("return window.__sameLoad") is True
                assert browser.console_errors(d) == []
                # A few more cycles for the picture.
                wait_for(lambda: d.execute_script(PLOT, lossy["id"])["points"] >= 12, timeout=30, what="more rows")
            finally:
                SHOT.parent.mkdir(exist_ok=True)
                d.execute_script("document.querySelectorAll('details[open]').forEach(x => x.open = false)")
                browser.full_screenshot(d, SHOT)
    finally:
        srv.close()
