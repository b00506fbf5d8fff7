"""A routed network of namespaces for tests that trace paths and judge where
a fault sits: the calling thread's namespace is the probe host, the routers
around it are `ip netns` namespaces joined by veth pairs.

                                      +-- t2a (AS 300) --+
    probe -- gw (AS 100) -- t1 (AS 200)                  +== origin: targets (AS 500)
              |                       +-- t2b (AS 400) --+
              +-- alt (AS 600): healthy targets (AS 700)

t1 reaches the origin over an equal-cost pair (t2a, t2b) hashed on layer 4,
so one UDP flow with fixed ports always takes one branch while flows from
other source ports spread over both. Targets are /32s on the loopback of the
origin and of alt; alt also has a link to the origin, unused until a target
is moved. Every address is global-looking so the AS table knows it, but
exists only inside these namespaces: nothing routes out of them and the host
gets no route into them. Hops of a target trace: 1 gw, 2 t1, 3 t2a or
t2b, 4 the target; of a healthy target: 1 gw, 2 the target (on alt).

    with private_netns(), Topology() as topo:
        topo.loss("t1", 30)
        hops = topo.mtr(TARGETS[0], count=5)

Faults: `loss` (nft numgen drops on a router's interfaces towards the
probe), `rate_limit` (ICMP time-exceeded limited in one router), `link` (an
interface down or up), `swap_ecmp` (t1's equal-cost next hops in the other
order: every flow moves to the other branch), `steer` (one UDP flow sent
through a chosen branch, the others left to the hash), `move_target` (a
target reached through alt, another AS). ASN_TABLE is the AS table in the
asn.dat form, for the development center's `set_asn`. Everything is deleted
on exit, also after a failure; a namespace other than a fresh private one
(the host's) is refused before anything is made. Needs root, ip, nft and
mtr."""
import ipaddress
import itertools
import json
import os
import shutil
import subprocess


def v6(text):
    """The IPv6 twin of an IPv4 address, prefix or route of this network:
    11.X.Y.Z is 2a0b:0:X:Y::Z; /16, /30 and /32 become /48, /64 and /128."""
    words = []
    for w in text.split():
        addr, _, plen = w.partition("/")
        parts = addr.split(".")
        if len(parts) == 4 and parts[0] == "11":
            _, x, y, z = parts
            w = {"16": f"2a0b:0:{x}::/48", "30": f"2a0b:0:{x}:{y}::{z}/64",
                 "32": f"2a0b:0:{x}:{y}::{z}/128", "": f"2a0b:0:{x}:{y}::{z}"}[plen]
            w = str(ipaddress.ip_interface(w)) if plen else str(ipaddress.ip_address(w))  # as mtr prints it
        words.append(w)
    return " ".join(words)


# Node -> AS number; each AS owns 11.<AS/100>.0.0/16 and its IPv6 twin.
ASNS = {"gw": 100, "t1": 200, "t2a": 300, "t2b": 400, "origin": 500, "alt": 600}
HEALTHY_ASN = 700
ASN_TABLE = "".join(f"{p}\t{asn}\n" for asn in list(ASNS.values()) + [HEALTHY_ASN]
                    for p in (f"11.{asn // 100}.0.0/16", v6(f"11.{asn // 100}.0.0/16"))).encode()

# The targets (origin's loopback) and the healthy targets (alt's loopback).
TARGETS = ("11.5.100.1", "11.5.100.2")
HEALTHY = ("11.7.100.1", "11.7.100.2")
PROBE_ADDR = "11.1.0.2"
TARGETS6 = tuple(v6(a) for a in TARGETS)
HEALTHY6 = tuple(v6(a) for a in HEALTHY)
# Canaries for a service's configuration: its IPv6 counts as reachable only
# when something answers over IPv6.
CANARIES = [{"name": "healthy", "ipv4": HEALTHY[1], "ipv6": HEALTHY6[1]}]

