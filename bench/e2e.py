#!/usr/bin/env python3
"""End-to-end benchmarks of the agent, on all cores and pinned to two.

Runs the built agent against real files and measures it from the outside only:
/proc for CPU time and memory, its dashboard for counts, wrk for HTTP load, and
bench/e2e_tool (built beside the benchmarks) for paced writing, latency and the
machine's own ceilings. Prints one table and writes docs/performance.md with a
plot of the drop rate against the append rate.

  python3 bench/e2e.py --build build [--runs 3] [--out docs/performance.md]
"""
import argparse
import datetime
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RATES = [20_000, 100_000, 250_000, 500_000, 1_000_000, 2_000_000]
CATCHUP_LINES = 2_000_000
CLASSIFY_SAMPLE = 250_000  # lines of the catch-up file the plain classifier runs over
SUSTAIN_SECONDS = 10
IDLE_SECONDS = 30
LATENCY_RATE, LATENCY_SECONDS = 1000, 3
DASH_RATE, WRK_SECONDS, WRK_CONNECTIONS = 100_000, 3, 64
WINDOW = 240
PIN = "0,1"
NCPU = os.cpu_count() or 1
OTHERS = f"2-{NCPU - 1}" if NCPU > 3 else None  # where writers and wrk go when the agent is pinned
MODES = [("all", False), ("two", True)]
# The keeping of positions and the pausing reader, beside the defaults: the
# sustained rate at which the state file's cost is taken, and the variants.
STATE_RATE = 500_000
VARIANTS = [("state file", "state"), ('backpressure "pause"', "pause")]
MARKER = "<!-- Everything above this line is written by bench/e2e.py; notes below it are kept. -->"


def log(msg):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cmd, pin):
    return ["taskset", "-c", pin] + cmd if pin else cmd


