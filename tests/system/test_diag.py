"""`velto-probe diag`: the report on standard output, run inside a network
namespace of its own and with a search path of our own, so that what it shows
of the network and of the programs it finds is what the test set up."""
import json
import os
import platform
import shutil
import uuid

import pytest

from service_env import V6_SETUP, private_netns

KEYS = {"agentd_tail", "arch", "bins", "cycle_s", "degraded", "disk", "has_ipv6", "health", "interfaces",
        "last_update", "links", "load", "log_tail", "mem", "mtr_version", "nft", "os", "queue", "resolv",
        "routes_v4", "routes_v6", "services", "sources", "sysctl", "time", "uptime", "version"}
# Real programs the report's commands use; ip only when the test wants it.
# nft, systemctl, timedatectl and mtr stay out: the host's are not asked.
TOOLS = ("sh", "cat", "tail", "touch", "df", "free", "date", "sysctl", "uptime")
UPLINK = ("ip link add up0 type veth peer name up0p", "ip link set up0 up", "ip link set up0p up",
          "ip addr add 203.0.114.9/24 dev up0", "ip addr add 203.0.114.10/24 dev up0",
          "ip route add default via 203.0.114.1 dev up0")


@pytest.fixture
def netns():
    """Enters a fresh network namespace; `netns(setup)` with commands to run
    in it first."""
    opened = []

    def enter(setup=()):
        cm = private_netns(setup)
        try:
            cm.__enter__()
        except OSError as e:
            pytest.skip(f"no private network namespace: {e}")
        opened.append(cm)

    yield enter
    for cm in reversed(opened):
        cm.__exit__(None, None, None)


@pytest.fixture
def tools_path(tmp_path):
    """A search path of links to TOOLS (and ip when asked)."""
    def make(with_ip=True):
        d = tmp_path / ("bin-ip" if with_ip else "bin")
        d.mkdir(exist_ok=True)
        for name in TOOLS + (("ip",) if with_ip else ()):
            found = shutil.which(name)
            if found and not (d / name).exists():
                (d / name).symlink_to(found)
        return str(d)

    return make


@pytest.fixture
def diag(probe, tools_path):
    def run(with_ip=True, env=None):
        r = probe("diag", env={"PATH": tools_path(with_ip), **(env or {})})
        assert r.returncode == 0, r.stderr
        assert r.stderr == ""
        assert r.stdout.endswith("}\n")
        return r.stdout, json.loads(r.stdout)

    return run


def test_report_without_settings_changes_nothing(diag, probe, home, netns):
    netns()
    text, rep = diag()
    assert set(rep) == KEYS
    assert text.startswith('{\n  "agentd_tail": "')  # indented by two, keys sorted
    assert rep["version"] == probe("version").stdout.strip()
    machine = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine())
    if machine:
        assert rep["arch"] == machine
    # Only lo in the namespace: no source, no IPv6, no route.
    assert rep["sources"]["list"] == [] and rep["sources"]["primary"] == ""
    assert "unreachable" in rep["sources"]["route_get"]
    assert rep["has_ipv6"] is False
    assert [i["ifname"] for i in rep["interfaces"]] == ["lo"]
    assert [i["ifname"] for i in rep["links"]] == ["lo"]
    assert rep["queue"] == {"dropped": 0, "mb": 0, "rows": 0}
    assert rep["health"]["queue_rows"] == 0 and rep["health"]["dropped"] == 0
    # The health figures are a record: written in their own order.
    assert list(rep["health"]) == ["load1", "disk_free_mb", "mem_free_mb", "queue_rows", "queue_mb", "dropped"]
    assert rep["last_update"] is None
    assert (rep["cycle_s"], rep["degraded"]) == (0, False)
    # Found through the search path only, which holds none of them.
    assert rep["bins"] == {"iperf3": "", "mtr": "", "nft": ""}
    assert rep["mtr_version"] == "" and rep["nft"] == ""
    assert "probe.log" in rep["log_tail"] and "agentd.log" in rep["agentd_tail"]
    assert list(home.iterdir()) == []


def test_without_ip_the_shells_complaint_is_kept(diag, netns):
    netns()
    _, rep = diag(with_ip=False)
    for key in ("interfaces", "links", "routes_v4", "routes_v6"):
        assert isinstance(rep[key], str) and "ip: not found" in rep[key], key
    assert "ip: not found" in rep["sources"]["route_get"]


def test_settings_queue_and_update_records(diag, home, netns):
    netns(UPLINK + V6_SETUP)
    (home / "config.yaml").write_text("sources:\n  primary: 203.0.114.10\n")
    data = home / "data"
    (data / "queue" / "events").mkdir(parents=True)
    seg = data / "queue" / "events" / "0000000001.jsonl"
    seg.write_text("".join(json.dumps({"ts": 1, "body": {"n": i}}) + "\n" for i in range(3)))
    (data / "last_update.json").write_text('{"version": "1.2.3", "ts": 5}')
    (data / "update_failed.json").write_text('{"version": "1.2.4", "error": "bad signature"}')
    (data / "config.json").write_text('{"config_rev": 3, "ping": {"cycle_s": 5}}')
    _, rep = diag()
    # Not asked of a running service: the cycle of the cached configuration.
    assert rep["cycle_s"] == 5
    # The file systems of / and of the home (a header and a line each).
    assert "No such file" not in rep["disk"] and len(rep["disk"].strip().splitlines()) == 3, rep["disk"]
    assert rep["sources"]["primary"] == "203.0.114.10"
    assert [s["ip"] for s in rep["sources"]["list"]] == ["203.0.114.10", "203.0.114.9"]
    assert rep["sources"]["list"][0] == {"ip": "203.0.114.10", "primary": True, "label": "up0"}
    assert "via 203.0.114.1 dev up0" in rep["sources"]["route_get"]
    assert rep["has_ipv6"] is True
    assert rep["queue"] == {"dropped": 0, "mb": seg.stat().st_size / 1e6, "rows": 3}
    assert rep["health"]["queue_rows"] == 3
    assert rep["last_update"] == {"last": {"version": "1.2.3", "ts": 5},
                                  "failed": {"version": "1.2.4", "error": "bad signature"}}
    (data / "last_update.json").unlink()
    _, rep = diag()
    assert rep["last_update"] == {"last": None, "failed": {"version": "1.2.4", "error": "bad signature"}}


def test_home_path_is_one_word_for_the_shell(diag, tmp_path, netns):
    netns()
    marker = f"/tmp/pwned-{uuid.uuid4().hex}"
    # Runs the marker command whether the path reaches the shell bare, in
    # double quotes or in single quotes without escaping.
    home = tmp_path / f"a b'; touch {marker}; '$(touch {marker})"
    (home / "logs").mkdir(parents=True)
    probe_log = [f"probe line {i}\n" for i in range(250)]
    agentd_log = [f"agentd line {i}\n" for i in range(60)]
    (home / "logs" / "probe.log").write_text("".join(probe_log))
    (home / "logs" / "agentd.log").write_text("".join(agentd_log))
    try:
        _, rep = diag(env={"VELTO_HOME": str(home)})
        assert not os.path.exists(marker)
    finally:
        if os.path.exists(marker):
            os.unlink(marker)
    assert rep["log_tail"] == "".join(probe_log[-200:])
    assert rep["agentd_tail"] == "".join(agentd_log[-50:])
