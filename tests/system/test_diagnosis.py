"""Verdicts on degradations in a routed namespace network: the real service,
the real mtr, and the center's AS table. Loss is injected at one router at
a time; the degraded target's "diagnosis" event must name the right culprit
and, for a transit fault, the segment where the loss begins. The target's
own network, the probe itself and a probe without the opt-in are in
test_diagnosis_near.py."""
import json

import pytest

from diagnosis_env import config, loss_at, run_fault, verdict_of
from topology import HOP_ADDR


# Loss between the gateway's AS and t1's shows from t1's own hop on.
T1_SEGMENT = {"asn_after": 200, "asn_before": 100, "hop": 2, "ip": HOP_ADDR["t1"]}


@pytest.mark.parametrize("fault,pinned,verdict,subs,segment", [
    (loss_at("t1"), False, "path", {"transit"}, T1_SEGMENT),
    (loss_at("t1"), True, "path", {"transit"}, T1_SEGMENT),
    (loss_at("gw"), False, "first_mile", {"lan", "access"}, None),
], ids=["transit", "transit-pinned", "gateway"])
def test_the_verdict_names_where_the_loss_begins(svc, fault, pinned, verdict, subs, segment):
    p = verdict_of(run_fault(svc, fault, config(True, pinned)))
    assert p["event"] == "degraded"
    assert (p["verdict"], p["sub"] in subs) == (verdict, True), json.dumps(p)
    assert p["confidence"] in ("high", "medium", "low") and p["evidence"], json.dumps(p)
    if segment:
        assert p["segment"] == segment, json.dumps(p)
