"""The walk-through of docs/releases.md, run as written: build, sign, serve
from the development center, install, update and uninstall.

The commands run in one shell from the top of the tree, in private mount,
network and process namespaces: /opt is an empty tmpfs, /etc and /var/lib
are overlays whose writes land in the test's directory, and stand-ins for
systemctl, systemd-run and sysctl come first on PATH (`systemctl start` and
`restart` of velto-probe start `velto-probe run` as a plain process). Every
process of the sandbox ends with it.

The build step reuses the release build in build-release: the test runs
only when that build trusts the test key and is up to date (make
release-check makes it and sets VELTO_WALKTHROUGH=1, which turns the skip
into a failure); `make release` then only packages."""
import json
import os
import re
import subprocess

import pytest

from conftest import ROOT
from host_env import FAKE_SYSTEMCTL
from release_env import FAKE_RECORDER

DOC = ROOT / "docs" / "releases.md"
RELEASE = ROOT / "build-release"
TEST_KEY = (ROOT / "tests/release/test_release_key.pub").read_text().strip()
VERSION = (ROOT / "VERSION").read_text().strip()

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

# The host stand-in's systemctl, with `start velto-probe` starting the service
# as the release installation needs (it waits for the new heartbeat).
STARTS = "  start) for u; do touch \"$VELTO_FAKE_DIR/active-${u%.service}\"; done ;;\n"
SYSTEMCTL = FAKE_SYSTEMCTL.replace(STARTS, STARTS.replace(
    "done ;;", "[ \"${u%.service}\" = velto-probe ] && { running || start; }; done ;;"))


def walkthrough(text):
    """The sh blocks of the walk-through section, in order."""
    section = text.split("\n## Walk-through\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)


def release_build_unready():
    """Why the release build cannot be reused, or None."""
    cache = RELEASE / "CMakeCache.txt"
    if not (RELEASE / "velto-probe").exists() or not cache.exists():
        return "no release build (make release RELEASE_KEY=test)"
    if f"VELTO_RELEASE_PUBKEY:STRING={TEST_KEY}\n" not in cache.read_text():
        return "the release build trusts another key than the test key"
    # Built after every file compiled into it was last changed (a change of
    # the CMake files that changes no flag rebuilds nothing).
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "VERSION", "cmake", "src",
                            "docs/velto-probe.8.scd"], capture_output=True, check=True).stdout
    built = min((RELEASE / name).stat().st_mtime for name in ("velto-probe", "velto-probe.8"))
    sources = [f for f in files.decode().split("\0") if f and not f.endswith("CMakeLists.txt")]
    if any((ROOT / f).stat().st_mtime > built for f in sources):
        return "the release build is older than its sources (make release RELEASE_KEY=test)"
    return None


def sandbox(tmp_path, script):
    """argv running `script` with bash -e in the sandbox, and its environment."""
    fake = tmp_path / "fake"
    bin_dir = fake / "bin"
    bin_dir.mkdir(parents=True)
    (bin_dir / "systemctl").write_text(SYSTEMCTL)
    for tool in ("systemd-run", "sysctl"):
        (bin_dir / tool).write_text(FAKE_RECORDER)
    for f in bin_dir.iterdir():
        f.chmod(0o755)
    mounts = ["ip link set lo up"]
    for i, d in enumerate(("/etc", "/var/lib")):
        up, work = tmp_path / f"ov{i}" / "up", tmp_path / f"ov{i}" / "work"
        up.mkdir(parents=True)
        work.mkdir()
        mounts.append(f"mount -t overlay overlay -o lowerdir={d},upperdir={up},workdir={work} {d}")
    mounts.append("mount -t tmpfs tmpfs /opt")
    setup = " && ".join(mounts) + f' && cd {ROOT} && exec bash -e "$0"'
    env = {k: v for k, v in os.environ.items()
           if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "RELEASE_KEY", "RELEASE_PUBKEY", "SOURCE_DATE_EPOCH",
                        "PROBE_TOKEN", "NOTIFY_SOCKET")}
    # VELTO_HOME for the stand-in's service only: the program's own default is the same.
    env.update(PATH=f"{bin_dir}:{env['PATH']}", VELTO_FAKE_DIR=str(fake), VELTO_FAKE_LOG=str(tmp_path / "calls.log"),
               VELTO_HOME="/opt/velto-probe")
    argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--mount-proc", "--propagation", "private",
            "sh", "-c", setup, str(script)]
    return argv, env


def test_the_release_walkthrough_runs_as_written(tmp_path):
    assert SYSTEMCTL != FAKE_SYSTEMCTL, "the host stand-in's start line changed"
    why = release_build_unready()
    if why:
        if os.environ.get("VELTO_WALKTHROUGH"):
            pytest.fail(why)
        pytest.skip(why)
    blocks = walkthrough(DOC.read_text())
    assert len(blocks) == 6, "build, sign, serve, install, update, uninstall"
    script = tmp_path / "walkthrough.sh"
    # A step's output may not end its last line (curl's).
    script.write_text("".join(f"printf '\\n### step {i}\\n'\n{b}" for i, b in enumerate(blocks, 1)))
    argv, env = sandbox(tmp_path, script)
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
    out = r.stdout
    assert r.returncode == 0, out[-4000:] + r.stderr[-4000:]
    steps = {part[0]: part[2:] for part in ("\n" + out).split("\n### step ")[1:]}
    name = f"velto-probe_v{VERSION}_linux-testkey.tar.gz"
    assert f"  {name}\n" in steps["1"] and f"  velto-probe_{VERSION}_amd64-testkey.deb\n" in steps["1"]
    assert "SHA256SUMS: signature good, every file matches" in steps["2"]
    meta = json.loads(re.search(r'\{"version".*\}', steps["3"]).group(0))
    assert meta["version"] == VERSION and meta["url"].endswith(f"/releases/{name}") and len(meta["signature"]) == 128
    assert "✅ " in steps["4"] and steps["4"].endswith("velto-probe.8\nvelto-probe.bash\n"), steps["4"]
    assert f"already at {VERSION}\n" in steps["5"]
    assert steps["6"].endswith("✅ VeltoNet probe uninstalled\n"), steps["6"]
    # The update was the signed package, checked and installed again.
    calls = (tmp_path / "calls.log").read_text()
    assert "systemctl stop velto-probe\n" in calls and "systemctl start velto-probe\n" in calls
