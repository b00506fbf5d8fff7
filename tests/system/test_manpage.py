"""The manual page velto-probe(8) built beside the program: it renders
without warnings and documents every command and flag of the usage text."""
import os
import pathlib
import re
import subprocess

from conftest import BIN

PAGE = pathlib.Path(BIN).parent / "velto-probe.8"


def render():
    r = subprocess.run(["groff", "-ww", "-man", "-Tutf8", "-P-c", "-P-b", "-P-u", str(PAGE)],
                       capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    return r


def test_renders_without_warnings():
    r = render()
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert "velto-probe(8)" in r.stdout


def test_covers_usage_text():
    usage = subprocess.run([BIN, "help"], capture_output=True, text=True).stdout
    page = render().stdout
    commands = re.findall(r"^  (\w+)", usage, re.M)
    flags = set(re.findall(r"--[a-z-]+", usage))
    assert len(commands) >= 8 and len(flags) >= 14
    for word in commands:
        assert re.search(rf"^ {{7}}{word}\b", page, re.M), f"command {word} not documented"
    for flag in flags:
        assert re.search(rf"^ {{7}}{flag}\b", page, re.M), f"flag {flag} not documented"
    for section in ("SIGNALS", "EXIT STATUS", "FILES", "ENVIRONMENT"):
        assert re.search(rf"^{section}$", page, re.M), section
    assert "SIGTERM" in page and "VELTO_HOME" in page
    # Beyond the usage text: the status command and where the settings are told.
    assert re.search(r"^ {7}status \[--json\]", page, re.M) and re.search(r"^ {7}--json\b", page, re.M)
    assert "docs/configuration.md" in page
