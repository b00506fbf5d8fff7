"""The release package of `make package`: layout, unit files, install.sh,
and an installation of it from the development center in the sandbox."""
import json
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
            "systemd/velto-probe.service", "systemd/velto-agentd.service", "sysctl/90-velto.conf",
            "docs/configuration.md", "docs/velto-probe.8", "docs/velto-probe.bash"}
    files = {n[len("velto-probe/"):] for n, m in members.items() if m.isfile()}
    assert files == want
    assert all(m.isfile() or m.isdir() for m in members.values())
    assert members["velto-probe/velto-probe"].size >= MIB
    assert members["velto-probe/velto-probe"].mode == 0o755 and members["velto-probe/install.sh"].mode == 0o755
    assert (top / "VERSION").read_text().strip() == VERSION
    # The operator's documents, not the developers' README.
    assert (top / "README.md").read_bytes() == (ROOT / "tools/release/files/README.md").read_bytes()
    assert "sudo tar -C /opt -xzf velto-probe_v<version>_linux.tar.gz\n" in (top / "README.md").read_text()
    assert (top / "docs/configuration.md").read_bytes() == (ROOT / "docs/configuration.md").read_bytes()
    assert (top / "docs/velto-probe.8").read_bytes() == (pathlib.Path(BIN).parent / "velto-probe.8").read_bytes()
    assert (top / "docs/velto-probe.bash").read_bytes() == (ROOT / "tools/completion/velto-probe.bash").read_bytes()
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
        assert "Documentation=man:velto-probe(8) " in text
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
    # Served under the name of a release made with the release key (the
    # walk-through test serves one marked testkey).
    served = releases / f"velto-probe_v{VERSION}_linux.tar.gz"
    shutil.copy(pkg, served)
    subprocess.run([str(ROOT / "tools/release/sign"), "meta", "--key", str(ROOT / "tests/release/test_release_key.pem"),
                    str(served)], check=True, capture_output=True)
    with private_netns():
        center = DevCenter(record=tmp_path / "center.jsonl", tokens=[TOKEN], release_dir=str(releases)).start()
        box = Sandbox(tmp_path / "box", center.url, TOKEN)
        try:
            # The running version: nothing is downloaded or restarted for it...
            r = box.run("update")
            assert r.returncode == 0, r.stderr
            assert f"already at {VERSION}\n" in r.stdout
            assert not box.data("last_update.json").exists()
            # ...unless forced: then the signed package is installed again.
            r = box.run("update", "--force")
            assert r.returncode == 0, r.stderr
            assert f"already at {VERSION}\n" in r.stdout
            assert box.record("last_update.json")["to"] == VERSION
            # The package's docs/ does not stand in the updater's way; its README is the operator's.
            assert (box.home / "README.md").read_bytes() == (ROOT / "tools/release/files/README.md").read_bytes()
            assert not any(c.startswith("systemd-run") for c in box.calls())
        finally:
            box.close()
            center.stop()


ARM64_DIR = ROOT / "build-release-arm64"


def run_package(out, arm64_dir, build=None, release_key="test"):
    env = {k: v for k, v in os.environ.items() if k != "RELEASE_KEY"}
    if release_key:
        env["RELEASE_KEY"] = release_key
    return subprocess.run([str(ROOT / "tools/release/package.sh"), str(build or pathlib.Path(BIN).parent), str(out),
                           str(arm64_dir)], capture_output=True, text=True, env=env)


TEST_KEY = (ROOT / "tests/release/test_release_key.pub").read_text().strip()


def test_test_key_packages_are_asked_for_and_marked(tmp_path):
    # The tested program trusts the test key; a copy of it trusts another.
    other = tmp_path / "other-key"
    other.mkdir()
    program = pathlib.Path(BIN).read_bytes()
    assert TEST_KEY.encode() in program
    (other / "velto-probe").write_bytes(program.replace(TEST_KEY.encode(), b"ab" * 32))
    (other / "velto-probe").chmod(0o755)
    shutil.copy(pathlib.Path(BIN).parent / "velto-probe.8", other)
    cases = [  # build, RELEASE_KEY, status, package name or complaint
        (None, None, 1, "trusts the test release key, whose private half is public"),
        (None, "test", 0, f"velto-probe_v{VERSION}_linux-testkey.tar.gz"),
        (other, None, 0, f"velto-probe_v{VERSION}_linux.tar.gz"),
        (other, "test", 0, f"velto-probe_v{VERSION}_linux.tar.gz"),  # the mark follows the program
    ]
    for i, (build, key, status, want) in enumerate(cases):
        out = tmp_path / f"out{i}"
        out.mkdir()
        r = run_package(out, tmp_path / "no-arm64", build=build, release_key=key)
        assert r.returncode == status, (build, key, r.stderr)
        if status:
            assert want in r.stderr and not list(out.iterdir())
            continue
        assert r.stdout == f"{out / want}\n"
        assert ("warning:" in r.stderr and "TEST release key" in r.stderr) == want.endswith("testkey.tar.gz"), r.stderr


