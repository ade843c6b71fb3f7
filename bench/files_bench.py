#!/usr/bin/env python3
"""Benchmarks of following many files, measured from outside the agent (/proc
for CPU time, descriptors, threads and context switches; its dashboard for
counts):

  idle      CPU, descriptors and threads with 1, 100, 1,000 and 10,000 idle files
            (--warmup seconds after every line is counted, then --idle-seconds
            measured; --runs runs each, their median printed; --cpus pins the
            agent with taskset; wake-ups are also listed per thread name)
  rate      CPU and wake-ups at a steady 20,000 lines/s into one file, and spread
            over 1,000 files; then each busy thread's CPU (schedstat, in
            nanoseconds, finer than the ticks of the first figure) and switches
  catchup   1,000 files of 2,000 lines each, read from their start

  python3 bench/files_bench.py --build build [--binary PATH] [--literal]

--literal names every file in "logs" instead of one pattern (an agent that
does not know patterns needs that). Prints one line per figure.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def switches(pid):
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
        except FileNotFoundError:
            pass
    return n


def cpu_ns(pid):
    """CPU time of every thread in nanoseconds (schedstat), finer than the
    10 ms ticks of /proc/PID/stat that an idle agent hardly reaches."""
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                n += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return n


def switches_by_name(pid, kinds=("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{t}/status") as f:
                n = sum(int(l.split()[1]) for l in f if l.startswith(kinds))
        except FileNotFoundError:
            continue
        out[f"{name}/{t}"] = n
    return out


def threads_cpu(pid):
    """CPU nanoseconds and switches of each thread, by name/tid."""
    out = {}
    for key, sw in switches_by_name(pid).items():
        try:
            with open(f"/proc/{pid}/task/{key.rsplit('/', 1)[1]}/schedstat") as f:
                out[key] = (int(f.read().split()[0]), sw)
        except FileNotFoundError:
            continue
    return out


def preemptions(pid):
    """Switches a thread did not ask for (another process took its CPU): on a
    loaded machine they add to the wake-ups without any wait of the agent's."""
    return sum(switches_by_name(pid, ("nonvoluntary_ctxt_switches",)).values())


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Agent:
    def __init__(self, binary, workdir, logs, max_files, cpus=None):
        self.port = free_port()
        cfg = {
            "logs": logs, "endpoint": "", "dashboard_addr": f"127.0.0.1:{self.port}",
            "start_at_end": False, "line_queue_size": 100000, "batch_interval_sec": 5,
            "max_files": max_files,
        }
        path = os.path.join(workdir, "config.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        self.err = open(os.path.join(workdir, "agent.err"), "w")
        cmd = [binary, "-config", path]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd, stderr=self.err)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                self.metrics()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("agent did not start")

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/metrics", timeout=5) as r:
            return json.loads(r.read())["counters"]

    def lines(self):
        return self.metrics().get("lines_total", 0)

    def wait_lines(self, n, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.lines() >= n:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)
        self.err.close()


def entries(d, n, literal):
    return [os.path.join(d, f"f{i}.log") for i in range(n)] if literal else [os.path.join(d, "*.log")]


def make_files(d, n, lines_each, tool):
    first = os.path.join(d, "f0.log")
    if lines_each > 1:
        subprocess.run([tool, "gen", first, str(lines_each)], check=True, stdout=subprocess.DEVNULL)
    else:
        with open(first, "w") as f:
            f.write("2026-01-01T00:00:00Z INFO started\n")
    for i in range(1, n):
        shutil.copyfile(first, os.path.join(d, f"f{i}.log"))


def idle_once(args, n, secs):
    with tempfile.TemporaryDirectory() as d:
        make_files(d, n, 1, args.tool)
        a = Agent(args.binary, d, entries(d, n, args.literal), max(4096, n), args.cpus)
        try:
            if not a.wait_lines(n, 120):
                print(f"idle files={n}: only {a.lines()} of {n} lines read", flush=True)
            time.sleep(args.warmup)
            pid = a.proc.pid
            c0, s0, p0, t0 = cpu_ns(pid), switches_by_name(pid), preemptions(pid), time.monotonic()
            time.sleep(secs)
            c1, s1, p1, t1 = cpu_ns(pid), switches_by_name(pid), preemptions(pid), time.monotonic()
            took = t1 - t0
            per = {k: (v - s0.get(k, 0)) / took for k, v in s1.items() if v != s0.get(k, 0)}
            r = {"cpu": 100 * (c1 - c0) / 1e9 / took, "wakeups": sum(per.values()),
                 "preempted": (p1 - p0) / took,
                 "fds": descriptors(pid), "threads": threads(pid), "rss": rss_kib(pid) / 1024,
                 "per": per}
            busy = " ".join(f"{k}={v:.2f}" for k, v in sorted(per.items()))
            print(f"  run files={n} cpu={r['cpu']:.3f}% wakeups/s={r['wakeups']:.2f} "
                  f"(preempted/s={r['preempted']:.2f}) "
                  f"fds={r['fds']} threads={r['threads']} rss={r['rss']:.1f}MiB [{busy}]",
                  flush=True)
            return r
        finally:
            a.stop()


