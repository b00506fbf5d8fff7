"""Release installation end to end in a sandbox: private network namespace
with the development center, private mount namespace with tmpfs over the
system directories, fake service manager tools that start the real service."""
import gzip
import hashlib
import json
import re
import os
import pathlib
import subprocess
import time

import pytest

from release_env import MIB, Sandbox, make_package, never_heartbeats, sign_meta, sign_text, stripped_binary
from service_env import TOKEN, private_netns, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces, raw sockets)")


@pytest.fixture
def sandbox(tmp_path):
    from fixture import DevCenter
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN]).start()
        box = Sandbox(tmp_path, center.url, TOKEN)
        box.center = center
        try:
            yield box
        finally:
            box.close()
            center.stop()


def publish(box, version, program=None, meta=None, **kw):
    pkg = make_package(box.tmp / f"velto-probe_v{version}_linux.tar.gz", version,
                       program if program is not None else stripped_binary(box.tmp), **kw)
    m = sign_meta(pkg, version)
    m.pop("pubkey")
    m.update(meta or {})
    box.center.add_release(m.pop("version_served", version), pkg.read_bytes(), m,
                           filename=pkg.name)
    return pkg


def said(r):
    """What the command printed for the operator (the log lines aside)."""
    return "".join(l + "\n" for l in r.stdout.splitlines() if not re.match(r"^\d{4}-\d\d-\d\d ", l))


def stops(box):
    return [c for c in box.calls() if c.startswith("systemctl stop")]


def test_local_package_installs_and_a_silent_one_rolls_back(sandbox):
    box = sandbox
    pkg = make_package(box.tmp / "good.tar.gz", "2.0.1", stripped_binary(box.tmp))
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 0, r.stderr
    assert said(r) == "⚠ installing a local package — signature not verified\n✅ updated to 2.0.1\n"
    assert (box.home / "VERSION").read_text() == "2.0.1\n"
    last = box.record("last_update.json")
    assert list(last) == ["from", "ok", "to", "ts"] and last["from"] == "2.0.0" and last["to"] == "2.0.1"
    calls = box.calls()
    # The new release is started with a restart: whatever still runs is replaced.
    assert "systemctl stop velto-probe" in calls and "systemctl restart velto-probe" in calls
    assert "sysctl -q --system" in calls and "systemctl daemon-reload" in calls
    assert "units: velto-agentd.service velto-probe.service " in calls
    assert any(c.startswith("systemd-run --quiet --on-active=2 --unit=velto-agentd-restart-")
               and c.endswith(" systemctl restart velto-agentd") for c in calls)
    assert not (box.home / ".new").exists() and (box.home / ".prev" / "VERSION").read_text() == "2.0.0\n"
    good_pid = wait_for(box.service_pid, what="service running")

    # A release whose program never heartbeats and whose start fails: back
    # to 2.0.1, which runs again over it, and the queue directory is as it was.
    (box.home / "data" / "queue").mkdir(exist_ok=True)
    (box.home / "data" / "queue" / "sentinel").write_text("row")
    before = sorted(p.name for p in (box.home / "data" / "queue").iterdir())
    bad = make_package(box.tmp / "bad.tar.gz", "2.0.2", never_heartbeats())
    # It comes up, and its start is reported failed: rolled back at once. The
    # same rollback after 30 s without a heartbeat is checked on a fake clock
    # (UpdateInNamespace and HeartbeatWaitOnTheClock in tests/unit/release/install_test.cpp).
    (box.home / "fake-start-fails").write_text("2.0.2")
    r = box.run("update", "--file", str(bad))
    assert r.returncode == 1 and r.stderr == "error: systemctl start failed\n"
    assert (box.home / "VERSION").read_text() == "2.0.1\n"
    assert not (box.home / ".new").exists()
    failed = box.record("update_failed.json")
    assert list(failed) == ["error", "ts", "version"]
    assert failed["error"] == "start failed" and failed["version"] == "2.0.2"
    pid = wait_for(box.service_pid, what="previous release running")
    assert pid != good_pid
    assert "sleep" not in pathlib.Path(f"/proc/{pid}/cmdline").read_text()
    hb = box.data("heartbeat").stat().st_mtime
    wait_for(lambda: box.data("heartbeat").stat().st_mtime > hb, timeout=20, what="heartbeat of the restored release")
    assert sorted(p.name for p in (box.home / "data" / "queue").iterdir()) == before


