# Helpers for the operations scripts in tests/process and tests/load (sourced, not a test itself):
# locations of the built binaries, free loopback ports, waiting with deadlines,
# and stopping only the processes a script started, by PID.

QUELLAN_SOURCE_DIR=${QUELLAN_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
QUELLAN_BUILD_DIR=${QUELLAN_BUILD_DIR:-$QUELLAN_SOURCE_DIR/build}
QUELLAN_BINARY=${QUELLAN_BINARY:-$QUELLAN_BUILD_DIR/quellan}
QUELLAN_SINK=${QUELLAN_SINK:-$(dirname "$QUELLAN_BINARY")/quellan-sink}

STARTED_PIDS=()
TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/quellan-e2e-XXXXXX")

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "--- $*" >&2; }

# Stops every process this script started, newest first, then removes the temp dir.
cleanup() {
  local i pid
  for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${STARTED_PIDS[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait_pid_exit "$pid" 15 || kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$TMP_ROOT"
}
trap cleanup EXIT

# Starts a command in the background with stdout+stderr in $2; sets LAST_PID.
start_bg() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  LAST_PID=$!
  STARTED_PIDS+=("$LAST_PID")
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_until SECONDS CMD...: runs CMD every 100 ms until it succeeds or time runs out.
wait_until() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.1
  done
}

# wait_pid_exit PID SECONDS: true once PID is gone (reaped when it is our child).
wait_pid_exit() {
  local deadline=$(($(now_ms) + $2 * 1000))
  while kill -0 "$1" 2>/dev/null; do
    # A child that has exited but is not reaped still answers kill -0.
    if [[ $(ps -o stat= -p "$1" 2>/dev/null) == Z* ]]; then break; fi
    (($(now_ms) < deadline)) || return 1
    sleep 0.05
  done
  wait "$1" 2>/dev/null || true
  return 0
}

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  # Below the kernel's ephemeral range, so no client socket of a test running
  # beside this one takes it in the meantime.
  /usr/bin/python3 -c '
import os, random, socket
r = random.Random(os.getpid())
for _ in range(2000):
    p = r.randrange(20000, 32000)
    s = socket.socket(socket.AF_INET6)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    try:
        s.bind(("::", p))
    except OSError:
        continue
    finally:
        s.close()
    print(p)
    break
'
}

http_get() { curl -fsS --max-time 5 "$@"; }

require_binaries() {
  [[ -x $QUELLAN_BINARY ]] || fail "agent not built: $QUELLAN_BINARY"
  [[ -x $QUELLAN_SINK ]] || fail "sink not built: $QUELLAN_SINK"
}