def idle(args, n, secs):
    runs = [idle_once(args, n, secs) for _ in range(args.runs)]
    med = lambda k: statistics.median(r[k] for r in runs)
    print(f"idle files={n} cpu={med('cpu'):.3f}% wakeups/s={med('wakeups'):.2f} "
          f"(preempted/s={med('preempted'):.2f}) "
          f"fds={med('fds'):.0f} threads={med('threads'):.0f} rss={med('rss'):.1f}MiB "
          f"(median of {len(runs)}, {args.warmup:.0f} s after the last line, {secs:.0f} s"
          f"{', cpus ' + args.cpus if args.cpus else ''})", flush=True)


def rate(args, files, lines_per_sec, secs):
    with tempfile.TemporaryDirectory() as d:
        make_files(d, files, 1, args.tool)
        a = Agent(args.binary, d, entries(d, files, args.literal), 4096)
        try:
            a.wait_lines(files, 60)
            time.sleep(2)
            base = a.lines()
            c0, s0 = cpu_seconds(a.proc.pid), switches(a.proc.pid)
            t0 = threads_cpu(a.proc.pid)
            if files == 1:
                cmd = [args.tool, "append", os.path.join(d, "f0.log"), str(lines_per_sec), str(secs)]
            else:
                cmd = [args.tool, "spread", d, str(files), str(lines_per_sec), str(secs)]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            c1, s1 = cpu_seconds(a.proc.pid), switches(a.proc.pid)
            t1 = threads_cpu(a.proc.pid)
            written = int(out.split("written=")[1].split()[0])
            ok = a.wait_lines(base + written, 30)
            print(f"rate files={files} lines/s={lines_per_sec} cpu={100 * (c1 - c0) / secs:.2f}% "
                  f"wakeups/s={(s1 - s0) / secs:.0f} threads={threads(a.proc.pid)} "
                  f"counted={a.lines() - base}/{written}{'' if ok else ' (short)'}", flush=True)
            busy = []
            for key, (ns, sw) in sorted(t1.items()):
                ns0, sw0 = t0.get(key, (0, 0))
                if ns - ns0 >= 1e6:  # a thread that ran a millisecond or more
                    busy.append(f"{key.split('/')[0]}={100 * (ns - ns0) / secs / 1e9:.2f}%"
                                f"/{(sw - sw0) / secs:.0f}sw")
            total = sum(ns - t0.get(k, (0, 0))[0] for k, (ns, _) in t1.items())
            print(f"rate-threads files={files} total={100 * total / secs / 1e9:.2f}% "
                  + " ".join(busy), flush=True)
        finally:
            a.stop()


def catchup(args, files, lines_each):
    with tempfile.TemporaryDirectory() as d:
        make_files(d, files, lines_each, args.tool)
        t0 = time.time()
        a = Agent(args.binary, d, entries(d, files, args.literal), 4096)
        try:
            ok = a.wait_lines(files * lines_each, 300)
            took = time.time() - t0
            cpu = cpu_seconds(a.proc.pid)
            m = a.metrics()
            print(f"catchup files={files} lines={files * lines_each} seconds={took:.2f} "
                  f"lines/s={files * lines_each / took:.0f} cpu_seconds={cpu:.2f} "
                  f"dropped={m.get('dropped_lines_total', 0)}{'' if ok else ' (short)'}", flush=True)
        finally:
            a.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--binary")
    ap.add_argument("--literal", action="store_true")
    ap.add_argument("--idle-seconds", type=float, default=10)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--cpus", help="taskset CPU list for the agent")
    ap.add_argument("--counts", default="1,100,1000,10000")
    ap.add_argument("--only", default="idle,rate,catchup")
    args = ap.parse_args()
    args.binary = args.binary or os.path.join(args.build, "quellan")
    args.tool = os.path.join(args.build, "bench", "e2e_tool")
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # The figures hold under a limit of 16,384 descriptors.
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), min(hard, 16384)))
    only = args.only.split(",")
    if "idle" in only:
        for n in (int(x) for x in args.counts.split(",")):
            idle(args, n, args.idle_seconds)
    if "rate" in only:
        rate(args, 1, 20000, 10)
        rate(args, 1000, 20000, 10)
    if "catchup" in only:
        catchup(args, 1000, 2000)


if __name__ == "__main__":
    sys.exit(main())
