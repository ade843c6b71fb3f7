#!/usr/bin/env bash
# Remote Write into the real engines, on loopback with their data in a temp
# dir: one agent pushes to Prometheus (remote-write receiver), to
# VictoriaMetrics, to VictoriaMetrics behind vmauth over TLS with a private CA
# and a bearer token, to a path Prometheus refuses (404), and to a listener
# that never answers. Prometheus starts only once the agent has queued several
# intervals for it: it gets every one, in order, none refused as out of order.
# At the end the engines answer with exactly the lines written, the batch went
# out every interval, and the refused requests were dropped with one log line.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries
for b in prometheus victoria-metrics vmauth openssl; do
  command -v "$b" >/dev/null || fail "$b not found (scripts/setup test installs prometheus and victoria-metrics)"
done

# --- the engines (Prometheus comes later) -------------------------------------------
vm_port=$(free_port)
start_bg "$TMP_ROOT/vm.log" victoria-metrics -storageDataPath="$TMP_ROOT/vm" \
  -httpListenAddr="127.0.0.1:$vm_port" -search.latencyOffset=0s -search.disableCache \
  -retentionPeriod=1d -loggerLevel=WARN
wait_until 60 http_get -o /dev/null "http://127.0.0.1:$vm_port/health" 2>/dev/null ||
  fail "victoria-metrics not ready: $(tail -20 "$TMP_ROOT/vm.log")"

# A private CA and a certificate for localhost; vmauth checks the token.
(cd "$TMP_ROOT" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=test-ca &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout auth.key -out auth.csr \
    -subj /CN=localhost &&
  printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >auth.ext &&
  openssl x509 -req -in auth.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 2 -out auth.pem \
    -extfile auth.ext) >/dev/null 2>&1 || fail "openssl could not make the test certificates"
token="tok-$RANDOM$RANDOM"
printf '%s\n' "$token" >"$TMP_ROOT/token"
auth_port=$(free_port)
cat >"$TMP_ROOT/auth.yml" <<EOF
users:
  - bearer_token: "$token"
    url_prefix: "http://127.0.0.1:$vm_port"
EOF
start_bg "$TMP_ROOT/vmauth.log" vmauth -auth.config="$TMP_ROOT/auth.yml" \
  -httpListenAddr="127.0.0.1:$auth_port" -tls -tlsCertFile="$TMP_ROOT/auth.pem" \
  -tlsKeyFile="$TMP_ROOT/auth.key" -loggerLevel=WARN
wait_until 30 curl -fsS --max-time 5 --cacert "$TMP_ROOT/ca.pem" -o /dev/null \
  "https://localhost:$auth_port/health" 2>/dev/null || fail "vmauth not ready: $(tail -20 "$TMP_ROOT/vmauth.log")"

# A listener that accepts connections (in its backlog) and never answers.
hang_port=$(free_port)
start_bg "$TMP_ROOT/hang.log" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
print("listening", flush=True)
time.sleep(3600)' "$hang_port"
wait_until 10 grep -q listening "$TMP_ROOT/hang.log" || fail "hanging listener did not start"

sink_port=$(free_port)
start_bg "$TMP_ROOT/sink.log" "$QUELLAN_SINK" -addr "127.0.0.1:$sink_port" -out "$TMP_ROOT/batches.jsonl"
wait_until 20 grep -q 'sink: listening' "$TMP_ROOT/sink.log" || fail "sink did not start: $(cat "$TMP_ROOT/sink.log")"

prom_port=$(free_port)
agent_port=$(free_port)
: >"$TMP_ROOT/app.log"
cat >"$TMP_ROOT/config.json" <<EOF
{"endpoint": "http://127.0.0.1:$sink_port/ingest", "logs": ["$TMP_ROOT/app.log"],
 "start_at_end": false, "poll_interval_ms": 50, "batch_interval_sec": 1,
 "retry_base_ms": 100, "retry_max_ms": 500, "http_timeout_ms": 3000,
 "dashboard_addr": "127.0.0.1:$agent_port",
 "remote_write": [
   {"url": "http://127.0.0.1:$prom_port/api/v1/write", "labels": {"env": "test"}},
   {"url": "http://127.0.0.1:$vm_port/api/v1/write", "labels": {"env": "test", "via": "direct"}},
   {"url": "https://localhost:$auth_port/api/v1/write", "labels": {"env": "test", "via": "vmauth"},
    "ca_file": "$TMP_ROOT/ca.pem", "bearer_token_file": "$TMP_ROOT/token"},
   {"url": "http://127.0.0.1:$vm_port/no/such/path", "interval_sec": 1},
   {"url": "http://127.0.0.1:$hang_port/api/v1/write"}
 ]}
