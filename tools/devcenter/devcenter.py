#!/usr/bin/python3
"""Development center for velto-probe.

A complete HTTP(S) center for the probe, written with the Python standard
library only.  It serves every endpoint the probe talks to, checks bearer
tokens, records every request it receives (append-only JSON lines plus
in-memory views), and can be steered through a control interface: HTTP
under "/_control/" on the same port, or the methods of `DevCenter` when it
runs inside a test process.

Run `devcenter.py --help` for the command line; README.md next to this file
describes the control interface.
"""

import argparse
import base64
import copy
import fnmatch
import gzip
import hashlib
import hmac
import http.client
import http.server
import ipaddress
import itertools
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

from dashboard import Dashboard, host_allowed

CONTROL_PREFIX = "/_control/"
MAX_BODY = 256 * 1024 * 1024
IDLE_TIMEOUT_S = 120.0
TLS_HANDSHAKE_S = 10.0

TOKEN_RE = re.compile(r"^velto_[0-9a-f]{48}$")
PACKAGE_RE = re.compile(r"^velto-probe-(.+)\.tar\.gz$")
# The name `make package` gives a release, with the meta that
# tools/release/sign writes beside it (velto-probe_v<version>_linux.json);
# a package that trusts the test key is marked velto-probe_v<version>_linux-testkey.
RELEASE_PACKAGE_RE = re.compile(r"^velto-probe_v(.+?)_linux(-testkey)?\.tar\.gz$")

# Request headers kept in the record.
RECORDED_HEADERS = (
    "Host", "User-Agent", "Accept", "Accept-Encoding", "Authorization",
    "Content-Type", "Content-Encoding", "Content-Length", "Transfer-Encoding",
    "Idempotency-Key", "If-None-Match", "Range", "Connection", "Expect",
)

# Enrollment members that must be present as non-empty strings.
ENROLL_REQUIRED = ("token", "name", "country", "city", "email")

DEFAULT_CONFIG = {
    "intervals": {"heartbeat": 60, "config_refresh_h": 12, "metrics_flush": 30},
    "ping": {"cycle_s": 10, "count": 3, "batch": 500, "max_pps": 500},
    "mtr": {"interval_s": 900, "count": 10},
    "thresholds": {},
    "queue": {"max_age_h": 48, "max_mb": 200},
    "checks": [],
    "canaries": [],
    "firewall": {"center_v4": ["127.0.0.1"], "center_v6": ["::1"],
                 "peers_v4": [], "peers_v6": []},
    "iperf_enabled": False,
    "desired_version": "",
}


def _now():
    return time.time()


def mask_secret(text):
    """A token as it may appear in a file: enough to tell two apart."""
    if not text:
        return text
    return text[:10] + "…" if len(text) > 14 else "…"


def _for_file(rec):
    """The record line as written to the file: the bearer token masked and
    a readable UTC time beside the epoch."""
    out = dict(rec)
    if out.get("token"):
        out["token"] = mask_secret(out["token"])
    headers = out.get("headers")
    if isinstance(headers, dict) and "Authorization" in headers:
        headers = dict(headers)
        auth = headers["Authorization"]
        scheme, _, secret = auth.partition(" ")
        headers["Authorization"] = (scheme + " " + mask_secret(secret)) if secret else mask_secret(auth)
        out["headers"] = headers
    if isinstance(out.get("time"), (int, float)):
        out["time_utc"] = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(out["time"])) + \
            ".%03dZ" % int((out["time"] % 1) * 1000)
    return out


def _json_bytes(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def _quoted_tag(prefix, data):
    return '"%s-%s"' % (prefix, hashlib.sha256(data).hexdigest()[:20])


def _tag_matches(header, tag):
    """If-None-Match against one entity tag (weak comparison, "*" matches)."""
    if not header or not tag:
        return False
    bare = tag[2:] if tag.startswith("W/") else tag
    for part in header.split(","):
        part = part.strip()
        if part == "*":
            return True
        if part.startswith("W/"):
            part = part[2:]
        if part == bare or part.strip('"') == bare.strip('"'):
            return True
    return False


def _version_key(v):
    return [(0, int(p), "") if p.isdigit() else (1, 0, p)
            for p in re.split(r"[.\-+]", v)]


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host.split("%")[0]).is_loopback
    except ValueError:
        return host == "localhost"


class Probe:
    """One probe known to the center, keyed by its token."""

    def __init__(self, token, probe_id, name="", status="online", org=""):
        self.token = token
        self.probe_id = probe_id
        self.name = name or "probe-%d" % probe_id
        self.status = status
        self.org = org
        self.enrolled = None        # the enrollment body, when enrolled here
        self.registered = 0         # successful registrations
        self.config = None          # per-probe configuration, else the default
        self.reply = {}             # heartbeat reply overrides for this probe

    def view(self):
        return {"token": self.token, "probe_id": self.probe_id, "name": self.name,
                "status": self.status, "org": self.org,
                "registered": self.registered,
                "enrolled": self.enrolled is not None}


class Fault:
    """An injected misbehaviour for requests whose path matches `path`."""

    _ids = itertools.count(1)

    def __init__(self, path="*", method=None, count=1, status=None, body=None,
                 drop=False, reset=False, delay=0.0, cut_after=None):
        self.id = next(Fault._ids)
        self.path = path
        self.method = method.upper() if method else None
        self.count = count          # None: every matching request
        self.status = status
        self.body = body
        self.drop = drop
        self.reset = reset
        self.delay = float(delay or 0.0)
        self.cut_after = cut_after
        self.hits = 0

    def matches(self, method, path):
        if self.count is not None and self.count <= 0:
            return False
        if self.method and self.method != method:
            return False
        return fnmatch.fnmatchcase(path, self.path)

    def view(self):
        return {"id": self.id, "path": self.path, "method": self.method,
                "count": self.count, "status": self.status, "drop": self.drop,
                "reset": self.reset, "delay": self.delay,
                "cut_after": self.cut_after, "hits": self.hits}


