"""The center's commands through the running service: the devcenter queues
them, the probe fetches them on a heartbeat, runs them in order and posts one
result each. Everything runs in the test's private network namespace."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import textwrap
import time

import pytest

from service_env import fast_config, wait_for
from test_schedule import BannerServer

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")

# Two global-looking sources on one end of a veth pair: the first is the primary.
SOURCES = ("ip link add d0 type veth peer name d1", "ip link set d0 up", "ip link set d1 up",
           "ip addr add 11.9.0.1/24 dev d0", "ip addr add 11.9.0.2/24 dev d0")
SOURCES_YAML = "sources:\n  primary: 11.9.0.1\n"


def results(center, ids, timeout=30):
    """The posted results of the commands `ids`, by id."""
    def got():
        by_id = {r["id"]: r for r in center.command_results()}
        return by_id if all(i in by_id for i in ids) else None
    return wait_for(got, timeout=timeout, step=0.2, what=f"results of commands {ids}")


def queue(center, *commands):
    return [center.queue_command(t, p)["id"] for t, p in commands]


def test_dispatch_results_errors_and_order(svc):
    env = svc(SOURCES)
    banner = BannerServer()
    env.center.set_asn(b"11.9.0.0/24\t64500\n", etag='"asn-7"')
    cfg = fast_config(checks=[{"id": 5, "type": "tcp", "name": "ssh", "address": "127.0.0.1", "interval_s": 3600,
                               "params": {"port": banner.port}}])
    cfg["config_rev"] = 17
    s = env.run(cfg, yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    ids = queue(env.center,
                ("update", None), ("update", {"version": 2}), ("bogus", {}), ("reload_config", None),
                ("refresh_asn", None),
                ("run_check", {"type": "tcp", "address": "127.0.0.1", "port": banner.port}),
                ("run_check", {"type": "tcp", "check_id": 5}),
                ("run_check", {"type": "tcp", "check_id": 99}),
                ("run_check", {"type": "tcp"}),
                ("run_check", {"type": "tcp", "address": "127.0.0.1", "src": "10.9.9.9"}),
                ("run_check", {"type": "smtp", "address": "127.0.0.1"}),
                ("run_check", {"type": "ping", "address": "::1", "family": 6}),
                ("diag", None))
    r = results(env.center, ids)
    want_errors = {
        ids[0]: "version required",
        ids[2]: "unknown command bogus",
        ids[7]: "unknown check",
        ids[8]: "address or check_id required",
        ids[9]: "unknown source 10.9.9.9 (available: 11.9.0.1, 11.9.0.2)",
        ids[10]: "check type smtp not supported in 2.0.0",
        ids[11]: "no IPv6 connectivity on this probe",
    }
    for i, text in want_errors.items():
        assert (r[i]["ok"], r[i]["result"]) == (False, {"error": text}), r[i]
    # Every command is logged as it came, an unknown one too; the warning
    # (its type quoted) follows.
    assert re.search(r' INFO probe command bogus \{\}\n.* WARN probe command "bogus": unknown type, answered as '
                     r'failed\n', s.log)

    assert r[ids[1]]["ok"] and r[ids[1]]["result"] == {"queued": "2"}
    req = json.loads(s.data("update_request.json").read_text())
    assert list(req) == ["force", "ts", "version"] and req["force"] is True and req["version"] == "2"
    assert abs(req["ts"] - time.time()) < 60
    assert (s.data("update_request.json").stat().st_mode & 0o777) == 0o644

    assert r[ids[3]]["result"] == {"config_rev": 17}
    # The reload asked for the whole configuration (no entity tag), the ASN
    # refresh for the whole table.
    configs = env.center.records(path="/probe/config")
    assert any("If-None-Match" not in c["headers"] for c in configs[1:])
    assert r[ids[4]]["result"] == {"loaded": True}
    asn = env.center.records(path="/probe/assets/asn.dat")
    assert asn and "If-None-Match" not in asn[-1]["headers"]

    for i in (ids[5], ids[6]):
        res = r[i]["result"]
        assert r[i]["ok"] and list(res) == ["code", "detail", "ip", "ms", "ok", "src"], res
        assert res["ok"] is True and res["ip"] == "127.0.0.1" and res["src"] == "11.9.0.1"
    # The report is the answer, and it is also uploaded on its own.
    rep = r[ids[12]]["result"]
    assert r[ids[12]]["ok"] and rep["version"] == "2.0.0" and rep["sources"]["primary"] == "11.9.0.1"
    assert list(rep) == sorted(rep) and len(rep) == 27
    assert list(rep["health"])[0] == "load1"
    uploaded = wait_for(lambda: env.center.diags(), what="diag upload")
    assert uploaded[0]["sources"] == rep["sources"]
    banner.close()


def nft_echo_counter():
    """Counts echo requests arriving at this namespace; returns a reader."""
    subprocess.run(["nft", "-f", "-"], check=True, input=textwrap.dedent("""\
        table inet count {
            counter echo4 { }
            chain input { type filter hook input priority 0; policy accept; icmp type echo-request counter name echo4; }
        }
        """), text=True)

    def read():
        out = subprocess.run(["nft", "-j", "list", "counter", "inet", "count", "echo4"], check=True,
                             capture_output=True, text=True).stdout
        return next(o["counter"]["packets"] for o in json.loads(out)["nftables"] if "counter" in o)
    return read


def raw_sockets_bound_to(ip):
    """Raw sockets whose local address is ip, from /proc/net/raw."""
    want = "".join(f"{int(b):02X}" for b in reversed(ip.split(".")))
    lines = pathlib.Path("/proc/net/raw").read_text().splitlines()[1:]
    return [l for l in lines if l.split()[1].split(":")[0] == want]


@pytest.mark.skipif(not shutil.which("nft"), reason="needs nft")
def test_ping_counts_bounds_and_a_second_source(svc):
    env = svc(SOURCES)
    s = env.run(fast_config(), yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    echoes = nft_echo_counter()

    def ping(payload):
        before = echoes()
        i = queue(env.center, ("run_check", payload))[0]
        res = results(env.center, [i], timeout=60)[i]
        return res, echoes() - before

    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 500})
    assert res["ok"] and sent == 100, res
    p = res["result"]
    assert p["ip"] == "11.9.0.1" and p["src"] == "11.9.0.1"
    assert list(p["ping"]) == ["sent", "recv", "min", "avg", "max", "jitter"]
    assert p["ping"]["sent"] == 100 and p["ping"]["recv"] == 100

    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 0})
    assert sent == 10 and res["result"]["ping"]["sent"] == 10

    # From the second source: a pinger of its own, closed afterwards.
    res, sent = ping({"type": "ping", "address": "11.9.0.1", "count": 3, "src": "11.9.0.2"})
    assert sent == 3 and res["result"]["src"] == "11.9.0.2" and res["result"]["ping"]["recv"] == 3
    assert raw_sockets_bound_to("11.9.0.2") == []
    assert s.proc.poll() is None


def test_restart_posts_its_result_and_ends_the_list(svc):
    env = svc(SOURCES)
    s = env.run(fast_config(), yaml_extra=SOURCES_YAML)
    wait_for(lambda: env.center.heartbeats(), what="heartbeat")
    ids = queue(env.center, ("restart", {}), ("diag", {}))
    r = results(env.center, ids[:1])
    assert r[ids[0]]["ok"] and r[ids[0]]["result"] == {"ok": True}
    assert s.proc.wait(15) == 0
    assert "restart requested by center" in s.log
    assert ids[1] not in {c["id"] for c in env.center.command_results()}
    assert "command diag" not in s.log


class Peers:
    """nginx, openssl s_server and nsd on loopback addresses of the test's
    namespace, for checks run on demand."""

    def __init__(self, tmp):
        self.dir = pathlib.Path(tmp)
        self.procs = []
        self.http = self._nginx()
        self.tls = self._s_server()
        self.dns = self._nsd()

    def _spawn(self, argv, name):
        out = open(self.dir / f"{name}.out", "wb")
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append((p, out))
        return p

    def _listening(self, host, port, name):
        def up():
            with socket.socket() as s:
                s.settimeout(0.2)
                return s.connect_ex((host, port)) == 0
        wait_for(up, timeout=10, what=f"{name} listening")

    def _nginx(self):
        d = self.dir / "nginx"
        d.mkdir()
        (d / "nginx.conf").write_text(textwrap.dedent(f"""\
            daemon off; master_process off; pid {d}/nginx.pid; error_log {d}/error.log;
            events {{ worker_connections 64; }}
            http {{
              access_log off; client_body_temp_path {d}; proxy_temp_path {d};
              fastcgi_temp_path {d}; uwsgi_temp_path {d}; scgi_temp_path {d};
              server {{ listen 127.0.0.21:8080; location / {{ return 200 "hello from nginx\\n"; }} }}
            }}
            """))
        self._spawn(["nginx", "-p", str(d), "-c", str(d / "nginx.conf")], "nginx")
        self._listening("127.0.0.21", 8080, "nginx")
        return "http://127.0.0.21:8080/"

    def _s_server(self):
        key, cert = self.dir / "tls.key", self.dir / "tls.crt"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                        "-out", str(cert), "-days", "30", "-subj", "/CN=tls.example.test"],
                       check=True, capture_output=True)
        self._spawn(["openssl", "s_server", "-accept", "127.0.0.22:8443", "-cert", str(cert), "-key", str(key),
                     "-www", "-quiet"], "s_server")
        self._listening("127.0.0.22", 8443, "openssl s_server")
        return 8443

    def _nsd(self):
        d = self.dir / "nsd"
        d.mkdir()
        (d / "example.test.zone").write_text(textwrap.dedent("""\
            $ORIGIN example.test.
            $TTL 300
            @   IN SOA ns1 hostmaster 1 3600 600 86400 300
            @   IN NS  ns1
            ns1 IN A   127.0.0.23
            www IN A   192.0.2.80
            """))
        (d / "nsd.conf").write_text(textwrap.dedent(f"""\
            server:
              ip-address: 127.0.0.23
              port: 53
              do-ip6: no
              username: ""
              chroot: ""
              zonesdir: "{d}"
              database: ""
              zonelistfile: "{d}/zone.list"
              xfrdfile: "{d}/xfrd.state"
              xfrdir: "{d}"
              pidfile: "{d}/nsd.pid"
              logfile: "{d}/nsd.log"
              server-count: 1
            remote-control:
              control-enable: no
            zone:
              name: "example.test"
              zonefile: "{d}/example.test.zone"
            """))
        self._spawn(["nsd", "-d", "-c", str(d / "nsd.conf")], "nsd")
        self._listening("127.0.0.23", 53, "nsd")
        return "127.0.0.23"

    def close(self):
        for p, out in self.procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            out.close()


@pytest.mark.skipif(not all(shutil.which(p) for p in ("nginx", "nsd", "openssl")),
                    reason="needs nginx, nsd and openssl (tools/deps.sh)")
def test_run_check_against_real_peers(svc, tmp_path):
    env = svc(SOURCES)
    peers = Peers(tmp_path)
    try:
        cfg = fast_config(checks=[{"id": 8, "type": "http", "name": "web", "address": "127.0.0.21",
                                   "interval_s": 3600, "params": {"url": peers.http, "regex": "nothing here"}}])
        s = env.run(cfg, yaml_extra=SOURCES_YAML)
        wait_for(lambda: env.center.heartbeats(), what="heartbeat")
        ids = queue(env.center,
                    # The configured check, its regex overridden at the top level.
                    ("run_check", {"type": "http", "check_id": 8, "regex": "hello from"}),
                    ("run_check", {"type": "http", "check_id": 8}),
                    ("run_check", {"type": "ssl", "address": "127.0.0.22", "params": {"port": peers.tls}}),
                    ("run_check", {"type": "dns", "address": "www.example.test", "resolver": peers.dns,
                                   "params": {"qtype": "A", "expect": "192.0.2.80"}}))
        r = results(env.center, ids, timeout=60)
        http_ok, http_bad, tls, dns = (r[i]["result"] for i in ids)
        assert http_ok["ok"] is True and http_ok["code"] == 200 and http_ok["ip"] == "127.0.0.21", http_ok
        assert http_bad["ok"] is False and http_bad["code"] == 200, http_bad
        # A self-signed certificate: the handshake is made and judged.
        assert tls["ip"] == "127.0.0.22" and tls["ok"] is False and tls["detail"], tls
        assert dns["ok"] is True and dns["src"] == "11.9.0.1", dns
        assert "192.0.2.80" in json.dumps(dns["detail"])
        assert s.proc.poll() is None
    finally:
        peers.close()


@pytest.mark.skipif(not shutil.which("mtr"), reason="needs mtr")
def test_run_check_trace_through_the_routed_topology(svc):
    from test_trace import ASN, topology
    env = svc()
    with topology():
        env.center.set_asn(ASN, etag='"asn-1"')
        cfg = fast_config()
        cfg["asn_etag"] = '"asn-1"'
        s = env.run(cfg, yaml_extra="sources:\n  primary: 11.0.1.1\n")
        wait_for(lambda: s.data("asn.dat").exists(), what="asn.dat fetched")
        ids = queue(env.center, ("run_check", {"address": "13.0.0.1", "count": 2}),
                    ("run_check", {"type": "mtr", "address": "13.0.0.1", "proto": "sctp"}))
        r = results(env.center, ids, timeout=60)
        t = r[ids[0]]["result"]
        assert r[ids[0]]["ok"], t
        assert list(t) == ["asn_path", "hash", "ip", "mtr", "proto", "src"]
        assert t["asn_path"] == [100, 300] and len(t["hash"]) == 16
        assert (t["ip"], t["src"], t["proto"]) == ("13.0.0.1", "11.0.1.1", "icmp")
        assert [h["host"] for h in t["mtr"]][-2:] == ["11.0.1.2", "13.0.0.1"]
        assert list(t["mtr"][0])[:2] == ["n", "host"]  # hop records in their field order
        assert r[ids[1]]["result"] == {"error": "proto must be icmp, udp or tcp"}
