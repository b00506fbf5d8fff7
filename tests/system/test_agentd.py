"""The agent daemon end to end in the sandbox: kicks, its first look at the
service, and one update at the updater's real 20 s tick. The watchdog's stale
rule and pace and the updater's handling of each request run on a fake clock
in tests/unit/agentd/agentd_test.cpp (WatchdogLoop, UpdaterLoop)."""
import json
import os
import socket
import time

import pytest

from release_env import Sandbox, make_package, sign_meta, stripped_binary
from service_env import TOKEN, private_netns, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def agentd(tmp_path):
    from fixture import DevCenter
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN]).start()
        port = free_port()
        box = Sandbox(tmp_path, center.url, TOKEN, yaml_extra=f"local_port: {port}\n")
        box.center, box.port = center, port
        (box.home / "fake-enabled").write_text("1")
        proc = box.popen("agentd")
        box.agentd_log = lambda: (box.home / "logs" / "agentd.log").read_text() \
            if (box.home / "logs" / "agentd.log").exists() else ""
        try:
            wait_for(lambda: "kick API on :%d" % port in box.agentd_log(), what="kick API")
            yield box
        finally:
            proc.kill()
            proc.wait()
            box.close()
            center.stop()


def test_kicks(agentd):
    box = agentd
    url = "http://127.0.0.1:%d" % box.port
    r = box.center.kick(url, TOKEN, nonce="n-1")
    assert r == {"status": 200, "body": '{"ok":true,"version":"2.0.0"}'}
    assert box.data("kick").exists()
    assert box.center.kick(url, TOKEN, nonce="n-1") == {"status": 403, "body": '{"error":"stale"}'}
    assert box.center.kick(url, "velto_" + "00" * 24)["body"] == '{"error":"bad signature"}'
    assert box.center.kick(url, TOKEN, ts=time.time() - 3600)["body"] == '{"error":"stale"}'
    assert "INFO agentd kick from 127.0.0.1" in box.agentd_log()


@pytest.mark.skipif(not os.environ.get("VELTO_SLOW"), reason="waits the watchdog's real first tick (30 s): make soak")
def test_watchdog_looks_through_the_real_service_manager(agentd):
    """The restart of a stale service and the start of an enabled one, tick
    by tick, are in WatchdogLoop on a fake clock; here the real process asks
    systemctl at its first tick, 30 s after it starts, and not before."""
    box = agentd
    time.sleep(20)
    assert "systemctl is-active --quiet velto-probe" not in box.calls()
    wait_for(lambda: "systemctl is-active --quiet velto-probe" in box.calls(), timeout=30, what="the first look")


def test_updater(agentd):
    """The real daemon's updater takes a request at its first 20 s tick and
    installs from the center. Each kind of request, tick by tick, is in
    UpdaterLoop (tests/unit/agentd/agentd_test.cpp) on a fake clock."""
    box = agentd
    box.data("update_failed.json").write_text('{"error":"earlier","ts":1,"version":"3.1.0"}')
    pkg = make_package(box.tmp / "velto-probe_v3.2.0_linux.tar.gz", "3.2.0", stripped_binary(box.tmp))
    meta = sign_meta(pkg, "3.2.0")
    meta.pop("pubkey")
    box.center.add_release("3.2.0", pkg.read_bytes(), meta, filename=pkg.name)
    box.data("update_request.json").write_text(json.dumps({"force": True, "ts": time.time(), "version": "3.2.0"}))
    wait_for(lambda: "updated to 3.2.0 — restarting agentd in 5 s" in box.agentd_log(), timeout=60,
             what="update by the updater")
    assert not box.data("update_request.json").exists()
    assert (box.home / "VERSION").read_text() == "3.2.0\n"
    assert not box.data("update_failed.json").exists()
    # The restart is scheduled right after that line is logged.
    wait_for(lambda: any(c.startswith("systemd-run --quiet --on-active=5 ") for c in box.calls()),
             what="restart of agentd scheduled")


def forged_kick(keep_alive=True):
    body = json.dumps({"ts": int(time.time()), "nonce": os.urandom(6).hex()}).encode()
    return (b"POST /kick HTTP/1.1\r\nHost: p\r\nX-Velto-Sign: " + b"a" * 64 +
            b"\r\nContent-Length: %d\r\n%s\r\n" % (len(body), b"" if keep_alive else b"Connection: close\r\n") + body)


def test_a_flooded_kick_port_still_takes_genuine_kicks(agentd):
    """512 hostile connections from 16 loopback addresses fill the cap on
    open connections: idle ones, ones trickling a request, and kept-alive
    ones after a forged kick. Genuine kicks are still answered, each time
    the server closing a hostile connection to make room."""
    box = agentd
    hostile = []
    try:
        for i in range(512):
            s = socket.socket()
            s.settimeout(10)
            s.bind(("127.0.0.%d" % (2 + i % 16), 0))
            s.connect(("127.0.0.1", box.port))
            if i % 3 == 1:
                s.sendall(b"POST /kick HTTP/1.1\r\nX-Pad: ")
            elif i % 3 == 2:
                s.sendall(forged_kick())
                assert s.recv(4096).startswith(b"HTTP/1.1 403 Forbidden")
            hostile.append(s)
        url = "http://127.0.0.1:%d" % box.port
        for n in range(5):
            for s in hostile[1::3]:
                s.send(b"x")
            assert box.center.kick(url, TOKEN)["status"] == 200, n
    finally:
        for s in hostile:
            s.close()
    assert box.agentd_log().count("INFO agentd kick from 127.0.0.1") == 5


@pytest.mark.parametrize("keep_alive", [True, False])
def test_a_kick_body_too_long_is_answered_not_reset(agentd, keep_alive):
    """A client that sends its whole 1 MiB body before it reads (as
    http.client does) gets the answer, not a connection reset."""
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", agentd.port, timeout=10)
    headers = {"Content-Type": "application/json"}
    if not keep_alive:
        headers["Connection"] = "close"
    try:
        conn.request("POST", "/kick", b'{"ts":1,"nonce":"' + b"x" * (1 << 20) + b'"}', headers)
        r = conn.getresponse()
        assert (r.status, r.read()) == (400, b'{"error":"bad body"}')
        assert r.getheader("Connection") == "close"
    finally:
        conn.close()
