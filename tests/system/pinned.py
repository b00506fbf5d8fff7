"""The pinned flows of the service's traces as it picks them, and a service
on the routed namespace network with one planned trace over a pinned flow."""
import json

from service_env import fast_config, wait_for
from topology import ASN_TABLE, CANARIES, HOP_ADDR, TARGETS

KEY = "80:4"  # "<target id>:<family>" of the traced target


def pinned_ports(key=KEY):
    """(destination port, source port) of a target's pinned flow: FNV-1a of
    its key, as the service computes it."""
    h = 14695981039346656037
    for c in key.encode():
        h = ((h ^ c) * 1099511628211) % 2 ** 64
    return 33434 + h % 100, 61000 + (h >> 32) % 4000


def sweep_ports(key=KEY):
    dst, src = pinned_ports(key)
    return [(dst, 61000 + (src - 61000 + k) % 4000) for k in range(1, 7)]


def start(env):
    """The service tracing TARGETS[0] every second over its pinned flow,
    with the center's AS table; returns it and its first stored route."""
    env.center.set_asn(ASN_TABLE, etag='"topo"')
    check = {"id": 8, "target_id": 80, "type": "mtr", "name": "origin", "address": TARGETS[0],
             "interval_s": 1, "params": {"count": 2, "family": 4}}
    cfg = fast_config(checks=[check], canaries=CANARIES, ping={"cycle_s": 2}, mtr={"interval_s": 900, "count": 2})
    cfg["asn_etag"] = '"topo"'
    cfg["diagnosis"] = {"pinned_traces": True}
    s = env.run(cfg)
    first = wait_for(lambda: route(s, lambda r: r.get("asn_path")), timeout=60, step=0.5, what="first route")
    return s, first


def route(s, pred=lambda r: True):
    p = s.data("state.json")
    r = json.loads(p.read_text()).get("routes", {}).get(KEY) if p.exists() else None
    return r if r and pred(r) else None


def branch_of(r):
    hosts = [h["host"] for h in r["hops"]]
    return "t2a" if HOP_ADDR["t2a"] in hosts else "t2b" if HOP_ADDR["t2b"] in hosts else None


def route_events(env):
    return [e for e in env.center.events() if e["kind"] in ("route_change", "ecmp_shift")]