EOF
"$QUELLAN_BINARY" -check -config "$TMP_ROOT/config.json" >"$TMP_ROOT/check.json" 2>"$TMP_ROOT/check.err" || true
grep -q "\"url\": \"https://localhost:$auth_port/api/v1/write\"" "$TMP_ROOT/check.json" ||
  fail "-check does not show the targets: $(cat "$TMP_ROOT/check.json")"
if grep -q "$token" "$TMP_ROOT/check.json" "$TMP_ROOT/check.err"; then fail "-check shows the token"; fi

start_bg "$TMP_ROOT/agent.err" "$QUELLAN_BINARY" -config "$TMP_ROOT/config.json"
agent_pid=$LAST_PID
agent_started_ms=$(now_ms)
wait_until 20 http_get -o /dev/null "http://127.0.0.1:$agent_port/metrics" 2>/dev/null ||
  fail "agent does not serve /metrics: $(cat "$TMP_ROOT/agent.err")"
metric() { # metric SERIES: its value on the agent's /metrics
  http_get "http://127.0.0.1:$agent_port/metrics" | awk -v m="$1" '$1 == m { print $2 }'
}
rw() { metric "quellan_remote_write_$1{url=\"$2\"${3:+,result=\"$3\"}}"; }
prom_url="http://127.0.0.1:$prom_port/api/v1/write"

# 200 lines: one in four ERROR, one in four WARN, half INFO.
write_lines() {
  local i
  for ((i = 0; i < $1; i++)); do
    case $((i % 4)) in
      0) echo "2026-12-20T08:00:00.100Z ERROR payment failed order=$i" ;;
      1) echo "2026-12-20T08:00:00.200Z WARN  payment slow order=$i" ;;
      *) echo "2026-12-20T08:00:00.300Z INFO  payment ok order=$i" ;;
    esac
  done >>"$TMP_ROOT/app.log"
}
write_lines 120

# --- Prometheus is down for a while: the agent holds its intervals ----------------
held_ok() { local q; q=$(rw queue_length "$prom_url"); [[ -n $q ]] && ((q >= 6)); }
wait_until 30 held_ok || fail "queue for Prometheus: $(rw queue_length "$prom_url"), want >= 6"
held=$(rw queue_length "$prom_url")
note "prometheus down: $held requests held"
cat >"$TMP_ROOT/prometheus.yml" <<EOF
global:
  scrape_interval: 1h
EOF
start_bg "$TMP_ROOT/prometheus.log" prometheus --config.file="$TMP_ROOT/prometheus.yml" \
  --storage.tsdb.path="$TMP_ROOT/tsdb" --web.listen-address="127.0.0.1:$prom_port" \
  --web.enable-remote-write-receiver --log.level=warn
prom_pid=$LAST_PID
prom_started_ms=$(now_ms)
drained() { [[ $(rw queue_length "$prom_url") == 0 ]]; }
wait_until 60 drained || fail "queue for Prometheus not drained: $(rw queue_length "$prom_url")"
[[ $(rw requests_total "$prom_url" dropped) == 0 ]] ||
  fail "Prometheus refused requests: $(grep -i 'remote_write' "$TMP_ROOT/agent.err")"
write_lines 80

# --- the stop: one last request with the final values to each target -------------
wait_until 30 bash -c "[[ \$(curl -fsS 'http://127.0.0.1:$agent_port/metrics' | awk '\$1 == \"lines_total\" {print \$2}') == 200 ]]" ||
  fail "agent counted $(metric lines_total) lines, want 200"
