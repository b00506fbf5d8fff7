"""Tests of the development center, with http.client as the probe's stand-in."""

import gzip
import http.client
import json
import re
import shutil
import socket
import ssl
import subprocess
import time
import urllib.request

import pytest

from fixture import DevCenter, devcenter, devcenter_factory, start_process  # noqa: F401

TOKEN = "velto_" + "ab" * 24
OTHER = "velto_" + "cd" * 24


@pytest.fixture
def center(devcenter_factory):  # noqa: F811
    return devcenter_factory(tokens=[TOKEN])


def conn_to(c, timeout=5):
    if c.tls:
        ctx = ssl.create_default_context(cafile=c.cafile)
        return http.client.HTTPSConnection(c.host, c.port, timeout=timeout, context=ctx)
    return http.client.HTTPConnection(c.host, c.port, timeout=timeout)


def call(c, method, path, body=None, token=TOKEN, headers=None, gz=False, conn=None):
    """One exchange; returns (status, headers, body).  `conn` reuses a connection."""
    h = {"Accept": "application/json"}
    if token:
        h["Authorization"] = "Bearer " + token
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        h["Content-Type"] = "application/json"
        if gz:
            data = gzip.compress(data)
            h["Content-Encoding"] = "gzip"
    h.update(headers or {})
    own = conn is None
    conn = conn or conn_to(c)
    try:
        conn.request(method, path, data, h)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        if own:
            conn.close()


def jcall(*a, **kw):
    status, _, body = call(*a, **kw)
    return status, json.loads(body) if body else None


# --- endpoints ---------------------------------------------------------------

def test_register_hands_out_configured_config(center):
    center.set_config({"intervals": {"heartbeat": 15}, "checks": [{"id": 7, "type": "ping"}]})
    status, cfg = jcall(center, "POST", "/probe/register", {"version": "1.0"})
    assert status == 200
    assert cfg["intervals"] == {"heartbeat": 15}
    assert cfg["checks"] == [{"id": 7, "type": "ping"}]
    assert cfg["name"] == "probe-1" and isinstance(cfg["probe_id"], int)
    assert cfg["etag"] and cfg["config_rev"] >= 1
    assert center.registrations() == [{"version": "1.0"}]


def test_config_per_probe_overrides_default(center):
    center.add_token(OTHER, name="other")
    center.set_config({"name": "special", "ping": {"cycle_s": 5}}, token=OTHER)
    assert jcall(center, "GET", "/probe/config", token=OTHER)[1]["name"] == "special"
    assert jcall(center, "GET", "/probe/config")[1]["name"] == "probe-1"


def test_config_etag_and_304(center):
    status, h, body = call(center, "GET", "/probe/config")
    tag = json.loads(body)["etag"]
    assert status == 200 and h["ETag"] == tag
    status, h, body = call(center, "GET", "/probe/config", headers={"If-None-Match": tag})
    assert (status, body) == (304, b"")
    assert call(center, "GET", "/probe/config", headers={"If-None-Match": '"old"'})[0] == 200
    center.set_config({"ping": {"cycle_s": 7}})
    status, _, body = call(center, "GET", "/probe/config", headers={"If-None-Match": tag})
    assert status == 200 and json.loads(body)["etag"] != tag


def test_heartbeat_reply_flags(center):
    beat = {"version": "1.0", "config_rev": 1}
    assert jcall(center, "POST", "/probe/heartbeat", beat)[1] == {
        "reload_config": False, "commands_pending": False,
        "server_time": pytest.approx(time.time(), abs=5), "status": "online"}
    center.set_heartbeat_reply(reload_config=True, status="pending")
    first = jcall(center, "POST", "/probe/heartbeat", beat)[1]
    second = jcall(center, "POST", "/probe/heartbeat", beat)[1]
    assert (first["reload_config"], second["reload_config"]) == (True, False)
    assert first["status"] == second["status"] == "pending"
    assert len(center.heartbeats()) == 3


