#!/usr/bin/env bash
# Prometheus's own checks on what the agent serves and ships: `promtool check
# metrics` reports nothing on a real scrape (today's lines, every quellan_
# family, per-file series of awkward file names, the dashboard's refused
# connections), and deploy/prometheus/alerts.yml passes `promtool check rules`
# and its unit tests under `promtool test rules`.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries
command -v promtool >/dev/null || fail "promtool not found (Debian package prometheus; scripts/setup installs it)"

# --- the harness sees what promtool reports ----------------------------------------
# promtool exits 1 on a parse error and 3 on lint notes; make sure this one does.
rc=0
printf 'x_total 1\n' | promtool check metrics >/dev/null 2>&1 || rc=$?
((rc == 3)) || fail "promtool did not report a missing HELP line (exit $rc); cannot tell a clean scrape"

# --- a real scrape with every family ----------------------------------------------------
logs=$TMP_ROOT/logs
mkdir -p "$logs"
# File names that need every escape of a label value, and one of no valid UTF-8.
plain=$logs/app.log
quoted=$logs/'we"ird\name.log'
latin1=$logs/$'caf\xe9.log'
port=$(free_port)
cat >"$TMP_ROOT/config.json" <<JSON
{"endpoint": "http://127.0.0.1:9/ingest", "start_at_end": false, "poll_interval_ms": 50,
 "file_metrics": true, "dashboard_max_connections": 1, "logs": ["$logs/*.log"]}
JSON
for f in "$plain" "$quoted" "$latin1"; do
  {
    echo '2026-12-20T08:00:00.100Z ERROR payment charge failed err="connection refused"'
    echo '10.0.4.24 - - [20/Dec/2026:08:00:05 +0000] "POST /api/v1/payments HTTP/1.1" 502 128 "-" "okhttp/4.12" latency=5003ms'
    echo ''
    echo '2026-12-20T08:00:05.010Z INFO  payment charged order=1 amount=42.00 latency=23ms'
  } >"$f"
done
start_bg "$TMP_ROOT/agent.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config.json" -addr "127.0.0.1:$port"

scrape() { http_get "http://127.0.0.1:$port/metrics" 2>/dev/null; }
# The reader publishes its file table on its own turns, after the lines went on.
counted() {
  local text
  text=$(scrape)
  [[ $(awk '$1 == "lines_total" { print $2 }' <<<"$text") == 12 ]] &&
    (($(grep -c '^quellan_file_lines_total{.*} 4$' <<<"$text") == 3))
}
wait_until 30 counted || fail "agent did not count 12 lines: $(scrape) $(cat "$TMP_ROOT/agent.err")"
# One connection held open, so that the next one is refused and counted.
exec 3<>"/dev/tcp/127.0.0.1/$port"
refused() { ! http_get -o /dev/null "http://127.0.0.1:$port/metrics" 2>/dev/null; }
wait_until 10 refused || fail "a second connection was served at a limit of one"
exec 3>&-
has_refused() { scrape | grep -q '^dashboard_connections_refused_total [1-9]'; }
wait_until 10 has_refused || fail "no dashboard_connections_refused_total: $(scrape)"
scrape >"$TMP_ROOT/metrics.txt"

for want in 'quellan_lines_total{level="ERROR"} 3' 'quellan_blank_lines_total 3' \
  'quellan_http_lines_total{class="5xx"} 3' 'quellan_files{state="reading"} 3' \
  "quellan_file_lines_total{path=\"$logs/we\\\"ird\\\\name.log\"} 4" \
  "quellan_file_lines_total{path=\"$logs/caf"$'\xef\xbf\xbd'".log\"} 4"; do
  grep -qxF "$want" "$TMP_ROOT/metrics.txt" || fail "no line [$want] in: $(cat "$TMP_ROOT/metrics.txt")"
done

rc=0
promtool check metrics <"$TMP_ROOT/metrics.txt" >"$TMP_ROOT/lint.txt" 2>&1 || rc=$?
((rc == 0)) && [[ ! -s $TMP_ROOT/lint.txt ]] ||
  fail "promtool check metrics exit $rc: $(cat "$TMP_ROOT/lint.txt")"
note "promtool check metrics: clean on $(grep -c '^# HELP' "$TMP_ROOT/metrics.txt") families"

# --- the alerting rules ------------------------------------------------------------------
rules=$QUELLAN_SOURCE_DIR/deploy/prometheus/alerts.yml
promtool check rules "$rules" >"$TMP_ROOT/rules.txt" 2>&1 || fail "promtool check rules: $(cat "$TMP_ROOT/rules.txt")"
# The unit tests name the rules file relative to themselves.
promtool test rules "$QUELLAN_SOURCE_DIR/tests/process/alerts_test.yml" >"$TMP_ROOT/rules-test.txt" 2>&1 ||
  fail "promtool test rules: $(cat "$TMP_ROOT/rules-test.txt")"
note "alerts.yml: $(grep -c '^      - alert:' "$rules") rules checked and unit-tested"

kill -TERM "$LAST_PID"
rc=0
wait "$LAST_PID" || rc=$?
((rc == 0)) || fail "agent exit status $rc"
echo "PASS promtool"