batch_lines() {
  /usr/bin/python3 -c '
import json, sys
print(max([0] + [json.loads(l)["counters"].get("lines_total", 0) for l in open(sys.argv[1])]))' "$TMP_ROOT/batches.jsonl"
}
batch_has_all() { [[ $(batch_lines) == 200 ]]; }
wait_until 30 batch_has_all || fail "the batch counted $(batch_lines) lines, want 200"
batches_before_stop=$(wc -l <"$TMP_ROOT/batches.jsonl")
stop_start=$(now_ms)
kill -TERM "$agent_pid"
rc=0
wait "$agent_pid" || rc=$?
stop_ms=$(($(now_ms) - stop_start))
((rc == 0)) || fail "agent exit status $rc: $(tail -20 "$TMP_ROOT/agent.err")"
note "agent stopped in $stop_ms ms (a target that never answers among its five)"
((stop_ms < 6000)) || fail "the stop took $stop_ms ms"

# --- every engine answers exactly what was written ------------------------------------
# q PORT EXPR: "labels value" per series of an instant query, sorted.
q() {
  http_get --get "http://127.0.0.1:$1/api/v1/query" --data-urlencode "query=$2" |
    /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)
assert r["status"] == "success", r
for s in r["data"]["result"]:
    m = s["metric"]
    print(",".join(k + "=" + m[k] for k in sorted(m)), s["value"][1])' | sort
}
host=$(hostname)
for engine in "prometheus $prom_port env=\"test\"" "victoria-metrics $vm_port via=\"direct\"" \
  "vmauth+victoria-metrics $vm_port via=\"vmauth\""; do
  read -r name port sel <<<"$engine"
  want="instance=$host,job=quellan 200"
  # An engine makes what it took searchable within a second or two.
  q_is() { [[ $(q "$1" "$2" 2>/dev/null) == "$3" ]]; }
  wait_until 30 q_is "$port" "sum by (instance, job) (quellan_lines_total{$sel})" "$want" || true
  got=$(q "$port" "sum by (instance, job) (quellan_lines_total{$sel})")
  [[ $got == "$want" ]] || fail "$name: sum(quellan_lines_total) [$got], want [$want]"
  want=$(printf 'level=ERROR 50\nlevel=INFO 100\nlevel=WARN 50\n')
  got=$(q "$port" "sum by (level) (quellan_lines_total{$sel}) > 0")
  [[ $got == "$want" ]] || fail "$name: sum by (level) [$got], want [$want]"
  note "$name: sum(quellan_lines_total) = 200, by level $(tr '\n' ' ' <<<"$got")"
done

# --- Prometheus got every held interval, in order -----------------------------------------
samples=$(http_get --get "http://127.0.0.1:$prom_port/api/v1/query" \
  --data-urlencode 'query=quellan_start_time_seconds{env="test"}[10m]' |
  /usr/bin/python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
assert len(r) == 1, r
print(" ".join(str(int(float(t) * 1000)) for t, _ in r[0]["values"]))')
read -ra ts <<<"$samples"
before=0
for ((i = 1; i < ${#ts[@]}; i++)); do
  ((ts[i] > ts[i - 1])) || fail "samples out of order: $samples"
  gap=$((ts[i] - ts[i - 1]))
  # One reading a second; a reading due during an exchange waits for it (3 s at most).
  ((gap < 4000)) || fail "a gap of $gap ms between samples: $samples"
done
for t in "${ts[@]}"; do ((t < prom_started_ms)) && before=$((before + 1)); done
((before >= held)) || fail "$before samples from before Prometheus started, want >= $held: $samples"
note "prometheus: ${#ts[@]} samples in order, $before of them held while it was down"

# --- the refused path: dropped, one log line; the batch untouched by the hang ----------------
refused=$(grep -c "no/such/path: 400 Bad Request; request dropped\|no/such/path: 404 Not Found; request dropped" "$TMP_ROOT/agent.err" || true)
((refused == 1)) || fail "want one log line for the refused path, got $refused: $(grep remote_write "$TMP_ROOT/agent.err")"
grep -q "127.0.0.1:$hang_port/api/v1/write: .*requests not sent at the stop" "$TMP_ROOT/agent.err" ||
  fail "no line for the unanswered target: $(grep remote_write "$TMP_ROOT/agent.err")"
# The batch went out once a second all along, the hanging target's exchanges
# and back-offs notwithstanding.
run_s=$(((stop_start - agent_started_ms) / 1000))
((batches_before_stop >= run_s - 1)) || fail "$batches_before_stop batches reached the sink in $run_s s"
note "batch: $batches_before_stop batches in $run_s s"
echo "PASS remote_write"