@pytest.mark.skipif(not os.environ.get("VELTO_SLOW"), reason="waits the real 30 s for a heartbeat; make soak runs it")
def test_a_release_that_never_heartbeats_rolls_back_after_the_real_wait(sandbox):
    box = sandbox
    good = make_package(box.tmp / "good.tar.gz", "2.0.1", stripped_binary(box.tmp))
    assert box.run("update", "--file", str(good)).returncode == 0
    good_pid = wait_for(box.service_pid, what="service running")
    bad = make_package(box.tmp / "bad.tar.gz", "2.0.2", never_heartbeats())
    r = box.run("update", "--file", str(bad))
    assert r.returncode == 1 and r.stderr == "error: no heartbeat after update\n"
    assert (box.home / "VERSION").read_text() == "2.0.1\n"
    failed = box.record("update_failed.json")
    assert failed["error"] == "no heartbeat within 30 s" and failed["version"] == "2.0.2"
    pid = wait_for(box.service_pid, what="previous release running")
    assert pid != good_pid
    assert "sleep" not in pathlib.Path(f"/proc/{pid}/cmdline").read_text()


def test_package_without_agentd_unit_rolls_back_at_the_unit_step(sandbox):
    box = sandbox
    pkg = make_package(box.tmp / "p.tar.gz", "2.0.1", stripped_binary(box.tmp),
                       skip=("systemd/velto-agentd.service",))
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 1
    assert "velto-agentd.service" in r.stderr
    assert box.record("update_failed.json")["error"].startswith("system files: ")
    assert (box.home / "VERSION").read_text() == "2.0.0\n"
    assert (box.home / "systemd" / "velto-agentd.service").exists()
    assert not (box.home / ".new").exists()