class Agent:
    """One agent process on a loopback dashboard port, with endpoint "" so that
    batches count as sent without being posted."""

    def __init__(self, build, work, name, logs, pin, **cfg):
        self.port = free_port()
        self.name = name
        conf = {"logs": logs, "endpoint": ""}
        conf.update(cfg)
        path = os.path.join(work, name + ".json")
        with open(path, "w") as f:
            json.dump(conf, f)
        cmd = [os.path.join(build, "quellan"), "-config", path, "-addr", f"127.0.0.1:{self.port}"]
        self.err = open(os.path.join(work, name + ".err"), "w")
        self.proc = subprocess.Popen(pinned(cmd, PIN if pin else None), stdout=subprocess.DEVNULL,
                                     stderr=self.err)
        self.conn = None
        deadline = time.monotonic() + 15
        while True:
            try:
                self.prom()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError(f"agent {name} did not come up")
                time.sleep(0.02)

    def get(self, path):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
                self.conn.request("GET", path)
                r = self.conn.getresponse()
                body = r.read()
                return body
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt == 1:
                    raise
        return b""

    def prom(self):
        out = {}
        for line in self.get("/metrics").decode().splitlines():
            if line and not line.startswith("#"):
                k, _, v = line.partition(" ")
                out[k] = int(v) if v.lstrip("-").isdigit() else float(v)  # latency sums are not whole
        return out

    def counts(self):
        p = self.prom()
        return p.get("lines_total", 0), p.get("dropped_lines_total", 0)

    def snapshot(self):
        return json.loads(self.get("/api/metrics"))

    def cpu_seconds(self):
        total = 0
        task = f"/proc/{self.proc.pid}/task"
        for t in os.listdir(task):
            try:
                with open(f"{task}/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that ended meanwhile
        return total / 1e9

    def status_kib(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.conn:
            self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


class Bench:
    def __init__(self, build, runs):
        self.build = build
        self.tool = os.path.join(build, "bench", "e2e_tool")
        self.runs = runs
        self.work = tempfile.mkdtemp(prefix="quellan-e2e-")
        self.results = {}
        self.stopping = threading.Event()
        self.dash = {}
        self.idle_thread = None

    def abort(self):
        """Stops every background agent and writer after a failure."""
        self.stopping.set()
        if self.idle_thread:
            self.idle_thread.join()
        for a, _, trickle in self.dash.values():
            if trickle.poll() is None:
                trickle.terminate()
                trickle.wait()
            if a.proc.poll() is None:
                a.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def tool_run(self, args, pin=None):
        out = subprocess.run(pinned([self.tool] + args, pin), check=True, capture_output=True, text=True)
        return dict(kv.split("=", 1) for kv in out.stdout.split())

    def tool_start(self, args, pin=None):
        return subprocess.Popen(pinned([self.tool] + args, pin), stdout=subprocess.PIPE, text=True)

    def warm(self, agent, path):
        """Appends a line until the agent has counted one: its tailer is then
        at the end of the file, whatever start_at_end says."""
        deadline = time.monotonic() + 10
        while agent.counts()[0] < 1:
            if time.monotonic() > deadline:
                raise RuntimeError("agent never counted the warm-up line")
            with open(path, "a") as f:
                f.write("warm-up INFO line\n")
            time.sleep(0.05)
        time.sleep(0.05)

    def wait_accounted(self, agent, target, seconds=15):
        deadline = time.monotonic() + seconds
        while True:
            lines, dropped = agent.counts()
            if lines + dropped >= target or time.monotonic() > deadline:
                return lines, dropped
            time.sleep(0.01)

    # --- scenarios -------------------------------------------------------

    def variant_cfg(self, variant, name):
        if variant == "state":
            # A fresh one each run: the last run's would start this one at the end.
            path = os.path.join(self.work, name + ".state.json")
            if os.path.exists(path):
                os.unlink(path)
            return {"state_file": path}
        if variant == "pause":
            return {"backpressure": "pause"}
        return {}

    def sustained(self, pin, rate, run, variant=None):
        path = os.path.join(self.work, f"sustain-{pin}-{rate}-{run}.log")
        open(path, "w").close()
        name = f"sustain-{int(pin)}-{rate}" + (f"-{variant}" if variant else "")
        a = Agent(self.build, self.work, name, [path], pin, **self.variant_cfg(variant, name))
        try:
            self.warm(a, path)
            l0, d0 = a.counts()
            c0, t0 = a.cpu_seconds(), time.monotonic()
            w = self.tool_run(["append", path, str(rate), str(SUSTAIN_SECONDS), str(run + 1)],
                              OTHERS if pin else None)
            c1, t1 = a.cpu_seconds(), time.monotonic()
            written = int(w["written"])
            lines, dropped = self.wait_accounted(a, l0 + d0 + written)
            got = lines - l0 + dropped - d0
            if got != written:
                log(f"sustained {rate}: {got} of {written} lines accounted for")
            return {"rate": rate, "achieved": float(w["rate"]), "written": written,
                    "dropped": dropped - d0, "share": (dropped - d0) / written,
                    "cpu_pct": 100 * (c1 - c0) / (t1 - t0), "rss_mib": a.status_kib("VmHWM") / 1024}
        finally:
            a.stop()
            os.unlink(path)

    def catchup(self, pin, run, big, variant=None):
        t0 = time.monotonic()
        name = f"catchup-{int(pin)}" + (f"-{variant}" if variant else "")
        a = Agent(self.build, self.work, name, [big], pin, start_at_end=False,
                  **self.variant_cfg(variant, name))
        try:
            while True:
                lines, dropped = a.counts()
                if lines + dropped >= CATCHUP_LINES:
                    break
                if time.monotonic() - t0 > 120:
                    raise RuntimeError("catch-up did not finish")
                time.sleep(0.002)
            took = time.monotonic() - t0
            cpu = a.cpu_seconds()
            hwm = a.status_kib("VmHWM") / 1024
        finally:
            a.stop()
        p = PIN if pin else None
        w0 = time.monotonic()
        subprocess.run(pinned(["wc", "-l", big], p), check=True, capture_output=True)
        wc_rate = CATCHUP_LINES / (time.monotonic() - w0)
        c = self.tool_run(["classify", big, str(CLASSIFY_SAMPLE)], p)
        rate = CATCHUP_LINES / took
        return {"rate": rate, "share": dropped / CATCHUP_LINES, "dropped": dropped,
                "cpu_s_per_m": cpu / (CATCHUP_LINES / 1e6), "rss_mib": hwm, "wc_rate": wc_rate,
                "plain_rate": float(c["plain_rate"]), "tuned_rate": float(c["tuned_rate"]),
                "vs_wc": rate / wc_rate, "vs_plain": rate / float(c["plain_rate"])}

    def latency(self, pin, run):
        path = os.path.join(self.work, f"latency-{int(pin)}-{run}.log")
        open(path, "w").close()
        a = Agent(self.build, self.work, f"latency-{int(pin)}", [path], pin)
        try:
            self.warm(a, path)
            r = self.tool_run(["latency", path, str(LATENCY_RATE), str(LATENCY_SECONDS), str(a.port)],
                              OTHERS if pin else None)
            return {"p50_ms": float(r["p50_ms"]), "p99_ms": float(r["p99_ms"]), "lost": int(r["lost"])}
        finally:
            a.stop()

    # --- background: idle agents and the dashboard's window ---------------

    def start_idle(self):
        """Idle agents for 1 and 100 files in both modes, measured over
        consecutive windows while other scenarios run (their CPU time is their
        own, read from /proc)."""
        self.idle = {}
        for files in (1, 100):
            d = os.path.join(self.work, f"idle{files}")
            os.mkdir(d)
            paths = [os.path.join(d, f"app{i}.log") for i in range(files)]
            for p in paths:
                with open(p, "w") as f:
                    f.write("old line INFO\n")
            for mode, pin in MODES:
                self.idle[(files, mode)] = Agent(self.build, self.work, f"idle{files}-{mode}", paths, pin)
        self.idle_samples = {k: [] for k in self.idle}

        def measure():
            self.stopping.wait(2)  # past start-up
            for _ in range(self.runs):
                start = {k: (a.cpu_seconds(), time.monotonic()) for k, a in self.idle.items()}
                if self.stopping.wait(IDLE_SECONDS):
                    break
                for k, a in self.idle.items():
                    c0, t0 = start[k]
                    self.idle_samples[k].append({"cpu_pct": 100 * (a.cpu_seconds() - c0) / (time.monotonic() - t0),
                                                 "rss_mib": a.status_kib("VmRSS") / 1024})
            for a in self.idle.values():
                a.stop()

        self.idle_thread = threading.Thread(target=measure)
        self.idle_thread.start()

    def start_dashboard(self):
        """Agents whose 240-point window fills at one point a second while a
        trickle of lines gives each point its level counts."""
        for mode, pin in MODES:
            path = os.path.join(self.work, f"dash-{mode}.log")
            open(path, "w").close()
            a = Agent(self.build, self.work, f"dash-{mode}", [path], pin, batch_interval_sec=1)
            self.warm(a, path)
            trickle = self.tool_start(["append", path, "50", "3600"], OTHERS if pin else None)
            self.dash[mode] = (a, path, trickle)
        self.dash_started = time.monotonic()

    def dashboard(self, mode, pin):
        a, path, trickle = self.dash[mode]
        while len(a.snapshot()["series"]) < WINDOW:
            time.sleep(1)
        trickle.terminate()
        trickle.wait()
        others = OTHERS if pin else None
        writer = self.tool_start(["append", path, str(DASH_RATE), str(2 * self.runs * (WRK_SECONDS + 2) + 5)],
                                 others)
        time.sleep(1)
        out = {}
        for route in ("/api/metrics", "/metrics"):
            rows = []
            for _ in range(self.runs):
                _, d0 = a.counts()
                r = subprocess.run(pinned(["wrk", "-t4", f"-c{WRK_CONNECTIONS}", f"-d{WRK_SECONDS}s", "--latency",
                                           f"http://127.0.0.1:{a.port}{route}"], others),
                                   check=True, capture_output=True, text=True).stdout
                _, d1 = a.counts()
                rows.append({"rps": wrk_rps(r), "p99_ms": wrk_p99(r), "dropped": d1 - d0,
                             "window": len(a.snapshot()["series"])})
            out[route] = rows
        writer.terminate()
        writer.wait()
        a.stop()
        return out


def wrk_rps(text):
    for line in text.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError("wrk printed no Requests/sec:\n" + text)


def wrk_p99(text):
    units = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "99%":
            v = parts[1]
            for u in ("us", "ms", "s"):
                if v.endswith(u):
                    return float(v[: -len(u)]) * units[u]
    raise RuntimeError("wrk printed no 99% latency:\n" + text)


def med(rows, key):
    return statistics.median(r[key] for r in rows)


def fmt_rate(r):
    return f"{r / 1e6:.2f} M" if r >= 1e6 else f"{r / 1e3:.0f} k"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "performance.md"))
    ap.add_argument("--quick", action="store_true",
                    help="two rates and a 10-point window, for trying the harness (use with --out)")
    ap.add_argument("--rates", help="comma-separated append rates instead of the standard ones")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("wrk", "taskset", "gnuplot"):
        if not shutil.which(tool):
            sys.exit(f"e2e: {tool} is not installed (scripts/setup installs it)")
    rates = [20_000, 500_000] if args.quick else RATES
    if args.rates:
        rates = [int(float(r)) for r in args.rates.split(",")]
    if args.quick:
        global WINDOW
        WINDOW = 10  # the table shows the window each wrk run saw
    # SIGINT and SIGTERM end the harness through the cleanup below, also when it
    # was started in the background with SIGINT ignored.
    def interrupted(sig, frame):
        raise KeyboardInterrupt(f"signal {sig}")
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    b = Bench(build, args.runs)
    started = time.monotonic()
    log(f"work dir {b.work}; {NCPU} cores; {args.runs} runs of each figure")

    try:
        res = run_all(b, args, rates)
    except BaseException:
        b.abort()
        raise
    elapsed = time.monotonic() - started

    raw = os.path.join(build, "bench", "e2e-results.json")
    with open(raw, "w") as f:
        json.dump({m: {k: (v if k != "sustained" else {str(r): x for r, x in v.items()}) for k, v in d.items()}
                   for m, d in res.items()}, f, indent=1)
    table = render_table(res, rates)
    print(table)
    plot = plot_drops(res, rates, os.path.dirname(args.out))
    write_doc(args.out, table, plot, args.runs, elapsed, os.path.relpath(build, ROOT))
    shutil.rmtree(b.work, ignore_errors=True)
    log(f"done in {elapsed:.0f} s; wrote {args.out} and {raw}")


