"""Planned traces with the real mtr through a small routed topology of
network namespaces, and the confirmed route change."""
import contextlib
import json
import os
import shutil
import subprocess

import pytest

from service_env import fast_config, wait_for

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)"),
              pytest.mark.skipif(not shutil.which("mtr"), reason="needs mtr")]

# The probe host (the test's own namespace) reaches the target 13.0.0.1
# either through router r1 (AS 100) or through r2 (AS 200); the target sits
# in AS 300. The addresses look global but exist only inside these
# namespaces, which have no route out.
ASN = b"11.0.1.0/24\t100\n11.0.2.0/24\t200\n13.0.0.0/24\t300\n# comment\n"


def sh(*cmds):
    for c in cmds:
        subprocess.run(c.split(), check=True, capture_output=True)


@contextlib.contextmanager
def topology():
    """Builds the routers and the target around the calling thread's network
    namespace, which must be the test's private one."""
    tag = f"v{os.getpid() % 100000}"
    r1, r2, tg = f"{tag}r1", f"{tag}r2", f"{tag}tg"
    names = (r1, r2, tg)
    try:
        for n in names:
            sh(f"ip netns add {n}")
        ex = {n: f"ip netns exec {n} " for n in names}
        sh(f"ip link add p1 type veth peer name r1p netns {r1}",
           f"ip link add p2 type veth peer name r2p netns {r2}",
           f"ip -n {r1} link add r1t type veth peer name t1 netns {tg}",
           f"ip -n {r2} link add r2t type veth peer name t2 netns {tg}",
           "ip addr add 11.0.1.1/24 dev p1", "ip addr add 11.0.2.1/24 dev p2",
           "ip link set p1 up", "ip link set p2 up",
           f"ip -n {r1} addr add 11.0.1.2/24 dev r1p", f"ip -n {r1} addr add 11.1.1.1/30 dev r1t",
           f"ip -n {r2} addr add 11.0.2.2/24 dev r2p", f"ip -n {r2} addr add 12.1.1.1/30 dev r2t",
           f"ip -n {tg} addr add 11.1.1.2/30 dev t1", f"ip -n {tg} addr add 12.1.1.2/30 dev t2",
           f"ip -n {tg} addr add 13.0.0.1/32 dev lo")
        for n in names:
            sh(f"ip -n {n} link set lo up")
        sh(f"ip -n {r1} link set r1p up", f"ip -n {r1} link set r1t up",
           f"ip -n {r2} link set r2p up", f"ip -n {r2} link set r2t up",
           f"ip -n {tg} link set t1 up", f"ip -n {tg} link set t2 up",
           ex[r1] + "sysctl -qw net.ipv4.ip_forward=1", ex[r2] + "sysctl -qw net.ipv4.ip_forward=1",
           f"ip -n {r1} route add 13.0.0.1/32 via 11.1.1.2", f"ip -n {r1} route add default via 11.0.1.1",
           f"ip -n {r2} route add 13.0.0.1/32 via 12.1.1.2", f"ip -n {r2} route add default via 11.0.2.1",
           f"ip -n {tg} route add 11.0.1.0/24 via 11.1.1.1", f"ip -n {tg} route add 11.0.2.0/24 via 12.1.1.1",
           "ip route add 13.0.0.1/32 via 11.0.1.2")
        yield names
    finally:
        for n in names:
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


def test_route_change_is_confirmed_on_the_second_differing_trace(svc):
    env = svc()  # first: the topology is built around the private namespace
    with topology():
        run_route_change(env)


def run_route_change(env):
    env.center.set_asn(ASN, etag='"asn-1"')
    cfg = fast_config(checks=[{"id": 7, "target_id": 70, "type": "mtr", "name": "far", "address": "13.0.0.1",
                               "interval_s": 1, "params": {"count": 2, "family": 4}}],
                      mtr={"interval_s": 900, "count": 3})
    cfg["asn_etag"] = '"asn-1"'
    s = env.run(cfg)
    state = lambda: json.loads(s.data("state.json").read_text()) if s.data("state.json").exists() else {}
    wait_for(lambda: state().get("misc", {}).get("asn_etag") == '"asn-1"', what="asn.dat fetched")

    route = wait_for(lambda: state().get("routes", {}).get("70:4"), timeout=45, step=0.5, what="first route")
    assert route["asn_path"] == [100, 300]
    assert [h["host"] for h in route["hops"]][-2:] == ["11.0.1.2", "13.0.0.1"]
    first_hash = route["hash"]
    assert len(first_hash) == 16
    assert not [e for e in env.center.events() if e["kind"] == "route_change"]

    subprocess.run("ip route replace 13.0.0.1/32 via 11.0.2.2".split(), check=True)
    cand = wait_for(lambda: (state().get("routes", {}).get("70:4") or {}).get("candidate"), timeout=45, step=0.5,
                    what="candidate")
    assert cand["hash"] != first_hash
    ev = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "route_change"], timeout=45, step=0.5,
                  what="route_change")
    assert len(ev) == 1
    p = ev[0]["payload"]
    assert (ev[0]["check_id"], ev[0]["family"]) == (7, 4)
    assert p["old"]["asn_path"] == [100, 300] and p["new"]["asn_path"] == [200, 300]
    assert p["old"]["hash"] == first_hash and p["new"]["hash"] == cand["hash"]
    s.wait_log("route change far v4: 100,300 → 200,300")
    s.terminate()
    stored = state()["routes"]["70:4"]
    assert stored["hash"] == cand["hash"] and "candidate" not in stored
