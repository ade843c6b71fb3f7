#!/usr/bin/env bash
# The fleet story with the real tools: two agents on one host stand in for two
# hosts; `promtool check metrics` accepts their /metrics with no note, and a real
# Prometheus scrapes both and answers `lines_total` and the quellan_ families per
# instance with the counts each agent was given, and the p99 of the lines'
# latencies from the line_latency_seconds histogram. A third agent with a line
# queue of one line drops lines: its quellan_dropped_lines_total is scraped at 0
# first, so `increase(...[5m]) > 0` holds from the first drop. The sink receives all.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries
command -v promtool >/dev/null || fail "promtool not found (Debian package prometheus; scripts/setup installs it)"
command -v prometheus >/dev/null || fail "prometheus not found (Debian package prometheus)"

# --- the harness sees what promtool reports ----------------------------------------
# promtool exits 1 on a parse error and 3 when only lint notes remain; make sure the
# version installed here still does, or the checks below would prove nothing.
rc=0
printf 'lines_total 1\r\n' | promtool check metrics >/dev/null 2>&1 || rc=$?
((rc == 1)) || fail "promtool accepted a CRLF exposition (exit $rc); cannot tell parse errors apart"

# --- one sink, two agents ------------------------------------------------------------
sink_port=$(free_port)
start_bg "$TMP_ROOT/sink.log" "$QUELLAN_SINK" -addr "127.0.0.1:$sink_port" -out "$TMP_ROOT/batches.jsonl"
sink_pid=$LAST_PID
wait_until 20 grep -q 'sink: listening' "$TMP_ROOT/sink.log" || fail "sink did not start: $(cat "$TMP_ROOT/sink.log")"

cat >"$TMP_ROOT/config.json" <<EOF
{"endpoint": "http://127.0.0.1:$sink_port/ingest", "start_at_end": false,
 "poll_interval_ms": 50, "batch_interval_sec": 1, "retry_base_ms": 100}
EOF

# write_lines FILE N: N lines in the styles of examples/app.log, one in five an ERROR;
# of every five lines three carry a latency: 23 ms, 1840 ms and 5003 ms.
write_lines() {
  local file=$1 n=$2 i
  for ((i = 0; i < n; i++)); do
    case $((i % 5)) in
      0) echo "2026-12-20T08:00:0$((i % 10)).100Z ERROR payment charge failed order=$i err=\"connection refused\"" ;;
      1) echo "10.0.4.21 - - [20/Dec/2026:08:00:01 +0000] \"GET /api/v1/orders HTTP/1.1\" 200 5123 \"-\" \"curl/7.88.1\" latency=23ms" ;;
      2) echo "2026-12-20T08:00:02.550Z WARN  payment gateway slow duration=1840ms provider=acme" ;;
      3) echo "10.0.4.24 - - [20/Dec/2026:08:00:05 +0000] \"POST /api/v1/payments HTTP/1.1\" 502 128 \"-\" \"okhttp/4.12\" latency=5003ms" ;;
      4) echo "2026-12-20T08:00:05.010Z INFO  payment charged order=$i amount=42.00" ;;
    esac
  done >>"$file"
}

declare -A port want_lines want_errors
for name in a b c; do
  port[$name]=$(free_port)
  : >"$TMP_ROOT/$name.log"
done
want_lines[a]=40 want_errors[a]=8
want_lines[b]=115 want_errors[b]=23
agent_pid=()
for name in a b; do
  start_bg "$TMP_ROOT/agent-$name.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config.json" \
    -logs "$TMP_ROOT/$name.log" -addr "127.0.0.1:${port[$name]}"
  agent_pid+=("$LAST_PID")
done
cat >"$TMP_ROOT/config-c.json" <<EOF
{"endpoint": "http://127.0.0.1:$sink_port/ingest", "start_at_end": false,
 "poll_interval_ms": 50, "batch_interval_sec": 1, "retry_base_ms": 100, "line_queue_size": 1}
EOF
start_bg "$TMP_ROOT/agent-c.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config-c.json" \
  -logs "$TMP_ROOT/c.log" -addr "127.0.0.1:${port[c]}"
agent_pid+=("$LAST_PID")
wait_until 20 http_get -o /dev/null "http://127.0.0.1:${port[c]}/metrics" 2>/dev/null ||
  fail "agent c does not serve /metrics: $(cat "$TMP_ROOT/agent-c.err")"
for name in a b; do
  wait_until 20 http_get -o /dev/null "http://127.0.0.1:${port[$name]}/metrics" 2>/dev/null ||
    fail "agent $name does not serve /metrics: $(cat "$TMP_ROOT/agent-$name.err")"
  write_lines "$TMP_ROOT/$name.log" "${want_lines[$name]}"
done