def test_center_update_and_refusals(sandbox):
    box = sandbox
    cases = []
    # Refused before anything stops: each gives its error and no stop.
    publish(box, "3.0.1", meta={"signature": "00" * 64})
    cases.append(("3.0.1", "error: verify 3.0.1: signature verification failed\n"))
    # Signed over the upper-case digest of the very bytes served.
    pkg = make_package(box.tmp / "velto-probe_v3.0.2_linux.tar.gz", "3.0.2", stripped_binary(box.tmp))
    digest_upper = hashlib.sha256(pkg.read_bytes()).hexdigest().upper()
    box.center.add_release("3.0.2", pkg.read_bytes(), {"sha256": digest_upper,
                                                       "signature": sign_text("3.0.2:" + digest_upper)},
                           filename=pkg.name)
    cases.append(("3.0.2", "error: verify 3.0.2: signature verification failed\n"))
    publish(box, "3.0.3", meta={"size": 12})
    cases.append(("3.0.3", "error: download: download exceeds 12 bytes\n"))
    pkg = make_package(box.tmp / "velto-probe_v3.0.8_linux.tar.gz", "3.0.8", stripped_binary(box.tmp))
    size = pkg.stat().st_size
    m = sign_meta(pkg, "3.0.8")
    m.pop("pubkey")
    m["size"] = size + 100
    box.center.add_release("3.0.8", pkg.read_bytes(), m, filename=pkg.name)
    cases.append(("3.0.8", f"error: verify 3.0.8: size mismatch: {size} != {size + 100}\n"))
    publish(box, "3.0.4", meta={"sha256": "0" * 64})
    cases.append(("3.0.4", "error: verify 3.0.4: sha256 mismatch\n"))
    # The meta says 3.0.5 (signed so), the package holds 3.0.6.
    p = make_package(box.tmp / "v.tar.gz", "3.0.6", stripped_binary(box.tmp))
    m = sign_meta(p, "3.0.5")
    m.pop("pubkey")
    box.center.add_release("3.0.5", p.read_bytes(), m, filename="v.tar.gz")
    cases.append(("3.0.5", "error: package version 3.0.6 != requested 3.0.5\n"))
    m = {"sha256": hashlib.sha256(p.read_bytes()).hexdigest()}
    m["signature"] = sign_text("3.0/9:" + m["sha256"])
    box.center.add_release("3.0/9", p.read_bytes(), m, filename="slash.tar.gz")
    cases.append(("3.0/9", 'error: download: bad release version "3.0/9"\n'))
    publish(box, "3.0.7", program=b"x" * (MIB - 1))
    cases.append(("3.0.7", "error: binary velto-probe missing in package\n"))
    for version, want in cases:
        r = box.run("update", "--version", version)
        assert r.returncode == 1, (version, r.stdout)
        assert r.stderr == want, version
    assert stops(box) == []
    assert (box.home / "VERSION").read_text() == "2.0.0\n"
    # Each download dropped the partial of the version before; the last
    # refusals came after their downloads were whole.
    assert list((box.home / ".dl").iterdir()) == []

    # An interrupted download resumes with a range request at the other address.
    publish(box, "3.1.0")
    box.center.inject("/releases/*", cut_after=100000)
    r = box.run("update", "--version", "3.1.0")
    assert r.returncode == 0, r.stderr
    assert said(r) == "✅ updated to 3.1.0\n"
    downloads = box.center.records("/*releases*/velto-probe_v3.1.0_linux.tar.gz")
    assert [d["headers"].get("Range") for d in downloads] == [None, "bytes=100000-"]
    assert (box.home / "VERSION").read_text() == "3.1.0\n"
    assert box.record("last_update.json")["to"] == "3.1.0"


def test_release_server_faults_are_refused_or_bounded(sandbox):
    box = sandbox
    downloads = lambda: box.center.records("/*releases*/*.tar.gz")  # noqa: E731
    # Correctly signed, but not the version asked for (an older one is a
    # downgrade): refused before the download.
    publish(box, "1.9.0", meta={"version_served": "3.2.1"})
    publish(box, "3.2.2", meta={"size": (1 << 30) + 1})
    for version, want in [
            ("3.2.1", 'error: release meta: the center offers version "1.9.0" for the requested "3.2.1"\n'),
            ("3.2.2", "error: release meta: size 1073741825 is above the download cap of 1073741824 bytes\n")]:
        r = box.run("update", "--version", version)
        assert (r.returncode, r.stderr) == (1, want), version
    assert downloads() == []

    # A plain tar, correctly signed: refused by the reader.
    pkg = make_package(box.tmp / "p.tar.gz", "3.2.3", stripped_binary(box.tmp))
    plain = box.tmp / "velto-probe_v3.2.3_linux.tar.gz"
    plain.write_bytes(gzip.decompress(pkg.read_bytes()))
    m = sign_meta(plain, "3.2.3")
    m.pop("pubkey")
    box.center.add_release("3.2.3", plain.read_bytes(), m, filename=plain.name)
    r = box.run("update", "--version", "3.2.3")
    assert r.returncode == 1 and "not a gzip-compressed tar (compression: none)" in r.stderr, r.stderr

    # Three versions whose downloads break off: one partial at a time, and the
    # next attempt at the same version resumes it.
    for version in ("3.3.1", "3.3.2", "3.3.3"):
        publish(box, version)
        box.center.inject("*.tar.gz", cut_after=50000, count=2)
        r = box.run("update", "--version", version)
        assert r.returncode == 1, r.stdout
        assert [p.name for p in (box.home / ".dl").iterdir()] == [f"velto-probe_v{version}_linux.tar.gz"]
    r = box.run("update", "--version", "3.3.3")
    assert r.returncode == 0, r.stderr
    # Both addresses broke off after 50,000 bytes: the resume asks for the rest.
    assert downloads()[-1]["headers"].get("Range") == "bytes=100000-"
    assert list((box.home / ".dl").iterdir()) == []
    assert stops(box) == ["systemctl stop velto-probe"]


