"""install.sh, install, enroll and uninstall on a sandboxed host (overlays over
/etc and /var/lib, a private network namespace with the development center,
fake systemctl), from the package of `make package`."""
import os
import re

import pytest

from host_env import FLAGS, SAVED
from service_env import wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")



def install(host, center, *extra, script=True):
    args = [*FLAGS, "--center", center.url + "/", *extra]
    if script:
        return host.run(*args, program=host.home / "install.sh")
    return host.run("install", *args)


def config_yaml(host):
    import yaml
    return yaml.safe_load((host.home / "config.yaml").read_text())


def test_first_install_from_the_package(site):
    center, make = site
    host = make()
    r = install(host, center)
    out = r.stdout
    assert r.returncode == 0, r.stdout + r.stderr
    assert out.startswith("VeltoNet probe ") and " installer\n" in out
    assert "• enrolled as edge1 (id " in out
    assert re.search(r"\n✅ VeltoNet probe edge1 installed and registered \(id \d+\), status: online\n", out), out
    assert f"   logs: {host.home}/logs/probe.log   status: systemctl status velto-probe velto-agentd" in out
    # A registered, heartbeating probe: the token it saved is the one the center knows.
    token = host.token()
    assert token and token.startswith("velto_")
    assert [e["token"] for e in center.enrollments()] == [token]
    assert (host.home / "secrets.env").stat().st_mode & 0o777 == 0o600
    assert host.service_pid()
    wait_for(lambda: (host.home / "data" / "heartbeat").exists(), what="heartbeat file")
    enrolled = center.enrollments()[0]
    assert (enrolled["name"], enrolled["country"], enrolled["city"]) == ("edge1", "UA", "Kyiv")
    assert enrolled["capabilities"]["ping"] is True and "org" not in enrolled
    # Settings, units, kernel settings and limits in the sandbox's /etc.
    cfg = config_yaml(host)
    assert cfg["centers"] == [center.url]
    assert host.read("/etc/systemd/system/velto-probe.service")
    assert host.read("/etc/systemd/system/velto-agentd.service")
    assert host.read("/etc/sysctl.d/90-velto.conf") == (host.home / "sysctl" / "90-velto.conf").read_text()
    assert host.read("/etc/security/limits.d/velto.conf") == "* soft nofile 65535\n* hard nofile 65535\n"
    calls = host.calls()
    for want in ("sysctl -q --system", "systemctl disable --now iperf3", "systemctl daemon-reload",
                 "systemctl enable velto-probe velto-agentd", "systemctl restart velto-probe velto-agentd"):
        assert want in calls, calls
    # Nothing of it reached the real host.
    assert not os.path.exists("/etc/systemd/system/velto-probe.service")
    assert not os.path.exists(SAVED)


