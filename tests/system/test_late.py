"""Late replies told apart from lost ones: targets behind a TUN device whose
echo replies are held on their way (1.5 s), one answering at once and one
not at all. With "ping": {"tmax_s": 3} the slow target's replies are late,
not lost, and it is not degraded; with the key at 0 or absent the rows are
what they always were."""
import os

import pytest

from delay_tun import DelayedEchoes
from service_env import fast_config, ping_check, wait_for

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root (raw sockets, namespaces, TUN)")

SLOW, QUICK, SILENT = "10.77.0.2", "10.77.0.3", "10.77.0.4"
ROW_KEYS = ["t", "check_id", "family", "ip", "sent", "recv", "min", "avg", "max", "jitter"]


def config(**ping):
    return fast_config(
        checks=[ping_check(1, SLOW), ping_check(2, QUICK), ping_check(3, SILENT)],
        ping={"cycle_s": 4, **ping}, thresholds={"bad_cycles": 1})


def rows_of(center, cid, n):
    got = [r for r in center.metrics_rows("ping") if r["check_id"] == cid]
    return got if len(got) >= n else None


def without_src(row):
    return [k for k in row if k != "src"]


def test_replies_held_on_their_way_are_late_not_lost(svc):
    env = svc()
    with DelayedEchoes("10.77.0.0/24", {SLOW: 1.5, QUICK: 0}):
        env.run(config(tmax_s=3))
        slow = wait_for(lambda: rows_of(env.center, 1, 2), timeout=30, what="two rows of the slow target")
        quick = wait_for(lambda: rows_of(env.center, 2, 2), timeout=10, what="rows of the quick target")
        silent = wait_for(lambda: rows_of(env.center, 3, 2), timeout=10, what="rows of the silent target")
        events = wait_for(lambda: [e for e in env.center.events() if e["kind"] == "degraded"] or None,
                          timeout=15, what="the silent target degraded")

    for row in slow[:2]:
        assert without_src(row) == ROW_KEYS + ["late", "dup", "tmax"]
        assert (row["sent"], row["recv"], row["late"], row["dup"], row["tmax"]) == (2, 0, 2, 0, 3)
        # On-time figures only: none arrived on time.
        assert row["min"] is None and row["avg"] is None
    for row in quick[:2]:
        assert (row["recv"], row["late"], row["dup"]) == (2, 0, 0) and row["avg"] < 1000
    for row in silent[:2]:
        assert (row["recv"], row["late"]) == (0, 0)
    # The slow target lost nothing: only the silent one is degraded.
    assert {e["check_id"] for e in events} == {3}


@pytest.mark.parametrize("ping", [{}, {"tmax_s": 0}], ids=["absent", "zero"])
def test_without_a_late_window_rows_keep_their_form(svc, ping):
    env = svc()
    with DelayedEchoes("10.77.0.0/24", {SLOW: 1.5, QUICK: 0}):
        env.run(config(**ping))
        slow = wait_for(lambda: rows_of(env.center, 1, 1), timeout=30, what="a row of the slow target")
        quick = wait_for(lambda: rows_of(env.center, 2, 1), timeout=10, what="a row of the quick target")
    assert without_src(slow[0]) == ROW_KEYS and without_src(quick[0]) == ROW_KEYS
    # A reply after the usual wait is lost, as it always was.
    assert (slow[0]["sent"], slow[0]["recv"]) == (2, 0)
    assert quick[0]["recv"] == 2