def make(*args, env=None):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "RELEASE_PUBKEY", "RELEASE_KEY")}
    return subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), *args], capture_output=True, text=True,
                          env=dict(clean, **(env or {})), timeout=60)


def test_release_targets_need_a_key():
    real = "cd" * 32
    # `make package` and the others are refused at their first step, before
    # anything is installed or built.
    cases = [  # arguments, environment, status, what it says on standard error
        (["package"], {}, 2, "error: no release key: pass RELEASE_PUBKEY=<64 hex digits> of the release signing key, "
                             "or RELEASE_KEY=test for a build that trusts the test key (not for deployment)\n"),
        (["deb"], {}, 2, "error: no release key"),
        (["release"], {}, 2, "error: no release key"),
        (["release-key", f"RELEASE_PUBKEY={TEST_KEY}"], {}, 2, "error: RELEASE_PUBKEY is the test key"),
        (["release-key", "RELEASE_PUBKEY="], {}, 2, "error: RELEASE_PUBKEY is empty"),
        (["release-key", "RELEASE_KEY=yes"], {}, 2, "error: RELEASE_KEY=yes: the only value is test"),
        (["release-key", "RELEASE_KEY=test", f"RELEASE_PUBKEY={real}"], {}, 2, "contradict each other"),
        (["release-key", "RELEASE_KEY=test"], {}, 0, "warning: building with the TEST release key (RELEASE_KEY=test)"),
        (["release-key", f"RELEASE_PUBKEY={real}"], {}, 0, ""),
        (["release-key"], {"RELEASE_PUBKEY": real}, 0, ""),
    ]
    for args, env, status, want in cases:
        r = make(*args, env=env)
        assert r.returncode == status, (args, env, r.stdout, r.stderr)
        assert want in r.stderr if want else r.stderr == "", (args, env, r.stderr)
    # The test builds keep the test key without a word; the marked name reaches release-check.
    r = make("-n", "build")
    assert r.returncode == 0 and f"-DVELTO_RELEASE_PUBKEY={TEST_KEY}" in r.stdout and r.stderr == ""
    r = make("-n", "release-check", "RELEASE_KEY=test")
    assert f"build/velto-probe_{VERSION}_amd64-testkey.deb" in r.stdout and "RELEASE_KEY=test tools/deb/build.sh" in r.stdout
    # make release writes SHA256SUMS of its packages; release-check checks its signature and rebuilds.
    assert f"tools/release/sign verify --pubkey {TEST_KEY} build/SHA256SUMS" in r.stdout
    assert "make --no-print-directory reproduce" in r.stdout
    r = make("-n", "release", "RELEASE_KEY=test", "ARCH=arm64")
    assert (f"tools/release/sums.sh build velto-probe_v{VERSION}_linux-testkey.tar.gz "
            f"velto-probe_{VERSION}_amd64-testkey.deb velto-probe_{VERSION}_arm64-testkey.deb") in r.stdout, r.stdout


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


def test_the_same_programs_give_the_same_package(tmp_path):
    """Entries sorted, owned by 0:0 with fixed modes and the time of
    SOURCE_DATE_EPOCH; gzip keeps no name or time; the umask changes nothing."""
    epoch = 1700000000
    made = []
    for mask in (0o022, 0o077):
        out = tmp_path / f"umask{mask:03o}"
        out.mkdir()
        env = dict(os.environ, RELEASE_KEY="test", SOURCE_DATE_EPOCH=str(epoch))
        r = subprocess.run([str(ROOT / "tools/release/package.sh"), str(pathlib.Path(BIN).parent), str(out),
                            str(tmp_path / "no-arm64")], capture_output=True, text=True, env=env,
                           preexec_fn=lambda m=mask: os.umask(m))
        assert r.returncode == 0, r.stderr
        made.append(pathlib.Path(r.stdout.strip()))
    assert made[0].read_bytes() == made[1].read_bytes()
    data = made[0].read_bytes()
    assert data[3] == 0 and data[4:8] == b"\0\0\0\0", "gzip header: no name, no time"
    with tarfile.open(made[0]) as tf:
        members = tf.getmembers()
    assert [m.name for m in members] == sorted(m.name for m in members)
    for m in members:
        assert (m.mtime, m.uid, m.gid) == (epoch, 0, 0), m.name
        assert m.mode == (0o755 if m.isdir() or m.name.endswith(("/velto-probe", "/install.sh")) else 0o644), m.name


