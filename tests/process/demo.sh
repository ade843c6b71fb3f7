#!/usr/bin/env bash
# `make run` as a newcomer sees it: scripts/demo starts the sink, the agent on the
# bundled example and the line generator; the sink prints deliveries within two
# batch intervals, the dashboard's figures move, and an interrupt stops the
# generator, the agent and the sink, in that order, leaving nothing running.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries

sink_port=$(free_port)
dash_port=$(free_port)
out=$TMP_ROOT/demo.out
interval=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("batch_interval_sec", 5))' \
  "$QUELLAN_SOURCE_DIR/examples/config.json")

# A background job of a script starts with SIGINT ignored, which a shell cannot
# trap; put the default back, as a terminal's foreground job would have it.
start_bg "$out" env QUELLAN_DEMO_SINK="127.0.0.1:$sink_port" QUELLAN_DEMO_ADDR="127.0.0.1:$dash_port" \
  QUELLAN_DEMO_DIR="$TMP_ROOT/demo" QUELLAN_DEMO_RATE=20 \
  /usr/bin/python3 -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])' \
  bash "$QUELLAN_SOURCE_DIR/scripts/demo" "$QUELLAN_BUILD_DIR"
demo_pid=$LAST_PID

wait_until 30 grep -q 'demo: Ctrl-C stops' "$out" || fail "demo did not start: $(cat "$out")"
started=$(now_ms)

# Deliveries: the first two batches within two intervals (plus start-up slack).
batches() { grep -c ' batch collector_id=' "$out" || true; }
two_batches() { (($(batches) >= 2)); }
wait_until $((2 * interval + 15)) two_batches || fail "sink printed $(batches) batches: $(cat "$out")"
note "two deliveries $(($(now_ms) - started)) ms after start (interval ${interval}s)"
grep -q 'lines_total=[1-9]' "$out" || fail "batches carry no lines: $(grep ' batch ' "$out")"

# The dashboard's figures move while the generator writes.
lines_total() {
  http_get "http://127.0.0.1:$dash_port/api/metrics" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["counters"].get("lines_total", 0))'
}
first=$(lines_total)
grew() { (($(lines_total) > first)); }
wait_until 20 grew || fail "lines_total stayed at $first"
# grep reads to the end: with -q it could leave before curl has written the
# page, and under pipefail curl's failed write would fail the check.
http_get "http://127.0.0.1:$dash_port/" | grep '<title>Quellan</title>' >/dev/null || fail "dashboard page not served"
series_moves() {
  http_get "http://127.0.0.1:$dash_port/api/metrics" |
    /usr/bin/python3 -c 'import json, sys; s = json.load(sys.stdin)["series"]; sys.exit(0 if any(p["counts"] for p in s) else 1)'
}
wait_until 20 series_moves || fail "the chart's series holds no counts"

# Ctrl-C: everything stops, in order, and nothing is left behind.
running_children() { ps -eo args= | grep -F -e "127.0.0.1:$sink_port" -e "$TMP_ROOT/demo/" | grep -v -e grep -e 'ps -eo' || true; }
[[ -n $(running_children) ]] || fail "cannot see the demo's processes"
kill -INT "$demo_pid"
wait_pid_exit "$demo_pid" 40 || fail "demo did not stop within 40 s: $(tail -5 "$out")"
[[ -z $(running_children) ]] || fail "left running: $(running_children)"
order=$(grep -o -e 'demo: generator stopped' -e 'demo: agent stopped' -e 'demo: sink stopped' -e ' stopped$' \
  -e 'sink: stopped' "$out" | tr '\n' '|')
[[ $order == "demo: generator stopped| stopped|demo: agent stopped|sink: stopped|demo: sink stopped|" ]] ||
  fail "stop order: $order"
grep -q 'demo: agent stopped (exit status 0)' "$out" || fail "agent did not exit 0: $(tail -5 "$out")"
grep -q 'demo: sink stopped (exit status 0)' "$out" || fail "sink did not exit 0: $(tail -5 "$out")"
! grep -q 'rejected batch' "$out" || fail "the sink rejected batches: $(grep 'rejected batch' "$out")"
echo "PASS demo"