def test_commands_flow(center):
    cid = center.queue_command("update", {"version": "2.0"})["id"]
    assert jcall(center, "POST", "/probe/heartbeat", {})[1]["commands_pending"] is True
    status, body = jcall(center, "GET", "/probe/commands")
    assert body == {"commands": [{"id": cid, "type": "update", "payload": {"version": "2.0"}}]}
    assert jcall(center, "GET", "/probe/commands")[1] == {"commands": []}
    assert jcall(center, "POST", "/probe/heartbeat", {})[1]["commands_pending"] is False
    result = {"ok": True, "result": {"queued": "2.0"}}
    assert call(center, "POST", "/probe/commands/%d/result" % cid, result)[0] == 200
    assert call(center, "POST", "/probe/commands/999/result", result)[0] == 404
    assert call(center, "POST", "/probe/commands/%d/result" % cid, {"result": 1})[0] == 400
    assert center.command_results() == [
        {"id": cid, "type": "update", "ok": True, "result": {"queued": "2.0"},
         "probe": "probe-1", "t": pytest.approx(time.time(), abs=5)}]


def test_commands_for_one_probe_are_not_given_to_another(center):
    center.add_token(OTHER)
    center.queue_command("restart", token=OTHER)
    assert jcall(center, "GET", "/probe/commands")[1] == {"commands": []}
    assert len(jcall(center, "GET", "/probe/commands", token=OTHER)[1]["commands"]) == 1


def test_events_and_diag_gzip_bodies(center):
    events = {"events": [{"t": 1.5, "kind": "degraded", "check_id": 3, "family": 4,
                          "payload": {}}]}
    assert call(center, "POST", "/probe/events", events, gz=True)[0] == 200
    assert call(center, "POST", "/probe/diag", {"version": "1.0"}, gz=True)[0] == 200
    assert center.events() == events["events"]
    assert center.diags() == [{"version": "1.0"}]


@pytest.mark.parametrize("body,headers,status", [
    (b"not gzip", {"Content-Encoding": "gzip"}, 400),
    (gzip.compress(b"{not json"), {"Content-Encoding": "gzip"}, 400),
    (gzip.compress(b'{"ping": []}'), {"Content-Encoding": "gzip"}, 400),
    (b'{"ping": [], "check": []}', {}, 200),
], ids=["not gzip", "gzip of no JSON", "no check list", "plain JSON"])
def test_metrics_body_validation(center, body, headers, status):
    assert call(center, "POST", "/probe/metrics", body, headers=headers)[0] == status


def test_metrics_deduplicated_by_idempotency_key(center):
    batch = {"check": [], "ping": [{"t": 1.0, "check_id": 1, "family": 4, "ip": "127.0.0.1",
                                   "sent": 3, "recv": 3}]}
    for key in ("k1", "k1", "k2", ""):
        headers = {"Idempotency-Key": key} if key else {}
        status, _, body = call(center, "POST", "/probe/metrics", batch, gz=True, headers=headers)
        assert status == 200
    assert center.duplicates() == 1
    assert len(center.metrics_batches()) == 3
    assert center.metrics_rows("ping") == batch["ping"] * 3
    assert center.metrics_rows("check") == []
    dup = [r for r in center.records("/probe/metrics") if r.get("duplicate")]
    assert len(dup) == 1 and dup[0]["headers"]["Idempotency-Key"] == "k1"


AUTH_ENDPOINTS = [
    ("POST", "/probe/register", {}), ("GET", "/probe/config", None),
    ("POST", "/probe/heartbeat", {}), ("GET", "/probe/commands", None),
    ("POST", "/probe/commands/1/result", {"ok": True, "result": {}}),
    ("GET", "/probe/assets/asn.dat", None), ("POST", "/probe/unenroll", {}),
    ("POST", "/probe/metrics", {"ping": [], "check": []}),
    ("POST", "/probe/events", {"events": []}), ("POST", "/probe/diag", {}),
]