def test_a_failed_backup_stops_the_update_before_the_service(sandbox):
    """The data copy fails as on a full disk: nothing is stopped or replaced,
    the reason is told, and no part of the copy is left."""
    box = sandbox
    (box.fake / "cp").write_text("#!/bin/sh\n"
                                 'mkdir -p "$3"; echo partial >"$3/half"\n'
                                 'echo "cp: error writing $3/half: No space left on device" >&2\n'
                                 "exit 1\n")
    (box.fake / "cp").chmod(0o755)
    pkg = make_package(box.tmp / "p.tar.gz", "2.0.1", stripped_binary(box.tmp))
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 1
    assert r.stderr.startswith("error: backup of the data directory: cp exit status 1: ") and \
        "No space left on device" in r.stderr, r.stderr
    assert stops(box) == []
    assert (box.home / "VERSION").read_text() == "2.0.0\n"
    assert not any(p.name.startswith("data.bak-") for p in box.home.iterdir())


def test_four_updates_keep_three_backups(sandbox):
    box = sandbox
    for i in range(1, 5):
        pkg = make_package(box.tmp / f"p{i}.tar.gz", f"2.1.{i}", stripped_binary(box.tmp))
        started = int(time.time())
        r = box.run("update", "--file", str(pkg))
        assert r.returncode == 0, r.stderr
        # Backups are stamped to the second: the next update starts in a later one.
        wait_for(lambda: int(time.time()) > started, step=0.02, what="the next second")
    backups = sorted(p.name for p in box.home.iterdir() if p.name.startswith("data.bak-"))
    assert len(backups) == 3
    assert (box.home / ".prev" / "VERSION").read_text() == "2.1.3\n"


def test_hostile_local_packages_write_nothing_outside(sandbox, tmp_path):
    box = sandbox
    corpus, outside = tmp_path / "corpus", tmp_path / "outside"
    outside.mkdir()
    from conftest import ROOT
    subprocess.run(["/usr/bin/python3", str(ROOT / "tests/release/hostile_corpus.py"), str(corpus), str(outside)],
                   check=True)
    for name, want in [("dotdot", "error: bad archive layout: velto-probe/../evil\n"),
                       ("absolute", f"error: bad archive layout: {outside}/abs\n"),
                       ("other_top", "error: bad archive layout: other/VERSION\n"),
                       ("empty", "error: empty archive\n"),
                       ("symlink_file", "error: VERSION missing in package\n")]:
        r = box.run("update", "--file", str(corpus / f"{name}.tar.gz"))
        assert r.returncode == 1 and r.stderr == want, (name, r.stderr)
        # Nothing of a failed local package stays staged.
        assert not (box.home / ".new").exists(), name
    assert list(outside.iterdir()) == []
    assert stops(box) == []