# The answering address of each router: its interface towards the probe.
HOP_ADDR = {"gw": "11.1.0.1", "t1": "11.2.0.2", "t2a": "11.3.0.2", "t2b": "11.4.0.2", "alt": "11.6.0.2"}
HOP_ADDR6 = {n: v6(a) for n, a in HOP_ADDR.items()}

# Links: (node, interface, address/len, peer node, peer interface, peer
# address/len). "probe" is the calling thread's namespace.
LINKS = (
    ("probe", "vp0", "11.1.0.2/30", "gw", "g0", "11.1.0.1/30"),
    ("gw", "g1", "11.2.0.1/30", "t1", "t0", "11.2.0.2/30"),
    ("gw", "g2", "11.6.0.1/30", "alt", "a0", "11.6.0.2/30"),
    ("t1", "ta", "11.3.0.1/30", "t2a", "b0", "11.3.0.2/30"),
    ("t1", "tb", "11.4.0.1/30", "t2b", "b0", "11.4.0.2/30"),
    ("t2a", "bo", "11.5.1.1/30", "origin", "o1", "11.5.1.2/30"),
    ("t2b", "bo", "11.5.2.1/30", "origin", "o2", "11.5.2.2/30"),
    ("alt", "ao", "11.5.3.1/30", "origin", "o3", "11.5.3.2/30"),
)
# Each router's interfaces towards the probe: where injected loss drops.
UPSTREAM = {"gw": ("g0",), "t1": ("t0",), "t2a": ("b0",), "t2b": ("b0",), "origin": ("o1", "o2", "o3"), "alt": ("a0",)}

ECMP = ("11.3.0.2", "11.4.0.2")
ROUTES = {
    "probe": ("default via 11.1.0.1",),
    "gw": ("11.3.0.0/16 via 11.2.0.2", "11.4.0.0/16 via 11.2.0.2", "11.5.0.0/16 via 11.2.0.2",
           "11.7.0.0/16 via 11.6.0.2"),
    "t1": ("default via 11.2.0.1",),  # and the equal-cost route to the origin
    "t2a": ("default via 11.3.0.1", "11.5.0.0/16 via 11.5.1.2"),
    "t2b": ("default via 11.4.0.1", "11.5.0.0/16 via 11.5.2.2"),
    "origin": ("default via 11.5.1.1",),
    "alt": ("default via 11.6.0.1",),
}
# Link-local addresses usable at once, in every namespace, the probe's too.
NO_DAD = ("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
# Per-namespace settings of the routers: forwarding, no reverse-path filter
# (the origin's replies leave by t2a whatever branch brought the probe), every
# probe answered, layer-4 hashing with a fixed seed where the kernel has one.
SYSCTLS = ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0",
           "net.ipv4.icmp_ratelimit=0", "net.ipv4.fib_multipath_hash_policy=1", "net.ipv6.conf.all.forwarding=1",
           "net.ipv6.icmp.ratelimit=0", "net.ipv6.fib_multipath_hash_policy=1") + NO_DAD
HASH_SEED = "net.ipv4.fib_multipath_hash_seed=4242"
TIME_EXCEEDED_MASK = 1 << 11

NFT_TABLE = "fault"
STEER_TABLE = 1000  # + the steered flow's source port
_serial = itertools.count()


def _fresh_netns():
    """Whether the calling thread's namespace holds nothing but loopback, as
    a private one does and the host's never does."""
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    return [ln.split(":")[1].strip() for ln in links.splitlines()] == ["lo"]


