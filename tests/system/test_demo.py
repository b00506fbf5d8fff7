"""The demo: its dashboard's address comes first, its table shows the probe's
own verdicts, and it ends cleanly."""
import os
import re
import subprocess
import sys
import urllib.request

import pytest

import browser
from conftest import BIN, ROOT
from service_env import wait_for

sys.path.insert(0, str(ROOT / "tools" / "demo"))
import demo  # noqa: E402


def test_state_column_is_the_probes_own_verdict():
    thr = {"bad_cycles": 2, "good_cycles": 3}
    cases = [
        (None, "-"),                                             # not measured yet
        ({"state": "ok", "bad": 0, "good": 4}, "ok"),
        ({"state": "ok", "bad": 1, "good": 0}, "ok (bad 1/2)"),  # a lost cycle is never a plain "ok"
        ({"state": "degraded", "bad": 5, "good": 0}, "degraded"),
        ({"state": "degraded", "bad": 0, "good": 2}, "degraded (good 2/3)"),
        ({"state": "", "bad": 0}, "ok"),
    ]
    for persisted, want in cases:
        assert demo.state_text(persisted, thr) == want, persisted
    assert demo.state_text({"state": "ok", "bad": 2}, {}) == "ok (bad 2/3)"


def test_event_payloads_are_whole_or_summarised():
    small = {"kind": "degraded", "loss": 50.0}
    assert demo.payload_text(small) == '{"kind": "degraded", "loss": 50.0}'
    trace = {"phase": "degraded", "ip": "127.0.0.4", "mtr": [{"hop": i, "host": "127.0.0.4"} for i in range(8)]}
    text = demo.payload_text(trace)
    assert text == 'ip="127.0.0.4" mtr=[8 items] phase="degraded"'
    assert demo.payload_text("x" * 300) == "(302 bytes)"


# The README's picture of the dashboard: the demo's own page, as an operator
# sees it (`make dashboard-shot` copies it to docs/dashboard.png).
SHOT = ROOT / "build" / "dashboard.png"
TARGET_ROWS = "return document.querySelectorAll('#targets tbody tr').length"
HOP_ROWS = "return document.querySelectorAll('#hops tbody tr').length"
LOSSY_POINTS = """
for (const tr of document.querySelectorAll('#targets tbody tr'))
  if (tr.children[1] && tr.children[1].textContent === 'lossy') {
    const p = document.querySelector('.plot[data-id="' + tr.dataset.id + '"]');
    return p ? +p.dataset.points : 0;
  }
return 0;"""


def picture_of(url):
    """The demo's page once its plots have a few cycles, into SHOT."""
    with browser.chromium() as d:
        d.get(url)
        wait_for(lambda: d.execute_script(TARGET_ROWS) >= 5, timeout=30, what="the demo's targets")
        wait_for(lambda: d.execute_script(LOSSY_POINTS) >= 6, timeout=30, what="a few cycles on the plots")
        wait_for(lambda: "flaky-service" in d.execute_script("return document.body.textContent"), timeout=20,
                 what="the service check")
        # The lossy target's trace, when mtr gets to it in time.
        try:
            wait_for(lambda: d.execute_script(HOP_ROWS) > 0, timeout=15, what="a trace")
        except AssertionError:
            pass
        SHOT.parent.mkdir(exist_ok=True)
        browser.full_screenshot(d, SHOT)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")
def test_demo_runs_and_says_what_it_leaves():
    seconds = "9" if browser.available() else "40"
    p = subprocess.Popen([sys.executable, str(ROOT / "tools" / "demo" / "demo.py"), "--seconds", seconds, "--binary",
                          BIN, "--dashboard-port", "0"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # First the dashboard's address, on the host's loopback, where the
        # page answers while the probe runs in the demo's own namespace.
        first = p.stdout.readline()
        m = re.fullmatch(r"demo: dashboard (http://127\.0\.0\.1:\d+/) \(live; Ctrl-C ends the demo\)\n", first)
        assert m, first
        with urllib.request.urlopen(m.group(1), timeout=10) as page:
            assert page.status == 200 and "script-src 'self'" in page.headers["Content-Security-Policy"]
        if browser.available() is None:
            picture_of(m.group(1))
        out, err = p.communicate(timeout=90)
    finally:
        p.kill()
        p.wait()
    r = subprocess.CompletedProcess(p.args, p.returncode, first + out, err)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "loss %" in r.stdout and "avg ms" in r.stdout and "state (the probe's own)" in r.stdout
    assert "loopback " in r.stdout
    assert "service check flaky-service (tcp 127.0.0.1): " in r.stdout
    last = r.stdout.strip().splitlines()[-1]
    assert last.startswith("demo: removed /tmp/velto-demo-")
    assert not os.path.exists(last.split()[2])


def test_make_demo_keeps_the_home_when_asked():
    def planned(*extra):
        r = subprocess.run(["make", "-n", "demo", *extra], cwd=ROOT, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return next(line for line in r.stdout.splitlines() if "tools/demo/demo.py" in line)
    assert planned("KEEP=1").endswith(" --keep")
    assert "--keep" not in planned()
