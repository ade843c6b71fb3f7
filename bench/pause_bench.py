#!/usr/bin/env python3
"""Overload with backpressure "pause": the agent on a set of CPUs of its own is
written to at twice the rate it counts lines there, for 30 s, and must drop
nothing and catch up with every line once the writing stops.

  1. The rate: a catch-up of a generated file from its start, with "pause", the
     agent pinned (taskset); lines counted per second, from its first count to
     its last.
  2. The overload: a fresh agent on an empty file, pinned the same way, and
     bench/e2e_tool append at twice that rate for the given time, the writer on
     the other CPUs. Then wait until lines_total + dropped_lines_total has
     reached every line written.

Prints the figures and writes them into a section of docs/performance.md (kept
below the part bench/e2e.py writes). The files are removed afterwards; the
overload file is about rate x 2 x seconds x 128 bytes (some GB).

  python3 bench/pause_bench.py --build build [--cpus 0] [--seconds 30] [--out docs/performance.md]
"""
import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (the harness's agent and tool helpers)

BEGIN = "<!-- bench/pause_bench.py writes from here -->"
END = "<!-- bench/pause_bench.py writes up to here -->"
RATE_LINES = 3_000_000


def log(msg):
    print(f"[pause {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Pinned(e2e.Agent):
    """An agent under `taskset -c CPUS` (e2e.Agent pins to its two cores only)."""

    def __init__(self, build, work, name, logs, cpus, **cfg):
        saved = e2e.PIN
        e2e.PIN = cpus
        try:
            super().__init__(build, work, name, logs, True, **cfg)
        finally:
            e2e.PIN = saved


def others(cpus):
    mine = set()
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        mine.update(range(int(a), int(b or a) + 1))
    rest = [c for c in range(e2e.NCPU) if c not in mine]
    return ",".join(map(str, rest)) if rest else None


def counting_rate(b, cpus, work):
    """Lines counted per second by a pausing agent catching up a file, pinned."""
    big = os.path.join(work, "rate.log")
    b.tool_run(["gen", big, str(RATE_LINES)])
    a = Pinned(b.build, work, "rate", [big], cpus, start_at_end=False, backpressure="pause")
    try:
        first = None
        deadline = time.monotonic() + 300
        while True:
            lines, dropped = a.counts()
            now = time.monotonic()
            if lines > 0 and first is None:
                first = (now, lines)
            if lines + dropped >= RATE_LINES:
                break
            if now > deadline:
                raise RuntimeError("the rate catch-up did not finish")
            time.sleep(0.005)
        if dropped:
            raise RuntimeError(f"{dropped} lines dropped with pause")
        t0, l0 = first
        rate = (lines - l0) / (now - t0)
    finally:
        a.stop()
        os.unlink(big)
    return rate


def overload(b, cpus, work, rate, seconds):
    path = os.path.join(work, "overload.log")
    open(path, "w").close()
    a = Pinned(b.build, work, "overload", [path], cpus, backpressure="pause")
    try:
        b.warm(a, path)
        l0, d0 = a.counts()
        c0 = a.cpu_seconds()
        w = b.tool_run(["append", path, str(int(2 * rate)), str(seconds)], others(cpus))
        stopped = time.monotonic()
        written = int(w["written"])
        lines, dropped = a.counts()
        counted_at_stop = lines - l0
        lines, dropped = b.wait_accounted(a, l0 + d0 + written, seconds=60 + 4 * seconds)
        caught_up = time.monotonic() - stopped
        result = {
            "written": written, "write_rate": float(w["rate"]), "write_seconds": float(w["seconds"]),
            "counted_at_stop": counted_at_stop, "counted": lines - l0, "dropped": dropped - d0,
            "catch_up_s": caught_up, "cpu_s": a.cpu_seconds() - c0,
            "rss_mib": a.status_kib("VmHWM") / 1024, "bytes": os.path.getsize(path),
        }
    finally:
        a.stop()
        os.unlink(path)
    return result


def render(cpus, rate, r, seconds):
    ok = r["dropped"] == 0 and r["counted"] == r["written"]
    return "\n".join([
        f"| figure | agent on CPU {cpus} (`taskset -c {cpus}`), `backpressure` \"pause\", default queue |",
        "|---|---|",
        f"| lines counted per second there (catch-up of {RATE_LINES / 1e6:.0f} M lines) | {rate / 1e3:.0f} k lines/s |",
        f"| written for {r['write_seconds']:.1f} s | {r['written']:,} lines at {r['write_rate'] / 1e3:.0f} k lines/s "
        f"({r['write_rate'] / rate:.2f} × the counting rate), {r['bytes'] / 2**30:.2f} GiB |",
        f"| counted when the writing stopped | {r['counted_at_stop']:,} "
        f"({100 * r['counted_at_stop'] / r['written']:.1f} %) |",
        f"| dropped | {r['dropped']:,} |",
        f"| caught up | {r['counted']:,} lines counted ({'every line' if ok else 'NOT every line'}), "
        f"{r['catch_up_s']:.1f} s after the writing stopped |",
        f"| agent CPU, peak RSS | {r['cpu_s']:.1f} CPU s, {r['rss_mib']:.1f} MiB |",
    ])


def write_doc(out, table, seconds):
    text = open(out).read() if os.path.exists(out) else ""
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    section = f"""{BEGIN}
## Twice the counting rate for {seconds} s, with "pause"

Latest figures from `bench/pause_bench.py` (run by `make bench`), {when}, one run. The agent is
pinned to the CPU set below; first its counting rate there is measured (a catch-up with "pause",
lines counted per second from the first count to the last), then a fresh agent on an empty file is
written to at twice that rate by `bench/e2e_tool append` on the other CPUs, and the harness waits
until `lines_total` + `dropped_lines_total` reaches every line written.

{table}
{END}"""
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        text = head + section + rest.split(END, 1)[1]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(out, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--cpus", default="0", help="the agent's CPUs, as taskset -c takes them")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--out", default=os.path.join(e2e.ROOT, "docs", "performance.md"))
    args = ap.parse_args()
    if not shutil.which("taskset"):
        sys.exit("pause_bench: taskset is not installed (scripts/setup installs it)")
    build = os.path.abspath(args.build)
    b = e2e.Bench(build, 1)
    work = b.work
    try:
        rate = counting_rate(b, args.cpus, work)
        log(f"counting rate on CPU {args.cpus}: {rate:.0f} lines/s; writing {2 * rate:.0f} lines/s "
            f"for {args.seconds:.0f} s")
        r = overload(b, args.cpus, work, rate, args.seconds)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    table = render(args.cpus, rate, r, int(args.seconds))
    print(table)
    write_doc(args.out, table, int(args.seconds))
    if r["dropped"] != 0 or r["counted"] != r["written"]:
        sys.exit(f"pause_bench: {r['dropped']} dropped, {r['counted']} of {r['written']} counted")


if __name__ == "__main__":
    main()
