#!/usr/bin/python3
"""`make bench-service`: the running service against the development center
with 2,000 loopback ping targets (count 3, cycle 10 s, max_pps 1,000: fping's
pace, and enough that the cycle is not lengthened), and beside it fping
pinging the same targets at the same rate, in a private network namespace. BENCH_SECONDS shortens the run
(default 300). BENCH_FULL=1 starts the service with a full hour of analyzer
history for every target in its state file, as an hour of 10 s cycles leaves
it, so that the figures show the steady state rather than the first minutes.

The CPU figures start once the first cycle's rows have reached the center
(start-up, whose CPU the line before the last shows as start_cpu_s, is left
out); the peak RSS includes start-up.

Last line: rss_mib=<peak RSS> rss_end_mib=<mean RSS of the last minute>
rss_growth_mib=<last minute minus first minute> cpu_s_per_cycle=<ours>
cpu_ratio=<ours/fping> rss_anon_mib=<peak private (anonymous) memory while
fping runs beside it>"""
import json
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))
sys.path.insert(0, str(ROOT / "tools" / "devcenter"))
os.environ.setdefault("VELTO_BIN", str(ROOT / "build" / "velto-probe"))

from devcenter import DevCenter  # noqa: E402
from service_env import TOKEN, Service, private_netns  # noqa: E402

TARGETS = 2000
COUNT = 3
CYCLE = 10
# fping below sends one request a millisecond (-i 1); the service gets the
# same packet budget, which its pinger keeps over any window (and which is
# far above what the capacity rule needs: 600 a second).
FPING_PPS = 1000
TICK = os.sysconf("SC_CLK_TCK")


def cpu_s(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / TICK  # utime + stime


def rss_mib(pid, field="VmRSS:"):
    """Resident memory, or with field "RssAnon:" its private (anonymous)
    part: what the process itself holds, without the library pages."""
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field):
            return int(line.split()[1]) / 1024
    return 0.0


def seed_history(home, n_checks, now):
    """data/state.json as the service leaves it after an hour of good cycles:
    per ping check (family 4) the analyzer's state with one sample per cycle
    of the last hour (times as the service's clock gives them, averages in ms
    to three decimals, as the ping engine rounds them)."""
    rng = random.Random(20261215)
    hist_len = 3600 // CYCLE
    checks = {}
    for i in range(n_checks):
        start = now - (hist_len - 1) * CYCLE - rng.random() * CYCLE / 2
        hist = [{"t": float(int(start * 1e9) + k * CYCLE * 10**9 + rng.randrange(10**8)) / 1e9,
                 "avg": round(rng.uniform(0.02, 0.09), 3)} for k in range(hist_len)]
        checks[f"{i + 1}:4"] = {"state": "ok", "bad": 0, "good": hist_len, "hist": hist}
    data = home / "data"
    data.mkdir(parents=True, exist_ok=True)
    (data / "state.json").write_text(json.dumps({"check_state": checks}, separators=(",", ":")))


def main():
    seconds = float(os.environ.get("BENCH_SECONDS", "300"))
    addrs = [f"127.{1 + i // 62500}.{i // 250 % 250}.{1 + i % 250}" for i in range(TARGETS)]
    cfg = {
        "intervals": {"heartbeat": 30, "metrics_flush": 10},
        "ping": {"cycle_s": CYCLE, "count": COUNT, "batch": 500, "max_pps": FPING_PPS},
        "checks": [{"id": i + 1, "type": "ping", "name": f"t{i}", "address": a} for i, a in enumerate(addrs)],
    }
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="velto-bench-"))
    with private_netns():
        center = DevCenter(record=None, tokens=[TOKEN]).start()
        center.set_config(cfg)
        if os.environ.get("BENCH_FULL") == "1":
            seed_history(tmp / "home", TARGETS, time.time())
        s = Service(tmp / "home", center.url, cache=cfg).start()
        targets = tmp / "targets"
        targets.write_text("\n".join(addrs) + "\n")
        fping_cpu = 0.0
        samples = []  # (elapsed, rss)
        # Start-up (reading the state file, the first cycle) is reported on
        # its own: the CPU figures are those of the steady state that follows.
        peak = peak_anon = 0.0
        warm_until = time.monotonic() + 120
        while not center.metrics_rows("ping") and time.monotonic() < warm_until:
            peak = max(peak, rss_mib(s.proc.pid))
            time.sleep(0.2)
        t0 = time.monotonic()
        c0 = cpu_s(s.proc.pid)
        while time.monotonic() - t0 < seconds:
            start = time.monotonic()
            # fping: the same targets, COUNT echoes each, at the same pace as
            # one of our cycles (250 ms between rounds).
            fp = subprocess.Popen(["fping", "-q", "-C", str(COUNT), "-p", "250", "-i", "1", "-t", "1000",
                                   "-f", str(targets)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while fp.poll() is None:
                r = rss_mib(s.proc.pid)
                peak = max(peak, r)
                peak_anon = max(peak_anon, rss_mib(s.proc.pid, "RssAnon:"))
                samples.append((time.monotonic() - t0, r))
                time.sleep(0.5)
            fping_cpu += fp_cpu(fp)
            left = CYCLE - (time.monotonic() - start)
            while left > 0:
                r = rss_mib(s.proc.pid)
                peak = max(peak, r)
                samples.append((time.monotonic() - t0, r))
                time.sleep(min(0.5, left))
                left = CYCLE - (time.monotonic() - start)
        ours = cpu_s(s.proc.pid) - c0
        elapsed = time.monotonic() - t0
        cycles = max(1.0, elapsed / CYCLE)
        rows = len(center.metrics_rows("ping"))
        s.close()
        center.stop()
    shutil.rmtree(tmp, ignore_errors=True)
    first = [r for t, r in samples if t < 60] or [samples[0][1]]
    last = [r for t, r in samples if t > elapsed - 60] or [samples[-1][1]]
    growth = sum(last) / len(last) - sum(first) / len(first)
    print(f"full_history={int(os.environ.get('BENCH_FULL') == '1')} targets={TARGETS} count={COUNT} cycle_s={CYCLE} seconds={elapsed:.0f} rows_received={rows} "
          f"start_cpu_s={c0:.2f} our_cpu_s={ours:.2f} fping_cpu_s={fping_cpu:.2f}")
    print(f"rss_mib={peak:.1f} rss_end_mib={sum(last) / len(last):.1f} rss_growth_mib={growth:.2f} cpu_s_per_cycle={ours / cycles:.3f} "
          f"cpu_ratio={ours / fping_cpu if fping_cpu else 0:.2f} rss_anon_mib={peak_anon:.1f}")


_children_cpu = [0.0]


def fp_cpu(fp):
    """CPU seconds of the finished fping, from the children's rusage."""
    import resource
    now = resource.getrusage(resource.RUSAGE_CHILDREN)
    total = now.ru_utime + now.ru_stime
    used = total - _children_cpu[0]
    _children_cpu[0] = total
    return used


if __name__ == "__main__":
    main()
