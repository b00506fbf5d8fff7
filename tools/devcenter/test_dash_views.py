"""Tests of the dashboard's server side: the page and its headers, the views
built from what the probe API accepted, and the bounds of every answer."""

import http.client
import json
import os

import pytest

import dashboard
from fixture import devcenter_factory  # noqa: F401

TOKEN = "velto_" + "ab" * 24

CONFIG = {"checks": [
    {"id": 1, "type": "ping", "name": "loopback", "address": "127.0.0.1"},
    {"id": 2, "type": "ping", "name": "lossy", "address": "127.0.0.4"},
    {"id": 3, "type": "tcp", "name": "ssh", "address": "127.0.0.1", "params": {"port": 22}},
    {"id": 4, "type": "mtr", "name": "far", "address": "13.0.0.1"},
]}


@pytest.fixture
def center(devcenter_factory):  # noqa: F811
    return devcenter_factory(tokens=[TOKEN], config=CONFIG)


def get(c, path, method="GET", port=None):
    conn = http.client.HTTPConnection(c.host, port or c.port, timeout=5)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def api(c, path):
    status, _, body = get(c, path)
    assert status == 200, (path, status, body)
    return json.loads(body)


def post(c, path, body, headers=None):
    conn = http.client.HTTPConnection(c.host, c.port, timeout=5)
    try:
        conn.request("POST", path, json.dumps(body).encode(),
                     dict({"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"},
                          **(headers or {})))
        r = conn.getresponse()
        r.read()
        return r.status
    finally:
        conn.close()


def ping(t, cid, sent=4, recv=4, avg=1.0, family=4):
    return {"t": t, "check_id": cid, "family": family, "ip": "127.0.0.%d" % cid, "sent": sent, "recv": recv,
            "min": avg * .5 if recv else None, "avg": avg if recv else None, "max": avg * 2 if recv else None,
            "jitter": 0.1 if recv else None}


def event(t, what, cid=None, family=None, **payload):
    return {"t": t, "kind": what, "check_id": cid, "family": family, "payload": payload}


def test_page_and_files_carry_a_policy_that_forbids_inline_script(center):
    status, h, body = get(center, "/")
    assert status == 200 and h["Content-Type"].startswith("text/html")
    csp = h["Content-Security-Policy"]
    directives = dict(d.strip().split(" ", 1) for d in csp.split(";"))
    assert directives["script-src"] == "'self'" and directives["default-src"] == "'none'"
    assert "unsafe-inline" not in csp and "unsafe-eval" not in csp
    assert h["X-Content-Type-Options"] == "nosniff"
    page = body.decode()
    # No inline script, handler or style attribute for the policy to block.
    assert "<script>" not in page and " on" not in page.replace("one", "") and "style=" not in page
    for path, ctype in [("/dash/dashboard.js", "text/javascript"), ("/dash/dashboard.css", "text/css"),
                        ("/dash/icon.svg", "image/svg+xml")]:
        status, h, body = get(center, path)
        assert status == 200 and h["Content-Type"].startswith(ctype) and body, path
        assert h["Content-Security-Policy"] == csp
    if os.path.exists(dashboard.DYGRAPHS):
        status, _, body = get(center, "/dash/dygraph.min.js")
        assert status == 200 and b"Dygraph" in body
    # Only the fixed names are files; anything else under /dash/ is a 404.
    for path in ["/dash/../devcenter.py", "/dash/%2e%2e/devcenter.py", "/dash/web/index.html",
                 "/dash//usr/share/javascript/dygraphs/dygraph.min.js", "/dash/api/nothing", "/index.html"]:
        assert get(center, path)[0] == 404, path
    assert get(center, "/dash/api/overview", method="POST")[0] == 405


def test_page_requests_are_neither_recorded_nor_faulted(center):
    center.inject("*", status=503, count=None)
    assert get(center, "/")[0] == 200
    assert get(center, "/dash/api/overview")[0] == 200
    assert center.records() == [] and center.faults()[0]["hits"] == 0
    assert center.connections() == []


