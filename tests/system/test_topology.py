"""The routed namespace network of topology.py under the real mtr: the hops
and AS boundaries it is drawn with, and each fault it can inject showing in a
trace where a diagnosis will look for it."""
import concurrent.futures
import ipaddress
import json
import os
import shutil

import pytest

from service_env import fast_config, private_netns, wait_for
from topology import ASN_TABLE, CANARIES, HEALTHY, HEALTHY6, HOP_ADDR, HOP_ADDR6, TARGETS, TARGETS6, Topology

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)"),
              pytest.mark.skipif(not (shutil.which("mtr") and shutil.which("nft")), reason="needs mtr and nft")]

BRANCHES = {HOP_ADDR["t2a"]: "t2a", HOP_ADDR["t2b"]: "t2b"}
OTHER = {"t2a": "t2b", "t2b": "t2a"}
PINNED = (33434, 61000)
SWEEP = [(33434, 61001 + i) for i in range(6)]


@pytest.fixture(scope="module")
def topo():
    with private_netns(), Topology() as t:
        yield t


def asn(host):
    """The AS of an address by longest prefix in the topology's AS table."""
    best = (-1, 0)
    for line in ASN_TABLE.decode().splitlines():
        prefix, number = line.split("\t")
        net = ipaddress.ip_network(prefix)
        if host != "???" and ipaddress.ip_address(host) in net and net.prefixlen > best[0]:
            best = (net.prefixlen, int(number))
    return best[1]


def hosts(hops):
    return [h for _, h, _ in hops]


def branch(topo, ports):
    """Which of the equal-cost routers a pinned UDP flow met at hop 3."""
    hops = topo.mtr(TARGETS[0], count=2, udp_ports=ports)
    assert hosts(hops)[-1] == TARGETS[0], hops
    return BRANCHES[hops[2][1]]


def at_once(fn, args):
    """fn of each of args, run side by side (threads stay in the probe host's
    namespace)."""
    with concurrent.futures.ThreadPoolExecutor(len(args)) as pool:
        return list(pool.map(fn, args))


def sweep(topo):
    """The branch of each sweep flow."""
    return at_once(lambda p: branch(topo, p), SWEEP)


def test_hops_and_as_boundaries(topo):
    cases = []
    for hop, target, healthy in ((HOP_ADDR, TARGETS[0], HEALTHY[0]), (HOP_ADDR6, TARGETS6[0], HEALTHY6[0])):
        cases += [(target, None, [(hop["gw"], 100), (hop["t1"], 200), "t2", (target, 500)], hop),
                  (healthy, None, [(hop["gw"], 100), (healthy, 700)], hop)]
    cases.append((TARGETS[0], PINNED, [(HOP_ADDR["gw"], 100), (HOP_ADDR["t1"], 200), "t2", (TARGETS[0], 500)],
                  HOP_ADDR))
    for target, ports, want, hop in cases:
        hops = topo.mtr(target, udp_ports=ports)
        assert [n for n, _, _ in hops] == list(range(1, len(want) + 1)), hops
        assert all(loss == 0 for _, _, loss in hops), hops
        # Hop 3 is either router of the equal-cost pair, each its own AS.
        either = [(hop["t2a"], 300), (hop["t2b"], 400)]
        got = [(h, asn(h)) for h in hosts(hops)]
        assert [g if w == "t2" and g in either else w for g, w in zip(got, want)] == got, hops


def test_loss_at_a_router_shows_from_its_hop_to_the_destination(topo):
    # node, its hop on the way to the target, whether the healthy branch
    # behind the gateway suffers too, the family traced.
    cases = [("gw", 1, True, 4), ("t1", 2, False, 6), ("origin", 4, False, 4)]
    for node, hop, healthy_too, family in cases:
        target, healthy = (TARGETS[0], HEALTHY[0]) if family == 4 else (TARGETS6[0], HEALTHY6[0])
        topo.loss(node, 60)
        try:
            hops, healthy = at_once(lambda t: topo.mtr(t, count=10), [target, healthy])
        finally:
            topo.clear_loss(node)
        assert [loss > 0 for _, _, loss in hops] == [n >= hop for n in range(1, 5)], (node, hops)
        assert (healthy[-1][2] > 0) == healthy_too, (node, healthy)
    assert all(loss == 0 for _, _, loss in topo.mtr(TARGETS[0])), "loss cleared"


