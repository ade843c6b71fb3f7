#!/usr/bin/env bash
# The deployment files: the systemd unit passes `systemd-analyze verify` (where it
# can run) and keeps its sandbox, `make install`'s rules lay out a working tree,
# and the Kubernetes manifest parses and mounts, probes and limits as intended.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries

SRC=$QUELLAN_SOURCE_DIR
UNIT=$SRC/deploy/quellan.service

# --- systemd unit: the settings an operator relies on --------------------------
for want in 'Restart=always' 'DynamicUser=yes' 'SupplementaryGroups=adm' 'ProtectSystem=strict' \
  'NoNewPrivileges=yes' 'PrivateTmp=yes' 'ProtectHome=read-only' 'CapabilityBoundingSet=' 'StateDirectory=quellan'; do
  grep -qx -- "$want" "$UNIT" || fail "quellan.service lacks the line $want"
done
exec_line=$(grep '^ExecStart=' "$UNIT") || fail "quellan.service has no ExecStart"
[[ $exec_line =~ ^ExecStart=(/[^ ]+/quellan)\ -config\ /etc/quellan/config.json$ ]] ||
  fail "ExecStart must run the agent with -config /etc/quellan/config.json: $exec_line"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$UNIT" ||
  fail "quellan.service must reload the configuration with SIGHUP"

# verify also looks up the unit's man: documentation; it finds the built page.
mkdir -p "$TMP_ROOT/man/man8"
ln -s "$QUELLAN_BUILD_DIR/quellan.8" "$TMP_ROOT/man/man8/quellan.8"
verify_unit() { # verify_unit FILE: systemd-analyze's verdict on a unit file
  MANPATH=$TMP_ROOT/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$1" 2>&1
}

if ! command -v systemd-analyze >/dev/null; then
  note "SKIP systemd-analyze verify: systemd-analyze is not installed"
else
  probe_dir=$TMP_ROOT/probe
  mkdir -p "$probe_dir"
  printf '[Service]\nExecStart=/bin/true\n' >"$probe_dir/probe.service"
  if ! out=$(verify_unit "$probe_dir/probe.service"); then
    note "SKIP systemd-analyze verify: it cannot run here: $out"
  else
    # verify also checks that ExecStart names an executable: point it at the build.
    mkdir -p "$TMP_ROOT/unit"
    sed "s|^ExecStart=[^ ]*|ExecStart=$QUELLAN_BINARY|" "$UNIT" >"$TMP_ROOT/unit/quellan.service"
    out=$(verify_unit "$TMP_ROOT/unit/quellan.service") || fail "systemd-analyze verify: $out"
    [[ -z $out ]] || fail "systemd-analyze verify reported: $out"
    note "systemd-analyze verify: clean"
    # The sandbox stays tight: exposure 2.0 or less on systemd's 0-10 scale.
    if out=$(systemd-analyze security --offline=true --threshold=20 "$TMP_ROOT/unit/quellan.service" 2>&1); then
      note "$(grep -o 'Overall exposure level.*' <<<"$out")"
    elif grep -q 'Overall exposure level' <<<"$out"; then
      fail "sandbox exposure above 2.0: $(grep -o 'Overall exposure level.*' <<<"$out")"
    else
      note "SKIP systemd-analyze security: $(tail -1 <<<"$out")"
    fi
  fi
fi

# --- install rules ---------------------------------------------------------------
prefix=$TMP_ROOT/prefix
cmake --install "$QUELLAN_BUILD_DIR" --prefix "$prefix" >"$TMP_ROOT/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$TMP_ROOT/install.log")"
for f in bin/quellan bin/quellan-sink etc/quellan/config.json lib/systemd/system/quellan.service \
  share/doc/quellan/examples/config.json share/doc/quellan/deploy/prometheus.yml; do
  [[ -e $prefix/$f ]] || fail "make install did not install $f"
done
[[ -x $prefix/bin/quellan && -x $prefix/bin/quellan-sink ]] || fail "installed binaries are not executable"
grep -qx "ExecStart=$prefix/bin/quellan -config $prefix/etc/quellan/config.json" \
  "$prefix/lib/systemd/system/quellan.service" || fail "installed unit does not name the installed binary and configuration"