def run_all(b, args, rates):
    b.start_dashboard()
    b.start_idle()

    big = os.path.join(b.work, "catchup.log")
    b.tool_run(["gen", big, str(CATCHUP_LINES)])

    res = {m: {"sustained": {r: [] for r in rates}, "catchup": [], "latency": []} for m, _ in MODES}
    for m, _ in MODES:
        for _, v in VARIANTS:
            res[m][f"catchup-{v}"] = []
            res[m][f"sustained-{v}"] = []
    for run in range(args.runs):
        for mode, pin in MODES:
            log(f"run {run + 1}: catch-up and latency, {mode} cores")
            res[mode]["catchup"].append(b.catchup(pin, run, big))
            res[mode]["latency"].append(b.latency(pin, run))
            for label, v in VARIANTS:
                log(f"run {run + 1}: catch-up with {label}, {mode} cores")
                res[mode][f"catchup-{v}"].append(b.catchup(pin, run, big, v))
    os.unlink(big)
    for run in range(args.runs):
        for mode, pin in MODES:
            for rate in rates:
                log(f"run {run + 1}: sustained {fmt_rate(rate)} lines/s, {mode} cores")
                res[mode]["sustained"][rate].append(b.sustained(pin, rate, run))
            for label, v in VARIANTS:
                log(f"run {run + 1}: sustained {fmt_rate(STATE_RATE)} lines/s with {label}, {mode} cores")
                res[mode][f"sustained-{v}"].append(b.sustained(pin, STATE_RATE, run, v))
    for mode, pin in MODES:
        log(f"dashboard, {mode} cores (window fills {WINDOW} s after start)")
        res[mode]["dashboard"] = b.dashboard(mode, pin)
    b.idle_thread.join()
    for (files, mode), rows in b.idle_samples.items():
        res[mode][f"idle{files}"] = rows
    return res