def test_rate_limited_middle_router_loses_only_at_its_hop(topo):
    topo.rate_limit("t1", 1000)
    try:
        traces = at_once(lambda t: topo.mtr(t, count=10), [TARGETS[0], TARGETS6[0]])
    finally:
        topo.rate_limit("t1", 0)
    for hops, target in zip(traces, (TARGETS[0], TARGETS6[0])):
        assert [n for n, _, _ in hops] == [1, 2, 3, 4], hops
        assert [loss > 0 for _, _, loss in hops] == [False, True, False, False], hops
        assert hosts(hops)[-1] == target


def test_pinned_flow_keeps_its_branch_and_the_reorder_moves_it(topo):
    before = {branch(topo, PINNED) for _ in range(3)}
    assert len(before) == 1, "one pinned flow, one branch"
    flows = sweep(topo)
    # Six flows and the pinned one all on one branch: with a random seed in
    # 1 of 64 builds, with this seed never.
    if topo.seeded:
        assert set(flows) | before == {"t2a", "t2b"}, "the sweep flows meet both branches"

    topo.swap_ecmp()
    try:
        after = {branch(topo, PINNED) for _ in range(2)}
        flows_after = sweep(topo)
    finally:
        topo.swap_ecmp()
    assert after == {OTHER[b] for b in before}, "the pinned flow moved"
    assert flows_after == [OTHER[b] for b in flows], "every flow moved: some now take the pinned one's old branch"
    assert branch(topo, PINNED) in before, "swapped back"


def test_steered_flow_moves_alone(topo):
    before, sweep_before = branch(topo, PINNED), sweep(topo)
    topo.steer(PINNED, OTHER[before])
    try:
        assert branch(topo, PINNED) == OTHER[before]
        assert sweep(topo) == sweep_before, "the other flows stay"
    finally:
        topo.steer(PINNED, None)
    assert branch(topo, PINNED) == before


def test_probe_link_down_and_up(topo):
    topo.link("probe", "vp0", False)
    try:
        with pytest.raises(RuntimeError, match="unreachable"):
            topo.mtr(TARGETS[0], count=1)
    finally:
        topo.link("probe", "vp0", True)
    for target in (TARGETS[0], TARGETS6[0]):
        assert hosts(topo.mtr(target, count=2))[-1] == target, "routes and addresses back"


def test_moved_target_is_reached_through_another_as(topo):
    topo.move_target(TARGETS[1])
    for hop, moved, stays in ((HOP_ADDR, TARGETS[1], TARGETS[0]), (HOP_ADDR6, TARGETS6[1], TARGETS6[0])):
        got = [(h, asn(h)) for h in hosts(topo.mtr(moved))]
        assert got == [(hop["gw"], 100), (hop["alt"], 600), (moved, 500)]
        assert len(topo.mtr(stays)) == 4, "the other target stays where it was"


def test_probe_service_traces_through_it_with_the_centers_as_table(svc):
    """How a test puts the measurement service on the probe host: the
    center and the service live in the private namespace that the topology
    is then built around."""
    env = svc()
    with Topology():
        env.center.set_asn(ASN_TABLE, etag='"topo-1"')
        checks = [{"id": 8 + f, "target_id": 80 + f, "type": "mtr", "name": f"origin{f}", "address": addr,
                   "interval_s": 1, "params": {"count": 2, "family": f}} for f, addr in ((4, TARGETS[0]), (6, TARGETS6[0]))]
        cfg = fast_config(checks=checks, canaries=CANARIES, mtr={"interval_s": 900, "count": 2})
        cfg["asn_etag"] = '"topo-1"'
        s = env.run(cfg)

        def routes():
            p = s.data("state.json")
            return json.loads(p.read_text()).get("routes", {}) if p.exists() else {}
        got = wait_for(lambda: (lambda r: r if {"84:4", "86:6"} <= r.keys() else None)(routes()), timeout=60,
                       step=0.5, what="both routes")
        s.terminate()
    for key, target in (("84:4", TARGETS[0]), ("86:6", TARGETS6[0])):
        assert got[key]["asn_path"] in ([100, 200, 300, 500], [100, 200, 400, 500]), got[key]
        assert got[key]["hops"][-1]["host"] == target


def test_only_a_fresh_namespace_becomes_the_probe_host():
    mine = f"vt{os.getpid() % 100000}-"  # others may make namespaces meanwhile
    made = lambda: {n for n in (os.listdir("/run/netns") if os.path.isdir("/run/netns") else ()) if n.startswith(mine)}
    before = made()
    with private_netns(("ip link add x0 type veth peer name x1",)):
        with pytest.raises(RuntimeError, match="fresh private namespace"):
            with Topology():
                pass
    assert made() == before
