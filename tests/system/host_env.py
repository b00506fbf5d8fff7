"""A host for the set-up commands (install, enroll, uninstall) that never
touches the real one.

One holder process keeps a private mount namespace in which /etc and
/var/lib are overlays: the commands read the real files but every write,
rename and deletion lands in the test's own upper directories, kept across
the commands of one test. The caller's network namespace (a private one
from `private_netns`) is shared. Fake `systemctl` and `sysctl` come first
on PATH and record their calls; `systemctl restart velto-probe` really
starts `velto-probe run` from the home, inside the same namespaces, so the
heartbeat wait is real."""
import os
import pathlib
import shutil
import subprocess
import time

from release_env import FAKE_RECORDER, FAKE_SERVICE, kill_service

FAKE_SYSTEMCTL = r"""#!/bin/sh
pidf="$VELTO_FAKE_DIR/service.pid"
out="$VELTO_FAKE_DIR/service.out"
""" + FAKE_SERVICE + r"""
# Enabled units are files in enabled/, active ones active-<unit>; a file
# fail-<verb> makes that verb fail with the file's text on standard error;
# with a file is-enabled-silent, is-enabled prints nothing and exits 1.
en="$VELTO_FAKE_DIR/enabled"
mkdir -p "$en"
verb=$1
shift
if [ -f "$VELTO_FAKE_DIR/fail-$verb" ]; then cat "$VELTO_FAKE_DIR/fail-$verb" >&2; exit 1; fi
now=""
[ "$1" = --now ] && { now=1; shift; }
case "$verb" in
  restart) [ "$1" = velto-probe ] && { stop; start; } ;;
  start) for u; do touch "$VELTO_FAKE_DIR/active-${u%.service}"; done ;;
  stop) for u; do rm -f "$VELTO_FAKE_DIR/active-${u%.service}"; [ "$u" = velto-probe ] && stop; done ;;
  enable) for u; do touch "$en/${u%.service}"; done
    [ -n "$now" ] && for u; do touch "$VELTO_FAKE_DIR/active-${u%.service}"; done ;;
  disable) for u; do
      rm -f "$en/${u%.service}"
      [ -n "$now" ] && { rm -f "$VELTO_FAKE_DIR/active-${u%.service}"; [ "$u" = velto-probe ] && stop; }
    done ;;
  is-enabled)
    # As in a chroot or on an old systemd: nothing usable printed.
    [ -f "$VELTO_FAKE_DIR/is-enabled-silent" ] && exit 1
    [ -e "$en/${1%.service}" ] && { echo enabled; exit 0; }
    echo disabled; exit 1 ;;
  is-active)
    quiet=""
    [ "$1" = --quiet ] && { quiet=1; shift; }
    [ -f "$VELTO_FAKE_DIR/active-$1" ] && { [ -n "$quiet" ] || echo active; exit 0; }
    [ -n "$quiet" ] || echo inactive
    exit 3 ;;
esac
exit 0
"""


OVERLAID = ("/etc", "/var/lib")

# The four details of an enrollment, all valid.
FLAGS = ["--name", "edge1", "--country", "ua", "--city", "Kyiv", "--email", "noc@example.com"]
SAVED = "/var/lib/velto-probe.bak"


class Host:
    def __init__(self, tmp, release_dir, env=None):
        self.tmp = pathlib.Path(tmp)
        self.home = self.tmp / "opt" / "velto-probe"
        self.fake = self.tmp / "fake"
        self.bin = self.fake / "bin"
        self.log = self.tmp / "calls.log"
        shutil.copytree(release_dir, self.home, symlinks=True)
        self.bin.mkdir(parents=True)
        (self.bin / "systemctl").write_text(FAKE_SYSTEMCTL)
        (self.bin / "sysctl").write_text(FAKE_RECORDER)
        for f in self.bin.iterdir():
            f.chmod(0o755)
        self.log.write_text("")
        mounts = []
        self.upper = {}
        for i, d in enumerate(OVERLAID):
            up, work = self.tmp / f"ov{i}" / "up", self.tmp / f"ov{i}" / "work"
            up.mkdir(parents=True)
            work.mkdir()
            self.upper[d] = up
            mounts.append(f"mount -t overlay overlay -o lowerdir={d},upperdir={up},workdir={work} {d}")
        script = " && ".join(mounts) + " && exec sleep 100000"
        self.holder = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                       start_new_session=True)
        self._wait_mounted()
        self.env = dict(os.environ, VELTO_HOME=str(self.home), VELTO_FAKE_LOG=str(self.log),
                        VELTO_FAKE_DIR=str(self.fake), PATH=f"{self.bin}:{os.environ['PATH']}")
        for k in ("PROBE_TOKEN", "NOTIFY_SOCKET"):
            self.env.pop(k, None)
        self.env.update(env or {})

    def _wait_mounted(self):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                mine = pathlib.Path(f"/proc/{self.holder.pid}/mountinfo").read_text()
                if all(f" {d} " in mine and "overlay" in mine for d in OVERLAID):
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("sandbox mounts did not appear")

    def argv(self, *argv):
        return ["nsenter", "-t", str(self.holder.pid), "-m", "--", *map(str, argv)]

    def run(self, *args, env=None, timeout=120, program=None):
        """A command of the installed program (or `program`), without a
        terminal: its own session, standard input from /dev/null."""
        e = dict(self.env, **(env or {}))
        prog = program or self.home / "velto-probe"
        return subprocess.run(self.argv(prog, *args), env=e, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, start_new_session=True)

    def popen(self, *args, env=None, **kw):
        e = dict(self.env, **(env or {}))
        return subprocess.Popen(self.argv(self.home / "velto-probe", *args), env=e, **kw)

    def sh(self, command):
        """A shell command inside the sandbox (to look at /etc as the program sees it)."""
        return subprocess.run(self.argv("sh", "-c", command), env=self.env, capture_output=True, text=True,
                              timeout=30)

    def read(self, path):
        """The content of `path` as the sandbox sees it, None when absent."""
        r = self.sh(f"cat {path}")
        return r.stdout if r.returncode == 0 else None

    def exists(self, path):
        return self.sh(f"test -e {path}").returncode == 0

    def calls(self):
        return self.log.read_text().splitlines()

    def service_pid(self):
        try:
            pid = int((self.fake / "service.pid").read_text())
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError):
            return None

    def enabled(self):
        """The units the fake systemctl has enabled."""
        d = self.fake / "enabled"
        return sorted(p.name for p in d.iterdir()) if d.exists() else []

    def set_enabled(self, unit, on=True):
        d = self.fake / "enabled"
        d.mkdir(exist_ok=True)
        if on:
            (d / unit).write_text("")
        elif (d / unit).exists():
            (d / unit).unlink()

    def fail(self, verb, text):
        """Makes `systemctl <verb>` fail with `text` on standard error."""
        (self.fake / f"fail-{verb}").write_text(text)

    def set_active(self, unit, on=True):
        p = self.fake / f"active-{unit}"
        if on:
            p.write_text("")
        elif p.exists():
            p.unlink()

    def token(self):
        try:
            text = (self.home / "secrets.env").read_text()
        except OSError:
            return None
        for line in text.splitlines():
            if line.startswith("PROBE_TOKEN="):
                return line.split("=", 1)[1]
        return None

    def close(self):
        kill_service(self)
        self.holder.kill()
        self.holder.wait()