def test_rerun_keeps_the_token_and_merges_flags(site):
    center, make = site
    host = make()
    assert install(host, center).returncode == 0
    token = host.token()
    r = install(host, center, "--ssh-port", "2200", "--extra-inbound", "80,443", script=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"• checking existing registration with {center.url}" in r.stdout
    assert re.search(r"• registration ok: edge1 \(id \d+\), status online", r.stdout), r.stdout
    assert "enrolled as" not in r.stdout
    assert host.token() == token and len(center.enrollments()) == 1
    cfg = config_yaml(host)
    assert (cfg["ssh_port"], cfg["extra_inbound"]) == (2200, [80, 443])
    # Absent flags keep what is there; an empty list clears it.
    r = install(host, center, "--extra-inbound", "", script=False)
    assert r.returncode == 0
    cfg = config_yaml(host)
    assert cfg["ssh_port"] == 2200 and not cfg.get("extra_inbound")


def test_refused_token_enrolls_again(site):
    center, make = site
    host = make()
    assert install(host, center).returncode == 0
    old = host.token()
    center.unauthorized("/probe/register")
    r = install(host, center, "--name", "edge2", script=False)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "• token no longer valid on the center (probe removed?) — registering again" in r.stdout
    assert host.token() != old and len(center.enrollments()) == 2


def test_unreachable_center_keeps_the_token(site):
    center, make = site
    host = make()
    (host.home / "secrets.env").write_text("PROBE_TOKEN=velto_" + "cd" * 24 + "\n")
    r = host.run("install", *FLAGS, "--center", "http://127.0.0.1:9", env={"VELTO_TEST_HEARTBEAT_WAIT_S": "1"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert "⚠ center unreachable (" in r.stdout and "keeping the existing token, the service will retry" in r.stdout
    assert host.token() == "velto_" + "cd" * 24
    assert "services started but no heartbeat yet" in r.stdout or "registration pending" in r.stdout


def test_older_agent_layout_is_migrated(site):
    center, make = site
    host = make()
    (host.home / "venv" / "bin").mkdir(parents=True)
    (host.home / "probe").mkdir()
    (host.home / "probe" / "main.py").write_text("print()\n")
    (host.home / "data").mkdir()
    for name in ("data/queue.sqlite", "update.sh", "requirements.txt", "x.pyc", "velto-probe_v1.0.0.tar.gz"):
        (host.home / name).write_text("old\n")
    (host.home / "data_backup_2024").mkdir()
    (host.home / "data" / "state.json").write_text("{}\n")
    r = install(host, center)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "• found Python agent installation — migrating (settings, token and state are kept)" in r.stdout
    assert "• migration from the Python agent complete" in r.stdout
    for gone in ("venv", "probe", "data/queue.sqlite", "update.sh", "requirements.txt", "x.pyc",
                 "velto-probe_v1.0.0.tar.gz", "data_backup_2024"):
        assert not (host.home / gone).exists(), gone
    assert "systemctl stop velto-probe velto-agentd" in host.calls()


def test_uninstall_keeps_what_a_reinstall_needs(site, package):
    center, make = site
    host = make()
    assert install(host, center).returncode == 0
    token = host.token()
    # The state as the stopped service left it.
    host.sh("systemctl stop velto-probe")
    state = '{"ts": 1, "sections": {}}\n'
    (host.home / "data" / "state.json").write_text(state)
    r = host.run("uninstall")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "• services stopped and removed",
        "• firewall: not managed by velto-probe, left untouched",
        f"• token and settings saved to {SAVED} (a later install reuses them; use --purge to remove)",
        "✅ VeltoNet probe uninstalled",
    ]
    assert not host.home.exists() and not host.service_pid()
    assert not host.exists("/etc/systemd/system/velto-probe.service")
    assert not host.exists("/etc/security/limits.d/velto.conf")
    assert host.read(f"{SAVED}/secrets.env") == f"PROBE_TOKEN={token}\n"
    assert host.sh(f"stat -c %a {SAVED} {SAVED}/secrets.env").stdout.split() == ["700", "600"]
    assert host.read(f"{SAVED}/state.json") == state
    # Reinstall from the package: same token, settings and state.
    import shutil
    shutil.copytree(package[1], host.home)
    r = host.run(*FLAGS, program=host.home / "install.sh")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"• restored token and settings from {SAVED}" in r.stdout
    assert "• registration ok: edge1" in r.stdout, r.stdout
    assert host.token() == token and len(center.enrollments()) == 1
    assert config_yaml(host)["centers"] == [center.url]
    assert (host.home / "data" / "state.json").exists()


def test_uninstall_twice_and_purge(site, package, tmp_path):
    center, make = site
    host = make()
    assert install(host, center).returncode == 0
    token = host.token()
    keep = tmp_path / "prog"
    import shutil
    shutil.copy(host.home / "velto-probe", keep)
    assert host.run("uninstall", program=keep).returncode == 0
    r = host.run("uninstall", program=keep)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("✅ VeltoNet probe uninstalled\n")
    # Purge: the center is told (with the saved token put back) and nothing is kept.
    shutil.copytree(package[1], host.home)
    (host.home / "secrets.env").write_text(f"PROBE_TOKEN={token}\n")
    (host.home / "config.yaml").write_text(f"centers: [{center.url}]\n")
    r = host.run("install", "--uninstall", "--purge", program=keep)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.startswith("• probe disabled on the center\n")
    assert center.unenrollments() == [token]
    assert not host.exists(SAVED) and not host.home.exists()
    # Purge without a token sends nothing.
    host.home.mkdir(parents=True)
    r = host.run("uninstall", "--purge", program=keep)
    assert r.returncode == 0 and "unenroll" not in r.stdout and "disabled on the center" not in r.stdout
