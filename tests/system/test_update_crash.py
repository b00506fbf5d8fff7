"""An update killed at every step, then the agent daemon started (or the
update run again): within a minute a release with a fresh heartbeat runs,
either the new or the previous one, the update records say which and why,
no partial file is left and the queue is as it was. Crashes come from fake
programs where the step runs one (cp, systemctl) and from the fault points
of test builds elsewhere."""
import json
import os
import signal
import time

import pytest

from release_env import Sandbox, make_package, sign_meta, stripped_binary
from service_env import TOKEN, fast_config, private_netns, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces, raw sockets)")

OLD, NEW = "2.0.0", "2.1.0"

# A fake program that does its work, then kills the update that ran it when
# VELTO_CRASH_AT names it.
KILLER = """#!/bin/sh
{real} "$@"
rc=$?
[ "$VELTO_CRASH_AT" = "after $(basename "$0") $1" ] && kill -9 $PPID
[ "$VELTO_CRASH_AT" = "after $(basename "$0")" ] && kill -9 $PPID
exit $rc
"""

NOTHING = "nothing replaced"
ROLLED = "rolled back"
# crash point → the step the journal names, and what recovery makes of it
CASES = [
    ("download", "download", NOTHING),
    ("verify", "download", NOTHING),
    ("extract", "download", NOTHING),
    ("after cp", "backup", NOTHING),
    ("after systemctl stop", "stop", NOTHING),
    ("set-aside", "set-aside", ROLLED),
    ("move-in", "move-in", ROLLED),
    ("after systemctl daemon-reload", "units", ROLLED),
    ("start", "start", NEW),
    ("heartbeat wait", "heartbeat wait", NEW),
]


@pytest.fixture
def box(tmp_path):
    from fixture import DevCenter
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN]).start()
        center.set_config(fast_config())
        b = Sandbox(tmp_path, center.url, TOKEN)
        (b.fake / "systemctl").rename(b.fake / "systemctl.real")
        (b.fake / "systemctl").write_text(KILLER.format(real=f'"{b.fake}/systemctl.real"'))
        (b.fake / "cp").write_text(KILLER.format(real="/bin/cp"))
        for f in ("systemctl", "cp"):
            (b.fake / f).chmod(0o755)
        pkg = make_package(tmp_path / f"velto-probe_v{NEW}_linux.tar.gz", NEW, stripped_binary(tmp_path))
        meta = sign_meta(pkg, NEW)
        meta.pop("pubkey")
        center.add_release(NEW, pkg.read_bytes(), meta, filename=pkg.name)
        try:
            yield b
        finally:
            b.close()
            center.stop()


def heartbeat_after(b, t):
    hb = b.data("heartbeat")
    return hb.exists() and hb.stat().st_mtime > t


def start_service(b):
    import subprocess
    subprocess.run([str(b.fake / "systemctl.real"), "start", "velto-probe"], env=b.env, check=True)
    t = time.time()
    wait_for(lambda: heartbeat_after(b, t), timeout=20, what="the service's heartbeat")


def recover_with_agentd(b):
    """Starts the agent daemon and waits until the journal is handled and a
    release sends a fresh heartbeat (a minute at most)."""
    crashed = time.time()
    agentd = b.popen("agentd")
    try:
        wait_for(lambda: not (b.home / "update.journal").exists(), timeout=60, what="the journal handled")
        wait_for(lambda: heartbeat_after(b, crashed), timeout=60, what="a fresh heartbeat")
    finally:
        agentd.kill()
        agentd.wait()


def leftovers(b):
    """Files an update may leave behind only while it runs (in data/, the
    running service's own saves come and go)."""
    names = {p.name for p in b.home.iterdir()}
    return sorted(n for n in names if n in ("update.journal", ".new") or n.endswith(".tmp")
                  or n.startswith("data.bak-"))


@pytest.mark.parametrize("point,step,outcome", CASES, ids=[c[0] for c in CASES])
def test_agentd_recovers_an_update_killed_at(box, point, step, outcome):
    b = box
    start_service(b)
    queue = b.data("queue")
    queue.mkdir(exist_ok=True)
    (queue / "sentinel").write_text("row")
    before = sorted(p.name for p in queue.iterdir())

    r = b.run("update", "--version", NEW, env={"VELTO_CRASH_AT": point})
    assert r.returncode == -signal.SIGKILL, (point, r.returncode, r.stdout, r.stderr)
    assert json.loads((b.home / "update.journal").read_text())["step"] == step

    recover_with_agentd(b)
    version = (b.home / "VERSION").read_text().strip()
    if outcome == NEW:
        assert version == NEW
        assert b.record("last_update.json")["to"] == NEW
        assert not b.data("update_failed.json").exists()
    else:
        assert version == OLD
        failed = b.record("update_failed.json")
        assert failed["error"] == f"interrupted at {step}, {outcome}" and failed["version"] == NEW
    assert b.service_pid(), "a release runs"
    assert str(b.service_program()) == str(b.home / "velto-probe")
    # A finished data copy stays as a backup; a copy the crash cut short does not.
    left = leftovers(b)
    assert [n for n in left if not n.startswith("data.bak-")] == []
    if step in ("download", "backup"):
        assert left == []
    assert sorted(p.name for p in queue.iterdir()) == before


@pytest.mark.parametrize("point", ["after cp", "move-in", "heartbeat wait"])
def test_update_again_recovers_first_then_installs(box, point):
    b = box
    start_service(b)
    r = b.run("update", "--version", NEW, env={"VELTO_CRASH_AT": point})
    assert r.returncode == -signal.SIGKILL
    r = b.run("update", "--version", NEW)
    assert r.returncode == 0, r.stderr
    assert (b.home / "VERSION").read_text().strip() == NEW
    assert b.record("last_update.json")["to"] == NEW
    assert not (b.home / "update.journal").exists() and not (b.home / ".new").exists()
    t = time.time()
    wait_for(lambda: heartbeat_after(b, t), timeout=30, what="the new release's heartbeat")