def sums_dir(tmp_path):
    """Two packages and SHA256SUMS of them, as make release writes it."""
    d = tmp_path / "rel"
    d.mkdir()
    for name, data in (("velto-probe_v9.0.0_linux.tar.gz", b"package"), ("velto-probe_9.0.0_amd64.deb", b"deb")):
        (d / name).write_bytes(data)
    r = subprocess.run([str(ROOT / "tools/release/sums.sh"), str(d), "velto-probe_v9.0.0_linux.tar.gz",
                        "velto-probe_9.0.0_amd64.deb"], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == f"{d}/SHA256SUMS\n", r.stderr
    return d


def test_sums_list_the_packages_and_their_signature_is_checked(tmp_path):
    sign = str(ROOT / "tools/release/sign")
    key = str(ROOT / "tests/release/test_release_key.pem")
    d = sums_dir(tmp_path)
    sums = d / "SHA256SUMS"
    # The form sha256sum -c reads, sorted by name.
    assert [line.split("  ")[1] for line in sums.read_text().splitlines()] == [
        "velto-probe_9.0.0_amd64.deb", "velto-probe_v9.0.0_linux.tar.gz"]
    assert subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=d).returncode == 0
    r = subprocess.run([sign, "sums", "--key", key, str(sums)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == f"{sums}.sig\n" and len((d / "SHA256SUMS.sig").read_bytes()) == 64
    # openssl checks it as it stands, with the public key in PEM form.
    pem = tmp_path / "pub.pem"
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", str(pem)], check=True)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", str(pem), "-in", str(sums),
                        "-sigfile", f"{sums}.sig"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    good = {p.name: p.read_bytes() for p in d.iterdir()}
    other_key = "ab" * 32
    cases = [  # what is changed, the public key, what verify says
        (None, None, 0, "SHA256SUMS: signature good, every file matches"),
        (None, str(ROOT / "tests/release/test_release_key.pub"), 0, "signature good"),
        (None, other_key, 1, "SHA256SUMS.sig: not a signature of SHA256SUMS by this key"),
        (("velto-probe_9.0.0_amd64.deb", b"deb!"), None, 1, "velto-probe_9.0.0_amd64.deb: sha256 "),
        (("SHA256SUMS", good["SHA256SUMS"].replace(b"deb", b"deB")), None, 1, "not a signature of SHA256SUMS"),
        (("SHA256SUMS.sig", None), None, 1, "SHA256SUMS.sig missing: sign it with tools/release/sign sums"),
        (("velto-probe_v9.0.0_linux.tar.gz", None), None, 1, "velto-probe_v9.0.0_linux.tar.gz: No such file"),
    ]
    for change, pubkey, status, want in cases:
        for name, data in good.items():
            (d / name).write_bytes(data)
        if change:
            name, data = change
            if data is None:
                (d / name).unlink()
            else:
                (d / name).write_bytes(data)
        r = subprocess.run([sign, "verify", "--pubkey", pubkey or TEST_KEY, str(sums)], capture_output=True, text=True)
        assert r.returncode == status and want in (r.stdout + r.stderr), (change, pubkey, r.stdout, r.stderr)
    # New sums drop the signature of the old ones.
    for name, data in good.items():
        (d / name).write_bytes(data)
    (d / "velto-probe_9.0.0_amd64.deb").write_bytes(b"another deb")
    subprocess.run([str(ROOT / "tools/release/sums.sh"), str(d), "velto-probe_v9.0.0_linux.tar.gz",
                    "velto-probe_9.0.0_amd64.deb"], check=True, capture_output=True)
    assert not (d / "SHA256SUMS.sig").exists()


def test_sign_takes_the_names_the_build_makes(tmp_path):
    key = str(ROOT / "tests/release/test_release_key.pem")
    cases = [  # package name, version told, meta file or complaint
        ("velto-probe_v2.3.4_linux.tar.gz", "2.3.4", "velto-probe_v2.3.4_linux.json"),
        ("velto-probe_v2.3.4_linux-testkey.tar.gz", "2.3.4", "velto-probe_v2.3.4_linux-testkey.json"),
        ("velto-probe_v2.3.4-rc1_linux-testkey.tar.gz", "2.3.4-rc1", "velto-probe_v2.3.4-rc1_linux-testkey.json"),
        ("velto-probe-2.3.4.tar.gz", None, "cannot tell the version from"),
    ]
    for name, version, want in cases:
        pkg = tmp_path / name
        pkg.write_bytes(b"package")
        r = subprocess.run([str(ROOT / "tools/release/sign"), "meta", "--key", key, str(pkg)], capture_output=True,
                           text=True)
        if version is None:
            assert r.returncode != 0 and want in r.stderr, r.stderr
            continue
        assert r.returncode == 0 and r.stdout == f"{tmp_path / want}\n", r.stderr
        assert json.loads((tmp_path / want).read_text())["version"] == version
