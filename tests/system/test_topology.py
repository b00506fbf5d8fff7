"""The routed namespace network of topology.py under the real mtr: the hops
and AS boundaries it is drawn with, and each fault it can inject showing in a
trace where a diagnosis will look for it."""
import ipaddress
import os
import shutil

import pytest

from service_env import private_netns
from topology import ASN_TABLE, HEALTHY, HOP_ADDR, TARGETS, Topology

pytestmark = [pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)"),
              pytest.mark.skipif(not (shutil.which("mtr") and shutil.which("nft")), reason="needs mtr and nft")]

BRANCHES = {HOP_ADDR["t2a"]: "t2a", HOP_ADDR["t2b"]: "t2b"}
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


def test_hops_and_as_boundaries(topo):
    cases = [
        (TARGETS[0], None, [HOP_ADDR["gw"], HOP_ADDR["t1"], "t2", TARGETS[0]], [100, 200, "t2", 500]),
        (TARGETS[0], PINNED, [HOP_ADDR["gw"], HOP_ADDR["t1"], "t2", TARGETS[0]], [100, 200, "t2", 500]),
        (HEALTHY[0], None, [HOP_ADDR["gw"], HEALTHY[0]], [100, 700]),
    ]
    for target, ports, want_hosts, want_asns in cases:
        hops = topo.mtr(target, udp_ports=ports)
        assert [n for n, _, _ in hops] == list(range(1, len(want_hosts) + 1)), hops
        assert all(loss == 0 for _, _, loss in hops), hops
        for (_, host, _), want, want_asn in zip(hops, want_hosts, want_asns):
            if want == "t2":  # either router of the equal-cost pair, each its own AS
                assert (host, asn(host)) in [(HOP_ADDR["t2a"], 300), (HOP_ADDR["t2b"], 400)], hops
            else:
                assert (host, asn(host)) == (want, want_asn), hops


def test_loss_at_a_router_shows_from_its_hop_to_the_destination(topo):
    # node, its hop on the way to the target, whether the healthy branch
    # behind the gateway suffers too.
    cases = [("gw", 1, True), ("t1", 2, False), ("origin", 4, False)]
    for node, hop, healthy_too in cases:
        topo.loss(node, 60)
        try:
            hops = topo.mtr(TARGETS[0], count=10)
            healthy = topo.mtr(HEALTHY[0], count=10)
        finally:
            topo.clear_loss(node)
        assert [loss > 0 for _, _, loss in hops] == [n >= hop for n in range(1, 5)], (node, hops)
        assert (healthy[-1][2] > 0) == healthy_too, (node, healthy)
    assert all(loss == 0 for _, _, loss in topo.mtr(TARGETS[0])), "loss cleared"


def test_rate_limited_middle_router_loses_only_at_its_hop(topo):
    topo.rate_limit("t1", 1000)
    try:
        hops = topo.mtr(TARGETS[0], count=10)
    finally:
        topo.rate_limit("t1", 0)
    assert [n for n, _, _ in hops] == [1, 2, 3, 4], hops
    assert [loss > 0 for _, _, loss in hops] == [False, True, False, False], hops
    assert hosts(hops)[-1] == TARGETS[0]


def test_pinned_flow_keeps_its_branch_and_the_reorder_moves_it(topo):
    before = {branch(topo, PINNED) for _ in range(3)}
    assert len(before) == 1, "one pinned flow, one branch"
    assert {branch(topo, p) for p in SWEEP} | before == {"t2a", "t2b"}, "the sweep flows meet both branches"

    topo.swap_ecmp()
    try:
        after = {branch(topo, PINNED) for _ in range(2)}
        sweep_after = {branch(topo, p) for p in SWEEP}
    finally:
        topo.swap_ecmp()
    assert len(after) == 1 and after != before, "the pinned flow moved"
    assert before <= sweep_after | after, "other flows still take the old branch"
    assert branch(topo, PINNED) in before, "swapped back"


def test_probe_link_down_and_up(topo):
    topo.link("probe", "vp0", False)
    try:
        with pytest.raises(RuntimeError, match="unreachable"):
            topo.mtr(TARGETS[0], count=1)
    finally:
        topo.link("probe", "vp0", True)
    assert hosts(topo.mtr(TARGETS[0], count=2))[-1] == TARGETS[0]


def test_moved_target_is_reached_through_another_as(topo):
    topo.move_target(TARGETS[1])
    moved = topo.mtr(TARGETS[1])
    assert [(h, asn(h)) for h in hosts(moved)] == [(HOP_ADDR["gw"], 100), (HOP_ADDR["alt"], 600), (TARGETS[1], 500)]
    assert len(topo.mtr(TARGETS[0])) == 4, "the other target stays where it was"
