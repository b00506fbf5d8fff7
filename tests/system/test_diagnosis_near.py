"""Verdicts for faults in the target's own network (also behind a router
that limits its ICMP answers) and in the probe itself, and no verdict
without the opt-in; the same network as test_diagnosis.py."""
import json

import pytest

from diagnosis_env import config, loss_at, run_fault, verdict_of
from topology import TARGETS


def rate_limited_t1_and_loss_at_the_target(topo):
    topo.rate_limit("t1", 1000)
    topo.loss("origin", 50)


@pytest.mark.parametrize("fault", [loss_at("origin"), rate_limited_t1_and_loss_at_the_target],
                         ids=["target", "target-behind-rate-limit"])
def test_loss_in_the_targets_network_is_the_targets(svc, fault):
    p = verdict_of(run_fault(svc, fault, config(True)))
    assert p["event"] == "degraded"
    assert p["verdict"] == "target" and p["sub"] in ("host", "origin"), json.dumps(p)
    # t1 answering one trace probe a second is never where the loss begins.
    assert p["segment"] is None or p["segment"]["hop"] != 2, json.dumps(p)


def test_the_probes_own_link_down_is_its_own_fault(svc):
    events = run_fault(svc, lambda topo: topo.link("probe", "vp0", False), config(True))
    p = verdict_of(events)
    # The kernel refuses the echo requests (no route): both signals are the
    # probe's own.
    assert p["verdict"] == "self" and p["sub"] in ("local_error", "no_route"), json.dumps(p)
    assert {"send_error ENETUNREACH", "no default route v4"} & set(p["evidence"]), json.dumps(p)


def test_without_the_opt_in_no_verdict(svc):
    # (A "diagnosis" member that is null, not an object or not true is read
    # as absent: the configuration's unit tests.)
    events = run_fault(svc, loss_at("t1"), config(None))
    assert not [e for e in events if e["kind"] == "diagnosis"]
    trace = [e for e in events if e["kind"] == "trace" and e["check_id"] == 1][0]
    assert trace["payload"]["phase"] == "degraded"
    assert sorted(trace["payload"]) == ["ip", "mtr", "phase"]
    # An unpinned ICMP trace, as without the feature: every hop answers.
    assert [h["host"] for h in trace["payload"]["mtr"]][-1] == TARGETS[0]
