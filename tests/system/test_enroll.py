"""The enroll command: the terminal dialogue through a pseudo-terminal, and
without a terminal, against a development center that refuses in every way
the command must handle."""
import fcntl
import json
import os
import re
import select
import signal
import subprocess
import termios
import time

import pytest

from host_env import FLAGS

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (namespaces)")

OLD = "velto_" + "0f" * 24


class TTYRun:
    """The program with a pseudo-terminal as its controlling terminal; the
    test plays the operator."""

    def __init__(self, host, *args):
        self.master, slave = os.openpty()

        def ctty():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.p = subprocess.Popen(host.argv(host.home / "velto-probe", *args), env=host.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=ctty,
                                  pass_fds=(slave,))
        os.close(slave)
        self.screen = ""
        self.pos = 0

    def _read(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.master], [], [], left)[0]:
            return False
        try:
            data = os.read(self.master, 4096)
        except OSError:
            return False
        self.screen += data.decode(errors="replace").replace("\r\n", "\n")
        return bool(data)

    def expect(self, text, timeout=15):
        deadline = time.monotonic() + timeout
        while text not in self.screen[self.pos:]:
            if not self._read(deadline):
                raise AssertionError(f"{text!r} not shown; the terminal shows:\n{self.screen}")
        self.pos = self.screen.index(text, self.pos) + len(text)

    def answer(self, prompt, reply):
        self.expect(prompt)
        os.write(self.master, (reply + "\n").encode())

    def finish(self, timeout=60):
        out, err = self.p.communicate(timeout=timeout)
        while self._read(time.monotonic() + 0.2):
            pass
        os.close(self.master)
        return self.p.returncode, out, err


def prepare(host, center_urls, token=OLD, cache=None):
    (host.home / "secrets.env").write_text(f"PROBE_TOKEN={token}\n")
    (host.home / "config.yaml").write_text("centers: [%s]\n" % ", ".join(center_urls))
    (host.home / "data").mkdir(exist_ok=True)
    if cache:
        (host.home / "data" / "config.json").write_text(json.dumps(cache))


def test_dialogue_on_the_terminal(site):
    center, make = site
    host = make()
    prepare(host, [center.url], cache={"probe_id": 7, "name": "cached", "country": "DE", "city": "Berlin"})
    run = TTYRun(host, "enroll")
    run.expect(f"\nRegistering this probe with {center.url}\n")
    run.answer("Probe name [cached]: ", "")
    run.answer("Country (ISO-2, e.g. UA) [DE]: ", "Ukraine")
    run.answer("  invalid: two letters\nCountry (ISO-2, e.g. UA) [DE]: ", "ua")
    run.answer("City (latin letters) [Berlin]: ", "   ")
    run.answer("Contact e-mail: ", "")
    run.answer("  invalid: e.g. noc@example.com\nContact e-mail: ", "NOC@Example.com")
    run.answer("Organization key (Enter to skip): ", "")
    code, out, err = run.finish()
    assert code == 0, out + err + run.screen
    assert re.fullmatch(r"✅ enrolled as cached \(id \d+\), status online\n", out), out
    sent = center.enrollments()[-1]
    assert (sent["name"], sent["country"], sent["city"], sent["email"]) == ("cached", "UA", "Berlin", "noc@example.com")
    assert host.token() == sent["token"] != OLD
    assert not (host.home / "data" / "config.json").exists()
    assert "systemctl restart velto-probe velto-agentd" in host.calls()


def test_taken_name_is_asked_again_from_the_first_center(site):
    center, make = site
    host = make()
    center.take_name("taken")
    center.set_enroll_status("pending")
    prepare(host, ["http://127.0.0.1:9", center.url])
    run = TTYRun(host, "enroll", "--name", "taken", "--country", "UA", "--city", "Kyiv", "--email", "a@b.cd",
                 "--org", "")
    run.answer("Organization key (Enter to skip): ", "")
    run.answer('  name "taken" is already taken\nProbe name: ', "Fresh")
    code, out, err = run.finish()
    assert code == 0, out + err + run.screen
    assert "Registering this probe" not in run.screen  # every field came as a flag
    assert re.fullmatch(r"✅ enrolled as fresh \(id \d+\), status pending approval\n", out), out
    assert [e["name"] for e in center.enrollments()] == ["fresh"]


@pytest.mark.parametrize("setup,args,stdout,error", [
    pytest.param(None, [], [], None, id="all flags, no banner"),
    pytest.param(None, ["--email", ""], [],
                 "Contact e-mail not given and no terminal to ask (e.g. noc@example.com)", id="missing e-mail"),
    pytest.param(None, ["--name", "much-too-long"], [],
                 'invalid Probe name "much-too-long" (1-7 chars: a-z, 0-9, -)', id="invalid name"),
    pytest.param(None, ["--org", "nope"], [],
                 "center rejected enrollment (404): unknown organization key or wrong center URL", id="404"),
    pytest.param(lambda c: c.take_name("edge1"), [], [],
                 'name "edge1" is already taken on the center — pass another with --name', id="409"),
    pytest.param(lambda c: c.fail_next("/probe/enroll", 500, body={"error": "boom"}), [], [],
                 'enroll: http 500: {"error":"boom"}', id="500"),
])
def test_without_a_terminal(site, setup, args, stdout, error):
    # The retried answers (429, no answer) and their 10 s pauses are checked
    # on a fake clock: tests/unit/install/enroll_test.cpp.
    center, make = site
    host = make()
    prepare(host, [center.url])
    if setup:
        setup(center)
    r = host.run("enroll", *FLAGS, *args)
    lines = r.stdout.splitlines()
    assert "Registering" not in r.stdout + r.stderr
    if error is None:
        assert r.returncode == 0, r.stdout + r.stderr
        assert lines[-1].startswith("✅ enrolled as edge1 (id ")
        assert lines[:-1] == stdout[:-1] if stdout else lines[:-1] == []
        assert host.token() != OLD
        return
    assert r.returncode == 1 and r.stderr == f"error: {error}\n", r.stderr
    assert lines == stdout
    assert host.token() == OLD  # a failed enrollment keeps the old token
    assert "systemctl restart velto-probe velto-agentd" not in host.calls()


def first_line(p, timeout=30):
    """The first line the process writes on standard output, read with a
    deadline."""
    deadline = time.monotonic() + timeout
    out = b""
    while not out.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
            raise AssertionError(f"no line within {timeout} s: {out!r}")
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            raise AssertionError(f"output ended: {out!r}")
        out += chunk
    return out.decode()


def test_unreachable_centers(site):
    """Centers that do not answer, tried for real: the operator is told the
    last center tried and why before the first 10 s pause, and nothing of
    the old identity is lost. The three attempts, their pauses and the error
    they end in are checked on a fake clock (tests/unit/install/enroll_test.cpp)."""
    _, make = site
    host = make()
    prepare(host, ["http://127.0.0.1:9", "http://127.0.0.1:19"])
    p = host.popen("enroll", *FLAGS, "--ssh-port", "2022", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, start_new_session=True)
    try:
        line = first_line(p).rstrip("\n")
    finally:
        os.killpg(p.pid, signal.SIGKILL)  # the whole session: nsenter and the program
        p.communicate()
    assert line.startswith("⚠ center unreachable (") and "127.0.0.1:19" in line, line
    assert line.endswith(") — retrying in 10 s"), line
    assert host.token() == OLD
    # The merged flags were written before the center was asked.
    assert "ssh_port: 2022" in (host.home / "config.yaml").read_text()