def render_table(res, rates):
    rows = []

    def row(label, f):
        rows.append(f"| {label} | {f('all')} | {f('two')} |")

    for rate in rates:
        def sus(m, rate=rate):
            rs = res[m]["sustained"][rate]
            return (f"{med(rs, 'dropped'):.0f} dropped ({100 * med(rs, 'share'):.2f} %), "
                    f"CPU {med(rs, 'cpu_pct'):.1f} %, RSS {med(rs, 'rss_mib'):.1f} MiB")
        row(f"sustained {fmt_rate(rate)} lines/s × {SUSTAIN_SECONDS} s", sus)

    def best(m):
        ok = [r for r in rates if med(res[m]["sustained"][r], "dropped") == 0]
        return fmt_rate(max(ok)) + " lines/s" if ok else "none"
    row("highest rate with no drop", best)

    def cu(m):
        c = res[m]["catchup"]
        return (f"{fmt_rate(med(c, 'rate'))} lines/s, {100 * med(c, 'share'):.2f} % dropped, "
                f"{med(c, 'cpu_s_per_m'):.2f} CPU s/M lines, peak RSS {med(c, 'rss_mib'):.1f} MiB")
    row(f"catch-up of {CATCHUP_LINES / 1e6:.0f} M lines", cu)
    for label, v in VARIANTS:
        def cuv(m, v=v):
            c = res[m][f"catchup-{v}"]
            return (f"{fmt_rate(med(c, 'rate'))} lines/s, {100 * med(c, 'share'):.2f} % dropped, "
                    f"{med(c, 'cpu_s_per_m'):.2f} CPU s/M lines, peak RSS {med(c, 'rss_mib'):.1f} MiB")
        row(f"catch-up of {CATCHUP_LINES / 1e6:.0f} M lines, {label}", cuv)
    for label, v in VARIANTS:
        def susv(m, v=v):
            rs = res[m][f"sustained-{v}"]
            base = res[m]["sustained"].get(STATE_RATE)
            extra = ""
            if base:
                extra = f" (without: CPU {med(base, 'cpu_pct'):.1f} %)"
            return (f"{med(rs, 'dropped'):.0f} dropped ({100 * med(rs, 'share'):.2f} %), "
                    f"CPU {med(rs, 'cpu_pct'):.1f} %{extra}, RSS {med(rs, 'rss_mib'):.1f} MiB")
        row(f"sustained {fmt_rate(STATE_RATE)} lines/s × {SUSTAIN_SECONDS} s, {label}", susv)
    row("ceiling: `wc -l` of the file", lambda m: f"{fmt_rate(med(res[m]['catchup'], 'wc_rate'))} lines/s; "
        f"agent/wc {med(res[m]['catchup'], 'vs_wc'):.3f}")
    row("ceiling: plain classifier, one thread", lambda m: f"{fmt_rate(med(res[m]['catchup'], 'plain_rate'))} lines/s; "
        f"agent/plain {med(res[m]['catchup'], 'vs_plain'):.2f} (ParseLine alone "
        f"{fmt_rate(med(res[m]['catchup'], 'tuned_rate'))} lines/s)")
    row(f"latency append → \"/api/metrics\" at {LATENCY_RATE // 1000} k lines/s",
        lambda m: f"p50 {med(res[m]['latency'], 'p50_ms'):.2f} ms, p99 {med(res[m]['latency'], 'p99_ms'):.2f} ms")
    for files in (1, 100):
        row(f"idle, {files} file{'s' if files > 1 else ''}, {IDLE_SECONDS} s",
            lambda m, files=files: f"CPU {med(res[m][f'idle{files}'], 'cpu_pct'):.3f} %, "
            f"RSS {med(res[m][f'idle{files}'], 'rss_mib'):.1f} MiB")
    for route in ("/api/metrics", "/metrics"):
        def dash(m, route=route):
            d = res[m]["dashboard"][route]
            return (f"{med(d, 'rps') / 1e3:.1f} k req/s, p99 {med(d, 'p99_ms'):.2f} ms, "
                    f"{sum(r['dropped'] for r in d)} lines dropped, window {min(r['window'] for r in d)}")
        row(f"wrk \"{route}\", {WRK_CONNECTIONS} conns, at {fmt_rate(DASH_RATE)} lines/s", dash)
    head = (f"| scenario | all {NCPU} cores | two cores (`taskset -c {PIN}`) |\n"
            f"|---|---|---|")
    return head + "\n" + "\n".join(rows)