def test_rows_events_and_heartbeats_become_states_series_and_health(center):
    t0 = 1_700_000_000.0
    rows = [ping(t0 + i, 1) for i in range(5)] + [ping(t0 + i, 2, recv=2) for i in range(5)]
    rows.append({"t": t0 + 5, "check_id": 2, "family": 4, "sent": 0, "recv": 0, "gap": "busy"})
    checks = [{"t": t0, "check_id": 3, "type": "tcp", "ok": True, "ms": 1.2, "code": 0, "detail": {}},
              {"t": t0 + 1, "check_id": 3, "type": "tcp", "ok": False, "ms": 0.5, "code": 0,
               "detail": {"banner": "<img src=x onerror=alert(1)>"}}]
    assert post(center, "/probe/metrics", {"ping": rows, "check": checks}) == 200
    assert post(center, "/probe/events", {"events": [
        event(t0 + 2, "degraded", 2, 4, kind="degraded", loss=50.0, rtt=1.0, baseline=0.9),
        event(t0 + 3, "diagnosis", 2, 4, verdict="loss beyond hop 3"),
        event(t0 + 3, "ecmp_shift", 2, 4, old={"asn_path": [1]}, new={"asn_path": [2]}),
        event(t0 + 4, "degraded", 3, 4, kind="degraded", loss=100, rtt=None,
              detail="banner mismatch: <img src=x onerror=alert(1)>"),
        event(t0 + 4, "network_changed", None, None, changed=["addresses"]),
    ]}) == 200
    assert post(center, "/probe/heartbeat", {"queue_rows": 7, "dropped": 2, "load1": 0.5,
                                             "mem_free_mb": 512, "degraded": False}) == 200

    o = api(center, "/dash/api/overview")
    targets = o["targets"]["rows"]
    # Degraded first, names and addresses from the configuration.
    assert [(r["name"], r["state"]) for r in targets] == [("lossy", "degraded"), ("loopback", "ok")]
    lossy = targets[0]
    assert lossy["verdict"] == "loss beyond hop 3" and lossy["last"]["loss"] == 50.0
    assert o["auto_plots"] == [lossy["id"], targets[1]["id"]]
    assert o["counts"] == {"targets": 2, "degraded": 1, "checks": 1, "checks_down": 1, "events": 5}
    chk = o["checks"][0]
    assert chk["name"] == "ssh" and chk["state"] == "degraded" and chk["strip"] == [True, False]
    assert chk["last_failure"]["reason"] == "banner mismatch: <img src=x onerror=alert(1)>"
    (h,) = o["health"]
    assert h["probe"] == "probe-1" and h["last"]["queue_rows"] == 7 and h["last"]["dropped"] == 2
    assert h["age_s"] is not None and h["age_s"] < 60

    s = api(center, "/dash/api/series?ids=%s,nope" % lossy["id"])["series"]
    assert list(s) == [lossy["id"]]
    pts = s[lossy["id"]]["points"]
    assert pts[0] == [t0, 0.5, 1.0, 2.0, 50.0] and pts[-1] == [t0 + 5, None, None, None, None]
    assert s[lossy["id"]]["periods"] == [[t0 + 2, None]]

    ev = api(center, "/dash/api/events")["events"]
    assert [e["kind"] for e in ev] == ["degraded", "diagnosis", "ecmp_shift", "degraded", "network_changed"]
    assert ev[1]["payload"]["verdict"] == "loss beyond hop 3" and ev[1]["name"] == "lossy"
    assert ev[3]["target"] == chk["id"] and ev[4]["check_id"] is None
    assert [e["kind"] for e in api(center, "/dash/api/events?since=3")["events"]] == ["degraded", "network_changed"]
    assert [e["seq"] for e in api(center, "/dash/api/events?kind=ecmp_shift")["events"]] == [3]

    # Recovery closes the period and clears the verdict.
    post(center, "/probe/events", {"events": [event(t0 + 9, "recovered", 2, 4, kind="recovered", loss=0)]})
    s = api(center, "/dash/api/series?ids=" + lossy["id"])["series"][lossy["id"]]
    assert s["state"] == "ok" and s["periods"] == [[t0 + 2, t0 + 9]] and s["verdict"] is None


def test_only_accepted_first_uploads_count(center):
    batch = {"ping": [ping(1.0, 1)], "check": []}
    assert post(center, "/probe/metrics", batch, {"Idempotency-Key": "k1"}) == 200
    assert post(center, "/probe/metrics", batch, {"Idempotency-Key": "k1"}) == 200   # a repeat
    center.fail_next("/probe/metrics", 503)
    assert post(center, "/probe/metrics", batch) == 503
    center.revoke_token(TOKEN)
    assert post(center, "/probe/events", {"events": [event(2.0, "degraded", 1, 4)]}) == 401
    o = api(center, "/dash/api/overview")
    (row,) = o["targets"]["rows"]
    # One clean row: not yet the five good cycles that would end a degradation.
    assert row["state"] == "unknown" and o["counts"]["events"] == 0
    assert len(api(center, "/dash/api/series?ids=" + row["id"])["series"][row["id"]]["points"]) == 1
    # reset() forgets the views with the records.
    center.reset()
    assert api(center, "/dash/api/overview")["counts"]["targets"] == 0