# An update killed at a step, its recovery (by an `update`) killed in the
# rollback, then recovery once more. Cells share one sandbox: each leaves
# the previous release running, and the last recovers through `update`,
# which then installs the new release.
TWICE = [
    ("set-aside", "rollback velto-probe", "agentd"),
    ("move-in", "rollback VERSION", "agentd"),
    ("after systemctl daemon-reload", "rollback systemd", "agentd"),
    ("move-in", "rollback restart", "agentd"),
    ("after systemctl daemon-reload", "rollback restart", "update"),
]


def test_recovery_killed_in_its_rollback_is_run_again(box):
    b = box
    start_service(b)
    for point, again, final in TWICE:
        cell = (point, again, final)
        r = b.run("update", "--version", NEW, env={"VELTO_CRASH_AT": point})
        assert r.returncode == -signal.SIGKILL, (cell, r.stderr)
        r = b.run("update", "--version", NEW, env={"VELTO_CRASH_AT": again})
        assert r.returncode == -signal.SIGKILL, (cell, r.stderr)
        assert (b.home / "update.journal").exists(), cell
        if final == "agentd":
            recover_with_agentd(b)
            assert (b.home / "VERSION").read_text().strip() == OLD, cell
            assert b.record("update_failed.json")["error"].endswith(", rolled back"), cell
        else:
            r = b.run("update", "--version", NEW)
            assert r.returncode == 0, (cell, r.stderr)
            assert (b.home / "VERSION").read_text().strip() == NEW, cell
            assert b.record("last_update.json")["to"] == NEW, cell
        assert [n for n in leftovers(b) if not n.startswith("data.bak-")] == [], cell
        assert b.service_pid(), cell
        assert str(b.service_program()) == str(b.home / "velto-probe"), cell
        # The release in place is whole.
        for entry in ("velto-probe", "install.sh", "README.md", "systemd/velto-probe.service",
                      "systemd/velto-agentd.service", "sysctl/90-velto.conf"):
            assert (b.home / entry).is_file(), (cell, entry)


def test_a_hostile_journal_is_never_acted_on(box, tmp_path):
    """A journal that names a directory outside the home as the backup to
    remove: neither `update` nor the agent daemon removes anything or takes
    an update; .prev stays for a person, and status tells."""
    b = box
    outside = tmp_path / "outside"
    (outside / "keep").mkdir(parents=True)
    (b.home / ".prev").mkdir()
    (b.home / ".prev" / "VERSION").write_text("1.9.0\n")
    journal = json.dumps({"backup": str(outside), "from": OLD, "step": "backup", "to": NEW})
    (b.home / "update.journal").write_text(journal)
    r = b.run("update", "--version", NEW)
    assert r.returncode == 1 and "cannot be trusted" in r.stderr, r.stderr
    agentd = b.popen("agentd")
    try:
        log = b.home / "logs" / "agentd.log"
        wait_for(lambda: log.exists() and "update requests wait: " in log.read_text(), timeout=20,
                 what="the agent daemon's refusal")
    finally:
        agentd.kill()
        agentd.wait()
    assert (outside / "keep").exists() and (b.home / ".prev" / "VERSION").exists()
    assert (b.home / "update.journal").read_text() == journal
    assert (b.home / "VERSION").read_text().strip() == OLD
    assert not any(c.startswith("systemctl stop") for c in b.calls())
    assert "cannot be trusted" in b.record("update_failed.json")["error"]
    assert "cannot be trusted" in b.run("status").stdout


@pytest.fixture(scope="module")
def fsync_shim(tmp_path_factory):
    import subprocess
    from conftest import ROOT
    out = tmp_path_factory.mktemp("shim") / "fsync_log.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(out), str(ROOT / "tests/system/shims/fsync_log.c"), "-ldl"],
                   check=True)
    return out


def power_cut(b, log):
    """What a power cut takes: the content of every file the update wrote
    and never flushed (the renames are taken to have reached the disk)."""
    written, synced = set(), set()
    for line in log.read_text().splitlines():
        what, ident = line.split()
        (written if what == "written" else synced).add(ident)
    lost = []
    for p in b.home.rglob("*"):
        if p.is_file() and not p.is_symlink():
            st = p.stat()
            if f"{st.st_dev}:{st.st_ino}" in written - synced:
                p.write_bytes(b"")
                lost.append(p.relative_to(b.home).as_posix())
    return lost


# A cut just after the move-in is undone; one after the start keeps the new
# release, whose files had reached the disk before they were moved in.
@pytest.mark.parametrize("point,want", [("move-in", OLD), ("start", NEW)])
def test_power_cut_during_an_update_is_recovered(box, fsync_shim, point, want):
    b = box
    start_service(b)
    log = b.tmp / "fsync.log"
    r = b.run("update", "--version", NEW,
              env={"VELTO_CRASH_AT": point, "LD_PRELOAD": str(fsync_shim), "FSYNC_SHIM_LOG": str(log)})
    assert r.returncode == -signal.SIGKILL, r.stderr
    lost = power_cut(b, log)
    assert "velto-probe" not in lost and "update.journal" not in lost, lost
    recover_with_agentd(b)
    assert (b.home / "VERSION").read_text().strip() == want
    assert (b.home / "velto-probe").stat().st_size > 1 << 20