@pytest.mark.parametrize("method,path,body", AUTH_ENDPOINTS)
@pytest.mark.parametrize("token", [None, OTHER])
def test_unknown_token_gets_401(center, method, path, body, token):
    status, _, _ = call(center, method, path, body, token=token)
    assert status == 401
    assert center.records(path)[0]["status"] == 401


def test_unenroll_revokes_the_token(center):
    assert call(center, "POST", "/probe/unenroll", {})[0] == 200
    assert call(center, "POST", "/probe/heartbeat", {})[0] == 401
    assert center.unenrollments() == [TOKEN]


def test_asn_asset_etag(center):
    assert call(center, "GET", "/probe/assets/asn.dat")[0] == 404
    tag = center.set_asn(b"1.0.0.0/24 13335\n")["etag"]
    status, h, body = call(center, "GET", "/probe/assets/asn.dat")
    assert (status, h["ETag"], body) == (200, tag, b"1.0.0.0/24 13335\n")
    assert call(center, "GET", "/probe/assets/asn.dat", headers={"If-None-Match": tag})[0] == 304
    assert jcall(center, "GET", "/probe/config")[1]["asn_etag"] == tag


# --- enrollment --------------------------------------------------------------

def enroll_body(token=OTHER, name="newone", org=None):
    b = {"token": token, "name": name, "country": "UA", "city": "Kyiv",
         "email": "ops@example.org", "version": "1.0", "capabilities": {"ping": True}}
    if org is not None:
        b["org"] = org
    return b


def test_enroll_then_token_is_accepted(center):
    center.add_org_key("acme")
    status, resp = jcall(center, "POST", "/probe/enroll", enroll_body(org="acme"), token=None)
    assert status == 200
    assert resp == {"probe_id": resp["probe_id"], "name": "newone", "status": "online"}
    assert jcall(center, "POST", "/probe/register", {}, token=OTHER)[1]["name"] == "newone"
    assert center.enrollments()[0]["org"] == "acme"


@pytest.mark.parametrize("body,status", [
    (enroll_body(name="probe-1"), 409),                 # taken by the configured token
    (enroll_body(token=TOKEN, name="fresh"), 409),      # token already in use
    (enroll_body(org="nope"), 404),
    (enroll_body(token="velto_short"), 400),
    ({"token": OTHER, "name": "x"}, 400),
])
def test_enroll_refusals(center, body, status):
    assert call(center, "POST", "/probe/enroll", body, token=None)[0] == status
    assert call(center, "POST", "/probe/register", {}, token=OTHER)[0] == 401


def test_enroll_pending_status(center):
    center.set_enroll_status("pending")
    assert jcall(center, "POST", "/probe/enroll", enroll_body(), token=None)[1]["status"] == "pending"
    assert jcall(center, "POST", "/probe/heartbeat", {}, token=OTHER)[1]["status"] == "pending"


# --- releases ----------------------------------------------------------------

PACKAGE = bytes(range(256)) * 4


@pytest.fixture
def released(center):
    center.add_release("1.2.0", b"old")
    center.add_release("1.10.0", PACKAGE, meta={"signature": "ab" * 64})
    return center


def test_release_meta(released):
    status, meta = jcall(released, "GET", "/probe/releases/meta/latest?os=linux", token=None)
    assert status == 200 and meta["version"] == "1.10.0"
    assert meta["size"] == len(PACKAGE) and meta["signature"] == "ab" * 64
    assert meta["url"].startswith(released.url + "/")
    assert jcall(released, "GET", "/probe/releases/meta/9.9?os=linux", token=None)[0] == 404
    for url in (meta["url"], meta["api_url"]):
        path = url[len(released.url):]
        assert call(released, "GET", path, token=None)[2] == PACKAGE