def test_answers_are_bounded_and_the_summary_pages(center):
    n = 2000
    post(center, "/probe/metrics", {"ping": [ping(1.0, i) for i in range(1, n + 1)], "check": []})
    post(center, "/probe/events", {"events": [event(2.0, "degraded", i, 4) for i in (1500, 7)]})
    o = api(center, "/dash/api/overview?per=100000")
    assert o["targets"]["per"] == dashboard.MAX_PAGE and len(o["targets"]["rows"]) == dashboard.MAX_PAGE
    assert o["targets"]["pages"] == n // dashboard.MAX_PAGE
    # Degraded first, then by name, numbers in names in their order.
    assert [r["check_id"] for r in o["targets"]["rows"][:3]] == [7, 1500, 5]
    last = api(center, "/dash/api/overview?per=50&page=999")
    assert last["targets"]["page"] == n // 50 - 1 and len(last["targets"]["rows"]) == 50
    assert len(o["auto_plots"]) == dashboard.MAX_PLOTS
    # The filter matches names, addresses and the address pinged.
    f = api(center, "/dash/api/overview?q=127.0.0.1999")["targets"]
    assert [r["check_id"] for r in f["rows"]] == [1999]
    # Unchanged since the version the page has: a short answer.
    assert api(center, "/dash/api/overview?v=%d" % o["version"]) == {
        "unchanged": True, "version": o["version"], "now": pytest.approx(o["now"], abs=30)}

    post(center, "/probe/metrics", {"ping": [ping(10.0 + i, 7) for i in range(dashboard.MAX_POINTS + 50)],
                                    "check": []})
    tid = o["targets"]["rows"][0]["id"]
    pts = api(center, "/dash/api/series?ids=" + tid)["series"][tid]["points"]
    assert len(pts) == dashboard.MAX_POINTS and pts[-1][0] == 10.0 + dashboard.MAX_POINTS + 49
    ids = ",".join(r["id"] for r in o["targets"]["rows"][:100])
    assert len(api(center, "/dash/api/series?ids=" + ids)["series"]) == dashboard.MAX_SERIES_PER_REQUEST
    post(center, "/probe/events", {"events": [event(3.0 + i, "trace", 1, 4, mtr=[]) for i in range(300)]})
    ev = api(center, "/dash/api/events")["events"]
    assert len(ev) == dashboard.MAX_EVENTS_RETURNED and ev[-1]["seq"] == 302


def test_traces_show_hops_with_their_as_and_the_route_history(center):
    center.set_asn(b"11.0.1.0/24\t100\n11.0.0.0/16\t64500\n13.0.0.0/24\t300\n2001:db8::/32\t65001\n# c\nbad line\n")
    hops = [{"n": 1, "host": "11.0.1.2", "loss": 0, "avg": 0.1, "best": 0.1, "worst": 0.2},
            {"n": 2, "host": "11.0.9.1", "loss": 0, "avg": 0.2, "best": 0.1, "worst": 0.3},
            {"n": 3, "host": "???", "loss": 100, "avg": None, "best": None, "worst": None},
            {"n": 4, "host": "13.0.0.1", "loss": 0, "avg": 0.3, "best": 0.2, "worst": 0.4}]
    post(center, "/probe/metrics", {"ping": [ping(1.0, 1)], "check": []})
    post(center, "/probe/events", {"events": [
        event(5.0, "trace", 1, 4, phase="degraded", ip="127.0.0.1", mtr=hops[3:]),
        event(6.0, "trace", 4, 4, phase="degraded", ip="13.0.0.1", mtr=hops[:2]),
        event(7.0, "route_change", 4, 4, old={"hops": hops[:2], "asn_path": [100, 300], "hash": "a"},
              new={"hops": hops, "asn_path": [64500, 300], "hash": "b"}),
    ]})
    o = api(center, "/dash/api/overview")
    # The trace of a ping target goes with its row; an mtr check has none
    # and is neither a target nor a service check.
    far, ping_trace = o["traces"]
    assert (far["name"], far["t"], far["target"]) == ("far", 7.0, None)
    assert ping_trace["name"] == "loopback" and ping_trace["target"] == o["targets"]["rows"][0]["id"]
    assert o["targets"]["total"] == 1 and o["checks"] == []
    got = api(center, "/dash/api/trace?id=" + far["id"])
    assert [(h["host"], h["asn"]) for h in got["hops"]] == [
        ("11.0.1.2", 100), ("11.0.9.1", 64500), ("???", None), ("13.0.0.1", 300)]
    assert got["source"] == "route change"
    assert got["routes"] == [{"t": 7.0, "old": [100, 300], "new": [64500, 300], "old_hash": "a", "new_hash": "b"}]
    assert get(center, "/dash/api/trace?id=" + o["targets"]["rows"][0]["id"])[0] == 404
    assert dashboard.AsnLookup(b"2001:db8::/32\t65001\n").lookup("2001:db8::5") == 65001


