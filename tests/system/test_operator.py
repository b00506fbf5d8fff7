"""What an operator meets: the documented examples, the settings file's
rules, one service per home, the pace of a removed probe and the log lines
of an outage."""
import json
import os
import re
import subprocess
import time

import pytest

from conftest import BIN, ROOT
from service_env import TOKEN, Service, fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces)")


def doc_examples():
    """The fenced blocks of docs/configuration.md marked `<!-- example: NAME -->`."""
    text = (ROOT / "docs" / "configuration.md").read_text()
    found = dict(re.findall(r"<!-- example: (\S+) -->\n```\w*\n(.*?)```", text, re.S))
    assert set(found) == {"config.yaml", "secrets.env", "center.json"}
    return found


def test_documented_examples_run(svc):
    ex = doc_examples()
    env = svc()
    token = ex["secrets.env"].strip().split("=", 1)[1]
    env.center.add_token(token)
    # The documented configuration, kept on this machine: its documentation
    # addresses and names become loopback ones, and it turns quickly.
    body = ex["center.json"]
    for doc, local in (("192.0.2.", "127.0.0."), ("www.example.net", "127.0.0.1"), ("example.net", "localhost")):
        body = body.replace(doc, local)
    cfg = json.loads(body)
    cfg["intervals"] = {"heartbeat": 1, "metrics_flush": 1}
    cfg["ping"]["cycle_s"] = 1
    env.center.set_config(cfg)
    s = env.make(token=None, cache=cfg)
    (s.home / "config.yaml").write_text(ex["config.yaml"].replace("https://center.example.net", env.center.url))
    (s.home / "secrets.env").write_text(ex["secrets.env"])
    s.start()
    s.wait_log("checks", timeout=15)
    assert re.search(r"registered as .*, status online, 5 checks", s.log), s.log
    wait_for(lambda: [r for r in env.center.metrics_rows("ping") if r["check_id"] == 1], what="rows of check 1")
    assert "unknown keys" not in s.log
    assert "firewall:" not in s.log


