"""The center's commands through the running service: the devcenter queues
them, the probe fetches them on a heartbeat, runs them in order and posts one
result each. Everything runs in the test's private network namespace."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import time

import pytest

from service_env import fast_config, wait_for
from test_schedule import BannerServer

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")

# Two global-looking sources on one end of a veth pair: the first is the primary.
SOURCES = ("ip link add d0 type veth peer name d1", "ip link set d0 up", "ip link set d1 up",
           "ip addr add 11.9.0.1/24 dev d0", "ip addr add 11.9.0.2/24 dev d0")
SOURCES_YAML = "sources:\n  primary: 11.9.0.1\n"


def results(center, ids, timeout=30):
    """The posted results of the commands `ids`, by id."""
    def got():
        by_id = {r["id"]: r for r in center.command_results()}
        return by_id if all(i in by_id for i in ids) else None
    return wait_for(got, timeout=timeout, step=0.2, what=f"results of commands {ids}")


def queue(center, *commands):
    return [center.queue_command(t, p)["id"] for t, p in commands]


def test_dispatch_results_errors_and_order(svc):
    env = svc(SOURCES)
    banner = BannerServer()
    env.center.set_asn(b"11.9.0.0/24\t64500\n", etag='"asn-7"')
    cfg = fast_config(checks=[{"id": 5, "type": "tcp", "name": "ssh", "address": "127.0.0.1", "interval_s": 3600,
                               "params": {"port": banner.port}}])
    cfg["config_rev"] = 17
    s = env.run(cfg, yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    ids = queue(env.center,
                ("update", None), ("update", {"version": 2}), ("bogus", {}), ("reload_config", None),
                ("refresh_asn", None),
                ("run_check", {"type": "tcp", "address": "127.0.0.1", "port": banner.port}),
                ("run_check", {"type": "tcp", "check_id": 5}),
                ("run_check", {"type": "tcp", "check_id": 99}),
                ("run_check", {"type": "tcp"}),
                ("run_check", {"type": "tcp", "address": "127.0.0.1", "src": "10.9.9.9"}),
                ("run_check", {"type": "smtp", "address": "127.0.0.1"}),
                ("run_check", {"type": "ping", "address": "::1", "family": 6}),
                ("diag", None))
    r = results(env.center, ids)
    want_errors = {
        ids[0]: "version required",
        ids[2]: "unknown command bogus",
        ids[7]: "unknown check",
        ids[8]: "address or check_id required",
        ids[9]: "unknown source 10.9.9.9 (available: 11.9.0.1, 11.9.0.2)",
        ids[10]: "check type smtp not supported in 2.0.0",
        ids[11]: "no IPv6 connectivity on this probe",
    }
    for i, text in want_errors.items():
        assert (r[i]["ok"], r[i]["result"]) == (False, {"error": text}), r[i]

    assert r[ids[1]]["ok"] and r[ids[1]]["result"] == {"queued": "2"}
    req = json.loads(s.data("update_request.json").read_text())
    assert list(req) == ["force", "ts", "version"] and req["force"] is True and req["version"] == "2"
    assert abs(req["ts"] - time.time()) < 60
    assert (s.data("update_request.json").stat().st_mode & 0o777) == 0o644

    assert r[ids[3]]["result"] == {"config_rev": 17}
    # The reload asked for the whole configuration (no entity tag), the ASN
    # refresh for the whole table.
    configs = env.center.records(path="/probe/config")
    assert any("If-None-Match" not in c["headers"] for c in configs[1:])
    assert r[ids[4]]["result"] == {"loaded": True}
    asn = env.center.records(path="/probe/assets/asn.dat")
    assert asn and "If-None-Match" not in asn[-1]["headers"]

    for i in (ids[5], ids[6]):
        res = r[i]["result"]
        assert r[i]["ok"] and list(res) == ["code", "detail", "ip", "ms", "ok", "src"], res
        assert res["ok"] is True and res["ip"] == "127.0.0.1" and res["src"] == "11.9.0.1"
    # The report is the answer, and it is also uploaded on its own.
    rep = r[ids[12]]["result"]
    assert r[ids[12]]["ok"] and rep["version"] == "2.0.0" and rep["sources"]["primary"] == "11.9.0.1"
    assert list(rep) == sorted(rep) and len(rep) == 27
    assert list(rep["health"])[0] == "load1"
    uploaded = wait_for(lambda: env.center.diags(), what="diag upload")
    assert uploaded[0]["sources"] == rep["sources"]
    s.wait_log("command bogus {}")
    banner.close()


def nft_echo_counter():
    """Counts echo requests arriving at this namespace; returns a reader."""
    subprocess.run(["nft", "-f", "-"], check=True, input=textwrap.dedent("""\
        table inet count {
            counter echo4 { }
            chain input { type filter hook input priority 0; policy accept; icmp type echo-request counter name echo4; }
        }
        """), text=True)

    def read():
        out = subprocess.run(["nft", "-j", "list", "counter", "inet", "count", "echo4"], check=True,
                             capture_output=True, text=True).stdout
        return next(o["counter"]["packets"] for o in json.loads(out)["nftables"] if "counter" in o)
    return read


def raw_sockets_bound_to(ip):
    """Raw sockets whose local address is ip, from /proc/net/raw."""
    want = "".join(f"{int(b):02X}" for b in reversed(ip.split(".")))
    lines = pathlib.Path("/proc/net/raw").read_text().splitlines()[1:]
    return [l for l in lines if l.split()[1].split(":")[0] == want]


@pytest.mark.skipif(not shutil.which("nft"), reason="needs nft")
def test_ping_counts_bounds_and_a_second_source(svc):
    env = svc(SOURCES)
    s = env.run(fast_config(), yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    echoes = nft_echo_counter()

    def ping(payload):
        before = echoes()
        i = queue(env.center, ("run_check", payload))[0]
        res = results(env.center, [i], timeout=60)[i]
        return res, echoes() - before

    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 500})
    assert res["ok"] and sent == 100, res
    p = res["result"]
    assert p["ip"] == "11.9.0.1" and p["src"] == "11.9.0.1"
    assert list(p["ping"]) == ["sent", "recv", "min", "avg", "max", "jitter"]
    assert p["ping"]["sent"] == 100 and p["ping"]["recv"] == 100

    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 0})
    assert sent == 10 and res["result"]["ping"]["sent"] == 10

    # From the second source: a pinger of its own, closed afterwards.
    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 3, "src": "11.9.0.2"})
    assert sent == 3 and res["result"]["src"] == "11.9.0.2" and res["result"]["ping"]["recv"] == 3
    assert raw_sockets_bound_to("11.9.0.2") == []
    assert s.proc.poll() is None


def test_restart_posts_its_result_and_ends_the_list(svc):
    env = svc(SOURCES)
    s = env.run(fast_config(), yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    ids = queue(env.center, ("restart", {}), ("diag", {}))
    r = results(env.center, ids[:1])
    assert r[ids[0]]["ok"] and r[ids[0]]["result"] == {"ok": True}
    assert s.proc.wait(15) == 0
    assert "restart requested by center" in s.log
    assert ids[1] not in {c["id"] for c in env.center.command_results()}
    assert "command diag" not in s.log