def test_event_before_any_row_goes_to_the_check_the_configuration_names(center):
    post(center, "/probe/events", {"events": [event(1.0, "degraded", 3, 4, kind="degraded", loss=100, rtt=None,
                                                    detail="connect failed: refused"),
                                              event(1.0, "degraded", 2, 4, kind="degraded", loss=100, rtt=None)]})
    o = api(center, "/dash/api/overview")
    assert [(c["name"], c["state"]) for c in o["checks"]] == [("ssh", "degraded")]
    assert [(r["name"], r["state"]) for r in o["targets"]["rows"]] == [("lossy", "degraded")]


def test_a_listener_of_its_own_serves_the_page_alone(center):
    url = center.serve_dashboard("127.0.0.1", 0)
    port = int(url.rsplit(":", 1)[1].strip("/"))
    assert get(center, "/", port=port)[0] == 200
    assert get(center, "/dash/api/overview", port=port)[0] == 200
    assert get(center, "/probe/config", port=port)[0] == 404
    assert get(center, "/_control/state", port=port)[0] == 404
    with pytest.raises(ValueError):
        center.serve_dashboard("10.0.0.1", 0)


@pytest.mark.parametrize("host,listen,ok", [
    ("127.0.0.1:8780", "127.0.0.1", True),
    ("127.0.0.1", "127.0.0.1", True),
    ("localhost:8780", "127.0.0.1", True),
    ("[::1]:8780", "::1", True),
    ("LOCALHOST", "::1", True),
    ("evil.example:8780", "127.0.0.1", False),   # a rebound name
    ("127.0.0.2:8780", "127.0.0.1", False),
    ("localhost", "10.201.0.2", False),
    ("", "127.0.0.1", False),
    (None, "127.0.0.1", False),
    ("[::1", "::1", False),
])
def test_host_must_name_the_listener(host, listen, ok):
    assert dashboard.host_allowed(host, listen) is ok


def test_a_page_elsewhere_cannot_read_the_json(center):
    conn = http.client.HTTPConnection(center.host, center.port, timeout=5)
    try:
        conn.request("GET", "/dash/api/overview", headers={"Host": "rebound.example:%d" % center.port})
        r = conn.getresponse()
        r.read()
        assert r.status == 421
    finally:
        conn.close()
    assert get(center, "/dash/api/overview")[0] == 200


def test_keys_and_trace_payloads_are_bounded(monkeypatch):
    monkeypatch.setattr(dashboard, "MAX_KEYS", 5)
    s = dashboard.Store()
    rows = [ping(1000, cid) for cid in range(1, 9)]
    checks = [{"t": 1000, "check_id": cid, "type": "tcp", "ok": True, "ms": 1} for cid in range(10, 18)]
    s.feed({"accepted": True, "path": "/probe/metrics", "probe": "p", "body": {"ping": rows, "check": checks}})
    assert len(s.targets) == 5 and len(s.checks) == 5 and s.left_out == 6
    hop = {"n": 1, "host": "h" * 5000, "loss": 0, "avg": 1.0, "extra": "x" * 100000}
    s.feed({"accepted": True, "path": "/probe/events", "probe": "p", "body": {"events": [
        {"t": 1001, "kind": "trace", "check_id": 1, "family": 4, "payload": {"phase": "degraded",
                                                                                "mtr": [hop] * 500}}]}})
    tr = next(iter(s.traces.values()))
    assert len(tr["hops"]) == dashboard.MAX_TRACE_HOPS
    assert "extra" not in tr["hops"][0] and len(tr["hops"][0]["host"]) <= 256