def plot_drops(res, rates, outdir):
    os.makedirs(outdir, exist_ok=True)
    svg = os.path.join(outdir, "performance-drops.svg")
    data = os.path.join(tempfile.mkdtemp(prefix="quellan-plot-"), "drops.dat")
    with open(data, "w") as f:
        for rate in rates:
            f.write(f"{rate} " + " ".join(f"{100 * med(res[m]['sustained'][rate], 'share'):.4f}"
                                         for m, _ in MODES) + "\n")
    script = f"""
set terminal svg size 720,420 dynamic font 'sans,12'
set output '{svg}'
set title 'Lines dropped against append rate ({SUSTAIN_SECONDS} s each, median)'
set xlabel 'append rate (lines/s)'
set ylabel 'dropped (% of lines written)'
set logscale x
set format x '%.0s%c'
set key left top
set grid
set yrange [0:*]
plot '{data}' using 1:2 with linespoints lw 2 title 'all {NCPU} cores', \\
     '{data}' using 1:3 with linespoints lw 2 title 'two cores (taskset -c {PIN})'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    shutil.rmtree(os.path.dirname(data), ignore_errors=True)
    return os.path.basename(svg)


def write_doc(out, table, plot, runs, elapsed, build):
    notes = ""
    if os.path.exists(out):
        with open(out) as f:
            text = f.read()
        if MARKER in text:
            notes = text.split(MARKER, 1)[1]
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    doc = f"""# Performance