def test_slow_download_still_installs(sandbox):
    box = sandbox
    pkg = publish(box, "3.3.0")
    box.center.slow_releases(pkg.stat().st_size // 2, count=1)
    r = box.run("update", "--version", "3.3.0")
    assert r.returncode == 0, r.stderr
    assert (box.home / "VERSION").read_text() == "3.3.0\n"


def test_agentd_restart_from_a_detached_shell_without_systemd_run(sandbox):
    box = sandbox
    (box.fake / "systemd-run").write_text('#!/bin/sh\necho "systemd-run $*" >>"$VELTO_FAKE_LOG"\nexit 1\n')
    pkg = make_package(box.tmp / "p.tar.gz", "2.0.1", stripped_binary(box.tmp))
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 0, r.stderr
    assert "systemctl restart velto-agentd" not in box.calls()
    wait_for(lambda: "systemctl restart velto-agentd" in box.calls(), timeout=10, what="delayed restart")


def test_one_update_at_a_time(sandbox):
    """An update in progress (the agent daemon's, say) holds the home's
    update lock: a second one says who holds it and changes nothing."""
    import fcntl
    box = sandbox
    (box.home / "data").mkdir(exist_ok=True)
    with open(box.home / "data" / "update.lock", "w") as held:
        held.write(f"{os.getpid()}\n")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX)
        pkg = make_package(box.tmp / "p.tar.gz", "2.0.1", stripped_binary(box.tmp))
        r = box.run("update", "--file", str(pkg))
        assert (r.returncode, r.stderr) == (1, f"error: another update is in progress (pid {os.getpid()})\n")
        assert stops(box) == [] and (box.home / "VERSION").read_text() == "2.0.0\n"
    # The hold ends with its holder.
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 0, r.stderr


def test_update_never_restarts_for_the_running_version(sandbox):
    """The latest release, or the one asked for, is the running version:
    said before anything is downloaded or stopped, and nothing restarts."""
    box = sandbox
    publish(box, "2.0.0")
    for args in ([], ["--version", "2.0.0"]):
        r = box.run("update", *args)
        assert (r.returncode, said(r)) == (0, "already at 2.0.0\n"), (args, r.stderr)
    assert box.center.records("/*releases*/*.tar.gz") == []
    assert stops(box) == [] and not any(c.startswith("systemd-run") for c in box.calls())
    # Asked for with --force, it is installed again.
    r = box.run("update", "--force")
    assert r.returncode == 0, r.stderr
    assert stops(box) == ["systemctl stop velto-probe"]
    assert box.record("last_update.json")["to"] == "2.0.0"


def test_update_without_a_version_never_downgrades(sandbox):
    box = sandbox
    publish(box, "1.0.0")
    r = box.run("update")
    assert (r.returncode, r.stderr) == (1, 'error: release meta: the latest release the center offers, "1.0.0", '
                                           "is older than the running 2.0.0\n")
    assert box.center.records("/*releases*/*.tar.gz") == [] and stops(box) == []
    assert (box.home / "VERSION").read_text() == "2.0.0\n"
    r = box.run("update", "--force")
    assert (r.returncode, said(r)) == (0, "✅ updated to 1.0.0\n"), r.stderr
    assert (box.home / "VERSION").read_text() == "1.0.0\n"


def test_a_failed_stop_changes_nothing(sandbox):
    """The service manager cannot stop the service: nothing is replaced
    under the release that still runs, and the update says why."""
    box = sandbox
    box.run("update", "--file", str(make_package(box.tmp / "a.tar.gz", "2.0.1", stripped_binary(box.tmp))))
    pid = wait_for(box.service_pid, what="service running")
    # Backups are stamped to the second: this update's comes in a later one.
    started = int(time.time())
    wait_for(lambda: int(time.time()) > started, step=0.02, what="the next second")
    (box.home / "fake-stop-fails").write_text("")
    pkg = make_package(box.tmp / "b.tar.gz", "2.0.2", stripped_binary(box.tmp))
    r = box.run("update", "--file", str(pkg))
    assert r.returncode == 1
    assert r.stderr == 'error: stop failed: systemctl exit status 1: "Failed to stop velto-probe.service"\n', r.stderr
    assert (box.home / "VERSION").read_text() == "2.0.1\n"
    assert box.service_pid() == pid
    assert box.record("update_failed.json")["error"].startswith("stop failed: ")
    assert not (box.home / "update.journal").exists() and not (box.home / ".new").exists()
    # The data copy this update took is gone; that of the first stays.
    assert len(list(box.home.glob("data.bak-*"))) == 1