metric_of() { # metric_of NAME METRIC: the value on the agent's /metrics, or nothing
  http_get "http://127.0.0.1:${port[$1]}/metrics" | awk -v m="$2" '$1 == m { print $2 }'
}
metric_is() { [[ $(metric_of "$1" "$2") == "$3" ]]; }
for name in a b; do
  wait_until 30 metric_is "$name" lines_total "${want_lines[$name]}" ||
    fail "agent $name: lines_total $(metric_of "$name" lines_total), want ${want_lines[$name]}"
done

# --- promtool check metrics: nothing to report -----------------------------------------------
for name in a b; do
  http_get "http://127.0.0.1:${port[$name]}/metrics" >"$TMP_ROOT/metrics-$name.txt"
  grep -qx '# TYPE line_latency_seconds histogram' "$TMP_ROOT/metrics-$name.txt" ||
    fail "agent $name: no line_latency_seconds histogram: $(cat "$TMP_ROOT/metrics-$name.txt")"
  # Three latencies per five lines, a third of them at most 25 ms, two thirds at most 2.5 s.
  want_count=$((want_lines[$name] / 5 * 3))
  for b in '0.025 '$((want_count / 3)) '2.5 '$((want_count / 3 * 2)) '5 '$((want_count / 3 * 2)) \
    '10 '$want_count '+Inf '$want_count; do
    grep -qx "line_latency_seconds_bucket{le=\"${b% *}\"} ${b#* }" "$TMP_ROOT/metrics-$name.txt" ||
      fail "agent $name: want bucket le=${b% *} at ${b#* }: $(grep line_latency "$TMP_ROOT/metrics-$name.txt")"
  done
  grep -qx "line_latency_seconds_count $want_count" "$TMP_ROOT/metrics-$name.txt" ||
    fail "agent $name: line_latency_seconds_count, want $want_count"
  rc=0
  promtool check metrics <"$TMP_ROOT/metrics-$name.txt" >"$TMP_ROOT/lint-$name.txt" 2>&1 || rc=$?
  ((rc == 0)) && [[ ! -s $TMP_ROOT/lint-$name.txt ]] ||
    fail "agent $name: promtool check metrics exit $rc: $(cat "$TMP_ROOT/lint-$name.txt")"
  note "agent $name: promtool check metrics: clean"
done

# --- a real Prometheus scraping both -------------------------------------------------------
promtool check config "$QUELLAN_SOURCE_DIR/deploy/prometheus.yml" >/dev/null 2>&1 ||
  fail "deploy/prometheus.yml: $(promtool check config "$QUELLAN_SOURCE_DIR/deploy/prometheus.yml" 2>&1)"
prom_port=$(free_port)
cat >"$TMP_ROOT/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: quellan
    metrics_path: /metrics
    static_configs:
      - targets: ["127.0.0.1:${port[a]}", "127.0.0.1:${port[b]}"]
  - job_name: quellan-drops
    metrics_path: /metrics
    static_configs:
      - targets: ["127.0.0.1:${port[c]}"]
EOF
promtool check config "$TMP_ROOT/prometheus.yml" >/dev/null || fail "generated scrape config is invalid"
start_bg "$TMP_ROOT/prometheus.log" prometheus --config.file="$TMP_ROOT/prometheus.yml" \
  --storage.tsdb.path="$TMP_ROOT/tsdb" --web.listen-address="127.0.0.1:$prom_port" --log.level=warn
prom_pid=$LAST_PID
wait_until 60 http_get -o /dev/null "http://127.0.0.1:$prom_port/-/ready" 2>/dev/null ||
  fail "prometheus not ready: $(tail -20 "$TMP_ROOT/prometheus.log")"

# query EXPR: "instance value" per series of an instant query.
query() {
  http_get --get "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["status"] == "success", r
for s in r["data"]["result"]:
    print(s["metric"]["instance"], s["value"][1])' | sort
}
query_is() { [[ $(query "$1" 2>/dev/null) == "$2" ]]; }
expect_query() { # expect_query EXPR WANT: waits until the query answers WANT
  wait_until 60 query_is "$1" "$2" ||
    fail "query $1 answered [$(query "$1")], want [$2]"
}
want=$(printf '127.0.0.1:%s %s\n' "${port[a]}" "${want_lines[a]}" "${port[b]}" "${want_lines[b]}" | sort)
expect_query 'lines_total{job="quellan"}' "$want"
note "prometheus: lines_total per instance: $(tr '\n' ' ' <<<"$want")"
want=$(printf '127.0.0.1:%s %s\n' "${port[a]}" "${want_errors[a]}" "${port[b]}" "${want_errors[b]}" | sort)
expect_query 'level_ERROR_total{job="quellan"}' "$want"
expect_query 'sum by (instance) (quellan_lines_total{job="quellan",level="ERROR"})' "$want"
# One line in five is a 502.
expect_query 'sum by (instance) (quellan_http_lines_total{job="quellan",class="5xx"})' "$want"
# The levels and the blank lines (none here) add up to lines_total.
want=$(printf '127.0.0.1:%s %s\n' "${port[a]}" "${want_lines[a]}" "${port[b]}" "${want_lines[b]}" | sort)
expect_query 'sum by (instance) (quellan_lines_total{job="quellan"}) + on (instance) quellan_blank_lines_total' "$want"

