"""The development center's dashboard: what the center recorded (ping rows,
check rows, events, heartbeats) kept in bounded per-target views, served as a
page at "/" with its static files under /dash/ and JSON under /dash/api/.

The page only reads; nothing here changes what the center does for probes.
Standard library only, like devcenter.py."""

import bisect
import collections
import ipaddress
import json
import math
import os
import re
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "web")

# What the center keeps for the page and hands out at most per answer.
MAX_POINTS = 900            # ping rows, check rows and heartbeats kept per series
MAX_PERIODS = 50            # degraded periods kept per target
MAX_EVENTS_KEPT = 2000      # events kept for the timeline
MAX_EVENTS_RETURNED = 200   # events in one answer
MAX_PAGE = 200              # summary rows in one answer
DEFAULT_PAGE = 50
MAX_CHECKS_RETURNED = 100   # service checks in one answer
CHECK_STRIP = 120           # up/down marks per check in the summary
MAX_SERIES_PER_REQUEST = 24
MAX_PLOTS = 12              # plots the page shows unless the operator picks
MAX_ROUTES = 20             # route changes kept per target
MAX_TRACES_LISTED = 100
MAX_QUERY = 200             # characters of a filter text
MAX_KEYS = 20000            # targets, checks and traces kept, each; new ones beyond are left out
MAX_TRACE_HOPS = 64         # hops kept of a trace

# The charting library, from Debian's libjs-dygraphs; a fixed path, never
# one taken from a request.
DYGRAPHS = "/usr/share/javascript/dygraphs/dygraph.min.js"

STATIC = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/dash/dashboard.js": ("dashboard.js", "text/javascript; charset=utf-8"),
    "/dash/dashboard.css": ("dashboard.css", "text/css; charset=utf-8"),
    "/dash/icon.svg": ("icon.svg", "image/svg+xml"),
    "/dash/dygraph.min.js": (DYGRAPHS, "text/javascript; charset=utf-8"),
}

# No inline script or style, nothing from elsewhere, no framing.
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
       "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

