"""A sandbox for installing releases: a private mount namespace with tmpfs
over /etc/systemd/system and /etc/sysctl.d, a private VELTO_HOME, and fake
systemctl, systemd-run and sysctl first on PATH that record their arguments.
The fake `systemctl start velto-probe` really starts the installed
`velto-probe run`, so heartbeat waits are real. Packages are built on the
fly and signed with the test key."""
import hashlib
import io
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile
import time

from conftest import BIN, ROOT

TEST_KEY = ROOT / "tests" / "release" / "test_release_key.pem"
FILES = ROOT / "tools" / "release" / "files"
MIB = 1 << 20

# The shell functions of a fake systemctl that runs `velto-probe run` as the
# service: $pidf holds its pid, $out collects its output.
FAKE_SERVICE = r"""
echo "systemctl $*" >>"$VELTO_FAKE_LOG"
running() { [ -f "$pidf" ] && kill -0 "$(cat "$pidf")" 2>/dev/null; }
stop() {
  if running; then
    pid=$(cat "$pidf"); kill "$pid"
    for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$pidf"
}
start() {
  setsid "$VELTO_HOME/velto-probe" run >>"$out" 2>&1 </dev/null &
  echo $! >"$pidf"
}
"""

FAKE_SYSTEMCTL = r"""#!/bin/sh
pidf="$VELTO_HOME/fake-service.pid"
out="$VELTO_HOME/service.out"
""" + FAKE_SERVICE + r"""
case "$1" in
  start) [ "$2" = velto-probe ] && { running || start; }
    # The service comes up, but its start is reported failed for the
    # version fake-start-fails names.
    [ -f "$VELTO_HOME/fake-start-fails" ] && [ "$(cat "$VELTO_HOME/fake-start-fails")" = "$(cat "$VELTO_HOME/VERSION")" ] && exit 1 ;;
  restart) [ "$2" = velto-probe ] && { stop; start; }
    [ -f "$VELTO_HOME/fake-start-fails" ] && [ "$(cat "$VELTO_HOME/fake-start-fails")" = "$(cat "$VELTO_HOME/VERSION")" ] && exit 1 ;;
  stop) [ -f "$VELTO_HOME/fake-stop-fails" ] && { echo "Failed to stop velto-probe.service" >&2; exit 1; }
    [ "$2" = velto-probe ] && stop ;;
  daemon-reload) echo "units: $(ls /etc/systemd/system | tr '\n' ' ')" >>"$VELTO_FAKE_LOG" ;;
  is-active)
    [ -f "$VELTO_HOME/fake-active" ] && exit "$(cat "$VELTO_HOME/fake-active")"
    running; exit $? ;;
  is-enabled)
    [ -f "$VELTO_HOME/fake-enabled" ] && exit "$(cat "$VELTO_HOME/fake-enabled")"
    exit 0 ;;
esac
exit 0
"""

FAKE_RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >>"$VELTO_FAKE_LOG"
exit 0
"""


_stripped = {}


def stripped_binary(tmp):
    """The built program without debug information (the package's size)."""
    if "bin" not in _stripped:
        out = pathlib.Path(tmp) / "velto-probe.stripped"
        subprocess.run(["strip", "--strip-debug", "-o", str(out), BIN], check=True)
        _stripped["bin"] = out.read_bytes()
    return _stripped["bin"]


def never_heartbeats():
    """A program that starts and never writes a heartbeat, padded to 1 MiB."""
    script = b"#!/bin/sh\nexec sleep 1000\n"
    return script + b"#" * (MIB - len(script)) + b"\n"


def make_package(path, version, program, skip=(), extra=()):
    """A release package; `skip` leaves entries out, `extra` adds (name, bytes)."""
    entries = {
        "velto-probe": (program, 0o755),
        "VERSION": (version.encode() + b"\n", 0o644),
        "install.sh": ((FILES / "install.sh").read_bytes(), 0o755),
        "README.md": (b"readme\n", 0o644),
        "systemd/velto-probe.service": ((FILES / "velto-probe.service").read_bytes(), 0o644),
        "systemd/velto-agentd.service": ((FILES / "velto-agentd.service").read_bytes(), 0o644),
        "sysctl/90-velto.conf": ((FILES / "90-velto.conf").read_bytes(), 0o644),
    }
    for name, data in extra:
        entries[name] = (data, 0o644)
    with tarfile.open(path, "w:gz", compresslevel=1) as tf:
        for d in ("velto-probe", "velto-probe/systemd", "velto-probe/sysctl"):
            ti = tarfile.TarInfo(d)
            ti.type, ti.mode = tarfile.DIRTYPE, 0o755
            tf.addfile(ti)
        for name, (data, mode) in entries.items():
            if name in skip:
                continue
            ti = tarfile.TarInfo("velto-probe/" + name)
            ti.size, ti.mode = len(data), mode
            tf.addfile(ti, io.BytesIO(data))
    return pathlib.Path(path)


def sign_meta(path, version, digest=None):
    data = pathlib.Path(path).read_bytes()
    digest = digest or hashlib.sha256(data).hexdigest()
    out = subprocess.run([str(ROOT / "tools" / "release" / "sign"), "meta", "--key", str(TEST_KEY),
                          "--version", version, "--out", "-", str(path)], check=True,
                         capture_output=True, text=True).stdout
    meta = json.loads(out)
    return meta


def sign_text(message):
    """Ed25519 signature (hex) of any message with the test key."""
    import tempfile
    with tempfile.NamedTemporaryFile() as m:
        m.write(message.encode())
        m.flush()
        r = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(TEST_KEY), "-in", m.name],
                           capture_output=True, check=True)
    return r.stdout.hex()


