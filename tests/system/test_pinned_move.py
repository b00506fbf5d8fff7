"""A target that every flow now reaches through another AS is a route
change, once three pinned traces and the sweep agree."""
import json

from pinned import route_events, start
from service_env import wait_for
from topology import TARGETS, Topology


def test_a_target_moved_behind_another_as_is_a_route_change(svc):
    env = svc()
    with Topology() as topo:
        s, first = start(env)
        topo.move_target(TARGETS[0])
        ev = wait_for(lambda: route_events(env), timeout=120, step=0.5, what="route event")[0]
        s.terminate()
    assert ev["kind"] == "route_change", json.dumps(ev)
    assert ev["payload"]["old"]["asn_path"] == first["asn_path"]
    assert ev["payload"]["new"]["asn_path"] == [100, 600, 500]
