"""The built-in version follows the file VERSION: a build directory
configured before a change of VERSION builds the new version (ninja runs
CMake again by itself), while a version given on purpose with
-DVELTO_VERSION stays. A copy of the tree is configured; nothing is
compiled."""
import re
import shutil
import subprocess

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(not shutil.which("ninja"), reason="ninja not installed")


def builtin(build):
    """The version the build would compile in, and the cache's value."""
    ninja = (build / "build.ninja").read_text()
    defined = set(re.findall(r'VELTO_BUILTIN_VERSION=\\"([^"\\]*)\\"', ninja))
    cache = re.search(r"^VELTO_VERSION:STRING=(.*)$", (build / "CMakeCache.txt").read_text(), re.M).group(1)
    return defined, cache


def test_the_build_follows_version(tmp_path):
    src = tmp_path / "src"
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "CMakeLists.txt", "VERSION", "cmake", "src",
                            "tests/unit", "tests/fuzz", "tests/release", "docs"], capture_output=True, check=True).stdout
    for name in filter(None, files.decode().split("\0")):
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, src / name)
    build = tmp_path / "b"

    def configure(*flags):
        r = subprocess.run(["cmake", "-G", "Ninja", "-S", str(src), "-B", str(build), "-DVELTO_BENCH=OFF",
                            "-DVELTO_PCH=OFF", *flags], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]

    def bump(version):
        (src / "VERSION").write_text(version + "\n")
        # What any ninja run in the build directory does first.
        r = subprocess.run(["ninja", "-C", str(build), "build.ninja"], capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]

    configure()
    now = (ROOT / "VERSION").read_text().strip()
    assert builtin(build) == ({now}, now)
    bump("7.0.1")
    assert builtin(build) == ({"7.0.1"}, "7.0.1")
    # A cache made before the source of the value was noted.
    cache = build / "CMakeCache.txt"
    cache.write_text(re.sub(r"^VELTO_VERSION_FROM:INTERNAL=.*\n", "", cache.read_text(), flags=re.M))
    bump("7.0.2")
    assert builtin(build) == ({"7.0.2"}, "7.0.2")
    # A version given on purpose stays, also across a change of VERSION.
    configure("-DVELTO_VERSION=7.0.2-lab")
    bump("7.0.3")
    assert builtin(build) == ({"7.0.2-lab"}, "7.0.2-lab")
    # An empty one (read <Home>/VERSION at run time) too.
    configure("-DVELTO_VERSION=")
    bump("7.0.4")
    assert builtin(build) == ({""}, "")
