"""The "iperf" command end to end: the probe as a one-shot server for an
iperf3 client in a second network namespace, and as a client towards an
iperf3 server there. The two namespaces are joined by one veth pair and
have no route out. A long test keeps the service's liveness signals going
under the agent daemon's watch (SOAK_IPERF_S lengthens it; `make soak` runs
600 s)."""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time

import pytest

from service_env import BIN, fast_config, ping_check, wait_for

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)"),
              pytest.mark.skipif(not shutil.which("iperf3"), reason="needs iperf3")]

PROBE_IP, PEER_IP = "10.77.0.1", "10.77.0.2"


def sh(*cmds):
    for c in cmds:
        subprocess.run(c.split(), check=True, capture_output=True)


@contextlib.contextmanager
def peer():
    """A second namespace at PEER_IP beside the calling thread's private one,
    which gets PROBE_IP and its default route through the peer (so that the
    probe's primary address is PROBE_IP). Yields the command prefix that runs
    a program in the peer."""
    name = f"v{os.getpid() % 100000}ip"
    try:
        sh(f"ip netns add {name}",
           f"ip link add ip0 type veth peer name ip1 netns {name}",
           f"ip addr add {PROBE_IP}/24 dev ip0", "ip link set ip0 up",
           f"ip -n {name} addr add {PEER_IP}/24 dev ip1",
           f"ip -n {name} link set ip1 up", f"ip -n {name} link set lo up",
           f"ip route add default via {PEER_IP}")
        yield ["ip", "netns", "exec", name]
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def start_probe(env):
    cfg = fast_config(checks=[ping_check(7, "127.0.0.1")])
    s = env.run(cfg)
    wait_for(lambda: env.center.heartbeats(), timeout=20, what="first heartbeat")
    return s


def run_command(center, payload, timeout=60):
    cid = center.queue_command("iperf", payload)["id"]
    return result_of(center, cid, timeout)


def result_of(center, cid, timeout=60):
    return wait_for(lambda: next((r for r in center.command_results() if r["id"] == cid), None),
                    timeout=timeout, step=0.2, what=f"result of command {cid}")


def iperf3_children(pid):
    """Pids of the iperf3 processes whose parent is `pid`."""
    found = []
    for p in pathlib.Path("/proc").iterdir():
        if not p.name.isdigit():
            continue
        try:
            stat = (p / "stat").read_text()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == "iperf3" and ppid == pid:
            found.append(int(p.name))
    return found


