"""`velto-probe status`: the probe at a glance from the home's files, against
homes in known states, and against a running service."""
import fcntl
import json
import os
import subprocess
import time

import pytest

from conftest import BIN
from service_env import fast_config, ping_check, wait_for

# Ages in the files are whole hours back, so the lines do not depend on how
# long the test takes.
TWO_H = 2 * 3600 + 30
TEST_KEY = "           built with the test release key: not for deployment\n"
VERSION = subprocess.run([BIN, "version"], capture_output=True, text=True).stdout.strip()


def run_status(home, *args):
    env = dict(os.environ, VELTO_HOME=str(home))
    return subprocess.run([BIN, "status", *args], env=env, capture_output=True, text=True, timeout=30)


def status(home, *args, code=0):
    """The output of `status`; its exit status says whether the service runs
    (0) or not (3)."""
    r = run_status(home, *args)
    assert r.returncode == code and r.stderr == "", (r.returncode, r.stderr)
    return r.stdout


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value))


def test_homes_in_known_states(home):
    now = time.time()
    (home / "config.yaml").write_text("centers:\n  - http://127.0.0.1:9\nfirewall_managed: false\n")
    data = home / "data"
    tail = "update     none recorded\nfirewall   not managed (firewall_managed: false)\n"
    assert status(home, code=3) == (
        f"service    not running, version {VERSION}\n" + TEST_KEY +
        "center     http://127.0.0.1:9 has not answered yet\n"
        "heartbeat  answered by the center never; liveness file none yet\n"
        "checks     no configuration from a center yet\n"
        "queue      empty\n" + tail)
    assert not data.exists(), "status changes nothing"

    # Running: a process holds the home's lock since two hours.
    data.mkdir()
    lock = open(data / "run.lock", "w")
    lock.write(f"{os.getpid()}\n")
    lock.flush()
    fcntl.flock(lock, fcntl.LOCK_EX)
    os.utime(data / "run.lock", (now - TWO_H, now - TWO_H))
    (data / "heartbeat").write_text(str(int(now - TWO_H)))
    write_json(data / "config.json", {"config_rev": 1, "checks": [
        ping_check(1, "127.0.0.1"), {"id": 2, "type": "tcp", "name": "ssh", "address": "127.0.0.1"}]})
    state = {"misc": {"center": "http://127.0.0.1:9", "center_answered": now - TWO_H, "status": "online",
                      "heartbeat_answered": now - TWO_H},
             "check_state": {"1:4": {"state": "ok", "bad": 0, "good": 3, "hist": []}}}
    write_json(data / "state.json", state)
    running = (f"service    running (pid {os.getpid()}, up 2 h), version {VERSION}\n" + TEST_KEY +
               'center     http://127.0.0.1:9 answered 2 h ago, status "online"\n'
               "heartbeat  answered by the center 2 h ago; liveness file 2 h ago\n")
    assert status(home) == running + "checks     1 ping target, 1 service check; degraded: none\nqueue      empty\n" + tail

    # Degraded: a ping check and the service check, and the probe itself.
    state["check_state"] = {"1:4": {"state": "degraded", "bad": 3, "good": 0, "hist": []},
                            "2:0": {"state": "degraded", "bad": 2, "good": 0, "hist": None}}
    state["misc"]["self_degraded"] = True
    write_json(data / "state.json", state)
    degraded = ('checks     1 ping target, 1 service check; degraded: the probe itself (self-test), "t1 v4", '
                '"ssh"\n')
    assert status(home) == running + degraded + "queue      empty\n" + tail

    # Queued rows, the oldest two hours old, and a failed update.
    seg = data / "queue" / "metrics" / "0000000001.jsonl"
    seg.parent.mkdir(parents=True)
    # Three batches of 1, 2 and 3 rows: status counts the rows, as the
    # drain does, not the batches.
    seg.write_text("".join(json.dumps({"ts": now - TWO_H + i, "body": {"idem": "k%d" % i, "batch": {
        "check": [], "ping": [{"t": now, "check_id": 1}] * (i + 1)}}}) + "\n" for i in range(3)))
    write_json(data / "update_failed.json", {"error": "verify: bad signature", "ts": now - TWO_H, "version": "9.9.9"})
    update = 'update     9.9.9 failed 2 h ago: "verify: bad signature"\n'
    queued = "queue      6 rows (0.0 MB), oldest 2 h ago\n"
    firewall = "firewall   not managed (firewall_managed: false)\n"
    assert status(home) == running + degraded + queued + update + firewall

    # Removed by the center; no longer running.
    state["misc"]["removed"] = True
    write_json(data / "state.json", state)
    fcntl.flock(lock, fcntl.LOCK_UN)
    lock.close()
    out = status(home, code=3)
    assert out.startswith(f"service    not running, version {VERSION}\n" + TEST_KEY +
                          "center     http://127.0.0.1:9: removed — the center refused the token three times "
                          "(install again to enroll)\n"), out
    # A stopped service judges nothing now: its last verdicts say so.
    assert 'degraded at the last run: the probe itself (self-test), "t1 v4", "ssh"\n' in out, out

    facts = json.loads(status(home, "--json", code=3))
    assert facts["center"]["removed"] is True and facts["service"]["running"] is False
    assert facts["service"]["test_release_key"] is True
    assert facts["checks"]["degraded"] == ["t1 v4", "ssh"] and facts["queue"]["rows"] == 6
    # Ages in seconds, to the millisecond at most.
    for age in (facts["heartbeat_s_ago"], facts["heartbeat_answered_s_ago"], facts["center"]["answered_s_ago"]):
        assert round(age, 3) == age and age >= TWO_H - 5
    assert facts["update"]["ok"] is False and facts["update"]["to"] == "9.9.9"


def test_help_typos_and_homes_without_an_installation(home, tmp_path):
    (home / "config.yaml").write_text("centers:\n  - http://127.0.0.1:9\nfirewall_managed: false\n")
    r = run_status(home, "--help")
    assert r.returncode == 0 and r.stderr == "" and "-json" in r.stdout, r
    r = run_status(home, "--jsn")
    assert r.returncode == 2 and r.stdout == "", r
    assert r.stderr.count("flag provided but not defined: -jsn") == 1, r.stderr
    for where in (tmp_path / "nowhere", tmp_path):
        r = run_status(where)
        assert r.returncode == 1 and r.stdout == "", r
        assert r.stderr == f"error: no velto-probe installation in {where} (no config.yaml there; VELTO_HOME " \
                           "names the home)\n", r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")
def test_running_service(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")

    def answered():
        out = status(s.home)
        return out if f"center     {env.center.url} answered" in out else None
    out = wait_for(answered, timeout=15, what="status with the center's answer")
    lines = out.splitlines()
    assert lines[0].startswith(f"service    running (pid {s.proc.pid}, up ") and lines[0].endswith(VERSION)
    assert "checks     1 ping target, 0 service checks; degraded: none" in lines
    assert "firewall   not managed (firewall_managed: false)" in lines