# The configuration may name secrets: readable by its owner and group only.
[[ $(stat -c %a "$prefix/etc/quellan/config.json") == 640 ]] ||
  fail "config.json installed with mode $(stat -c %a "$prefix/etc/quellan/config.json"), want 640"
if command -v systemd-analyze >/dev/null && verify_unit "$probe_dir/probe.service" >/dev/null; then
  out=$(verify_unit "$prefix/lib/systemd/system/quellan.service") || fail "installed unit: $out"
fi

# A reinstall keeps an operator's configuration.
echo '{"logs": ["/srv/app.log"]}' >"$prefix/etc/quellan/config.json"
cmake --install "$QUELLAN_BUILD_DIR" --prefix "$prefix" >"$TMP_ROOT/install.log" 2>&1 || fail "reinstall failed"
grep -q '/srv/app.log' "$prefix/etc/quellan/config.json" || fail "reinstall overwrote the configuration"

# DESTDIR staging with the /usr prefix puts the configuration in /etc.
DESTDIR=$TMP_ROOT/stage cmake --install "$QUELLAN_BUILD_DIR" --prefix /usr >"$TMP_ROOT/install.log" 2>&1 ||
  fail "DESTDIR install failed"
[[ -x $TMP_ROOT/stage/usr/bin/quellan && -f $TMP_ROOT/stage/etc/quellan/config.json ]] ||
  fail "DESTDIR install misplaced files: $(cd "$TMP_ROOT/stage" && find . -type f)"
grep -qx 'ExecStart=/usr/bin/quellan -config /etc/quellan/config.json' \
  "$TMP_ROOT/stage/usr/lib/systemd/system/quellan.service" || fail "staged unit has the wrong paths"

# The installed agent starts on the installed configuration (loopback dashboard here).
run_agent_on() { # run_agent_on CONFIG: starts, waits for the dashboard, stops; fails on errors
  local cfg=$1 port log
  port=$(free_port)
  log=$TMP_ROOT/agent-$port.log
  start_bg "$log" "$prefix/bin/quellan" -config "$cfg" -addr "127.0.0.1:$port" \
    -endpoint "http://127.0.0.1:1/ingest"
  local pid=$LAST_PID
  wait_until 20 http_get -o /dev/null "http://127.0.0.1:$port/metrics" 2>/dev/null ||
    fail "agent on $cfg did not serve /metrics: $(cat "$log")"
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  ((rc == 0)) || fail "agent on $cfg exited $rc: $(cat "$log")"
  ! grep -q 'config load error' "$log" || fail "$cfg does not load: $(cat "$log")"
  tail -1 "$log" | grep -q ' stopped$' || fail "agent on $cfg did not stop in order: $(cat "$log")"
}
cp "$SRC/deploy/config.json" "$TMP_ROOT/fresh-config.json"
# The state file goes to this test's own directory, not the host's /var/lib.
grep -q '"state_file": "/var/lib/quellan/state.json"' "$TMP_ROOT/fresh-config.json" ||
  fail "deploy/config.json must keep its state file under /var/lib/quellan (StateDirectory=quellan)"
sed -i "s|/var/lib/quellan/|$TMP_ROOT/|" "$TMP_ROOT/fresh-config.json"
run_agent_on "$TMP_ROOT/fresh-config.json"
note "install rules: binaries, unit, configuration, docs"

# --- Kubernetes manifest -----------------------------------------------------------
[[ -x /usr/bin/python3 ]] && /usr/bin/python3 -c 'import yaml' 2>/dev/null ||
  fail "/usr/bin/python3 with the yaml module is needed (python3-yaml)"
/usr/bin/python3 - "$SRC/deploy/kubernetes/daemonset.yaml" "$TMP_ROOT/k8s-config.json" <<'PY'
import json, sys, yaml

docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
kinds = {d["kind"]: d for d in docs}
def need(cond, what):
    if not cond:
        sys.exit("daemonset.yaml: " + what)

