"""A pinned flow that moves to the other equal-cost branch while other flows
keep the old one is an ECMP shift, never a route change."""
import json

from pinned import KEY, branch_of, pinned_ports, route_events, start, sweep_ports
from service_env import wait_for
from topology import Topology


def test_a_flow_moved_between_equal_cost_branches_is_an_ecmp_shift(svc):
    env = svc()
    with Topology() as topo:
        s, first = start(env)
        old = branch_of(first)
        new = "t2b" if old == "t2a" else "t2a"
        # One flow of the sweep is held on the old branch whatever the hash
        # says; the pinned flow goes to the other one.
        topo.steer(sweep_ports()[0], old)
        topo.steer(pinned_ports(), new)
        ev = wait_for(lambda: route_events(env), timeout=120, step=0.5, what="route event")[0]
        s.terminate()
    assert ev["kind"] == "ecmp_shift", json.dumps(ev)
    assert ev["check_id"] == 8 and ev["family"] == 4
    assert ev["payload"]["old"]["asn_path"] == first["asn_path"]
    assert branch_of(ev["payload"]["new"]) == new
    watch = json.loads(s.data("state.json").read_text())["route_watch"][KEY]
    assert sorted(watch["route"]) == sorted([[100, 200, 300, 500], [100, 200, 400, 500]]), watch