def kill_service(box):
    """Ends the service a fake systemctl started, if it still runs."""
    pid = box.service_pid()
    if pid:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class Sandbox:
    """VELTO_HOME with an installed release, fake service manager tools."""

    def __init__(self, tmp, center_url, token, version="2.0.0", yaml_extra=""):
        self.tmp = pathlib.Path(tmp)
        self.home = self.tmp / "home"
        self.fake = self.tmp / "fakebin"
        self.log = self.tmp / "calls.log"
        self.home.mkdir(parents=True)
        self.fake.mkdir()
        (self.fake / "systemctl").write_text(FAKE_SYSTEMCTL)
        for tool in ("systemd-run", "sysctl"):
            (self.fake / tool).write_text(FAKE_RECORDER)
        for f in self.fake.iterdir():
            f.chmod(0o755)
        self.log.write_text("")
        (self.home / "config.yaml").write_text(
            f"centers:\n  - {center_url}\nfirewall_managed: false\n{yaml_extra}")
        (self.home / "secrets.env").write_text(f"PROBE_TOKEN={token}\n")
        pkg = make_package(self.tmp / "initial.tar.gz", version, stripped_binary(self.tmp))
        with tarfile.open(pkg) as tf:
            tf.extractall(self.tmp / "initial")
        for entry in (self.tmp / "initial" / "velto-probe").iterdir():
            shutil.move(str(entry), self.home / entry.name)
        self.env = dict(os.environ, VELTO_HOME=str(self.home), VELTO_FAKE_LOG=str(self.log),
                        PATH=f"{self.fake}:{os.environ['PATH']}")
        self.env.pop("PROBE_TOKEN", None)
        self.env.pop("NOTIFY_SOCKET", None)

    def wrap(self, argv):
        """argv inside a private mount namespace with the system dirs on tmpfs."""
        script = ("mount -t tmpfs tmpfs /etc/systemd/system && mount -t tmpfs tmpfs /etc/sysctl.d && "
                  "exec \"$@\"")
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", *argv]

    def run(self, *args, timeout=120, env=None):
        e = dict(self.env, **(env or {}))
        return subprocess.run(self.wrap([BIN, *args]), env=e, capture_output=True, text=True, timeout=timeout)

    def popen(self, *args, env=None):
        e = dict(self.env, **(env or {}))
        out = open(self.tmp / ("%s.out" % args[0]), "ab")
        return subprocess.Popen(self.wrap([BIN, *args]), env=e, stdout=out, stderr=subprocess.STDOUT)

    def calls(self):
        return self.log.read_text().splitlines()

    def service_pid(self):
        p = self.home / "fake-service.pid"
        try:
            pid = int(p.read_text())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            return None

    def service_program(self):
        """The program the running service executes. A service that was
        just restarted (its old process gone between the two looks) is looked
        up again."""
        for _ in range(50):
            pid = self.service_pid()
            if not pid:
                return None
            try:
                return pathlib.Path(f"/proc/{pid}/exe").resolve(strict=True)
            except FileNotFoundError:
                time.sleep(0.1)
        return None

    def data(self, name):
        return self.home / "data" / name

    def record(self, name):
        return json.loads(self.data(name).read_text())

    def close(self):
        kill_service(self)