@pytest.mark.parametrize("range_,status,content_range,part", [
    (None, 200, None, PACKAGE),
    ("bytes=10-", 206, "bytes 10-1023/1024", PACKAGE[10:]),
    ("bytes=2-5", 206, "bytes 2-5/1024", PACKAGE[2:6]),
    ("bytes=-4", 206, "bytes 1020-1023/1024", PACKAGE[-4:]),
    ("bytes=1024-", 416, "bytes */1024", b""),
    ("bytes=5000-", 416, "bytes */1024", b""),
    ("items=1-2", 200, None, PACKAGE),
])
def test_package_download_ranges(released, range_, status, content_range, part):
    headers = {"Range": range_} if range_ else {}
    st, h, body = call(released, "GET", "/releases/velto-probe-1.10.0.tar.gz",
                       token=None, headers=headers)
    assert (st, h.get("Content-Range"), body) == (status, content_range, part)
    assert int(h["Content-Length"]) == len(part)


def test_release_dir(devcenter_factory, tmp_path):  # noqa: F811
    d = tmp_path / "rel"
    d.mkdir()
    (d / "velto-probe-2.0.tar.gz").write_bytes(b"pkg")
    (d / "velto-probe-2.0.json").write_text('{"notes": "hello"}')
    c = devcenter_factory(release_dir=d)
    meta = jcall(c, "GET", "/probe/releases/meta/2.0?os=linux", token=None)[1]
    assert (meta["notes"], meta["size"]) == ("hello", 3)


# --- faults ------------------------------------------------------------------

@pytest.mark.parametrize("count", [1, 3])
def test_status_fault_for_next_n_then_normal(center, count):
    center.fail_next("/probe/heartbeat", 503, count=count, body="busy")
    seen = [call(center, "POST", "/probe/heartbeat", {}) for _ in range(count + 1)]
    assert [s for s, _, _ in seen] == [503] * count + [200]
    assert seen[0][2] == b"busy"
    assert call(center, "GET", "/probe/config")[0] == 200   # other paths unaffected
    assert [r["status"] for r in center.records("/probe/heartbeat")] == [503] * count + [200]


def test_fault_path_glob_and_401(center):
    center.unauthorized("/probe/commands*", count=2)
    assert call(center, "GET", "/probe/commands")[0] == 401
    assert call(center, "POST", "/probe/commands/5/result", {"ok": True, "result": 1})[0] == 401
    assert call(center, "GET", "/probe/commands")[0] == 200


@pytest.mark.parametrize("reset", [False, True])
def test_dropped_connection(center, reset):
    center.drop_next("/probe/heartbeat", reset=reset)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionResetError)):
        call(center, "POST", "/probe/heartbeat", {})
    assert call(center, "POST", "/probe/heartbeat", {})[0] == 200
    assert [r["status"] for r in center.records("/probe/heartbeat")] == [None, 200]


def test_cut_body(released):
    released.inject("/releases/*", cut_after=100)
    conn = conn_to(released)
    conn.request("GET", "/releases/velto-probe-1.10.0.tar.gz")
    r = conn.getresponse()
    with pytest.raises(http.client.IncompleteRead) as e:
        r.read()
    assert len(e.value.partial) == 100


def test_delay(center):
    center.delay("/probe/heartbeat", 0.3, count=1)
    t0 = time.monotonic()
    assert call(center, "POST", "/probe/heartbeat", {})[0] == 200
    assert time.monotonic() - t0 >= 0.3
    t0 = time.monotonic()
    call(center, "POST", "/probe/heartbeat", {})
    assert time.monotonic() - t0 < 0.3


def test_outage_drop_and_back(center):
    keep = conn_to(center)
    assert call(center, "POST", "/probe/heartbeat", {}, conn=keep)[0] == 200
    center.outage("drop")
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(center, "POST", "/probe/heartbeat", {}, conn=keep)
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError)):
        call(center, "GET", "/probe/config")
    center.end_outage()
    assert call(center, "POST", "/probe/heartbeat", {})[0] == 200


