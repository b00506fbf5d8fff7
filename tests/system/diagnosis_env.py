"""The service on the routed namespace network with the center's AS table,
one target behind the origin and two healthy ones, and a fault injected
once its rows flow: for the tests of the diagnosis verdicts."""
from service_env import fast_config, ping_check, wait_for
from topology import ASN_TABLE, CANARIES, HEALTHY, TARGETS, Topology


def config(enabled, pinned=False):
    # One target behind the origin and two healthy ones behind alt: the
    # degraded target alone does not make the probe doubt itself.
    checks = [ping_check(1, TARGETS[0], target_id=10), ping_check(2, HEALTHY[0], target_id=20),
              ping_check(3, HEALTHY[1], target_id=30)]
    # Cycles of 2 s: a cycle with lost replies waits 1 s for them, and a
    # cycle that overruns its length is the probe's own overload.
    cfg = fast_config(checks=checks, canaries=CANARIES, thresholds={"bad_cycles": 2, "loss_pct": 20},
                      ping={"cycle_s": 2}, mtr={"interval_s": 900, "count": 12})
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


# Half the packets lost: with 12 probes per hop a hop behind the fault
# almost never answers all of them, nor none of them (0.5^12 each).
def loss_at(node):
    return lambda topo: topo.loss(node, 50)