need("DaemonSet" in kinds and "ConfigMap" in kinds, "needs a DaemonSet and its ConfigMap")
ds, cm = kinds["DaemonSet"], kinds["ConfigMap"]
need(ds["apiVersion"] == "apps/v1", "DaemonSet apiVersion must be apps/v1")
def desired(obj):
    # An object's desired state: its one member besides the type and the metadata.
    (state,) = [v for k, v in obj.items() if k not in ("apiVersion", "kind", "metadata")]
    return state
ds_state = desired(ds)
template = ds_state["template"]
pod = desired(template)
need(ds_state["selector"]["matchLabels"].items() <= template["metadata"]["labels"].items(),
     "the selector must match the pod labels")
(c,) = pod["containers"]
volumes = {v["name"]: v for v in pod["volumes"]}
mounts = {m["mountPath"]: m for m in c["volumeMounts"]}

# Host logs, read-only.
need("/var/log" in mounts and mounts["/var/log"].get("readOnly") is True, "/var/log must be mounted read-only")
need(volumes[mounts["/var/log"]["name"]].get("hostPath", {}).get("path") == "/var/log", "/var/log must be the host's")

# The config file the agent is told to read is the ConfigMap's, and it is a valid config.
args = c["args"]
need("-config" in args, "the agent must get -config")
cfg_path = args[args.index("-config") + 1]
cfg_dir, cfg_file = cfg_path.rsplit("/", 1)
need(cfg_dir in mounts and "configMap" in volumes[mounts[cfg_dir]["name"]], "-config must name the mounted ConfigMap")
need(volumes[mounts[cfg_dir]["name"]]["configMap"]["name"] == cm["metadata"]["name"], "wrong ConfigMap")
cfg = json.loads(cm["data"][cfg_file])
need(all(p.startswith("/var/log/") for p in cfg["logs"]), "logs must lie under the mounted /var/log")
# The unauthenticated dashboard on the node's loopback only; lines paused, not
# dropped, when the queue is full; statuses counted only where a log marks them.
need(cfg.get("dashboard_addr", "").startswith("127.0.0.1:"), "the dashboard must listen on 127.0.0.1")
need(cfg.get("backpressure") == "pause", "backpressure must be \"pause\"")
need(cfg.get("http_status_rule") == "strict", "http_status_rule must be \"strict\"")
json.dump(cfg, open(sys.argv[2], "w"))

# Resources and probes on /metrics at the dashboard's port.
for kind in ("requests", "limits"):
    need({"cpu", "memory"} <= set(c["resources"].get(kind, {})), "resources." + kind + " needs cpu and memory")
port = int(cfg["dashboard_addr"].rsplit(":", 1)[1])
ports = {p["name"]: p["containerPort"] for p in c["ports"]}
for probe in ("livenessProbe", "readinessProbe"):
    g = c[probe]["httpGet"]
    need(g["path"] == "/metrics", probe + " must use /metrics")
    need(ports.get(g["port"], g["port"]) == port, probe + " must hit the dashboard port %d" % port)
    need(g.get("host") == cfg["dashboard_addr"].rsplit(":", 1)[0], probe + " must ask the dashboard's host")
# The state file lies in a writable mount of the node's /var/lib/quellan.
state_dir = cfg["state_file"].rsplit("/", 1)[0]
need(state_dir in mounts and not mounts[state_dir].get("readOnly"), "the state file's directory must be mounted writable")
need(volumes[mounts[state_dir]["name"]].get("hostPath", {}).get("path") == state_dir,
     "the state directory must be the node's, to outlive the pod")
sc = c["securityContext"]
need(sc.get("readOnlyRootFilesystem") is True and sc.get("allowPrivilegeEscalation") is False,
     "the container must run read-only without privilege escalation")
PY
# The ConfigMap's configuration decodes and runs (its logs need not exist here).
sed -i "s|/var/lib/quellan/|$TMP_ROOT/|" "$TMP_ROOT/k8s-config.json"
run_agent_on "$TMP_ROOT/k8s-config.json"
note "daemonset.yaml: parses; logs read-only, probes on /metrics, resources set"
echo "PASS deploy"