Latest figures from `make bench` on this machine: {NCPU} cores ({model}), {mem:.0f} GiB,
{when}; each figure is the median of {runs} runs, each ratio is taken within one run.
The whole harness took {elapsed:.0f} s.

{table}

![Lines dropped against append rate]({plot})

## How the figures are taken

Reproduce with `make bench` (Google Benchmarks of `bench/`, then this harness), or the
harness alone: `python3 bench/e2e.py --build {build} --runs {runs}`.

- Every scenario runs the built agent at the default configuration (`-config` names only
  the log files and an empty endpoint, so batches count as sent without being posted;
  `-addr 127.0.0.1:<free port>`), once on all cores and once under `taskset -c {PIN}`.
  When the agent is pinned, the writer and `wrk` run on the other cores (`taskset -c {OTHERS}`).
- CPU is the sum of every thread's run time from `/proc/<pid>/task/*/schedstat`, as percent
  of one core over the measured wall time; RSS is `VmHWM` (the peak) for the sustained and
  catch-up runs, and `VmRSS` for the idle ones.
- **Sustained append:** `bench/e2e_tool append` writes lines of the benchmarks' generator
  (`bench/corpus.h`, 100–200 bytes) in 1 ms slices, one `write(2)` per slice, for
  {SUSTAIN_SECONDS} s; the agent starts at the file's end. Dropped lines are
  `dropped_lines_total` once `lines_total + dropped_lines_total` has accounted for every line.
  CPU is over the {SUSTAIN_SECONDS} s of writing.
- **Catch-up:** {CATCHUP_LINES:,} generated lines already in the file (in the page cache),
  `start_at_end` false; the time runs from starting the process until
  `lines_total + dropped_lines_total` reaches the count ("/metrics" polled every 2 ms).
  The ceilings in the same run: `wc -l` of the file, and `bench/e2e_tool classify`, which runs
  the plain four-search classifier (`tests/parser_reference.h`) and `ParseLine` on one thread
  over the first {CLASSIFY_SAMPLE:,} lines of the same file (the plain one needs seconds for
  all of them).
- **State file and "pause":** the catch-up and the sustained {fmt_rate(STATE_RATE)} lines/s run
  again with `state_file` set (written every 5 s and at the stop) and with `backpressure`
  "pause"; "without" is the default run's CPU at the same rate.
- **Latency:** one line per millisecond, each in its own `write(2)`, for {LATENCY_SECONDS} s;
  a keep-alive client polls "/api/metrics" back to back, and a line's latency runs from the
  return of its write to the end of the first answer whose `lines_total` counts it.
- **Idle:** agents following 1 and 100 files that nobody writes, measured over {runs}
  consecutive {IDLE_SECONDS} s windows. They run beside the other scenarios (to keep
  `make bench` under ten minutes); the figure is their own CPU time.
- **Dashboard:** an agent with `batch_interval_sec` 1, fed 50 lines/s from its start, so that
  after {WINDOW} s its window holds {WINDOW} points with level counts (no test mode: the window
  is filled in real time, beside the other scenarios). Then the writer appends
  {DASH_RATE:,} lines/s while `wrk -t4 -c{WRK_CONNECTIONS} -d{WRK_SECONDS}s --latency` runs {runs}
  times on each route; "lines dropped" is the growth of `dropped_lines_total` during the wrk runs.

{MARKER}{notes if notes else chr(10)}"""
    with open(out, "w") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