def test_single_center_key_and_unknown_keys(svc):
    env = svc()
    env.center.set_config(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    s = env.make()
    (s.home / "config.yaml").write_text(
        f"center: {env.center.url}/\nfirewall_manged: true\nfirewall_managed: false\nsources:\n  primry: x\n")
    s.start()
    s.wait_log("registered as", timeout=15)
    assert ("config.yaml: unknown keys [firewall_manged sources.primry] ignored "
            "(the settings are described in docs/configuration.md)") in s.log


def test_token_error_names_the_file(svc):
    env = svc()
    s = env.make(token=None)
    s.start()
    assert s.proc.wait(10) == 1
    assert f"error: PROBE_TOKEN not set in secrets.env ({s.home}/secrets.env)" in s.stdout


def test_second_run_on_one_home_is_refused(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    s.wait_log("registered as", timeout=15)
    second = subprocess.run([BIN, "run"], env=s.env, capture_output=True, text=True, timeout=20)
    assert second.returncode == 1
    assert second.stderr.strip() == f"error: another velto-probe run is using {s.home} (pid {s.proc.pid})"
    assert s.proc.poll() is None
    assert len(env.center.registrations()) == 1
    # The hold ends with the process, however it ends.
    s.proc.kill()
    s.proc.wait()
    s.start()
    wait_for(lambda: len(env.center.registrations()) == 2, timeout=15, what="the next run registers")


def test_a_wrong_token_is_told_as_one(svc):
    """From the first refusal the log names the token file and status says
    the token was refused; the removal says how to mend it."""
    env = svc()
    env.center.revoke_token(TOKEN)
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    s.wait_log("register: 401 (1/3)", timeout=15)
    s.wait_log(f"the center refused the token in {s.home}/secrets.env", timeout=5)

    def refused():
        r = subprocess.run([BIN, "status"], env=s.env, capture_output=True, text=True, timeout=30)
        return r.stdout if "token refused (" in r.stdout else None
    out = wait_for(refused, timeout=15, what="status telling the refused token")
    assert re.search(r"center     \S+: token refused \([123]/3\) — check the token in \S+/secrets\.env", out), out
    s.wait_log("probe removed on center", timeout=15)
    s.wait_log("times in a row: check the token there, or run 'velto-probe enroll'", timeout=5)


def test_removed_probe_retries_at_its_own_pace(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    s.wait_log("registered as", timeout=15)
    env.center.revoke_token(TOKEN)
    s.wait_log("probe removed on center", timeout=15)
    tried = len(env.center.records(path="/probe/register"))
    # Heartbeats come every second; a removed probe nevertheless waits five
    # minutes before it asks to be registered again.
    time.sleep(5)
    assert len(env.center.records(path="/probe/register")) == tried
    # A kick asks for an attempt at once, and says so.
    env.center.add_token(TOKEN)
    s.data("kick").touch()
    s.wait_log("register: retrying at once (kick received while removed)", timeout=10)
    wait_for(lambda: s.log.count("registered as") == 2, timeout=10, what="second registration")


def test_outage_is_told_once_each_way(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.outage("refuse")
    s.wait_log("center unreachable (", timeout=15)
    time.sleep(3)
    env.center.end_outage()
    s.wait_log("center reachable again, drained", timeout=20)
    log = s.log
    # The first failed upload in the operator's words, then the outage line.
    first = log.index("WARN probe metrics upload failed (")
    assert log.count("metrics upload failed (") == 1 and log.index(") → queue", first) > first
    assert first < log.index("center unreachable (")
    assert log.count("center unreachable (") == 1
    assert log.count("center reachable again") == 1
    m = re.search(r"center unreachable \(.*\), (\d+) rows queued", log)
    assert m and int(m.group(1)) >= 1
    m = re.search(r"center reachable again, drained (\d+) rows in [\d.]+ s", log)
    assert m and int(m.group(1)) >= 2
    assert not any((s.data("queue") / "metrics").iterdir())


def test_registration_is_the_first_request_to_a_new_center(svc):
    """Two centers, the first down, and a configuration an earlier run
    cached: the probe measures from the cache and switches after three
    failures; the second center hears the registration before any upload,
    then gets the rows measured meanwhile."""
    env = svc()
    cfg = fast_config(checks=[ping_check(1, "127.0.0.1")])
    env.center.set_config(cfg)
    s = Service(env.tmp / "two-centers", "http://127.0.0.1:9\n  - " + env.center.url, cache=cfg).start()
    try:
        s.wait_log("switching center → " + env.center.url, timeout=30)
        wait_for(lambda: env.center.metrics_rows("ping"), timeout=30, what="rows at the second center")
        paths = [r["path"] for r in env.center.records() if r["path"].startswith("/probe/")]
        assert paths[0] == "/probe/register", paths[:5]
    finally:
        s.close()


def test_a_center_that_answers_4xx_is_not_unreachable(svc):
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    wait_for(lambda: env.center.metrics_rows("ping"), what="rows")
    env.center.fail_next("/probe/metrics", 400)
    s.wait_log("metrics upload failed (", timeout=15)
    line = next(x for x in s.log.splitlines() if "metrics upload failed (" in x)
    assert re.search(r"WARN probe metrics upload failed \(.*400.*\) → queue$", line), line
    assert "center unreachable" not in s.log


def test_cached_configuration_is_measured_through_a_center_outage(svc):
    """A restarted probe whose center is down measures from the configuration
    an earlier run cached; the rows wait on disk and reach the center once it
    answers."""
    env = svc()
    env.center.outage("refuse")
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")]))
    qdir = s.data("queue") / "metrics"
    wait_for(lambda: qdir.exists() and any(qdir.iterdir()), timeout=20, what="rows queued while the center is down")
    assert not env.center.metrics_rows("ping")
    first = time.time()
    env.center.end_outage()
    s.wait_log("registered as", timeout=20)
    wait_for(lambda: any(r["t"] < first for r in env.center.metrics_rows("ping")), timeout=20,
             what="rows measured during the outage delivered")
    wait_for(lambda: not any(qdir.iterdir()), timeout=20, what="queue drained")


# `make soak` (SOAK_OUTAGE_S set) takes the long form: a minute's outage at
# the default-like pace of 15 s heartbeats and 10 s flushes.
LOG_OUTAGE = (15, 10, 65) if os.environ.get("SOAK_OUTAGE_S") else (1, 1, 8)


def test_an_outage_writes_a_handful_of_lines(svc):
    heartbeat, flush, outage = LOG_OUTAGE
    env = svc()
    s = env.run(fast_config(checks=[ping_check(1, "127.0.0.1")],
                            intervals={"heartbeat": heartbeat, "metrics_flush": flush}))
    wait_for(lambda: env.center.metrics_rows("ping"), timeout=30, what="rows")
    before = len(s.log.splitlines())
    env.center.outage("refuse")
    time.sleep(outage)
    env.center.end_outage()
    s.wait_log("center reachable again", timeout=60)
    lines = s.log.splitlines()[before:]
    # The heartbeat's and the metrics upload's first failures, the outage
    # line, at most a count a minute for each, and one line each when it
    # works again.
    assert len(lines) <= 8, "\n".join(lines)
    assert sum("center unreachable" in line for line in lines) == 1
    assert any(re.search(r"heartbeat: works again after \d+ failures?$", line) for line in lines), lines
    # Each line names the request and the center once.
    for line in lines:
        assert line.count("/probe/") <= 1, line
