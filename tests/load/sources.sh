#!/usr/bin/env bash
# Labelled sources with the real tools: one agent follows three labelled
# sources (nginx, api, worker) and one plain file, written with known counts; a
# real Prometheus scraping it answers `sum by (service)` of the 5xx lines and
# `sum by (level)` of all lines with exactly those counts, and `promtool check
# metrics` has nothing to say. A second agent with a line queue of one line and
# a labelled source drops lines: `increase(quellan_dropped_lines_total[5m]) > 0`
# fires for that source, whose series was scraped at 0 first.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries
command -v promtool >/dev/null || fail "promtool not found (Debian package prometheus; scripts/setup installs it)"
command -v prometheus >/dev/null || fail "prometheus not found (Debian package prometheus)"

mkdir -p "$TMP_ROOT/nginx"
: >"$TMP_ROOT/nginx/access.log"
: >"$TMP_ROOT/nginx/other.log"
: >"$TMP_ROOT/api.log"
: >"$TMP_ROOT/worker.log"
: >"$TMP_ROOT/plain.log"
: >"$TMP_ROOT/drop.log"
port=$(free_port)
drop_port=$(free_port)
cat >"$TMP_ROOT/config.json" <<EOF
{"endpoint": "", "start_at_end": false, "poll_interval_ms": 50, "batch_interval_sec": 1,
 "logs": [
   {"path": "$TMP_ROOT/nginx/*.log", "labels": {"service": "nginx", "team": "edge"}},
   {"path": "$TMP_ROOT/api.log", "labels": {"service": "api"}},
   {"path": "$TMP_ROOT/worker.log", "labels": {"service": "worker"}},
   "$TMP_ROOT/plain.log",
   {"path": "$TMP_ROOT/nginx/access.*", "labels": {"service": "second"}}]}
EOF
cat >"$TMP_ROOT/config-drop.json" <<EOF
{"endpoint": "", "start_at_end": false, "poll_interval_ms": 50, "batch_interval_sec": 1,
 "line_queue_size": 1, "logs": [{"path": "$TMP_ROOT/drop.log", "labels": {"service": "drop"}}]}
EOF
"$QUELLAN_BINARY" -config "$TMP_ROOT/config.json" -check >"$TMP_ROOT/check.json" 2>"$TMP_ROOT/check.err" || true

grep -q '"log_labels"' "$TMP_ROOT/check.json" || fail "-check shows no labels: $(cat "$TMP_ROOT/check.json")"
start_bg "$TMP_ROOT/agent.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config.json" -addr "127.0.0.1:$port"
agent=$LAST_PID
start_bg "$TMP_ROOT/agent-drop.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config-drop.json" -addr "127.0.0.1:$drop_port"
agent_drop=$LAST_PID
for p in "$port" "$drop_port"; do
  wait_until 20 http_get -o /dev/null "http://127.0.0.1:$p/metrics" 2>/dev/null ||
    fail "agent on $p does not serve /metrics: $(cat "$TMP_ROOT"/agent*.err)"
done

# lines FILE N STATUS LEVEL: N access-log lines with STATUS at LEVEL.
lines() {
  local i
  for ((i = 0; i < $2; i++)); do
    echo "$4 10.0.0.1 \"GET /x HTTP/1.1\" $3 12 latency=5ms"
  done >>"$1"
}
lines "$TMP_ROOT/nginx/access.log" 30 503 ERROR
lines "$TMP_ROOT/nginx/access.log" 70 200 INFO
lines "$TMP_ROOT/nginx/other.log" 5 502 ERROR
lines "$TMP_ROOT/api.log" 12 500 ERROR
lines "$TMP_ROOT/api.log" 40 404 WARN
lines "$TMP_ROOT/worker.log" 9 200 DEBUG
lines "$TMP_ROOT/plain.log" 4 503 INFO

metric_of() { http_get "http://127.0.0.1:$port/metrics" | awk -v m="$1" '$1 == m { print $2 }'; }
metric_is() { [[ $(metric_of "$1") == "$2" ]]; }
wait_until 30 metric_is lines_total 170 || fail "lines_total $(metric_of lines_total), want 170"