def check_row(t, cid, ok):
    return {"t": t, "check_id": cid, "type": "tcp", "ok": ok, "ms": 1.0, "code": 0,
            "detail": {} if ok else {"error": "connect: refused"}}


def feed(store, path, body, time=0.0):
    store.feed({"accepted": True, "path": path, "probe": "p", "body": body, "time": time})


@pytest.mark.parametrize("have,point,want", [
    ([], 5, [5]),
    ([1, 2, 3], 4, [1, 2, 3, 4]),                   # in order: appended
    ([1, 3, 5], 4, [1, 3, 4, 5]),                   # late: to its place
    ([1, 3, 5], 0, [0, 1, 3, 5]),
    ([1, 3, 5], 3, [1, 3, 3, 5]),                   # a tie after its equal
    ([1, 2, 3, 4], 5, [2, 3, 4, 5]),                # full: the oldest goes
    ([1, 3, 5, 7], 4, [3, 4, 5, 7]),
    ([1, 3, 5, 7], 0, [1, 3, 5, 7]),                # full and older than all: left out
])
def test_a_series_stays_in_time_order_and_bounded(have, point, want):
    series = [[t] for t in have]
    dashboard._insert(series, [point], 4)
    assert [p[0] for p in series] == want


def test_rows_delivered_late_are_plotted_in_time_order(monkeypatch):
    """After an outage the probe sends what it measures now before the
    backlog: every series comes back ordered by the rows' time, and what the
    summary calls the last row is the newest."""
    monkeypatch.setattr(dashboard, "MAX_POINTS", 8)
    s = dashboard.Store()
    fresh, backlog = range(110, 114), range(100, 110)
    feed(s, "/probe/metrics", {"ping": [ping(t, 1, recv=4 if t >= 110 else 0) for t in fresh],
                               "check": [check_row(t, 3, True) for t in fresh]})
    feed(s, "/probe/metrics", {"ping": [ping(t, 1, recv=0) for t in backlog],
                               "check": [check_row(t, 3, False) for t in backlog]})
    for received in (20.0, 10.0, 30.0, 25.0):
        feed(s, "/probe/heartbeat", {"queue_rows": 1}, time=received)
    # The late degradation and recovery go into the plot; the state stays
    # the one of the newest event.
    feed(s, "/probe/events", {"events": [event(111, "degraded", 1, 4), event(112, "diagnosis", 1, 4, verdict="now")]})
    feed(s, "/probe/events", {"events": [event(99, "diagnosis", 1, 4, verdict="old"), event(101, "degraded", 1, 4),
                                         event(108, "recovered", 1, 4)]})

    tg, chk, health = s.targets[("p", 1, 4)], s.checks[("p", 3)], s.health["p"]
    series = s.series([tg.id, chk.id, health.id], {})
    # Full at 8: the newest eight by time, older backlog rows left out.
    assert [p[0] for p in series[tg.id]["points"]] == list(range(106, 114))
    assert [p[0] for p in series[chk.id]["points"]] == list(range(106, 114))
    assert [p[0] for p in series[health.id]["points"]] == [10.0, 20.0, 25.0, 30.0]
    assert series[tg.id]["periods"] == [[101, 108], [111, None]]
    assert series[tg.id]["state"] == "degraded" and tg.since == 111 and tg.verdict == "now"
    assert tg.last["t"] == 113 and tg.last["loss"] == 0.0
    assert chk.last["t"] == 113 and chk.last["ok"] is True and chk.last_failure["t"] == 109
    o = s.overview({})
    assert o["checks"][0]["strip"] == [False] * 4 + [True] * 4


def test_periods_left_open_end_where_the_next_begins():
    s = dashboard.Store()
    feed(s, "/probe/events", {"events": [event(200, "degraded", 1, 4), event(100, "degraded", 1, 4),
                                         event(150, "degraded", 1, 4)]})
    tg = s.targets[("p", 1, 4)]
    assert s.series([tg.id], {})[tg.id]["periods"] == [[100, 200], [200, None]]


T = dashboard.THRESHOLDS