def gone(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def test_server_role_serves_a_client_in_the_peer(svc):
    env = svc()
    with peer() as in_peer:
        s = start_probe(env)
        cid = env.center.queue_command("iperf", {"role": "server", "port": 5201, "duration": 5})["id"]
        # Refused until the probe's server listens; a refused client is not
        # the one it serves.
        out = None
        for _ in range(150):
            r = subprocess.run(in_peer + ["iperf3", "-c", PROBE_IP, "-p", "5201", "-t", "1", "-J"],
                               capture_output=True, text=True, timeout=30)
            out = r.stdout
            if r.returncode == 0 and '"error"' not in out:
                break
            time.sleep(0.1)
        res = result_of(env.center, cid)
        assert res and res["ok"] and res["result"] == {"role": "server", "ok": True}, (res, out)
        # A server nobody comes to ends at duration + grace: a unit test
        # (FakeIperf.ServerWithoutClientEndsAtDurationPlusGrace) shows it.
        wait_for(lambda: not s.data("busy.lock").exists(), what="busy marker removed")


def test_client_role_against_a_server_in_the_peer(svc):
    env = svc()
    with peer() as in_peer:
        server = subprocess.Popen(in_peer + ["iperf3", "-s", "-p", "5201"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: ":5201" in subprocess.run(in_peer + ["ss", "-Hltn"], capture_output=True,
                                                       text=True).stdout, what="iperf3 server in the peer")
            s = start_probe(env)
            run_client_cases(env, s)
        finally:
            server.kill()
            server.wait()


def run_client_cases(env, s):
    wait_for(lambda: [r for r in env.center.metrics_rows("ping") if "gap" not in r], timeout=20,
             what="a measured ping row")
    tcp = run_command(env.center, {"dst": PEER_IP, "duration": 3})
    assert tcp["ok"], tcp
    r = tcp["result"]
    assert (r["role"], r["duration"], r["reverse"]) == ("client", 3, False)
    assert r["mbps"] > 0 and isinstance(r["retrans"], int)
    assert r["jitter_ms"] is None and r["lost_pct"] is None
    # The ping cycle paused while the test ran, and the mark is gone after.
    assert not s.data("busy.lock").exists()
    wait_for(lambda: [r for r in env.center.metrics_rows("ping") if r.get("gap") == "iperf"], timeout=10,
             what="a gap row of the test")
    done = time.time()
    wait_for(lambda: [r for r in env.center.metrics_rows("ping") if "gap" not in r and r["t"] > done],
             timeout=20, what="measured rows after the test")

    rev = run_command(env.center, {"dst": PEER_IP, "duration": 1, "reverse": "1"})
    assert rev["ok"], rev
    assert rev["result"]["reverse"] is True
    assert rev["result"]["mbps"] > 0 and rev["result"]["retrans"] is None  # the receiver's summary

    udp = run_command(env.center, {"dst": PEER_IP, "duration": 1, "udp": True, "bandwidth": "5M"})
    assert udp["ok"], udp
    u = udp["result"]
    assert 0 < u["mbps"] < 10, u
    assert isinstance(u["jitter_ms"], (int, float)) and isinstance(u["lost_pct"], (int, float))

    bad = run_command(env.center, {"dst": "-R"})
    assert bad["ok"] is False and bad["result"] == {"error": 'invalid dst -R: must not begin with "-"'}


def test_service_stop_ends_a_running_test(svc):
    env = svc()
    with peer():
        s = start_probe(env)
        env.center.queue_command("iperf", {"role": "server", "port": 5203, "duration": 60})
        pids = wait_for(lambda: iperf3_children(s.proc.pid), timeout=20, what="iperf3 started by the probe")
        assert s.data("busy.lock").exists()
        assert s.terminate() == 0
        wait_for(lambda: all(gone(p) for p in pids), timeout=5, what="iperf3 gone")
        assert not s.data("busy.lock").exists()


LONG_IPERF_S = int(os.environ.get("SOAK_IPERF_S", "20"))

FAKE_SYSTEMCTL = """#!/bin/sh
echo "systemctl $*" >>"$VELTO_HOME/systemctl.log"
exit 0
"""


def keep_client_going(in_peer, port, seconds):
    """An iperf3 client at 1 Mbit/s for `seconds` from the peer, tried again
    while the probe's server does not listen yet."""
    for _ in range(150):
        r = subprocess.run(in_peer + ["iperf3", "-c", PROBE_IP, "-p", str(port), "-t", str(seconds), "-b", "1M",
                                      "-J"], capture_output=True, text=True, timeout=seconds + 60)
        if r.returncode == 0 and '"error"' not in r.stdout:
            return
        time.sleep(0.1)


def test_a_long_test_keeps_the_liveness_signals_going(svc, tmp_path):
    """A server test that a client in the peer keeps busy for LONG_IPERF_S
    holds the heartbeat requests back, while data/heartbeat keeps the 1 s
    heartbeat pace and WATCHDOG=1 keeps coming. The agent daemon watches with its own
    rule and a service manager that says the service runs: it restarts
    nothing, and the result is posted. That a heartbeat kept at this pace is
    never stale under a 3 s rule is checked on a fake clock (WatchdogLoop in
    tests/unit/agentd/agentd_test.cpp)."""
    env = svc()
    with peer() as in_peer:
        s = start_probe(env)
        fake = tmp_path / "fake"
        fake.mkdir()
        (fake / "systemctl").write_text(FAKE_SYSTEMCTL)
        (fake / "systemctl").chmod(0o755)
        agentd = subprocess.Popen([BIN, "agentd"], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                  env=dict(s.env, PATH=f"{fake}:{os.environ['PATH']}"))
        try:
            # The watchdog's first look comes a tick (30 s) after its start.
            wait_for(lambda: (s.home / "systemctl.log").exists(), timeout=45, what="the agent daemon's first look")
            beats = len(env.center.heartbeats())
            cid = env.center.queue_command("iperf", {"role": "server", "port": 5204, "duration": LONG_IPERF_S})["id"]
            wait_for(lambda: s.data("busy.lock").exists(), timeout=20, what="the test under way")
            assert json.loads(s.data("busy.lock").read_text())["pid"] == s.proc.pid
            # A slow client for the whole test: the server ends with it, not
            # at the grace after (that wait is FakeIperf's, at unit level).
            client = threading.Thread(target=keep_client_going, args=(in_peer, 5204, LONG_IPERF_S), daemon=True)
            client.start()
            watchdog0 = s.notify.messages.count("WATCHDOG=1")
            oldest, res, end = 0, None, time.monotonic() + LONG_IPERF_S + 60
            while res is None and time.monotonic() < end:
                oldest = max(oldest, time.time() - int(s.data("heartbeat").read_text()))
                res = next((r for r in env.center.command_results() if r["id"] == cid), None)
                assert agentd.poll() is None
                time.sleep(0.5)
            fed = s.notify.messages.count("WATCHDOG=1") - watchdog0
        finally:
            agentd.kill()
            agentd.wait()
        client.join(timeout=60)
        assert res and res["ok"] and res["result"] == {"role": "server", "ok": True}, res
        # Whole seconds at a 1 s pace: under the 3 s stale rule of WatchdogLoop.
        assert oldest < 3, f"data/heartbeat {oldest:.1f} s old"
        assert fed >= LONG_IPERF_S // 2, f"{fed} WATCHDOG=1 in {LONG_IPERF_S} s"
        calls = (s.home / "systemctl.log").read_text()
        assert "is-active --quiet velto-probe" in calls and "restart" not in calls, calls
        assert "heartbeat stale" not in (s.home / "logs" / "agentd.log").read_text()
        assert s.proc.poll() is None
        # The heartbeat requests waited for the command (1 s pace otherwise).
        assert len(env.center.heartbeats()) - beats < LONG_IPERF_S / 2
