#!/usr/bin/python3
"""The release program and the Debian package inside a Debian 13 root.

Run by release-check.sh inside private mount and network namespaces (as
root): the mounts made here and the development center on 127.0.0.1 vanish
with the process, and nothing leaves loopback.

    release_check.py --root DIR --program PROGRAM --deb PACKAGE

Steps, each printed; the first failure ends the run with status 1:
  1. `velto-probe version` prints the version of the tree;
  2. `velto-probe diag` prints the report, a JSON object with the program's
     version and architecture;
  3. `velto-probe run` against the center registers, measures a loopback
     target and uploads its ping rows, then stops on SIGTERM with status 0;
  4. `dpkg -i` installs the package, the program runs from its path, and
     `dpkg -r` leaves no file of the package behind.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools" / "devcenter"))
import devcenter  # noqa: E402

VERSION = (REPO / "VERSION").read_text().strip()
TOKEN = "velto_" + "cd" * 24
HOME = "/opt/velto-check"  # the probe's home inside the root, apart from the package's
CYCLE_WAIT_S = 60


class Failed(Exception):
    pass


def step(text):
    print(f"release-check: {text}", flush=True)


def mount_system(root):
    """/proc, /dev, /sys and fresh /run and /tmp inside the root, in this
    process's own mount namespace."""
    for args in (["-t", "proc", "proc", "proc"], ["--rbind", "/dev", "dev"], ["-t", "sysfs", "sysfs", "sys"],
                 ["-t", "tmpfs", "tmpfs", "run"], ["-t", "tmpfs", "tmpfs", "tmp"]):
        target = root / args[-1]
        subprocess.run(["mount", *args[:-1], str(target)], check=True)


def in_root(root, *argv, env=None, timeout=60, **kw):
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "VELTO_HOME": HOME}
    e.update(env or {})
    return subprocess.run(["chroot", str(root), *argv], env=e, capture_output=True, text=True, timeout=timeout, **kw)


def expect(cond, what, detail=""):
    if not cond:
        raise Failed(f"{what}{': ' + detail if detail else ''}")


def check_version_and_diag(root):
    r = in_root(root, f"{HOME}/velto-probe", "version")
    expect(r.returncode == 0 and r.stdout == VERSION + "\n", "version", repr(r.stdout + r.stderr))
    step(f"version: {r.stdout.strip()}")
    r = in_root(root, f"{HOME}/velto-probe", "diag")
    expect(r.returncode == 0, "diag", repr(r.stderr))
    try:
        report = json.loads(r.stdout)
    except ValueError as e:
        raise Failed(f"diag: not JSON: {e}: {r.stdout[:500]!r}")
    expect(report.get("version") == VERSION, "diag: version", repr(report.get("version")))
    expect(report.get("arch") in ("amd64", "arm64"), "diag: arch", repr(report.get("arch")))
    step(f"diag: report printed ({len(report)} parts, arch {report['arch']})")


def probe_config():
    """One loopback ping target, turning every second."""
    return {
        "intervals": {"heartbeat": 1, "metrics_flush": 1, "config_refresh_h": 12},
        "ping": {"cycle_s": 1, "count": 2, "batch": 100, "max_pps": 1000},
        "checks": [{"id": 1, "type": "ping", "name": "t1", "address": "127.0.0.1"}],
        "canaries": [],
    }


def check_service_cycle(root, work):
    center = devcenter.DevCenter(record=work / "center.jsonl", tokens=[TOKEN]).start()
    home = root / HOME.lstrip("/")
    (home / "data").mkdir(parents=True, exist_ok=True)
    cfg = probe_config()
    center.set_config(cfg)
    (home / "data" / "config.json").write_text(json.dumps(cfg))
    (home / "config.yaml").write_text(f"centers:\n  - {center.url}\nfirewall_managed: false\n")
    (home / "secrets.env").write_text(f"PROBE_TOKEN={TOKEN}\n")
    out = open(work / "service.log", "wb")
    e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "VELTO_HOME": HOME}
    proc = subprocess.Popen(["chroot", str(root), f"{HOME}/velto-probe", "run"], env=e, stdout=out,
                            stderr=subprocess.STDOUT)
    try:
        end = time.monotonic() + CYCLE_WAIT_S
        rows = []
        while time.monotonic() < end and proc.poll() is None and not rows:
            rows = [r for r in center.metrics_rows("ping") if r.get("ip") == "127.0.0.1"]
            time.sleep(0.2)
        expect(rows, "run: no ping rows from the service", (work / "service.log").read_text()[-2000:])
        expect(rows[0]["sent"] == 2 and rows[0]["recv"] == 2, "run: loopback replies", json.dumps(rows[0]))
        step(f"run: registered, ping rows arrive ({len(rows)} so far)")
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(20)
        expect(code == 0, "run: exit status after SIGTERM", str(code))
        step("run: stopped on SIGTERM with status 0")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        out.close()
        center.stop()


def package_files(deb):
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True).stdout
    return [line.split()[5].lstrip(".") for line in listing.splitlines()]


def check_deb(root, deb):
    shutil.copy(deb, root / "tmp" / deb.name)
    r = in_root(root, "dpkg", "-i", f"/tmp/{deb.name}", timeout=120)
    expect(r.returncode == 0, "dpkg -i", r.stdout[-1500:] + r.stderr[-1500:])
    r = in_root(root, "velto-probe", "version", env={"VELTO_HOME": "/opt/velto-probe"})
    expect(r.returncode == 0 and r.stdout == VERSION + "\n", "installed velto-probe version", r.stdout + r.stderr)
    for f in ("usr/share/man/man8/velto-probe.8.gz", "usr/share/bash-completion/completions/velto-probe",
              "lib/systemd/system/velto-probe.service"):
        expect((root / f).exists() or (root / "usr" / f).exists(), "installed file missing", f)
    step("dpkg -i: installed; /usr/sbin/velto-probe runs; man page, completion and units in place")
    r = in_root(root, "dpkg", "-r", "velto-probe", timeout=120)
    expect(r.returncode == 0, "dpkg -r", r.stdout[-1500:] + r.stderr[-1500:])
    left = [f for f in package_files(deb)
            if not f.endswith("/") and os.path.lexists(root / f.lstrip("/"))]
    left += [d for d in ("/opt/velto-probe",) if os.path.lexists(root / d.lstrip("/"))]
    expect(not left, "dpkg -r left files behind", " ".join(left))
    subprocess.run(["chroot", str(root), "dpkg", "--purge", "velto-probe"], capture_output=True)
    step("dpkg -r: no file of the package left")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True, type=pathlib.Path)
    ap.add_argument("--program", required=True, type=pathlib.Path)
    ap.add_argument("--deb", required=True, type=pathlib.Path)
    args = ap.parse_args()
    root = args.root.resolve()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    mount_system(root)
    home = root / HOME.lstrip("/")
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir(parents=True)
    shutil.copy(args.program, home / "velto-probe")
    work = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / f"velto-release-check-{os.getpid()}"
    work.mkdir(parents=True, exist_ok=True)
    try:
        check_version_and_diag(root)
        check_service_cycle(root, work)
        check_deb(root, args.deb.resolve())
    except (Failed, subprocess.SubprocessError, OSError, ValueError) as e:
        print(f"release-check: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    step("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