SECURITY_HEADERS = {
    "Content-Security-Policy": CSP,
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

STATE_ORDER = {"degraded": 0, "unknown": 1, "ok": 2, None: 3}
# The probe's thresholds of a state change, unless the configuration sets
# others (globally, or per check).
THRESHOLDS = {"bad_cycles": 3, "good_cycles": 5, "loss_pct": 20.0, "fail_count": 2}
COUNTS = ("bad_cycles", "good_cycles", "fail_count")
# Events that change what the page says about a target or check; the first
# of them makes one known even before its first row.
STATE_KINDS = ("degraded", "recovered", "diagnosis")


def _num(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def _int(text, default, lo, hi):
    try:
        return max(lo, min(hi, int(text)))
    except (TypeError, ValueError):
        return default


def _time(point):
    return point[0]


def _insert(series, point, limit):
    """Puts a point ([time, ...]) into a series kept in time order and at
    most limit long. Rows mostly come in order and are appended; one
    delivered late (from a probe's backlog after an outage) goes to its
    place. A full series drops its oldest point, and a point older than all
    a full series keeps is left out."""
    t = point[0]
    if not series or series[-1][0] <= t:
        series.append(point)
    elif len(series) >= limit and t < series[0][0]:
        return
    else:
        series.insert(bisect.bisect_right(series, t, key=_time), point)
    if len(series) > limit:
        del series[:len(series) - limit]


def thresholds(common, own):
    """The thresholds a check runs with: the configuration's map overlaid by
    the check's own, a value that is no finite number taking the default,
    the counts whole and at least 1 (as the probe reads them)."""
    merged = dict(common if isinstance(common, dict) else {}, **(own if isinstance(own, dict) else {}))
    out = {}
    for k, default in THRESHOLDS.items():
        v = _num(merged.get(k))
        out[k] = v if v is not None and math.isfinite(v) else default
    for k in COUNTS:
        out[k] = max(1, int(out[k]))
    return out


def ping_state(points, thr):
    """What a target's rows say when no event of its state came: "degraded"
    once its last bad_cycles rows each lost at least loss_pct (the probe
    counts as many bad cycles in a row), "ok" once its last good_cycles rows
    each lost less (as many good ones end a degradation), otherwise
    "unknown". Gaps say nothing. The probe's RTT limit is its own: a target
    it holds degraded for its RTT alone reads "ok" here."""
    bad = good = 0
    for p in reversed(points):
        if p[4] is None:
            continue
        if p[4] >= thr["loss_pct"]:
            if good:
                break
            bad += 1
            if bad >= thr["bad_cycles"]:
                return "degraded"
        else:
            if bad:
                break
            good += 1
            if good >= thr["good_cycles"]:
                return "ok"
    return "unknown"


def check_state(points, thr):
    """What a service check's rows say when no event of its state came: the
    probe holds it degraded after fail_count failures in a row and ok from
    the next success on, so the last rows decide it, unless every row kept
    failed and fewer than fail_count did (the rows before them decide)."""
    fails = 0
    for p in reversed(points):
        if p[1]:
            return "ok"
        fails += 1
        if fails >= thr["fail_count"]:
            return "degraded"
    return "unknown"


def _text(v, limit=400):
    if v is None:
        return ""
    s = v if isinstance(v, str) else json.dumps(v, ensure_ascii=False)
    return s if len(s) <= limit else s[:limit] + "…"


def _natural(text):
    """A sort key that puts "t2" before "t10"."""
    return tuple((0, int(p), "") if p.isdigit() else (1, 0, p) for p in _DIGITS.split(text) if p)


_DIGITS = re.compile(r"(\d+)")


def _hops(hops):
    """What the page shows of a trace's hops, at most MAX_TRACE_HOPS, each
    with its known members only (a hostile payload stores no more)."""
    out = []
    for h in hops[:MAX_TRACE_HOPS]:
        if isinstance(h, dict):
            out.append({"n": h.get("n") if _num(h.get("n")) is not None else None,
                        "host": _text(h.get("host"), 255) if isinstance(h.get("host"), str) else "",
                        "loss": _num(h.get("loss")), "avg": _num(h.get("avg")),
                        "best": _num(h.get("best")), "worst": _num(h.get("worst"))})
    return out


def host_allowed(host, listen_addr):
    """Whether a request's Host header names the listener itself: its own
    address (any port), or "localhost" on a loopback listener. A page
    elsewhere whose name was made to resolve here (DNS rebinding) sends its
    own name and is refused."""
    if not isinstance(host, str) or not host:
        return False
    host = host.strip().lower()
    if host.startswith("["):
        name = host[1:host.find("]")] if "]" in host else ""
    else:
        name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    try:
        own = ipaddress.ip_address(listen_addr.split("%")[0])
    except ValueError:
        return False
    if name == "localhost":
        return own.is_loopback
    try:
        return ipaddress.ip_address(name) == own
    except ValueError:
        return False


def failure_reason(row):
    """Why a check row failed, in a few words, from what the probe sent."""
    detail = row.get("detail") if isinstance(row.get("detail"), dict) else {}
    if detail.get("error"):
        return _text(detail["error"])
    if "banner" in detail:
        return "banner: " + _text(detail["banner"])
    if detail.get("regex_error"):
        return "regex: " + _text(detail["regex_error"])
    if detail.get("matched") is False:
        return "no match (code %s)" % row.get("code")
    if detail.get("rcode"):
        return "rcode " + _text(detail["rcode"])
    return "failed (code %s)" % row.get("code")


class AsnLookup:
    """Longest-prefix lookup in the center's asn.dat (prefix TAB asn lines)."""

    def __init__(self, data=b""):
        self.by_len = {}            # (version, prefix length) -> {network int: asn}
        for line in data.decode("utf-8", "replace").splitlines():
            parts = line.strip().split("\t")
            if len(parts) != 2 or line.lstrip().startswith("#"):
                continue
            try:
                net = ipaddress.ip_network(parts[0].strip(), strict=False)
                asn = int(parts[1].strip())
            except ValueError:
                continue
            key = (net.version, net.prefixlen)
            self.by_len.setdefault(key, {})[int(net.network_address)] = asn
        self.lengths = sorted(self.by_len, key=lambda k: -k[1])

    def lookup(self, host):
        try:
            ip = ipaddress.ip_address(host)
        except ValueError:
            return None
        bits = 32 if ip.version == 4 else 128
        for version, plen in self.lengths:
            if version != ip.version:
                continue
            base = int(ip) >> (bits - plen) << (bits - plen) if plen else 0
            asn = self.by_len[(version, plen)].get(base)
            if asn is not None:
                return asn
        return None


class Target:
    """One ping target and family of one probe."""

    def __init__(self, tid, probe, cid, fam):
        self.id, self.probe, self.cid, self.fam = tid, probe, cid, fam
        self.ip = ""
        self.points = []        # [t, min, avg, max, loss] in time order, at most MAX_POINTS
        self.periods = []       # [start, end or None] in time order, at most MAX_PERIODS
        self.state = None       # "degraded" or "ok" as the last state event said, None before one
        self.since = None
        self.verdict = None
        self.last = None


class Check:
    """One service check of one probe."""

    def __init__(self, cid_key, probe, cid):
        self.id, self.probe, self.cid = cid_key, probe, cid
        self.type = ""
        self.points = []        # [t, ok, ms] in time order, at most MAX_POINTS
        self.state = None       # as for Target
        self.since = None
        self.verdict = None
        self.last = None
        self.last_failure = None    # {"t", "reason"}


class Health:
    def __init__(self, hid, probe):
        self.id, self.probe = hid, probe
        self.points = []        # [received, queue_rows, dropped, load1, mem_free_mb] in time order
        self.last = None
        self.received = None

    def interval(self):
        """The usual time between heartbeats: the median of the last gaps."""
        times = [p[0] for p in list(self.points)[-11:] if p[0] is not None]
        gaps = sorted(b - a for a, b in zip(times, times[1:]))
        return round(gaps[len(gaps) // 2], 1) if gaps else None


class Store:
    """The bounded views the page reads, fed with every accepted request."""

    def __init__(self, type_of=None):
        self._lock = threading.Lock()
        # (probe, check id) -> the check's type in the configuration, or None
        self.type_of = type_of or (lambda probe, cid: None)
        self.reset()

    def reset(self):
        with self._lock:
            self.version = 0
            self.targets = {}       # (probe, cid, fam) -> Target
            self.by_id = {}         # "t<n>" / "c<n>" / "h<n>" -> object
            self.checks = {}        # (probe, cid) -> Check
            self.health = {}        # probe -> Health
            self.events = collections.deque(maxlen=MAX_EVENTS_KEPT)
            self.event_seq = 0
            self.traces = {}        # (probe, cid, fam) -> {"id", "t", "source", "hops", "routes"}
            self.trace_ids = {}     # "r<n>" -> (probe, cid, fam)
            self.left_out = 0       # rows and events of keys beyond MAX_KEYS
            self._ids = 0

    def _new_id(self, prefix):
        self._ids += 1
        return "%s%d" % (prefix, self._ids)

    def _target(self, probe, cid, fam):
        key = (probe, cid, fam)
        t = self.targets.get(key)
        if t is None:
            if len(self.targets) >= MAX_KEYS:
                self.left_out += 1
                return None
            t = Target(self._new_id("t"), probe, cid, fam)
            self.targets[key] = t
            self.by_id[t.id] = t
        return t

    def _check(self, probe, cid):
        key = (probe, cid)
        c = self.checks.get(key)
        if c is None:
            if len(self.checks) >= MAX_KEYS:
                self.left_out += 1
                return None
            c = Check(self._new_id("c"), probe, cid)
            self.checks[key] = c
            self.by_id[c.id] = c
        return c

    # feeding ----------------------------------------------------------

    def feed(self, rec):
        """Takes one recorded request of the probe API, if it was accepted."""
        if not rec.get("accepted") or rec.get("duplicate") or not isinstance(rec.get("body"), dict):
            return
        path, body = rec.get("path"), rec["body"]
        probe = rec.get("probe") or "?"
        with self._lock:
            if path == "/probe/metrics":
                self._metrics(probe, body)
            elif path == "/probe/events":
                for e in body.get("events") or []:
                    if isinstance(e, dict):
                        self._event(probe, e, rec.get("time"))
            elif path == "/probe/heartbeat":
                self._heartbeat(probe, body, rec.get("time"))
            else:
                return
            self.version += 1

    def _metrics(self, probe, body):
        for r in body.get("ping") or []:
            if not isinstance(r, dict) or not isinstance(r.get("check_id"), int):
                continue
            t = _num(r.get("t"))
            if t is None:
                continue
            tg = self._target(probe, r["check_id"], r.get("family") if r.get("family") in (4, 6) else 4)
            if tg is None:
                continue
            sent, recv = _num(r.get("sent")) or 0, _num(r.get("recv")) or 0
            if "gap" in r:
                _insert(tg.points, [t, None, None, None, None], MAX_POINTS)
                continue
            loss = round(100.0 * (sent - recv) / sent, 1) if sent else None
            _insert(tg.points, [t, _num(r.get("min")), _num(r.get("avg")), _num(r.get("max")), loss], MAX_POINTS)
            if tg.last is not None and t < tg.last["t"]:
                continue    # a late row: the newest stays the last
            if isinstance(r.get("ip"), str):
                tg.ip = r["ip"]
            tg.last = {"t": t, "loss": loss, "min": _num(r.get("min")), "avg": _num(r.get("avg")),
                       "max": _num(r.get("max")), "jitter": _num(r.get("jitter")), "sent": sent, "recv": recv}
        for r in body.get("check") or []:
            if not isinstance(r, dict) or not isinstance(r.get("check_id"), int):
                continue
            t = _num(r.get("t"))
            if t is None:
                continue
            c = self._check(probe, r["check_id"])
            if c is None:
                continue
            ok = r.get("ok") is True
            c.type = r.get("type") if isinstance(r.get("type"), str) else c.type
            _insert(c.points, [t, ok, _num(r.get("ms"))], MAX_POINTS)
            if c.last is None or t >= c.last["t"]:
                c.last = {"t": t, "ok": ok, "ms": _num(r.get("ms")), "code": r.get("code")}
            if not ok and (c.last_failure is None or t >= c.last_failure["t"]):
                c.last_failure = {"t": t, "reason": failure_reason(r)}

    def _event(self, probe, e, received):
        self.event_seq += 1
        kind = e.get("kind") if isinstance(e.get("kind"), str) else "?"
        t = _num(e.get("t")) or received
        cid = e.get("check_id") if isinstance(e.get("check_id"), int) else None
        fam = e.get("family") if e.get("family") in (4, 6) else None
        payload = e.get("payload")
        ev = {"seq": self.event_seq, "t": t, "kind": kind, "probe": probe, "check_id": cid,
              "family": fam, "src": e.get("src") if isinstance(e.get("src"), str) else "",
              "payload": payload, "received": received}
        if cid is not None:
            if kind in ("trace", "route_change") and isinstance(payload, dict):
                self._trace(probe, cid, fam or 4, kind, t, payload)
            ping = self.targets.get((probe, cid, fam or 4))
            chk = self.checks.get((probe, cid))
            if ping is None and chk is None and kind in STATE_KINDS:
                # An event before the first row: the configuration tells a
                # service check from a ping target; without it, a failure
                # text in the payload does (ping events carry none).
                typ = self.type_of(probe, cid)
                if typ not in (None, "ping") or (typ is None and isinstance(payload, dict)
                                                 and payload.get("detail")):
                    chk = self._check(probe, cid)
                else:
                    ping = self._target(probe, cid, fam or 4)
            if ping or chk:
                ev["target"] = (ping or chk).id
                self._state_change(ping or chk, kind, t, payload)
        self.events.append(ev)

    def _state_change(self, obj, kind, t, payload):
        """A state event. One older than the state's own (delivered late from
        a probe's backlog) changes no state, but its period goes in its place."""
        late = obj.since is not None and t < obj.since
        if kind == "degraded":
            if isinstance(obj, Target):
                self._period_start(obj.periods, t)
            if not late and obj.state != "degraded":
                obj.state, obj.since, obj.verdict = "degraded", t, None
            if isinstance(obj, Check) and isinstance(payload, dict) and payload.get("detail") \
                    and (obj.last_failure is None or t >= obj.last_failure["t"]):
                obj.last_failure = {"t": t, "reason": _text(payload["detail"])}
        elif kind == "recovered":
            if isinstance(obj, Target):
                self._period_end(obj.periods, t)
            if not late:
                obj.state, obj.since, obj.verdict = "ok", t, None
        elif kind == "diagnosis" and isinstance(payload, dict) and payload.get("verdict") is not None and not late:
            obj.verdict = _text(payload["verdict"], 200)

    @staticmethod
    def _period_start(periods, t):
        """A degraded period from t, unless one already holds t."""
        i = bisect.bisect_right(periods, t, key=_time)
        if i and (periods[i - 1][1] is None or periods[i - 1][1] >= t):
            return
        _insert(periods, [t, None], MAX_PERIODS)

    @staticmethod
    def _period_end(periods, t):
        """Ends the open period that began last before t."""
        i = bisect.bisect_right(periods, t, key=_time)
        if i and periods[i - 1][1] is None:
            periods[i - 1][1] = t

    def _trace(self, probe, cid, fam, kind, t, payload):
        """The last trace of a target and family (an event trace, or the new
        route of a route change) and its route changes."""
        key = (probe, cid, fam)
        tr = self.traces.get(key)
        if tr is None:
            if len(self.traces) >= MAX_KEYS:
                self.left_out += 1
                return
            tr = {"id": self._new_id("r"), "t": None, "source": "", "hops": [], "routes": []}
            self.traces[key] = tr
            self.trace_ids[tr["id"]] = key
        if kind == "trace" and isinstance(payload.get("mtr"), list):
            tr.update(t=t, source="trace (%s)" % _text(payload.get("phase"), 40), hops=_hops(payload["mtr"]))
        elif kind == "route_change" and isinstance(payload.get("new"), dict):
            new, old = payload["new"], payload.get("old") if isinstance(payload.get("old"), dict) else {}
            if isinstance(new.get("hops"), list):
                tr.update(t=t, source="route change", hops=_hops(new["hops"]))
            tr["routes"].append({"t": t, "old": old.get("asn_path"), "new": new.get("asn_path"),
                                 "old_hash": old.get("hash"), "new_hash": new.get("hash")})
            del tr["routes"][:-MAX_ROUTES]

    def _heartbeat(self, probe, body, received):
        h = self.health.get(probe)
        if h is None:
            h = Health(self._new_id("h"), probe)
            self.health[probe] = h
            self.by_id[h.id] = h
        if _num(received) is not None:
            _insert(h.points, [received, _num(body.get("queue_rows")), _num(body.get("dropped")),
                               _num(body.get("load1")), _num(body.get("mem_free_mb"))], MAX_POINTS)
        h.last = {k: body.get(k) for k in ("queue_rows", "queue_mb", "dropped", "load1", "mem_free_mb",
                                           "disk_free_mb", "degraded", "version", "config_rev", "cycle_s",
                                           "has_ipv6")}
        h.received = received

    # reading ----------------------------------------------------------

    @staticmethod
    def _state(obj, names):
        """The state the page shows: the last state event's, otherwise what
        the rows say (a center started after a target degraded holds no
        event of it), "unknown" until they say it."""
        if obj.state is not None:
            return obj.state
        thr = (names.get((obj.probe, obj.cid)) or {}).get("thresholds") or THRESHOLDS
        return (ping_state if isinstance(obj, Target) else check_state)(obj.points, thr)

    def overview(self, names, page=0, per=DEFAULT_PAGE, query="", now=None):
        """The summary: counts, one page of targets (degraded first), the
        checks, the probes' health and what the page plots by default."""
        now = time.time() if now is None else now
        query = query.lower()[:MAX_QUERY]
        with self._lock:
            def label(obj):
                n = names.get((obj.probe, obj.cid)) or {}
                return n.get("name") or "check %d" % obj.cid, n.get("address") or ""

            rows = []
            states = {tg.id: self._state(tg, names) for tg in self.targets.values()}
            for tg in self.targets.values():
                name, address = label(tg)
                if query and query not in name.lower() and query not in address.lower() \
                        and query not in tg.ip.lower():
                    continue
                rows.append((STATE_ORDER[states[tg.id]], _natural(name), tg.cid, tg.fam, tg, name, address))
            rows.sort(key=lambda r: r[:4])
            degraded = sum(1 for s in states.values() if s == "degraded")
            pages = max(1, -(-len(rows) // per))
            page = min(page, pages - 1)
            out_rows = []
            for _, _, _, _, tg, name, address in rows[page * per:(page + 1) * per]:
                out_rows.append({"id": tg.id, "probe": tg.probe, "check_id": tg.cid, "family": tg.fam,
                                 "name": name, "address": address, "ip": tg.ip, "state": states[tg.id],
                                 "since": tg.since, "verdict": tg.verdict, "last": tg.last})
            auto = [r[4].id for r in rows[:MAX_PLOTS]]

            checks = []
            states = {c.id: self._state(c, names) for c in self.checks.values()}
            for c in self.checks.values():
                name, address = label(c)
                checks.append((STATE_ORDER[states[c.id]], _natural(name), c.cid, c, name, address))
            checks.sort(key=lambda r: r[:3])
            down = sum(1 for s in states.values() if s == "degraded")
            out_checks = []
            for _, _, _, c, name, address in checks[:MAX_CHECKS_RETURNED]:
                strip = [p[1] for p in c.points[-CHECK_STRIP:]]
                out_checks.append({"id": c.id, "probe": c.probe, "check_id": c.cid, "type": c.type,
                                   "name": name, "address": address, "state": states[c.id], "since": c.since,
                                   "verdict": c.verdict, "last": c.last, "last_failure": c.last_failure,
                                   "strip": strip, "up_pct": round(100.0 * sum(strip) / len(strip), 1)
                                   if strip else None})

            health = [{"id": h.id, "probe": h.probe, "last": h.last, "received": h.received,
                       "age_s": round(now - h.received, 1) if h.received else None,
                       "interval_s": h.interval()}
                      for h in sorted(self.health.values(), key=lambda h: h.probe)]
            traces = sorted(((tr["t"] or 0, tr["id"], key) for key, tr in self.traces.items()), reverse=True)
            trace_list = []
            for t, rid, (probe, cid, fam) in traces[:MAX_TRACES_LISTED]:
                n = names.get((probe, cid)) or {}
                ping = self.targets.get((probe, cid, fam))
                trace_list.append({"id": rid, "name": n.get("name") or "check %d" % cid, "family": fam, "t": t,
                                   "target": ping.id if ping else None})
            return {"version": self.version, "now": now, "event_seq": self.event_seq,
                    "counts": {"targets": len(self.targets), "degraded": degraded,
                               "checks": len(self.checks), "checks_down": down,
                               "events": self.event_seq},
                    "targets": {"total": len(rows), "page": page, "pages": pages, "per": per,
                                "rows": out_rows},
                    "auto_plots": auto, "checks": out_checks, "checks_total": len(checks),
                    "health": health, "traces": trace_list,
                    "limits": {"points": MAX_POINTS, "plots": MAX_PLOTS, "events": MAX_EVENTS_RETURNED,
                               "keys": MAX_KEYS, "left_out": self.left_out}}

    def series(self, ids, names):
        out = {}
        with self._lock:
            for i in ids[:MAX_SERIES_PER_REQUEST]:
                obj = self.by_id.get(i)
                if obj is None:
                    continue
                n = names.get((obj.probe, getattr(obj, "cid", None))) or {}
                item = {"id": i, "points": [list(p) for p in obj.points]}
                if isinstance(obj, Target):
                    # A period left open before a later one ends where that one begins.
                    periods = [[p[0], p[1] if p[1] is not None or i + 1 == len(obj.periods)
                                else obj.periods[i + 1][0]] for i, p in enumerate(obj.periods)]
                    item.update(kind="ping", name=n.get("name") or "check %d" % obj.cid, family=obj.fam,
                                ip=obj.ip, state=self._state(obj, names), since=obj.since, verdict=obj.verdict,
                                periods=periods)
                elif isinstance(obj, Check):
                    item.update(kind="check", name=n.get("name") or "check %d" % obj.cid,
                                state=self._state(obj, names))
                else:
                    item.update(kind="health", probe=obj.probe)
                out[i] = item
        return out

    def events_since(self, since=0, kind=None):
        with self._lock:
            evs = [e for e in self.events if e["seq"] > since and (not kind or e["kind"] == kind)]
            return {"seq": self.event_seq, "events": evs[-MAX_EVENTS_RETURNED:]}

    def trace(self, rid, asn):
        with self._lock:
            tr = self.traces.get(self.trace_ids.get(rid))
            if tr is None:
                return None
            hops = []
            for h in tr["hops"]:
                if not isinstance(h, dict):
                    continue
                host = h.get("host") if isinstance(h.get("host"), str) else ""
                hops.append({"n": h.get("n"), "host": host, "asn": asn.lookup(host) if asn else None,
                             "loss": _num(h.get("loss")), "avg": _num(h.get("avg")),
                             "best": _num(h.get("best")), "worst": _num(h.get("worst"))})
            return {"id": rid, "t": tr["t"], "source": tr["source"], "hops": hops,
                    "routes": list(reversed(tr["routes"]))}


class Dashboard:
    """The page and its JSON for one DevCenter."""

    def __init__(self, center):
        self.center = center
        self.store = Store(self._type_of)
        self._names = (None, {})
        self._asn = (None, None)

    def handles(self, path):
        return path in STATIC or path.startswith("/dash/")

    def _check_names(self):
        """(probe name, check id) -> {"name", "address", "type"} from the
        configurations the center hands out, read again when they change."""
        c = self.center
        key = (c._config_rev, tuple((p.name, id(p.config)) for p in c._probes.values()),
               id(getattr(c, "_raw_config", None)))
        if self._names[0] == key:
            return self._names[1]
        names = {}
        for p in c.probes():
            try:
                cfg = c.config_for(p["token"])
            except (ValueError, TypeError):
                continue
            common = cfg.get("thresholds") if isinstance(cfg, dict) else None
            for chk in cfg.get("checks") or [] if isinstance(cfg, dict) else []:
                if isinstance(chk, dict) and isinstance(chk.get("id"), int):
                    names[(p["name"], chk["id"])] = {"name": _text(chk.get("name"), 100),
                                                     "address": _text(chk.get("address"), 200),
                                                     "type": _text(chk.get("type"), 20),
                                                     "thresholds": thresholds(common, chk.get("thresholds"))}
        self._names = (key, names)
        return names

    def _type_of(self, probe, cid):
        with self.center._lock:
            return (self._check_names().get((probe, cid)) or {}).get("type")

    def _asn_table(self):
        asn = self.center._asn
        if asn is None:
            return None
        if self._asn[0] != asn[1]:
            self._asn = (asn[1], AsnLookup(asn[0]))
        return self._asn[1]

    def serve(self, method, path, query):
        """(status, headers, body bytes) for a request of the page."""
        if method not in ("GET", "HEAD"):
            return self._json(405, {"error": "method not allowed"}, {"Allow": "GET"})
        if path in STATIC:
            name, ctype = STATIC[path]
            try:
                with open(os.path.join(WEB, name), "rb") as f:   # an absolute name stays absolute
                    data = f.read()
            except OSError:
                return self._json(404, {"error": "not installed: %s" % name})
            return 200, dict(SECURITY_HEADERS, **{"Content-Type": ctype}), data
        q = {k: v[-1] for k, v in query.items()}
        with self.center._lock:
            names = self._check_names()
            asn = self._asn_table()
        if path == "/dash/api/overview":
            if "v" in q and _int(q["v"], -1, -1, 1 << 62) == self.store.version:
                return self._json(200, {"unchanged": True, "version": self.store.version, "now": time.time()})
            per = _int(q.get("per"), DEFAULT_PAGE, 1, MAX_PAGE)
            return self._json(200, self.store.overview(names, _int(q.get("page"), 0, 0, 1 << 30), per,
                                                       q.get("q", "")))
        if path == "/dash/api/series":
            ids = [i for i in q.get("ids", "").split(",") if i][:MAX_SERIES_PER_REQUEST]
            return self._json(200, {"series": self.store.series(ids, names)})
        if path == "/dash/api/events":
            out = self.store.events_since(_int(q.get("since"), 0, 0, 1 << 62), q.get("kind") or None)
            out["events"] = [dict(e, name=(names.get((e["probe"], e["check_id"])) or {}).get("name"))
                             for e in out["events"]]
            return self._json(200, out)
        if path == "/dash/api/trace":
            tr = self.store.trace(q.get("id", ""), asn)
            return self._json(404, {"error": "no trace"}) if tr is None else self._json(200, tr)
        return self._json(404, {"error": "not found"})

    @staticmethod
    def _json(status, value, extra=None):
        body = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
        headers = dict(SECURITY_HEADERS, **{"Content-Type": "application/json"})
        headers.update(extra or {})
        return status, headers, body
