"""The command line: words, usage text, exit statuses and flag errors."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import BIN

VERSION = "2.0.0"

USAGE_LINES = [
    f"velto-probe {VERSION} — VeltoNet Linux probe",
    "",
    "Usage: velto-probe <command> [flags]",
    "",
    "  run                          measurement service (systemd: velto-probe.service)",
    "  agentd                       kick API / watchdog / updater (systemd: velto-agentd.service)",
    "  install [flags]              install or update this host as a probe (run by install.sh)",
    "      --name NAME --country CC --city CITY --email MAIL [--org KEY]",
    "      --center URL --ssh-port N --extra-inbound 80,443",
    "      --sources ip1,ip2 --primary IP --force-firewall",
    "  uninstall [--purge]          remove the probe (--purge also disables it on the center)",
    "  update [--version X.Y.Z] [--file PKG]   install a release (default: latest)",
    "  enroll [flags]               register again with a new token",
    "  diag                         print the diagnostic report (JSON)",
    "  version                      print the version",
]
USAGE = "".join(line + "\n" for line in USAGE_LINES)


def test_usage_columns():
    # Descriptions start in column 32, that of update in column 43.
    for line in USAGE_LINES[4:]:
        m = re.match(r"  (\S+(?: \[[^]]*\])*)( +)(\S.*)$", line)
        if not m or line.startswith("      "):
            continue
        col = line.index(m.group(3)) + 1
        assert col == (43 if line.startswith("  update") else 32), line


@pytest.mark.parametrize("word", ["version", "--version", "-v"])
def test_version(probe, word):
    r = probe(word, "ignored", "args")
    assert (r.returncode, r.stdout, r.stderr) == (0, VERSION + "\n", "")


@pytest.mark.parametrize("word", ["help", "--help", "-h"])
def test_help(probe, word):
    r = probe(word)
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, "")


def test_no_command(probe):
    r = probe()
    assert (r.returncode, r.stdout, r.stderr) == (2, USAGE, "")


@pytest.mark.parametrize("word,quoted", [
    ("-V", '"-V"'), ("Run", '"Run"'), ("--run", '"--run"'),
    ("x\ty", '"x\\ty"'), ("é\x01", '"é\\x01"'),
])
def test_unknown_command(probe, word, quoted):
    r = probe(word)
    assert r.returncode == 2
    assert r.stderr == f"unknown command {quoted}\n\n"
    assert r.stdout == USAGE


def test_version_file_used_when_built_in_is_empty(probe, home):
    # The built-in version wins over <Home>/VERSION.
    (home / "VERSION").write_text("9.9.9\n")
    assert probe("version").stdout == VERSION + "\n"


@pytest.mark.parametrize("args,err", [
    (["install", "--bogus"], "error: flag provided but not defined: -bogus\n"),
    (["enroll", "--ssh-port", "x"], 'error: invalid value "x" for flag -ssh-port: parse error\n'),
    (["install", "--name"], "error: flag needs an argument: -name\n"),
    (["install", "--extra-inbound", "80,0"], 'error: bad port in --extra-inbound: "0"\n'),
    (["install", "--extra-inbound=65536"], 'error: bad port in --extra-inbound: "65536"\n'),
    (["install", "--extra-inbound", "80, x "], 'error: bad port in --extra-inbound: "x"\n'),
    (["enroll", "--uninstall"], "error: uninstall\n"),
    (["update", "--nope"], "error: flag provided but not defined: -nope\n"),
])
def test_flag_errors_end_with_status_1(probe, args, err):
    r = probe(*args)
    assert r.returncode == 1
    assert r.stderr.endswith(err), r.stderr


@pytest.mark.parametrize("cmd", ["install", "enroll"])
def test_help_inside_a_flag_set(probe, cmd):
    r = probe(cmd, "-h")
    assert r.returncode == 1
    assert r.stderr.startswith(f"Usage of {cmd}:\n")
    assert "  -name string\n    \tprobe name (1-7 chars: a-z 0-9 -)\n" in r.stderr
    assert "  -extra-inbound value\n" in r.stderr
    assert "-uninstall" not in r.stderr  # hidden
    assert r.stderr.endswith("error: flag: help requested\n")
    assert r.stdout == ""


def test_flag_complaint_is_followed_by_the_summary(probe):
    r = probe("install", "-x")
    assert r.stderr.startswith("flag provided but not defined: -x\nUsage of install:\n")


@pytest.mark.skipif(not shutil.which("setpriv"), reason="needs setpriv")
def test_update_needs_root():
    e = dict(os.environ, VELTO_HOME="/nonexistent")
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, "update"],
                       env=e, capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    assert r.stderr == "error: must be run as root\n"


def test_agentd_without_token_ends_at_once(probe, home):
    r = probe("agentd")
    assert r.returncode == 1 and r.stderr == "error: no token\n"
    assert "ERROR agentd PROBE_TOKEN not set in secrets.env" in (home / "logs" / "agentd.log").read_text()


def test_diag_prints_the_report_and_ignores_further_arguments(probe):
    # No program on the search path: the report is still whole, each command
    # saying why it could not run (and nothing of this host is asked).
    r = probe("diag", "--purge", "extra", env={"PATH": "/nonexistent"})
    assert (r.returncode, r.stderr) == (0, "")
    rep = json.loads(r.stdout)
    assert rep["version"] == probe("version").stdout.strip()
    assert rep["uptime"] == rep["routes_v4"] == 'error: exec: "sh": executable file not found in $PATH'
    assert rep["queue"] == {"dropped": 0, "mb": 0, "rows": 0}


# Host set-up needs root before it touches anything (these run as nobody, so
# they could not change this machine even if the check were missing).
@pytest.mark.skipif(not shutil.which("setpriv"), reason="needs setpriv")
@pytest.mark.parametrize("cmd", [["uninstall", "--purge"], ["install", "--name", "p1"],
                                 ["install", "--uninstall", "--purge"], ["enroll", "--name", "p1"]])
def test_host_setup_needs_root(cmd):
    e = dict(os.environ, VELTO_HOME="/nonexistent")
    r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, *cmd],
                       env=e, capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stderr) == (1, "error: must be run as root\n")