http_get "http://127.0.0.1:$port/metrics" >"$TMP_ROOT/metrics.txt"
rc=0
promtool check metrics <"$TMP_ROOT/metrics.txt" >"$TMP_ROOT/lint.txt" 2>&1 || rc=$?
((rc == 0)) && [[ ! -s $TMP_ROOT/lint.txt ]] || fail "promtool check metrics exit $rc: $(cat "$TMP_ROOT/lint.txt")"
note "labelled /metrics: promtool check metrics: clean"
# The file two patterns name counts toward the first.
grep -q 'service="second"' "$TMP_ROOT/metrics.txt" && [[ $(grep -c 'quellan_lines_total{service="second",level="INFO"} 0' "$TMP_ROOT/metrics.txt") == 1 ]] ||
  fail "the source of the second entry: $(grep second "$TMP_ROOT/metrics.txt")"
http_get "http://127.0.0.1:$port/api/files" | grep -q '"labels":{"service":"nginx","team":"edge"}' ||
  fail "/api/files has no labels: $(http_get "http://127.0.0.1:$port/api/files")"
http_get "http://127.0.0.1:$port/api/metrics" | grep -q '"sources":\[{"labels":{}' ||
  fail "/api/metrics has no sources"

prom_port=$(free_port)
cat >"$TMP_ROOT/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quellan
    static_configs:
      - targets: ["127.0.0.1:$port", "127.0.0.1:$drop_port"]
EOF
start_bg "$TMP_ROOT/prometheus.log" prometheus --config.file="$TMP_ROOT/prometheus.yml" \
  --storage.tsdb.path="$TMP_ROOT/tsdb" --web.listen-address="127.0.0.1:$prom_port" --log.level=warn
prom_pid=$LAST_PID
wait_until 60 http_get -o /dev/null "http://127.0.0.1:$prom_port/-/ready" 2>/dev/null ||
  fail "prometheus not ready: $(tail -20 "$TMP_ROOT/prometheus.log")"

# query EXPR: "labels value" per series, the labels as name=value in name order.
query() {
  http_get --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["status"] == "success", r
for s in r["data"]["result"]:
    m = s["metric"]
    print(",".join(k + "=" + m[k] for k in sorted(m)), s["value"][1])' | sort
}
query_is() { [[ $(query "$1" 2>/dev/null) == "$2" ]]; }
expect_query() {
  wait_until 60 query_is "$1" "$2" || fail "query $1 answered [$(query "$1")], want [$2]"
  note "prometheus: $1 -> $(echo "$2" | tr '\n' ' ')"
}
expect_query 'sum by (service) (quellan_http_lines_total{instance="127.0.0.1:'"$port"'",class="5xx"})' \
  "$(printf '%s\n' ' 4' 'service=api 12' 'service=nginx 35' 'service=second 0' 'service=worker 0' | sort)"
expect_query 'sum by (level) (quellan_lines_total{instance="127.0.0.1:'"$port"'"})' \
  "$(printf '%s\n' 'level=DEBUG 9' 'level=ERROR 47' 'level=INFO 74' 'level=TRACE 0' 'level=UNKNOWN 0' 'level=WARN 40' | sort)"

# The drop agent's source: at 0 first, then the first dropped line fires the rule.
expect_query 'quellan_dropped_lines_total{service="drop"}' "__name__=quellan_dropped_lines_total,instance=127.0.0.1:$drop_port,job=quellan,service=drop 0"
sleep_until_scraped() { [[ -n $(query 'quellan_dropped_lines_total{service="drop"} offset 2s' 2>/dev/null) ]]; }
wait_until 30 sleep_until_scraped || fail "the zero was never scraped"
lines "$TMP_ROOT/drop.log" 20000 200 INFO
dropped() { (($(http_get "http://127.0.0.1:$drop_port/metrics" | awk '$1 == "quellan_dropped_lines_total{service=\"drop\"}" { print $2 }') > 0)); }
wait_until 30 dropped || fail "agent with a queue of one line dropped nothing"
firing() { [[ -n $(query 'increase(quellan_dropped_lines_total{service="drop"}[5m]) > 0' 2>/dev/null) ]]; }
wait_until 30 firing || fail "increase(quellan_dropped_lines_total[5m]) > 0 did not fire"
note "prometheus: the first dropped lines of service=drop fire increase(...[5m]) > 0"

kill -TERM "$prom_pid"
wait_pid_exit "$prom_pid" 30 || fail "prometheus did not stop within 30 s"
for pid in "$agent" "$agent_drop"; do
  kill -TERM "$pid"
  rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || fail "agent exit status $rc"
done
echo "PASS sources"
