#!/usr/bin/env python3
"""Wake-ups and CPU at rest of one agent following one entry that names nothing yet.

  bench/absent_entries.py [--build build] [--cpus 3] [CASE ...]

Cases (all by default): 0 a pattern whose directory is not there, 1 a literal
path whose directory is not there, 2 a literal path in a directory that is
there, with no file, 3 a pattern over a directory that is there (for
comparison). Each case starts the agent on its entry, waits 8 s, then counts
the voluntary and involuntary switches of all its threads and its CPU over 20 s.
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import files_bench as fb  # noqa: E402

CASES = [("pattern in a missing dir", lambda d: [d + "/nothere/*.log"]),
         ("literal in a missing dir", lambda d: [d + "/nothere/app.log"]),
         ("literal, dir present, no file", lambda d: [d + "/here/app.log"]),
         ("pattern, dir present", lambda d: [d + "/here/*.log"])]


def switches(pid):
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{t}/status") as f:
            for line in f:
                if "ctxt_switches" in line:
                    n += int(line.split()[1])
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--cpus", default="3", help="taskset CPU list for the agent")
    ap.add_argument("cases", nargs="*", type=int)
    args = ap.parse_args()
    binary = os.path.join(args.build, "quellan")
    for k, (name, logs) in enumerate(CASES):
        if args.cases and k not in args.cases:
            continue
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(d + "/here")
            a = fb.Agent(binary, d, logs(d), 4096, args.cpus)
            try:
                time.sleep(8)
                s0, c0, t0 = switches(a.proc.pid), fb.cpu_seconds(a.proc.pid), time.time()
                time.sleep(20)
                s1, c1, dt = switches(a.proc.pid), fb.cpu_seconds(a.proc.pid), time.time() - t0
                print(f"{name}: {(s1 - s0) / dt:.2f} wake-ups/s, cpu {100 * (c1 - c0) / dt:.3f} %",
                      flush=True)
            finally:
                a.stop()


if __name__ == "__main__":
    main()
