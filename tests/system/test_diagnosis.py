"""Verdicts on degradations in a routed namespace network: the real service,
the real mtr, and the center's AS table. Loss is injected at one router at
a time; the degraded target's "diagnosis" event must name the right culprit
and, for a transit fault, the segment where the loss begins. Without the
opt-in no verdict is sent."""
import json

import pytest

from service_env import fast_config, ping_check, wait_for
from topology import ASN_TABLE, CANARIES, HEALTHY, HOP_ADDR, TARGETS, Topology


def config(enabled, pinned=False):
    # One target behind the origin and two healthy ones behind alt: the
    # degraded target alone does not make the probe doubt itself.
    checks = [ping_check(1, TARGETS[0], target_id=10), ping_check(2, HEALTHY[0], target_id=20),
              ping_check(3, HEALTHY[1], target_id=30)]
    # Cycles of 2 s: a cycle with lost replies waits 1 s for them, and a
    # cycle that overruns its length is the probe's own overload.
    cfg = fast_config(checks=checks, canaries=CANARIES, thresholds={"bad_cycles": 2, "loss_pct": 20},
                      ping={"cycle_s": 2}, mtr={"interval_s": 900, "count": 8})
    cfg["asn_etag"] = '"topo"'
    if enabled is not None:
        cfg["diagnosis"] = {"enabled": enabled, "pinned_traces": pinned}
    return cfg


def run_fault(svc, fault, cfg):
    """Starts the service, waits for its rows, injects the fault and returns
    the events once the degraded target's verdict (or its trace, when no
    verdict is expected) has come."""
    env = svc()
    with Topology() as topo:
        env.center.set_asn(ASN_TABLE, etag='"topo"')
        s = env.run(cfg)
        wait_for(lambda: env.center.metrics_rows("ping"), timeout=30, what="rows")
        fault(topo)
        want = "diagnosis" if cfg.get("diagnosis", {}).get("enabled") else "trace"
        wait_for(lambda: [e for e in env.center.events() if e["kind"] == want and e["check_id"] == 1],
                 timeout=90, step=0.5, what=f"{want} event of the degraded target")
        s.terminate()
        return env.center.events()


def verdict_of(events):
    ev = [e for e in events if e["kind"] == "diagnosis" and e["check_id"] == 1][0]
    assert ev["family"] == 4
    return ev["payload"]


def loss_at(node):
    return lambda topo: topo.loss(node, 70)


def rate_limited_t1_and_loss_at_the_target(topo):
    topo.rate_limit("t1", 1000)
    topo.loss("origin", 70)


# Loss between the gateway's AS and t1's shows from t1's own hop on.
T1_SEGMENT = {"asn_after": 200, "asn_before": 100, "hop": 2, "ip": HOP_ADDR["t1"]}


@pytest.mark.parametrize("fault,pinned,verdict,subs,segment", [
    (loss_at("t1"), False, "path", {"transit"}, T1_SEGMENT),
    (loss_at("t1"), True, "path", {"transit"}, T1_SEGMENT),
    (loss_at("gw"), False, "first_mile", {"lan", "access"}, None),
    (loss_at("origin"), False, "target", {"host", "origin"}, None),
    # t1 then answers one trace probe a second: its hop loses, the next
    # ones do not, and that is never where the loss begins.
    (rate_limited_t1_and_loss_at_the_target, False, "target", {"host", "origin"}, None),
], ids=["transit", "transit-pinned", "gateway", "target", "target-behind-rate-limit"])
def test_the_verdict_names_where_the_loss_begins(svc, fault, pinned, verdict, subs, segment):
    p = verdict_of(run_fault(svc, fault, config(True, pinned)))
    assert p["event"] == "degraded"
    assert (p["verdict"], p["sub"] in subs) == (verdict, True), json.dumps(p)
    assert p["confidence"] in ("high", "medium", "low") and p["evidence"], json.dumps(p)
    if segment:
        assert p["segment"] == segment, json.dumps(p)
    elif p["segment"]:
        assert p["segment"]["hop"] != 2, json.dumps(p)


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