@pytest.mark.parametrize("losses,thr,want", [
    ([], T, "unknown"),
    ([0] * 4, T, "unknown"),                        # a degradation ends only after five good cycles
    ([0] * 5, T, "ok"),
    ([50, 50], T, "unknown"),
    ([0, 50, 50, 50], T, "degraded"),
    ([50, 50, 50, 0], T, "unknown"),                # recovering: one good cycle of five
    ([50, 50, 20], T, "degraded"),                  # at the threshold is bad
    ([50, None, 50, None, 50], T, "degraded"),      # gaps say nothing
    ([0, 0, 19.9], dict(T, good_cycles=3), "ok"),
    ([50, 50], dict(T, bad_cycles=2), "degraded"),
    ([10, 10, 10], dict(T, loss_pct=5), "degraded"),
])
def test_a_targets_rows_say_its_state_only_after_a_full_run(losses, thr, want):
    assert dashboard.ping_state([[i, 1, 1, 1, loss] for i, loss in enumerate(losses)], thr) == want


@pytest.mark.parametrize("oks,fail_count,want", [
    ([], 2, "unknown"),
    ([False], 2, "unknown"),                         # the failure before it is not known
    ([False, False], 2, "degraded"),
    ([True, False], 2, "ok"),                        # one failure after a success: the probe says ok
    ([False, True], 2, "ok"),                        # one success ends a degradation
    ([False], 1, "degraded"),
])
def test_a_checks_rows_say_its_state_as_its_fail_counter(oks, fail_count, want):
    assert dashboard.check_state([[i, ok, 1] for i, ok in enumerate(oks)],
                                 dict(T, fail_count=fail_count)) == want


@pytest.mark.parametrize("common,own,want", [
    (None, None, T),
    ({"bad_cycles": 2, "fail_count": 5}, {"fail_count": 1}, dict(T, bad_cycles=2, fail_count=1)),
    ({"good_cycles": 2.7, "loss_pct": 5}, {"good_cycles": "x"}, dict(T, good_cycles=5, loss_pct=5)),
    ({"bad_cycles": 0, "loss_pct": True, "fail_count": -3}, {}, dict(T, bad_cycles=1, fail_count=1)),
])
def test_thresholds_are_read_as_the_probe_reads_them(common, own, want):
    assert dashboard.thresholds(common, own) == want


def test_a_restarted_center_shows_still_failing_targets_and_checks_not_ok(devcenter_factory):  # noqa: F811
    """The degraded events came to the center before its restart; after it
    only rows come. They never read "ok" while they still fail, and a clean
    target reads "ok" once its rows make the run the probe needs."""
    cfg = dict(CONFIG, thresholds={"good_cycles": 3})
    first = devcenter_factory(tokens=[TOKEN], config=cfg)
    post(first, "/probe/metrics", {"ping": [ping(t, 2, recv=0) for t in (1, 2, 3)],
                                   "check": [check_row(t, 3, False) for t in (1, 2)]})
    post(first, "/probe/events", {"events": [event(3, "degraded", 2, 4), event(2, "degraded", 3, 4)]})
    first.stop()

    center = devcenter_factory(tokens=[TOKEN], config=cfg)

    def states():
        o = api(center, "/dash/api/overview")
        return ({r["name"]: r["state"] for r in o["targets"]["rows"]},
                {c["name"]: c["state"] for c in o["checks"]})

    post(center, "/probe/metrics", {"ping": [ping(10, 1), ping(10, 2, recv=0)], "check": [check_row(10, 3, False)]})
    assert states() == ({"loopback": "unknown", "lossy": "unknown"}, {"ssh": "unknown"})
    post(center, "/probe/metrics", {"ping": [ping(t, cid, recv=4 if cid == 1 else 1) for t in (11, 12) for cid in (1, 2)],
                                    "check": [check_row(11, 3, False)]})
    assert states() == ({"loopback": "ok", "lossy": "degraded"}, {"ssh": "degraded"})
    o = api(center, "/dash/api/overview")
    assert o["counts"]["degraded"] == 1 and o["counts"]["checks_down"] == 1
    assert [r["name"] for r in o["targets"]["rows"]] == ["lossy", "loopback"]
    lossy = o["targets"]["rows"][0]["id"]
    assert api(center, "/dash/api/series?ids=" + lossy)["series"][lossy]["state"] == "degraded"
    # An event outweighs the rows.
    post(center, "/probe/events", {"events": [event(13, "recovered", 2, 4)]})
    assert states()[0]["lossy"] == "ok"