def test_outage_refuse_timed(center):
    port = center.port
    center.outage("refuse", seconds=0.4)
    with pytest.raises(ConnectionRefusedError):
        call(center, "POST", "/probe/heartbeat", {})
    time.sleep(0.6)
    assert center.port == port
    assert call(center, "POST", "/probe/heartbeat", {})[0] == 200


# --- transport ---------------------------------------------------------------

def test_keep_alive_one_connection_for_many_requests(center):
    conn = conn_to(center)
    statuses = [call(center, "POST", "/probe/heartbeat", {}, conn=conn)[0] for _ in range(20)]
    statuses.append(call(center, "GET", "/nowhere", conn=conn)[0])
    statuses.append(call(center, "GET", "/probe/config", token=OTHER, conn=conn)[0])
    statuses.append(call(center, "POST", "/probe/heartbeat", {}, conn=conn)[0])
    conn.close()
    assert statuses == [200] * 20 + [404, 401, 200]
    assert center.connections("/probe/heartbeat") == 1
    assert center.connections_per_client() == {"127.0.0.1": 1}


def test_record_file_lines(center):
    call(center, "POST", "/probe/metrics", {"ping": [], "check": []}, gz=True,
         headers={"Idempotency-Key": "abc"})
    call(center, "GET", "/probe/config", token=OTHER)
    with open(center.record_path) as f:
        lines = [json.loads(line) for line in f]
    assert [(r["method"], r["path"], r["status"]) for r in lines] == [
        ("POST", "/probe/metrics", 200), ("GET", "/probe/config", 401)]
    m = lines[0]
    assert m["body"] == {"ping": [], "check": []}
    assert m["headers"]["Content-Encoding"] == "gzip"
    assert m["headers"]["Idempotency-Key"] == "abc"
    assert m["client"] == "127.0.0.1" and isinstance(m["port"], int)
    assert isinstance(m["time"], float)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", m["time_utc"])
    # The bearer token never reaches the file whole.
    text = open(center.record_path).read()
    assert TOKEN not in text and OTHER not in text
    assert m["headers"]["Authorization"] == "Bearer " + TOKEN[:10] + "…"
    assert m["token"] == TOKEN[:10] + "…"
    assert center.path_counts() == {"/probe/metrics": 1, "/probe/config": 1}


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    if not shutil.which("openssl"):
        pytest.skip("openssl not installed")
    d = tmp_path_factory.mktemp("tls")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost",
                    "-keyout", str(d / "key.pem"), "-out", str(d / "cert.pem")],
                   check=True, capture_output=True)
    return str(d / "cert.pem"), str(d / "key.pem")


def test_https_and_ipv6(devcenter_factory, cert):  # noqa: F811
    a = devcenter_factory(tls_cert=cert[0], tls_key=cert[1], tokens=[TOKEN])
    a.cafile = cert[0]
    assert a.url.startswith("https://127.0.0.1:")
    assert call(a, "POST", "/probe/heartbeat", {})[0] == 200
    assert a.records()[0]["tls"] is True
    try:
        socket.socket(socket.AF_INET6).close()
        b = devcenter_factory(host="::1", tokens=[TOKEN])
    except OSError:
        pytest.skip("no IPv6 loopback")
    assert b.url == "http://[::1]:%d" % b.port and b.port != a.port
    assert call(b, "POST", "/probe/heartbeat", {})[0] == 200


def test_refuses_non_loopback_address():
    with pytest.raises(ValueError):
        DevCenter(host="0.0.0.0")