# --- the first dropped line ----------------------------------------------------------------
# Scraped at 0 before any loss, so the increase over the window sees the first one.
expect_query 'quellan_dropped_lines_total{job="quellan-drops"}' "127.0.0.1:${port[c]} 0"
[[ -z $(query 'increase(quellan_dropped_lines_total{job="quellan-drops"}[5m]) > 0') ]] ||
  fail "increase(quellan_dropped_lines_total[5m]) > 0 before any drop"
head -n 20000 < <(yes '2026-12-20T08:00:05.010Z INFO  payment charged amount=42.00') >>"$TMP_ROOT/c.log"
dropped_on_c() { (($(metric_of c quellan_dropped_lines_total) > 0)); }
wait_until 30 dropped_on_c ||
  fail "agent c dropped no line with a queue of one: $(http_get "http://127.0.0.1:${port[c]}/metrics")"
firing() {
  [[ $(query 'increase(quellan_dropped_lines_total{job="quellan-drops"}[5m]) > 0' 2>/dev/null |
    cut -d' ' -f1) == "127.0.0.1:${port[c]}" ]]
}
wait_until 60 firing ||
  fail "increase(quellan_dropped_lines_total[5m]) > 0 answered [$(query 'increase(quellan_dropped_lines_total{job="quellan-drops"}[5m])')]"
note "prometheus: increase(quellan_dropped_lines_total[5m]) > 0 after $(metric_of c quellan_dropped_lines_total) dropped lines"
want=$(printf '127.0.0.1:%s 1\n' "${port[a]}" "${port[b]}" | sort)
expect_query 'up{job="quellan"}' "$want"

# More lines: the next scrapes follow.
write_lines "$TMP_ROOT/a.log" 10
write_lines "$TMP_ROOT/b.log" 20
want=$(printf '127.0.0.1:%s %s\n' "${port[a]}" $((want_lines[a] + 10)) "${port[b]}" $((want_lines[b] + 20)) | sort)
expect_query 'lines_total{job="quellan"}' "$want"

# The p99 latency per instance from the rate of the buckets over the last minute. The
# new lines' latencies are a third each at 23 ms, 1840 ms and 5003 ms, so the 99th
# percentile lies in the (5, 10] s bucket: 5 + (0.99 - 2/3) / (1/3) * 5 = 9.85 s.
p99_near() { # p99_near WANT: both instances answer WANT to within 1 %
  query 'histogram_quantile(0.99, rate(line_latency_seconds_bucket{job="quellan"}[1m]))' 2>/dev/null |
    awk -v want="$1" '{ n++; d = $2 - want; if (d < 0) d = -d; if (d > want / 100) bad = 1 }
      END { exit !(n == 2 && !bad) }'
}
wait_until 60 p99_near 9.85 ||
  fail "histogram_quantile(0.99, ...) answered [$(query 'histogram_quantile(0.99, rate(line_latency_seconds_bucket{job="quellan"}[1m]))')], want 9.85 for both"
note "prometheus: p99 latency per instance: $(query 'histogram_quantile(0.99, rate(line_latency_seconds_bucket{job="quellan"}[1m]))' | tr '\n' ' ')"

kill -TERM "$prom_pid"
wait_pid_exit "$prom_pid" 30 || fail "prometheus did not stop within 30 s"

# --- both agents delivered to the sink, then stop in order -----------------------------------
collectors() { sed -n 's/.*batch collector_id=\([0-9a-f]*\) .*/\1/p' "$TMP_ROOT/sink.log" | sort -u | wc -l; }
three_collectors() { (($(collectors) == 3)); }
wait_until 30 three_collectors || fail "sink saw $(collectors) collectors, want 3: $(cat "$TMP_ROOT/sink.log")"
for i in 0 1 2; do
  kill -TERM "${agent_pid[i]}"
  rc=0
  wait "${agent_pid[i]}" || rc=$?
  ((rc == 0)) || fail "agent exit status $rc"
done
for name in a b c; do
  tail -1 "$TMP_ROOT/agent-$name.err" | grep -q ' stopped$' || fail "agent $name: $(cat "$TMP_ROOT/agent-$name.err")"
done
kill -TERM "$sink_pid"
rc=0
wait "$sink_pid" || rc=$?
((rc == 0)) || fail "sink exit status $rc"
echo "PASS prometheus"