class Topology:
    """The network above; see the module text."""

    def __init__(self, tag=None):
        self.tag = tag or f"vt{os.getpid() % 100000}-{next(_serial)}"
        self.ns = {n: f"{self.tag}{n}" for n in ASNS}
        self.made = []
        self.ecmp = ECMP
        self.seeded = False  # whether flows take the same branch in every build

    def __enter__(self):
        if not _fresh_netns():
            raise RuntimeError("the topology is built around a fresh private namespace, not the host's")
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for name in reversed(self.made):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.made = []
        # The probe's end of its link went with the gateway's namespace.

    def run(self, node, *argv, check=True):
        """Runs a command in a node's namespace ("probe": the caller's)."""
        prefix = [] if node == "probe" else ["ip", "netns", "exec", self.ns[node]]
        r = subprocess.run(prefix + [str(a) for a in argv], capture_output=True, text=True, timeout=60)
        if check and r.returncode != 0:
            raise RuntimeError(f"{node}: {' '.join(map(str, argv))}: {r.stderr.strip()}")
        return r

    def _ip(self, node, *args, check=True):
        return self.run("probe", "ip", *(() if node == "probe" else ("-n", self.ns[node])), *args, check=check)

    def _build(self):
        self.run("probe", "sysctl", "-qw", *NO_DAD)
        for node, name in self.ns.items():
            subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
            self.made.append(name)
            self.run(node, "sysctl", "-qw", *SYSCTLS)
            # Newer kernels only; elsewhere each namespace hashes with a
            # random seed of its own.
            self.seeded = self.run(node, "sysctl", "-qw", HASH_SEED, check=False).returncode == 0
            self._ip(node, "link", "set", "lo", "up")
        for a, ai, aaddr, b, bi, baddr in LINKS:
            peer = () if b == "probe" else ("netns", self.ns[b])
            self._ip(a, "link", "add", ai, "type", "veth", "peer", "name", bi, *peer)
            self._addrs(a, ai, aaddr)
            self._addrs(b, bi, baddr)
            self._ip(a, "link", "set", ai, "up")
            self._ip(b, "link", "set", bi, "up")
        for addr in TARGETS:
            self._addrs("origin", "lo", f"{addr}/32")
        for addr in HEALTHY:
            self._addrs("alt", "lo", f"{addr}/32")
        for node in ROUTES:
            self._put_routes(node)
        for node in ASNS:
            self.run(node, "nft", "add", "table", "inet", NFT_TABLE)
        self._settle()

    def _settle(self, tries=20):
        """Waits until both families reach the targets: the first IPv6
        probes after the build are lost while neighbours are found."""
        if not shutil.which("mtr"):
            return
        for target in (TARGETS[0], TARGETS6[0]):
            for _ in range(tries):
                if [h for _, h, _ in self.mtr(target, count=1, grace=0.2)][-1:] == [target]:
                    break
            else:
                raise RuntimeError(f"{target} not reached after the build")

    # Faults.

    def loss(self, node, percent, ifaces=None):
        """Drops percent % of what reaches node from the probe side (default:
        its interfaces towards the probe), before the router looks at it: the
        node's hop and every hop behind it lose probes."""
        ifaces = tuple(ifaces or UPSTREAM[node])
        self.run(node, "nft", "add", "chain", "inet", NFT_TABLE, "loss",
                 "{ type filter hook prerouting priority -300 ; }")
        for i in ifaces:
            self.run(node, "nft", "add", "rule", "inet", NFT_TABLE, "loss", "iifname", i,
                     "numgen", "random", "mod", "100", "lt", str(int(percent)), "counter", "drop")

    def clear_loss(self, node):
        self.run(node, "nft", "delete", "chain", "inet", NFT_TABLE, "loss", check=False)

    def rate_limit(self, node, interval_ms=1000):
        """Lets node send at most one ICMP time-exceeded per interval_ms to a
        host, as many real routers do (0: no limit)."""
        mask = int(self.run(node, "sysctl", "-n", "net.ipv4.icmp_ratemask").stdout) | TIME_EXCEEDED_MASK
        # IPv6's default mask already holds time exceeded.
        self.run(node, "sysctl", "-qw", f"net.ipv4.icmp_ratelimit={interval_ms}", f"net.ipv4.icmp_ratemask={mask}",
                 f"net.ipv6.icmp.ratelimit={interval_ms}")

    def link(self, node, iface, up):
        """Takes an interface down or up. The kernel drops the IPv4 routes
        through an interface that goes down; up puts the node's back."""
        self._ip(node, "link", "set", iface, "up" if up else "down")
        if up:
            for a, ai, aaddr, b, bi, baddr in LINKS:
                for n, i, addr in ((a, ai, aaddr), (b, bi, baddr)):
                    if (n, i) == (node, iface):
                        self._addrs(node, iface, addr)  # IPv6 addresses go with the link
            self._put_routes(node)

    def _addrs(self, node, iface, addr):
        self._ip(node, "addr", "replace", addr, "dev", iface)
        self._ip(node, "-6", "addr", "replace", v6(addr), "dev", iface, "nodad")

    def _put_routes(self, node):
        for r in self._routes(node):
            self._ip(node, "route", "replace", *r.split())
            self._ip(node, "-6", "route", "replace", *v6(r).split())

    def _routes(self, node):
        if node != "t1":
            return ROUTES[node]
        return ROUTES[node] + ("11.5.0.0/16 " + " ".join(f"nexthop via {h}" for h in self.ecmp),)

    def swap_ecmp(self):
        """Reverses the order of t1's equal-cost next hops: the hash ranges
        change owner, so each flow moves to the other branch."""
        self.ecmp = self.ecmp[::-1]
        route = self._routes("t1")[-1]
        self._ip("t1", "route", "replace", *route.split())
        # An IPv6 replace would merge next hops into the route: put it anew.
        self._ip("t1", "-6", "route", "del", v6(route).split()[0])
        self._ip("t1", "-6", "route", "add", *v6(route).split())

    def steer(self, ports, branch):
        """Sends one UDP flow (ports = (dst, src)) through branch ("t2a" or
        "t2b") whatever the hash says, over both families; branch None lets
        the hash decide again. Every other flow keeps its branch."""
        dst, src = ports
        match = ["ipproto", "udp", "sport", str(src), "dport", str(dst)]
        table = str(STEER_TABLE + src)
        for fam in ("-4", "-6"):
            self._ip("t1", fam, "rule", "del", *match, check=False)
            self._ip("t1", fam, "route", "flush", "table", table, check=False)
        if branch is None:
            return
        via = HOP_ADDR[branch]
        self._ip("t1", "route", "add", "11.5.0.0/16", "via", via, "table", table)
        self._ip("t1", "-6", "route", "add", *v6(f"11.5.0.0/16 via {via}").split(), "table", table)
        for fam in ("-4", "-6"):
            self._ip("t1", fam, "rule", "add", *match, "lookup", table)

    def move_target(self, addr):
        """Sends the gateway's traffic for a target through alt, which
        reaches the origin over a link of its own: the target's path becomes
        gw, alt (AS 600), the target. addr is the IPv4 address; the IPv6 twin
        moves along."""
        for node, r in (("gw", f"{addr}/32 via {HOP_ADDR['alt']}"), ("alt", f"{addr}/32 via 11.5.3.2")):
            self._ip(node, "route", "add", *r.split())
            self._ip(node, "-6", "route", "add", *v6(r).split())

    # Traces.

    def mtr(self, target, count=3, interval=0.1, udp_ports=None, grace=0.5, timeout=60):
        """The real mtr from the probe host: its hops as (hop number, host,
        loss %). udp_ports=(dst, src) traces a pinned UDP flow (src None:
        mtr's own source port, one per probe). mtr 0.95 shows no hop at all
        for a pinned flow over IPv6."""
        family = "-6" if ":" in target else "-4"
        argv = ["mtr", "-n", "-j", family, "-c", str(count), "-i", str(interval), "-G", str(grace)]
        if udp_ports:
            argv += ["-u", "-P", str(udp_ports[0])] + (["-L", str(udp_ports[1])] if udp_ports[1] else [])
        r = subprocess.run(argv + [target], capture_output=True, text=True, timeout=timeout)
        if not r.stdout:
            raise RuntimeError(f"mtr {target}: {r.returncode}: {r.stderr.strip()}")
        hubs = json.loads(r.stdout).get("report", {}).get("hubs") or []
        return [(h["count"], h["host"], float(h["Loss%"])) for h in hubs]