def test_subprocess_and_http_control(tmp_path):
    record = tmp_path / "rec.jsonl"
    cfg = tmp_path / "center.json"
    cfg.write_text(json.dumps({"intervals": {"heartbeat": 5}}))
    with start_process(record=record, config=cfg, tokens=[TOKEN]) as p:
        p.fail_next("/probe/heartbeat", 500)
        cid = p.queue_command("diag")["id"]
        assert call(p, "POST", "/probe/heartbeat", {})[0] == 500
        status, reply = jcall(p, "POST", "/probe/heartbeat", {"v": 1})
        assert reply["commands_pending"] is True
        assert jcall(p, "GET", "/probe/config")[1]["intervals"] == {"heartbeat": 5}
        assert p.heartbeats() == [{"v": 1}]
        assert p.commands()[0]["id"] == cid
        assert p.set_asn(b"x")["etag"]
        assert p.connections(path="/probe/heartbeat") == 2
        with pytest.raises(RuntimeError):
            p.call("no_such_control")
        listing = json.loads(urllib.request.urlopen(p.url + "/_control/").read())
        assert "fail_next" in listing["result"] and "outage" in listing["result"]
    assert p.proc.returncode == 0
    assert len(record.read_text().splitlines()) == 3


# --- hostile center ----------------------------------------------------------

def test_raw_config_is_served_verbatim_from_a_file(center, tmp_path):
    raw = b'{"ping": {"count": 2000000000}, "checks": [[[[' + b"x" * 10 + b"\n"
    (tmp_path / "raw.json").write_bytes(raw)
    assert center.set_raw_config(path=str(tmp_path / "raw.json")) == {"bytes": len(raw)}
    for method, path in (("POST", "/probe/register"), ("GET", "/probe/config")):
        status, h, body = call(center, method, path, {"version": "1.0"} if method == "POST" else None)
        assert (status, body) == (200, raw)
    tag = h["ETag"]
    assert call(center, "GET", "/probe/config", headers={"If-None-Match": tag})[0] == 304
    center.set_raw_config(None)
    assert jcall(center, "GET", "/probe/config")[1]["name"] == "probe-1"


def test_raw_config_from_the_command_line(tmp_path):
    (tmp_path / "raw.json").write_bytes(b"[]")
    with start_process(tokens=[TOKEN], extra_args=["--raw-config", str(tmp_path / "raw.json")]) as c:
        assert call(c, "GET", "/probe/config")[2] == b"[]"


def test_slow_release_body(released):
    released.slow_releases(2560, count=1)
    t0 = time.monotonic()
    st, _, body = call(released, "GET", "/releases/velto-probe-1.10.0.tar.gz", token=None)
    assert (st, body) == (200, PACKAGE)
    assert time.monotonic() - t0 >= 0.3   # 1024 bytes at 2560 bytes/s
    st, _, body = call(released, "GET", "/releases/velto-probe-1.10.0.tar.gz", token=None,
                       headers={"Range": "bytes=1000-"})
    assert (st, body) == (206, PACKAGE[1000:])


# The names `make package` gives: a release, and one that trusts the test key.
@pytest.mark.parametrize("name", ["velto-probe_v2.1.0_linux", "velto-probe_v2.1.0_linux-testkey"])
def test_release_dir_with_signed_packages(devcenter_factory, tmp_path, name):  # noqa: F811
    d = tmp_path / "rel"
    d.mkdir()
    (d / f"{name}.tar.gz").write_bytes(b"pkg")
    (d / f"{name}.json").write_text('{"version": "2.1.0", "signature": "' + "ab" * 64 + '"}')
    c = devcenter_factory(release_dir=d)
    for version in ("latest", "2.1.0"):
        meta = jcall(c, "GET", f"/probe/releases/meta/{version}?os=linux", token=None)[1]
        assert (meta["version"], meta["signature"], meta["size"]) == ("2.1.0", "ab" * 64, 3)
        assert meta["url"].endswith(f"/releases/{name}.tar.gz")
        assert call(c, "GET", meta["url"][len(c.url):], token=None)[2] == b"pkg"