class Reply:
    def __init__(self, status, body=b"", headers=None, ctype="application/json"):
        self.status = status
        self.headers = dict(headers or {})
        if isinstance(body, (dict, list)):
            body = _json_bytes(body)
        elif isinstance(body, str):
            body = body.encode()
        self.body = body
        if ctype and body and "Content-Type" not in self.headers:
            self.headers["Content-Type"] = ctype


class _SlowBody(bytes):
    """A release body sent in pieces of `chunk` bytes, `pause` seconds apart."""

    def __new__(cls, data, chunk, pause):
        b = super().__new__(cls, data)
        b.chunk, b.pause = max(1, int(chunk)), float(pause)
        return b


def _err(status, text):
    return Reply(status, {"error": text})


class DevCenter:
    """The center: server, state, control operations and record queries."""

    def __init__(self, host="127.0.0.1", port=0, tls_cert=None, tls_key=None,
                 record=None, config=None, tokens=(), asn=None,
                 release_dir=None, org_keys=(), allow_remote=False,
                 verbose=False):
        if not allow_remote and not _is_loopback(host):
            raise ValueError("refusing to listen on non-loopback address %s" % host)
        self.host = host
        self.port = port
        self.tls = bool(tls_cert)
        self._ctx = None
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key or None)
            ctx.set_alpn_protocols(["http/1.1"])
            self._ctx = ctx
        self.verbose = verbose
        self.record_path = os.fspath(record) if record else None
        self._record_file = None
        self._lock = threading.RLock()
        self._current = threading.local()
        self._rec_lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._outage = None
        self._outage_timer = None
        self._conns = {}            # connection id -> connection info
        self._live = {}             # connection id -> socket
        self._conn_ids = itertools.count(1)
        self._probe_ids = itertools.count(1)
        self._cmd_ids = itertools.count(1)
        self._base_config = copy.deepcopy(config if config is not None else DEFAULT_CONFIG)
        self._initial_tokens = list(tokens)
        self._org_keys = set(org_keys)
        self.gzip_responses = False
        self._asn = None
        self._releases = {}
        self._release_order = []
        self.dashboard = Dashboard(self)
        self._dash_server = None
        self._reset_state()
        if asn is not None:
            self.set_asn(open(asn, "rb").read() if isinstance(asn, (str, os.PathLike)) else asn)
        if release_dir:
            self.load_release_dir(release_dir)

    # ------------------------------------------------------------------
    # lifecycle

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    @property
    def url(self):
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s://%s:%d" % (self.scheme, host, self.port)

    def start(self):
        if self.record_path:
            d = os.path.dirname(self.record_path)
            if d:
                os.makedirs(d, exist_ok=True)
            self._record_file = open(self.record_path, "a", encoding="utf-8")
        self._stopping.clear()
        self._listen()
        return self

    def stop(self):
        self._stopping.set()
        with self._lock:
            if self._outage_timer:
                self._outage_timer.cancel()
                self._outage_timer = None
        self._unlisten()
        self._close_connections()
        self.stop_dashboard()
        with self._rec_lock:
            if self._record_file:
                self._record_file.close()
                self._record_file = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _listen(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        server = _Server((self.host, self.port), _Handler, family)
        server.center = self
        self.port = server.server_address[1]
        thread = threading.Thread(target=server.serve_forever,
                                  kwargs={"poll_interval": 0.05},
                                  name="devcenter-%d" % self.port, daemon=True)
        with self._lock:
            self._server, self._thread = server, thread
        thread.start()

    def serve_dashboard(self, host="127.0.0.1", port=0):
        """Serve the dashboard alone on a listener of its own (plain HTTP,
        loopback); returns its URL.  The socket belongs to the network
        namespace of the thread that calls this, so the demo opens it on
        the host before moving into its private namespace."""
        if not _is_loopback(host):
            raise ValueError("the dashboard listens on loopback addresses only")
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        server = _Server((host, port), _Handler, family)
        server.center = self
        server.dashboard_only = True
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                  name="devcenter-dash-%d" % server.server_address[1], daemon=True)
        self._dash_server = (server, thread)
        thread.start()
        name = "[%s]" % host if ":" in host else host
        return "http://%s:%d/" % (name, server.server_address[1])

    def stop_dashboard(self):
        dash, self._dash_server = self._dash_server, None
        if dash:
            dash[0].shutdown()
            dash[0].server_close()
            dash[1].join(5)

    def _unlisten(self):
        with self._lock:
            server, thread = self._server, self._thread
            self._server = self._thread = None
        if server:
            server.shutdown()
            server.server_close()
            thread.join(5)

    def _close_connections(self):
        # The connection that asked for this (a control request) stays open.
        current = getattr(self._current, "conn", None)
        with self._lock:
            socks = [s for cid, s in self._live.items() if cid != current]
        for s in socks:
            _shutdown(s)

    # ------------------------------------------------------------------
    # control: state

    def _reset_state(self):
        with self._lock:
            self._config_default = copy.deepcopy(self._base_config)
            self._config_rev = 1
            self._probes = {}
            self._names_taken = set()
            self._reply_default = {}
            self._commands = []      # all commands ever queued
            self._faults = []
            self._records = []
            self._idem = {}
            self._duplicates = 0
            self._conns = {cid: c for cid, c in self._conns.items() if cid in self._live}
            for c in self._conns.values():
                c["requests"] = 0
            self._enroll_status = "online"
            for t in self._initial_tokens:
                self._add_probe(t)

    def reset(self):
        """Forget probes, commands, faults and records; keep assets and releases.

        The record file is append-only and is never truncated."""
        self.end_outage()
        self._reset_state()
        self.dashboard.store.reset()
        return {"ok": True}

    def _add_probe(self, token, name="", status="online", org=""):
        p = self._probes.get(token)
        if p is None:
            p = Probe(token, next(self._probe_ids), name, status, org)
            self._probes[token] = p
            self._names_taken.add(p.name)
        return p

    def add_token(self, token, name="", status="online"):
        """Accept `token` as a probe's token; returns the probe's view."""
        with self._lock:
            return self._add_probe(token, name, status).view()

    def revoke_token(self, token):
        """Forget a probe: its token gets 401 from now on."""
        with self._lock:
            p = self._probes.pop(token, None)
            if p:
                self._names_taken.discard(p.name)
            return {"revoked": p is not None}

    def probes(self):
        with self._lock:
            return [p.view() for p in self._probes.values()]

    def add_org_key(self, key):
        with self._lock:
            self._org_keys.add(key)
        return {"ok": True}

    def take_name(self, name):
        """Mark a probe name as taken, so that enrolling under it gets 409."""
        with self._lock:
            self._names_taken.add(name)
        return {"ok": True}

    def set_enroll_status(self, status):
        """Status given to newly enrolled probes ("online", "pending", ...)."""
        with self._lock:
            self._enroll_status = status
        return {"ok": True}

    def set_config(self, config, token=None, reload=False):
        """Set the configuration handed out to one probe (by token) or to all.

        Members the configuration leaves out are filled when served:
        "probe_id", "name", "status" from the probe, "config_rev" from a
        counter raised on every change, "etag" from the content, "asn_etag"
        from the ASN asset, "server_time" from the clock.  With `reload` the
        next heartbeat answer carries "reload_config": true."""
        with self._lock:
            self._config_rev += 1
            if token is None:
                self._config_default = copy.deepcopy(config)
                if reload:
                    for p in self._probes.values():
                        p.reply["reload_config"] = True
            else:
                p = self._probe_or_fail(token)
                p.config = copy.deepcopy(config)
                if reload:
                    p.reply["reload_config"] = True
        return {"config_rev": self._config_rev}

    def config_for(self, token=None):
        """The configuration as it would be served to `token` now."""
        with self._lock:
            return json.loads(self._serve_config(self._probes.get(token))[0])

    def _probe_or_fail(self, token):
        p = self._probes.get(token)
        if p is None:
            raise KeyError("unknown token")
        return p

    def _serve_config(self, probe):
        raw = self._raw_config_reply()
        if raw is not None:
            return raw
        cfg = copy.deepcopy(probe.config if probe and probe.config is not None
                            else self._config_default)
        if probe:
            cfg.setdefault("probe_id", probe.probe_id)
            cfg.setdefault("name", probe.name)
            cfg.setdefault("status", probe.status)
        cfg.setdefault("config_rev", self._config_rev)
        if self._asn is not None:
            cfg.setdefault("asn_etag", self._asn[1])
        if "etag" not in cfg:
            cfg["etag"] = _quoted_tag("c", _json_bytes(
                {k: v for k, v in sorted(cfg.items()) if k != "server_time"}))
        cfg.setdefault("server_time", _now())
        return _json_bytes(cfg), cfg["etag"]

    def set_heartbeat_reply(self, token=None, **flags):
        """Heartbeat answer overrides: reload_config (given once, then cleared),
        commands_pending (forced value; None lets queued commands decide),
        status (the probe's status on the center)."""
        with self._lock:
            target = self._reply_default if token is None else self._probe_or_fail(token).reply
            for k, v in flags.items():
                if k not in ("reload_config", "commands_pending", "status"):
                    raise ValueError("unknown heartbeat flag %s" % k)
                if k == "reload_config" and token is None:
                    # said once to every probe known now
                    for p in self._probes.values():
                        p.reply[k] = bool(v)
                    continue
                if k == "status" and token is not None:
                    self._probes[token].status = v
                if v is None:
                    target.pop(k, None)
                else:
                    target[k] = v
        return {"ok": True}

    def queue_command(self, type, payload=None, token=None):
        """Queue a command for one probe (or for whichever probe polls first)."""
        with self._lock:
            cmd = {"id": next(self._cmd_ids), "type": type, "payload": payload,
                   "token": token, "queued": _now(), "delivered_to": None,
                   "result": None}
            self._commands.append(cmd)
            return {"id": cmd["id"]}

    def commands(self):
        with self._lock:
            return copy.deepcopy(self._commands)

    def _pending_for(self, token):
        return [c for c in self._commands
                if c["delivered_to"] is None and c["token"] in (None, token)]

    def set_asn(self, data, etag=None):
        """Serve `data` as the ASN asset (None: 404)."""
        with self._lock:
            if data is None:
                self._asn = None
                return {"etag": None}
            if isinstance(data, str):
                data = data.encode()
            self._asn = (bytes(data), etag or _quoted_tag("a", data))
            return {"etag": self._asn[1]}

    def set_gzip_responses(self, on=True):
        """Compress JSON answers for clients that accept gzip."""
        self.gzip_responses = bool(on)
        return {"ok": True}

    # releases ---------------------------------------------------------

    def add_release(self, version, data, meta=None, filename=None):
        """Publish a release package; `meta` overrides members of its meta
        record (e.g. "signature", or a wrong "sha256" for a test)."""
        if isinstance(data, str):
            data = data.encode()
        filename = filename or "velto-probe-%s.tar.gz" % version
        with self._lock:
            self._releases[version] = {"file": filename, "data": bytes(data),
                                       "meta": dict(meta or {}),
                                       "published": _now()}
            if version in self._release_order:
                self._release_order.remove(version)
            self._release_order.append(version)
        return {"version": version, "file": filename}

    def load_release_dir(self, path):
        """Publish every velto-probe-<version>.tar.gz of a directory, with
        the meta overrides of velto-probe-<version>.json beside it."""
        found = []
        for name in sorted(os.listdir(path), key=lambda n: _version_key(
                PACKAGE_RE.match(n).group(1)) if PACKAGE_RE.match(n) else []):
            m = PACKAGE_RE.match(name)
            if not m:
                continue
            version = m.group(1)
            meta = {}
            mpath = os.path.join(path, "velto-probe-%s.json" % version)
            if os.path.exists(mpath):
                with open(mpath, encoding="utf-8") as f:
                    meta = json.load(f)
            with open(os.path.join(path, name), "rb") as f:
                self.add_release(version, f.read(), meta, name)
            found.append(version)
        found += self._load_signed_releases(path)
        return {"versions": found}

    def _load_signed_releases(self, path):
        """Packages named as `make package` names them, each with the signed
        meta of tools/release/sign beside it (members override the meta)."""
        found = []
        for name in sorted(os.listdir(path)):
            m = RELEASE_PACKAGE_RE.match(name)
            if not m:
                continue
            meta = {}
            mpath = os.path.join(path, name[:-len(".tar.gz")] + ".json")
            if os.path.exists(mpath):
                with open(mpath, encoding="utf-8") as f:
                    meta = json.load(f)
            version = meta.get("version", m.group(1))
            with open(os.path.join(path, name), "rb") as f:
                self.add_release(version, f.read(), meta, name)
            found.append(version)
        return found

    def slow_releases(self, bytes_per_s, count=None):
        """Send the next `count` release files (None: all; 0 ends it) at
        about `bytes_per_s`, in ten pieces a second."""
        with self._lock:
            self._slow_releases = (float(bytes_per_s), count)
        return {"ok": True}

    def _pace(self, data):
        with self._lock:
            rate, count = getattr(self, "_slow_releases", (0, 0))
            if not rate or count == 0:
                return data
            if count is not None:
                self._slow_releases = (rate, count - 1)
        return _SlowBody(data, rate / 10, 0.1)

    def _latest(self):
        if not self._release_order:
            return None
        return max(self._release_order, key=_version_key)

    def _meta(self, version, base):
        rel = self._releases[version]
        data = rel["data"]
        meta = {
            "version": version, "os": "linux", "channel": "stable",
            "url": "%s/releases/%s" % (base, rel["file"]),
            "api_url": "%s/probe/releases/download/%s" % (base, rel["file"]),
            "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "signature": "", "min_installer": "", "pubkey": "", "notes": "",
            "published_at": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                          time.gmtime(rel["published"])),
        }
        meta.update(rel["meta"])
        return meta

    # faults -----------------------------------------------------------

    def inject(self, path="*", status=None, count=1, drop=False, reset=False,
               delay=0.0, body=None, cut_after=None, method=None):
        """Misbehave on the next `count` requests (None: all) whose path
        matches the glob `path`: answer `status` (with `body`), drop the
        connection without an answer (`reset`: with a TCP reset), stop the
        body after `cut_after` bytes, and/or wait `delay` seconds first.
        Faults apply in the order given, one per request."""
        f = Fault(path, method, count, status, body, drop, reset, delay, cut_after)
        with self._lock:
            self._faults.append(f)
        return {"id": f.id}

    def fail_next(self, path, status, count=1, body=None):
        return self.inject(path, status=status, count=count, body=body)

    def drop_next(self, path="*", count=1, reset=False):
        return self.inject(path, drop=True, reset=reset, count=count)

    def delay(self, path, seconds, count=None):
        return self.inject(path, delay=seconds, count=count)

    def unauthorized(self, path="*", count=1):
        return self.inject(path, status=401, count=count,
                           body={"error": "unauthorized"})

    def faults(self):
        with self._lock:
            return [f.view() for f in self._faults]

    def clear_faults(self):
        with self._lock:
            self._faults = []
        return {"ok": True}

    def _take_fault(self, method, path):
        with self._lock:
            for f in self._faults:
                if f.matches(method, path):
                    if f.count is not None:
                        f.count -= 1
                    f.hits += 1
                    return f
        return None

    def outage(self, mode="drop", seconds=None):
        """A full outage: "drop" accepts connections and closes them without
        an answer; "refuse" stops listening, so connections are refused.
        Open connections are closed.  Ends after `seconds` or end_outage()."""
        if mode not in ("drop", "refuse"):
            raise ValueError("outage mode is drop or refuse")
        with self._lock:
            if self._outage_timer:
                self._outage_timer.cancel()
                self._outage_timer = None
            previous, self._outage = self._outage, mode
            if seconds:
                self._outage_timer = threading.Timer(float(seconds), self.end_outage)
                self._outage_timer.daemon = True
                self._outage_timer.start()
        if mode == "refuse" and previous != "refuse":
            # Unlisten from a thread of our own: a control request asking for
            # this is itself served by the server being shut down.
            t = threading.Thread(target=self._unlisten, daemon=True)
            t.start()
            t.join(5)
        self._close_connections()
        return {"ok": True}

    def end_outage(self):
        with self._lock:
            if self._outage_timer and threading.current_thread() is not self._outage_timer:
                self._outage_timer.cancel()
            self._outage_timer = None
            previous, self._outage = self._outage, None
        if previous == "refuse" and not self._stopping.is_set():
            self._listen()
        return {"ok": True}

    # kicks ------------------------------------------------------------

    def kick(self, probe_url, token, nonce=None, ts=None):
        """Send a signed kick to a probe's kick API (loopback only)."""
        u = urllib.parse.urlsplit(probe_url)
        if not _is_loopback(u.hostname or ""):
            raise ValueError("kicks go to loopback addresses only")
        ts = int(ts if ts is not None else _now())
        nonce = nonce or secrets.token_hex(8)
        key = hashlib.sha256(token.encode()).hexdigest().encode()
        sign = hmac.new(key, ("%d.%s" % (ts, nonce)).encode(), hashlib.sha256).hexdigest()
        conn = http.client.HTTPConnection(u.hostname, u.port or 8710, timeout=10)
        try:
            conn.request("POST", "/kick", _json_bytes({"ts": ts, "nonce": nonce}),
                         {"Content-Type": "application/json", "X-Velto-Sign": sign})
            r = conn.getresponse()
            return {"status": r.status, "body": r.read().decode("utf-8", "replace")}
        finally:
            conn.close()

    # ------------------------------------------------------------------
    # record queries

    def records(self, path=None, method=None):
        """Every recorded request, optionally only those matching a path glob."""
        with self._lock:
            return [copy.deepcopy(r) for r in self._records
                    if (path is None or fnmatch.fnmatchcase(r["path"], path))
                    and (method is None or r["method"] == method.upper())]

    def _bodies(self, path, status_ok=True):
        with self._lock:
            return [copy.deepcopy(r["body"]) for r in self._records
                    if r["path"] == path and (not status_ok or r.get("accepted"))]

    def metrics_batches(self):
        """Accepted metrics batches, duplicates left out, in arrival order."""
        with self._lock:
            return [copy.deepcopy(r["body"]) for r in self._records
                    if r["path"] == "/probe/metrics" and r.get("accepted")
                    and not r.get("duplicate")]

    def metrics_rows(self, kind=None):
        """Rows of accepted metrics batches; kind "ping" or "check" for one list."""
        rows = []
        for b in self.metrics_batches():
            for k in ("ping", "check"):
                if kind in (None, k):
                    rows.extend((b or {}).get(k) or [])
        return rows

    def duplicates(self):
        """Metrics uploads refused as repeats of an Idempotency-Key."""
        with self._lock:
            return self._duplicates

    def events(self):
        out = []
        for b in self._bodies("/probe/events"):
            out.extend((b or {}).get("events") or [])
        return out

    def event_batches(self):
        return self._bodies("/probe/events")

    def heartbeats(self):
        return self._bodies("/probe/heartbeat")

    def registrations(self):
        return self._bodies("/probe/register")

    def enrollments(self):
        return self._bodies("/probe/enroll")

    def diags(self):
        return self._bodies("/probe/diag")

    def unenrollments(self):
        with self._lock:
            return [r.get("token") for r in self._records
                    if r["path"] == "/probe/unenroll" and r.get("accepted")]

    def command_results(self):
        with self._lock:
            return [{"id": c["id"], "type": c["type"], **c["result"]}
                    for c in self._commands if c["result"] is not None]

    def path_counts(self):
        """Requests received per path (every outcome, faults included)."""
        counts = {}
        with self._lock:
            for r in self._records:
                counts[r["path"]] = counts.get(r["path"], 0) + 1
        return counts

    def connections(self, path=None):
        """TCP connections seen since the last reset.  With a path glob, the
        number of distinct connections that carried such requests."""
        with self._lock:
            if path is not None:
                return len({r["conn"] for r in self._records
                            if fnmatch.fnmatchcase(r["path"], path)})
            return [dict(c) for c in self._conns.values() if not c.get("control")]

    def connections_per_client(self):
        """Distinct TCP connections per client address (control ones left out)."""
        out = {}
        with self._lock:
            for c in self._conns.values():
                if c.get("control"):
                    continue
                out[c["client"]] = out.get(c["client"], 0) + 1
        return out

    def state(self):
        """A summary of the center's state."""
        with self._lock:
            return {"url": self.url, "outage": self._outage,
                    "requests": len(self._records), "paths": self.path_counts(),
                    "duplicates": self._duplicates,
                    "connections": sum(1 for c in self._conns.values()
                                       if not c.get("control")),
                    "probes": [p.view() for p in self._probes.values()],
                    "faults": [f.view() for f in self._faults],
                    "pending_commands": sum(1 for c in self._commands
                                            if c["delivered_to"] is None),
                    "releases": list(self._release_order),
                    "asn_etag": self._asn[1] if self._asn else None}

    # ------------------------------------------------------------------
    # recording

    def _register_conn(self, sock, client):
        with self._lock:
            cid = next(self._conn_ids)
            self._conns[cid] = {"id": cid, "client": client[0], "port": client[1],
                                "opened": _now(), "closed": None, "requests": 0}
            self._live[cid] = sock
            return cid

    def _mark_control(self, cid):
        with self._lock:
            if cid in self._conns:
                self._conns[cid]["control"] = True

    def _close_conn(self, cid):
        with self._lock:
            self._live.pop(cid, None)
            if cid in self._conns:
                self._conns[cid]["closed"] = _now()

    def _record(self, rec):
        with self._lock:
            self._records.append(rec)
            if rec["conn"] in self._conns:
                self._conns[rec["conn"]]["requests"] += 1
        self.dashboard.store.feed(rec)
        line = json.dumps(_for_file(rec), ensure_ascii=False, default=str)
        with self._rec_lock:
            if self._record_file:
                self._record_file.write(line + "\n")
                self._record_file.flush()

    # ------------------------------------------------------------------
    # endpoints

    def _route(self, req):
        """Returns a Reply for a request of the probe API."""
        path, method = req.path, req.method
        if path == "/probe/enroll":
            return self._only(method, "POST") or self._enroll(req)
        if path.startswith("/probe/releases/meta/"):
            return self._only(method, "GET") or self._release_meta(req)
        if path.startswith("/releases/") or path.startswith("/probe/releases/download/"):
            return self._only(method, "GET") or self._release_file(req)
        if not path.startswith("/probe/"):
            return _err(404, "not found")
        probe = self._authorise(req)
        if probe is None:
            return _err(401, "unauthorized")
        req.rec["probe"] = probe.name
        handlers = {
            "/probe/register": ("POST", self._register),
            "/probe/config": ("GET", self._config),
            "/probe/heartbeat": ("POST", self._heartbeat),
            "/probe/commands": ("GET", self._commands_get),
            "/probe/assets/asn.dat": ("GET", self._asn_get),
            "/probe/unenroll": ("POST", self._unenroll),
            "/probe/metrics": ("POST", self._metrics),
            "/probe/events": ("POST", self._events),
            "/probe/diag": ("POST", self._diag),
        }
        m = re.match(r"^/probe/commands/(\d+)/result$", path)
        if m:
            return self._only(method, "POST") or self._command_result(req, probe, int(m.group(1)))
        if path not in handlers:
            return _err(404, "not found")
        want, fn = handlers[path]
        return self._only(method, want) or fn(req, probe)

    @staticmethod
    def _only(method, want):
        if method != want:
            return Reply(405, {"error": "method not allowed"}, {"Allow": want})
        return None

    def _authorise(self, req):
        auth = req.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        token = auth[len("Bearer "):].strip()
        req.rec["token"] = token
        with self._lock:
            return self._probes.get(token)

    def _json_body(self, req, want=dict):
        if req.body_error:
            return None, _err(400, req.body_error)
        if req.json is _NOJSON:
            return None, _err(400, "bad json")
        if want is not None and not isinstance(req.json, want):
            return None, _err(400, "expected a json object")
        return req.json, None

    def _register(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        with self._lock:
            probe.registered += 1
            data, tag = self._serve_config(probe)
        return Reply(200, data, {"ETag": tag})

    def _config(self, req, probe):
        with self._lock:
            data, tag = self._serve_config(probe)
        if _tag_matches(req.headers.get("If-None-Match"), tag):
            return Reply(304, b"", {"ETag": tag})
        return Reply(200, data, {"ETag": tag})

    def _heartbeat(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        with self._lock:
            flags = dict(self._reply_default)
            flags.update(probe.reply)
            reload = bool(flags.get("reload_config", False))
            # reload_config is said once, then cleared.
            probe.reply.pop("reload_config", None)
            pending = flags.get("commands_pending")
            if pending is None:
                pending = bool(self._pending_for(probe.token))
            status = flags.get("status") or probe.status
        return Reply(200, {"reload_config": reload, "commands_pending": bool(pending),
                           "server_time": _now(), "status": status})

    def _commands_get(self, req, probe):
        with self._lock:
            out = []
            for c in self._pending_for(probe.token):
                c["delivered_to"] = probe.token
                c["delivered"] = _now()
                out.append({"id": c["id"], "type": c["type"], "payload": c["payload"]})
        return Reply(200, {"commands": out})

    def _command_result(self, req, probe, cid):
        body, err = self._json_body(req)
        if err:
            return err
        if not isinstance(body.get("ok"), bool) or "result" not in body:
            return _err(400, "expected ok and result")
        with self._lock:
            cmd = next((c for c in self._commands if c["id"] == cid
                        and c["delivered_to"] == probe.token), None)
            if cmd is None:
                return _err(404, "unknown command")
            cmd["result"] = {"ok": body["ok"], "result": body["result"],
                             "probe": probe.name, "t": _now()}
        return Reply(200, {"ok": True})

    def _asn_get(self, req, probe):
        with self._lock:
            asn = self._asn
        if asn is None:
            return _err(404, "no asn table")
        data, tag = asn
        if _tag_matches(req.headers.get("If-None-Match"), tag):
            return Reply(304, b"", {"ETag": tag})
        return Reply(200, data, {"ETag": tag}, "application/octet-stream")

    def _unenroll(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        self.revoke_token(probe.token)
        return Reply(200, {"ok": True})

    def _metrics(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        for k in ("ping", "check"):
            if not isinstance(body.get(k), list):
                return _err(400, "metrics batch needs lists ping and check")
        key = req.headers.get("Idempotency-Key", "")
        with self._lock:
            if key and key in self._idem:
                self._duplicates += 1
                req.rec["duplicate"] = True
                return Reply(200, {"ok": True, "duplicate": True})
            if key:
                self._idem[key] = _now()
        return Reply(200, {"ok": True, "rows": len(body["ping"]) + len(body["check"])})

    def _events(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        if not isinstance(body.get("events"), list):
            return _err(400, "events batch needs a list events")
        return Reply(200, {"ok": True, "events": len(body["events"])})

    def _diag(self, req, probe):
        body, err = self._json_body(req)
        if err:
            return err
        return Reply(200, {"ok": True})

    def _enroll(self, req):
        body, err = self._json_body(req)
        if err:
            return err
        for k in ENROLL_REQUIRED:
            if not isinstance(body.get(k), str) or not body[k]:
                return _err(400, "missing %s" % k)
        token, name, org = body["token"], body["name"], body.get("org", "")
        if not TOKEN_RE.match(token):
            return _err(400, "bad token")
        with self._lock:
            if org and org not in self._org_keys:
                return _err(404, "unknown organization key")
            if name in self._names_taken:
                return _err(409, "name already taken")
            if token in self._probes:
                return _err(409, "token already enrolled")
            p = self._add_probe(token, name, self._enroll_status, org)
            p.enrolled = body
            req.rec["token"] = token
            req.rec["probe"] = p.name
            return Reply(200, {"probe_id": p.probe_id, "name": p.name, "status": p.status})

    def _release_meta(self, req):
        version = urllib.parse.unquote(req.path[len("/probe/releases/meta/"):])
        os_name = req.query.get("os", ["linux"])[0]
        with self._lock:
            if version == "latest":
                version = self._latest()
            if os_name != "linux" or version not in self._releases:
                return _err(404, "no such release")
            host = req.headers.get("Host") or urllib.parse.urlsplit(self.url).netloc
            return Reply(200, self._meta(version, "%s://%s" % (self.scheme, host)))

    def _release_file(self, req):
        name = urllib.parse.unquote(req.path.rsplit("/", 1)[-1])
        with self._lock:
            rel = next((r for r in self._releases.values() if r["file"] == name), None)
        if rel is None:
            return _err(404, "no such file")
        data = rel["data"]
        size = len(data)
        rng = _parse_range(req.headers.get("Range"), size)
        ctype = "application/gzip"
        if rng is None:
            return Reply(200, self._pace(data), {"Accept-Ranges": "bytes"}, ctype)
        if rng == "unsatisfiable":
            return Reply(416, b"", {"Content-Range": "bytes */%d" % size})
        start, end = rng
        return Reply(206, self._pace(data[start:end + 1]),
                     {"Content-Range": "bytes %d-%d/%d" % (start, end, size),
                      "Accept-Ranges": "bytes"}, ctype)

    # ------------------------------------------------------------------
    # control over HTTP

    # Methods callable as /_control/<name>: POST with a JSON object of
    # keyword arguments; the query methods also answer GET with the query
    # string as arguments.  Bytes travel as base64 under "<name>_b64".
    CONTROL_METHODS = {
        "reset", "add_token", "revoke_token", "probes", "add_org_key", "take_name",
        "set_enroll_status", "set_config", "config_for", "set_heartbeat_reply",
        "queue_command", "commands", "set_asn", "set_gzip_responses",
        "add_release", "load_release_dir", "inject", "fail_next", "drop_next",
        "delay", "unauthorized", "faults", "clear_faults", "outage", "end_outage",
        "kick", "records", "metrics_batches", "metrics_rows", "duplicates",
        "events", "event_batches", "heartbeats", "registrations", "enrollments",
        "diags", "unenrollments", "command_results", "path_counts",
        "connections", "connections_per_client", "state",
        "slow_releases",
    }

    def _control(self, req):
        name = req.path[len(CONTROL_PREFIX):].strip("/")
        if name == "":
            return Reply(200, {"result": sorted(self.CONTROL_METHODS)})
        if name not in self.CONTROL_METHODS:
            return _err(404, "unknown control %s" % name)
        if req.method == "GET":
            kwargs = {k: v[-1] for k, v in req.query.items()}
        elif req.method == "POST":
            if req.raw and req.json is _NOJSON:
                return _err(400, "bad json")
            kwargs = req.json if req.raw else {}
            if not isinstance(kwargs, dict):
                return _err(400, "expected a json object of arguments")
        else:
            return _err(405, "method not allowed")
        for k in [k for k in kwargs if k.endswith("_b64")]:
            kwargs[k[:-4]] = base64.b64decode(kwargs.pop(k))
        try:
            result = getattr(self, name)(**kwargs)
        except (TypeError, ValueError, KeyError) as e:
            return _err(400, "%s: %s" % (name, e))
        return Reply(200, _json_bytes({"result": result}))


    # ------------------------------------------------------------------
    # hostile center: a raw configuration body

    # What a broken or hostile center could send: the body is served exactly
    # as given (not parsed, not completed) as the configuration of every
    # probe, at registration and on every fetch, until cleared with None.
    CONTROL_METHODS = CONTROL_METHODS | {"set_raw_config"}

    def set_raw_config(self, body=None, path=None):
        """Serve `body` (bytes or text), or the bytes of the file at `path`,
        verbatim as the configuration; neither clears it."""
        if path is not None:
            with open(path, "rb") as f:
                body = f.read()
        if isinstance(body, str):
            body = body.encode()
        with self._lock:
            self._raw_config = body
        return {"bytes": None if body is None else len(body)}

    def _raw_config_reply(self):
        raw = getattr(self, "_raw_config", None)
        if raw is None:
            return None
        return raw, _quoted_tag("r", raw)


_NOJSON = object()


def _shutdown(sock):
    # The plain socket operation, also for TLS sockets: it only ends the
    # TCP stream and leaves the TLS object to the thread that owns it.
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def _parse_range(header, size):
    """(start, end) of a single byte range, "unsatisfiable", or None to
    answer with the whole body (no header, or one we do not serve)."""
    if not header:
        return None
    m = re.match(r"^\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*$", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        n = int(last)
        if n == 0:
            return "unsatisfiable"
        return (max(0, size - n), size - 1)
    start = int(first)
    end = size - 1 if last == "" else min(int(last), size - 1)
    if start >= size:
        return "unsatisfiable"
    if end < start:
        return None
    return (start, end)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128
    dashboard_only = False      # a listener that serves the page alone

    def __init__(self, addr, handler, family):
        self.address_family = family
        super().__init__(addr, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        e = sys.exc_info()[1]
        if isinstance(e, (ConnectionError, ssl.SSLError, socket.timeout, OSError)):
            return
        super().handle_error(request, client_address)


class _Request:
    pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devcenter"
    sys_version = ""
    timeout = IDLE_TIMEOUT_S

    def setup(self):
        self.center = self.server.center
        raw = self.request
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        if self.center._ctx is not None and not self.server.dashboard_only:
            raw.settimeout(TLS_HANDSHAKE_S)
            self.request = self.center._ctx.wrap_socket(raw, server_side=True)
        self.conn_id = self.center._register_conn(self.request, self.client_address)
        self.center._current.conn = self.conn_id
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.center._close_conn(self.conn_id)

    def log_message(self, fmt, *args):
        if self.center.verbose:
            sys.stderr.write("devcenter: %s %s\n" % (self.address_string(), fmt % args))

    # one entry point for every method
    def do_GET(self):
        self._serve()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "").lower()
        if "chunked" in te:
            chunks, total = [], 0
            while True:
                line = self.rfile.readline(1024)
                if not line:
                    raise ConnectionError("eof in chunked body")
                n = int(line.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += n
                if total > MAX_BODY:
                    raise ValueError("body too large")
                chunks.append(self.rfile.read(n))
                self.rfile.readline(1024)
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n > 0 else b""

    def _serve(self):
        c = self.center
        u = urllib.parse.urlsplit(self.path)
        req = _Request()
        req.method = self.command
        req.path = u.path
        req.query = urllib.parse.parse_qs(u.query)
        req.headers = self.headers
        try:
            req.raw = self._read_body()
        except ValueError:
            self._send(Reply(413, {"error": "body too large"}), None, close=True)
            return
        except (ConnectionError, OSError):
            self.close_connection = True
            return
        self._decode(req)

        # The dashboard only reads: neither recorded nor subject to faults.
        if self.server.dashboard_only or c.dashboard.handles(u.path):
            c._mark_control(self.conn_id)
            if not c.dashboard.handles(u.path):
                self._send(_err(404, "not found"), None)
                return
            if not host_allowed(self.headers.get("Host"), self.server.server_address[0]):
                self._send(_err(421, "the dashboard answers only under its own address"), None)
                return
            status, headers, body = c.dashboard.serve(req.method, u.path, req.query)
            self._send(Reply(status, body, headers, ctype=None), None)
            return

        if u.path.startswith(CONTROL_PREFIX):
            c._mark_control(self.conn_id)
            self._send(c._control(req), None)
            return

        req.rec = rec = {
            "time": _now(), "method": req.method, "path": req.path,
            "query": u.query, "client": self.client_address[0],
            "port": self.client_address[1], "conn": self.conn_id,
            "tls": c.tls,
            "headers": {h: self.headers[h] for h in RECORDED_HEADERS if h in self.headers},
            "body_bytes": len(req.raw), "body": req.body_view,
        }
        if req.body_error:
            rec["body_error"] = req.body_error

        if c._outage:
            rec.update(status=None, fault="outage")
            c._record(rec)
            self._drop(reset=False)
            return
        fault = c._take_fault(req.method, req.path)
        if fault and fault.delay > 0:
            if c._stopping.wait(fault.delay):
                self._drop(reset=False)
                return
        if fault and (fault.drop or fault.reset):
            rec.update(status=None, fault="reset" if fault.reset else "drop")
            c._record(rec)
            self._drop(fault.reset)
            return
        if fault and fault.status:
            body = fault.body if fault.body is not None else {"error": "injected %d" % fault.status}
            reply = Reply(fault.status, body)
            rec["fault"] = "status"
        else:
            try:
                reply = c._route(req)
            except Exception as e:  # a fault of ours: answer 500, keep serving
                reply = _err(500, "internal: %s" % e)
            rec["accepted"] = 200 <= reply.status < 300
            if fault:
                rec["fault"] = "delay" if fault.cut_after is None else "cut"
        rec["status"] = reply.status
        c._record(rec)
        self._send(reply, fault.cut_after if fault else None)

    def _decode(self, req):
        req.body_error = None
        req.json = _NOJSON
        data = req.raw
        enc = self.headers.get("Content-Encoding", "").strip().lower()
        if data and enc == "gzip":
            try:
                data = gzip.decompress(data)
            except (OSError, EOFError, zlib.error):
                req.body_error = "bad gzip"
                data = None
        elif data and enc not in ("", "identity"):
            req.body_error = "unsupported content-encoding %s" % enc
            data = None
        req.decoded = data
        req.body_view = None
        if data:
            try:
                req.json = json.loads(data)
                req.body_view = req.json
            except (ValueError, UnicodeDecodeError):
                req.body_view = {"raw_b64": base64.b64encode(data[:4096]).decode()}
        elif data == b"" and req.raw == b"":
            req.body_view = None

    def _drop(self, reset):
        self.close_connection = True
        try:
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
        _shutdown(self.connection)

    def _send_slowly(self, body):
        self.flush_headers()
        for i in range(0, len(body), body.chunk):
            if self.center._stopping.wait(body.pause):
                break
            self.wfile.write(bytes(body[i:i + body.chunk]))
            self.wfile.flush()

    def _send(self, reply, cut_after, close=False):
        c = self.center
        body = reply.body
        headers = dict(reply.headers)
        if (c.gzip_responses and body and reply.status not in (206, 416)
                and headers.get("Content-Type") == "application/json"
                and "gzip" in self.headers.get("Accept-Encoding", "").lower()):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
            headers["Vary"] = "Accept-Encoding"
        try:
            self.send_response(reply.status)
            for k, v in headers.items():
                self.send_header(k, v)
            if reply.status != 304:
                self.send_header("Content-Length", str(len(body)))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            # Headers and body leave in one write: two small writes would
            # meet the peer's delayed acknowledgement on a kept-alive link.
            self._headers_buffer.append(b"\r\n")
            if isinstance(body, _SlowBody) and cut_after is None and self.command != "HEAD":
                self._send_slowly(body)
                return
            if reply.status != 304 and self.command != "HEAD":
                self._headers_buffer.append(
                    body if cut_after is None else body[:int(cut_after)])
            self.flush_headers()
            self.wfile.flush()
            if cut_after is not None:
                self._drop(reset=False)
        except (ConnectionError, OSError):
            self.close_connection = True


# ----------------------------------------------------------------------
# command line

def main(argv=None):
    ap = argparse.ArgumentParser(
        prog="devcenter.py",
        description="Development center for velto-probe: serves the center API "
                    "over HTTP(S), records every request and can be steered "
                    "through /_control/ on the same port.")
    ap.add_argument("--host", default="127.0.0.1",
                    help="address to listen on (loopback: 127.x or ::1; default 127.0.0.1)")
    ap.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    ap.add_argument("--tls-cert", help="PEM certificate (chain) file; enables HTTPS")
    ap.add_argument("--tls-key", help="PEM private key file for --tls-cert")
    ap.add_argument("--record", metavar="FILE",
                    help="append one JSON line per request received to FILE")
    ap.add_argument("--config", metavar="JSON_FILE",
                    help="center configuration handed out to every probe")
    ap.add_argument("--token", action="append", default=[],
                    help="accept this probe token (repeatable)")
    ap.add_argument("--org-key", action="append", default=[],
                    help="organization key accepted at enrollment (repeatable)")
    ap.add_argument("--asn", metavar="FILE", help="file served as the ASN asset asn.dat")
    ap.add_argument("--release-dir", metavar="DIR",
                    help="directory of velto-probe-<version>.tar.gz packages "
                         "(optional velto-probe-<version>.json meta overrides)")
    ap.add_argument("--port-file", metavar="FILE",
                    help="write the chosen port to FILE once listening")
    ap.add_argument("--allow-remote", action="store_true",
                    help="allow a non-loopback --host (the control interface "
                         "has no authentication)")
    ap.add_argument("--dashboard-port", type=int, metavar="PORT",
                    help="also serve the dashboard alone on this loopback port (0: a free one)")
    ap.add_argument("-v", "--verbose", action="store_true", help="log every request to stderr")
    ap.add_argument("--raw-config", metavar="FILE",
                    help="hostile center: serve the bytes of FILE verbatim as every "
                         "probe's configuration (not parsed, not completed)")
    a = ap.parse_args(argv)
    if bool(a.tls_cert) != bool(a.tls_key):
        ap.error("--tls-cert and --tls-key go together")
    config = None
    if a.config:
        with open(a.config, encoding="utf-8") as f:
            config = json.load(f)
    try:
        center = DevCenter(a.host, a.port, a.tls_cert, a.tls_key, a.record, config,
                           a.token, a.asn, a.release_dir, a.org_key,
                           allow_remote=a.allow_remote, verbose=a.verbose)
        center.start()
        if a.raw_config:
            center.set_raw_config(path=a.raw_config)
    except (OSError, ValueError, ssl.SSLError) as e:
        print("devcenter: %s" % e, file=sys.stderr)
        return 1
    if a.port_file:
        tmp = a.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % center.port)
        os.replace(tmp, a.port_file)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print("devcenter listening on %s" % center.url, flush=True)
    if a.dashboard_port is not None:
        try:
            print("devcenter dashboard on %s" % center.serve_dashboard(a.host, a.dashboard_port), flush=True)
        except (OSError, ValueError) as e:
            print("devcenter: dashboard: %s" % e, file=sys.stderr)
    while not done.wait(0.5):
        pass
    center.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
