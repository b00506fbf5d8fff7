"""The Debian package of `make deb`, built from the tested program: its
files, the same /opt/velto-probe layout as the release package, the runtime
dependencies at the versions of the oldest supported system, and no lintian
error. Needs debhelper and lintian (`tools/deps.sh deb`, run by `make deb`)."""
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BIN, NOT_PORTABLE, PORTABLE, ROOT

VERSION = (ROOT / "VERSION").read_text().strip()
# The tested program trusts the test key: packaged only when asked, and marked.
TEST_KEY_ENV = dict(os.environ, RELEASE_KEY="test")

pytestmark = [
    pytest.mark.skipif(not (shutil.which("dpkg-buildpackage") and shutil.which("lintian")),
                       reason="debhelper and lintian not installed (tools/deps.sh deb)"),
    pytest.mark.skipif(not PORTABLE, reason=NOT_PORTABLE),
]


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    r = subprocess.run([str(ROOT / "tools/deb/build.sh"), str(pathlib.Path(BIN).parent), str(out)],
                       capture_output=True, text=True, env=TEST_KEY_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "TEST release key" in r.stderr
    pkg = out / f"velto-probe_{VERSION}_amd64-testkey.deb"
    assert r.stdout.strip() == str(pkg)
    return pkg


def test_files(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    files = {line.split()[5].lstrip(".") for line in listing.splitlines()}
    for want in ("/opt/velto-probe/velto-probe", "/opt/velto-probe/VERSION",
                 "/lib/systemd/system/velto-probe.service", "/lib/systemd/system/velto-agentd.service",
                 "/usr/share/man/man8/velto-probe.8.gz", "/usr/share/bash-completion/completions/velto-probe",
                 "/usr/sbin/velto-probe", "/opt/velto-probe/README.md", "/opt/velto-probe/docs/configuration.md",
                 "/opt/velto-probe/systemd/velto-probe.service", "/opt/velto-probe/systemd/velto-agentd.service",
                 "/opt/velto-probe/sysctl/90-velto.conf"):
        assert want in files, want
    # The operator README and the settings reference also where Debian keeps documents.
    for doc in ("README.md", "configuration.md"):
        assert {f"/usr/share/doc/velto-probe/{doc}", f"/usr/share/doc/velto-probe/{doc}.gz"} & files, doc
    assert "/usr/sbin/velto-probe -> /opt/velto-probe/velto-probe" in listing
    unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True).stdout
    assert b"ExecStart=/opt/velto-probe/velto-probe run" in unit
    assert b"Documentation=man:velto-probe(8) " in unit


def test_test_key_program_needs_asking(tmp_path):
    r = subprocess.run([str(ROOT / "tools/deb/build.sh"), str(pathlib.Path(BIN).parent), str(tmp_path)],
                       capture_output=True, text=True, env={k: v for k, v in os.environ.items() if k != "RELEASE_KEY"})
    assert r.returncode == 1 and "trusts the test release key, whose private half is public" in r.stderr, r.stderr
    assert not list(tmp_path.glob("*.deb"))


def test_depends_on_runtime_of_oldest_system(deb):
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    for want in ("libc6 (>= 2.3", "libssl3 (>= 3.0.2)", "libcurl4 (>= 7.81.0)", "libarchive13 (>= 3.6.0)",
                 "zlib1g (>= 1:1.2.11)", "mtr-tiny (>= 0.95) | mtr (>= 0.95)", "iperf3 (>= 3.9)",
                 "nftables (>= 1.0.2)"):
        assert want in depends, depends
    for shared in ("yaml-cpp", "re2", "libfmt", "libstdc++"):
        assert shared not in depends


def test_services_are_left_to_install(deb, tmp_path):
    """The maintainer scripts neither enable nor start the services."""
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "ctl")], check=True)
    postinst = (tmp_path / "ctl" / "postinst").read_text()
    assert "deb-systemd-invoke" not in postinst
    # Enabled again only where the operator had enabled it (upgrades).
    assert postinst.count("deb-systemd-helper enable") == postinst.count("was-enabled") == 2


def test_program_of_another_processor_is_refused(tmp_path):
    """An arm64 package is made only from an arm64 program."""
    r = subprocess.run([str(ROOT / "tools/deb/build.sh"), str(pathlib.Path(BIN).parent), str(tmp_path), "arm64"],
                       capture_output=True, text=True)
    assert r.returncode != 0
    assert "is not an arm64 program" in r.stderr
    assert not list(tmp_path.glob("*.deb"))


ARM64_BUILD = ROOT / "build-release-arm64"


@pytest.mark.skipif(not (ARM64_BUILD / "velto-probe").exists(),
                    reason="no arm64 build (make release ARCH=arm64)")
def test_arm64_package(tmp_path):
    r = subprocess.run([str(ROOT / "tools/deb/build.sh"), str(ARM64_BUILD), str(tmp_path), "arm64"],
                       capture_output=True, text=True, env=TEST_KEY_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    pkg = pathlib.Path(r.stdout.strip())
    assert pkg.name in (f"velto-probe_{VERSION}_arm64.deb", f"velto-probe_{VERSION}_arm64-testkey.deb")
    fields = subprocess.run(["dpkg-deb", "-f", str(pkg), "Architecture", "Depends"], capture_output=True, text=True,
                            check=True).stdout
    assert "Architecture: arm64" in fields
    assert "libssl3 (>= 3.0.2)" in fields and "nftables (>= 1.0.2)" in fields


def test_the_same_program_gives_the_same_package(deb, tmp_path):
    """Built again under another umask, in another staging directory, the
    package is the same, byte for byte; its files carry the commit's time."""
    r = subprocess.run([str(ROOT / "tools/deb/build.sh"), str(pathlib.Path(BIN).parent), str(tmp_path)],
                       capture_output=True, text=True, env=TEST_KEY_ENV, preexec_fn=lambda: os.umask(0o077))
    assert r.returncode == 0, r.stdout + r.stderr
    again = pathlib.Path(r.stdout.strip())
    assert again.read_bytes() == deb.read_bytes()
    import io
    import tarfile
    epoch = int(subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True, text=True,
                               check=True).stdout)
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(again)], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tf:
        assert {m.mtime for m in tf.getmembers()} == {epoch}
