"""The release package of `make package`: layout, unit files, install.sh,
and an installation of it from the development center in the sandbox."""
import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest

from conftest import BIN, ROOT
from release_env import MIB, Sandbox
from service_env import TOKEN, private_netns

VERSION = (ROOT / "VERSION").read_text().strip()


def test_layout(package):
    pkg, top = package
    with tarfile.open(pkg) as tf:
        members = {m.name: m for m in tf.getmembers()}
    assert {n.split("/")[0] for n in members} == {"velto-probe"}
    want = {"velto-probe", "VERSION", "install.sh", "README.md", "CHANGELOG.md", "config.yaml",
            "systemd/velto-probe.service", "systemd/velto-agentd.service", "sysctl/90-velto.conf"}
    files = {n[len("velto-probe/"):] for n, m in members.items() if m.isfile()}
    assert files == want
    assert all(m.isfile() or m.isdir() for m in members.values())
    assert members["velto-probe/velto-probe"].size >= MIB
    assert members["velto-probe/velto-probe"].mode == 0o755 and members["velto-probe/install.sh"].mode == 0o755
    assert (top / "VERSION").read_text().strip() == VERSION
    r = subprocess.run([str(top / "velto-probe"), "version"], capture_output=True, text=True,
                       env=dict(os.environ, VELTO_HOME="/nonexistent"))
    assert r.stdout == VERSION + "\n"


def test_units(package, tmp_path):
    _, top = package
    probe = (top / "systemd/velto-probe.service").read_text()
    agentd = (top / "systemd/velto-agentd.service").read_text()
    assert "ExecStart=/opt/velto-probe/velto-probe run\n" in probe and "Type=notify\n" in probe
    assert "ExecStart=/opt/velto-probe/velto-probe agentd\n" in agentd
    for text in (probe, agentd):
        assert "Restart=always\n" in text and "User=root\n" in text
    watchdog = int(probe.split("WatchdogSec=")[1].split("\n")[0])
    assert watchdog > 300 + 60, "longer than the removed-state wait between heartbeat turns"
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed")
    for name, text in (("velto-probe.service", probe), ("velto-agentd.service", agentd)):
        (tmp_path / name).write_text(text.replace("/opt/velto-probe/velto-probe", BIN)
                                     .replace("WorkingDirectory=/opt/velto-probe", f"WorkingDirectory={tmp_path}"))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", "./velto-probe.service", "./velto-agentd.service"],
                       cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stderr == "", r.stderr


def test_install_sh(package, tmp_path):
    _, top = package
    r = subprocess.run([str(top / "install.sh"), "--bogus"], capture_output=True, text=True)
    if os.geteuid() == 0:
        assert r.returncode == 1 and "Usage of install:" in r.stderr, r.stderr
        alone = tmp_path / "alone"
        alone.mkdir()
        shutil.copy(top / "install.sh", alone)
        r = subprocess.run([str(alone / "install.sh")], capture_output=True, text=True)
        assert r.returncode == 1 and "velto-probe is missing" in r.stderr
        # As an ordinary user, from a directory that user may read.
        import tempfile
        shared = pathlib.Path(tempfile.mkdtemp(prefix="velto-install-"))
        try:
            shared.chmod(0o755)
            shutil.copy(top / "install.sh", shared)
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                str(shared / "install.sh")], capture_output=True, text=True)
        finally:
            shutil.rmtree(shared)
    assert r.returncode == 1 and "must be run as root" in r.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")
def test_signed_package_installs_from_the_center(package, tmp_path):
    from fixture import DevCenter
    pkg, _ = package
    releases = tmp_path / "releases"
    releases.mkdir()
    shutil.copy(pkg, releases)
    subprocess.run([str(ROOT / "tools/release/sign"), "meta", "--key", str(ROOT / "tests/release/test_release_key.pem"),
                    str(releases / pkg.name)], check=True, capture_output=True)
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN], release_dir=str(releases)).start()
        box = Sandbox(tmp_path / "box", center.url, TOKEN)
        try:
            r = box.run("update")
            assert r.returncode == 0, r.stderr
            assert f"already at {VERSION}\n" in r.stdout
            assert box.record("last_update.json")["to"] == VERSION
            assert not any(c.startswith("systemd-run") for c in box.calls())
        finally:
            box.close()
            center.stop()


ARM64_DIR = ROOT / "build-release-arm64"


def run_package(out, arm64_dir):
    return subprocess.run([str(ROOT / "tools/release/package.sh"), str(pathlib.Path(BIN).parent), str(out),
                           str(arm64_dir)], capture_output=True, text=True)


def test_arm64_slot_takes_only_an_arm64_program(tmp_path):
    empty = tmp_path / "no-arm64-build"
    empty.mkdir()
    r = run_package(tmp_path, empty)
    assert r.returncode == 0, r.stderr
    with tarfile.open(r.stdout.strip()) as tf:
        assert "velto-probe/velto-probe.arm64" not in tf.getnames()
    wrong = tmp_path / "wrong"
    wrong.mkdir()
    shutil.copy(BIN, wrong / "velto-probe")
    r = run_package(tmp_path / "out", wrong)
    assert r.returncode == 1 and "is not an arm64 program" in r.stderr, r.stderr


@pytest.mark.skipif(not (ARM64_DIR / "velto-probe").exists(), reason="no arm64 build (make release ARCH=arm64)")
def test_layout_with_the_arm64_program(tmp_path):
    r = run_package(tmp_path, ARM64_DIR)
    assert r.returncode == 0, r.stderr
    with tarfile.open(r.stdout.strip()) as tf:
        members = {m.name: m for m in tf.getmembers()}
        tf.extractall(tmp_path / "unpacked")
    arm64 = members["velto-probe/velto-probe.arm64"]
    assert arm64.isfile() and arm64.mode == 0o755 and arm64.size >= MIB
    program = tmp_path / "unpacked/velto-probe/velto-probe.arm64"
    header = program.read_bytes()[:20]
    assert header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == 183, "EM_AARCH64"
    sections = subprocess.run(["readelf", "-S", "-W", str(program)], capture_output=True, text=True, check=True)
    assert ".debug_info" not in sections.stdout
    r = subprocess.run(["qemu-aarch64-static", "-L", str(ROOT / "build/bookworm-arm64-root"), str(program), "version"],
                       capture_output=True, text=True, env=dict(os.environ, VELTO_HOME="/nonexistent"))
    assert r.stdout == VERSION + "\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="install.sh runs as root only")
def test_install_sh_starts_the_program_of_the_processor(tmp_path):
    cases = [  # machine, programs in the package, what runs (or the complaint)
        ("x86_64", ("velto-probe", "velto-probe.arm64"), "velto-probe install --token T\n"),
        ("aarch64", ("velto-probe", "velto-probe.arm64"), "velto-probe.arm64 install --token T\n"),
        ("aarch64", ("velto-probe",), "velto-probe.arm64 is missing"),
    ]
    for i, (machine, programs, want) in enumerate(cases):
        top = tmp_path / str(i)
        fake = top / "bin"
        fake.mkdir(parents=True)
        (fake / "uname").write_text(f"#!/bin/sh\necho {machine}\n")
        (fake / "uname").chmod(0o755)
        shutil.copy(ROOT / "tools/release/files/install.sh", top)
        for name in programs:
            (top / name).write_text(f'#!/bin/sh\necho {name} "$@"\n')
            (top / name).chmod(0o755)
        r = subprocess.run([str(top / "install.sh"), "--token", "T"], capture_output=True, text=True,
                           env=dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}"))
        assert want in (r.stdout if r.returncode == 0 else r.stderr), (machine, programs, r.stderr)
