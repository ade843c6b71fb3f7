#!/usr/bin/env bash
# The Debian package: built from this build tree by scripts/mkdeb (or the one QUELLAN_DEB
# names, as `make deb` builds it), its metadata and contents, lintian, the man page against
# the usage listing and README's key table, the maintainer scripts' systemd actions, and an
# install, upgrade and removal in a throw-away root whose agent runs on the shipped config.
set -euo pipefail
source "$(dirname "$0")/../ops-lib.bash"
require_binaries

SRC=$QUELLAN_SOURCE_DIR
for tool in dpkg-deb dpkg-shlibdeps lintian readelf objcopy ldd gzip man; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done
as_root=() # how dpkg runs against the throw-away root: as root, or as a faked root
if (($(id -u) != 0)); then
  command -v fakeroot >/dev/null || fail "fakeroot is missing (scripts/setup installs it)"
  touch "$TMP_ROOT/fakeroot.state"
  as_root=(fakeroot -i "$TMP_ROOT/fakeroot.state" -s "$TMP_ROOT/fakeroot.state" --)
fi

# --- the package -------------------------------------------------------------------
if [[ -n ${QUELLAN_DEB:-} ]]; then
  DEB=$QUELLAN_DEB
  DBGDEB=$(dirname "$DEB")/$(basename "$DEB" | sed 's/^quellan_/quellan-dbgsym_/')
else
  bash "$SRC/scripts/mkdeb" "$QUELLAN_BUILD_DIR" "$TMP_ROOT/out" >"$TMP_ROOT/mkdeb.log" 2>&1 ||
    fail "scripts/mkdeb: $(cat "$TMP_ROOT/mkdeb.log")"
  # (A development tree links without --as-needed, as make deb's release build does not;
  # dpkg-shlibdeps's note on that says nothing about the package.)
  ! grep 'warning' "$TMP_ROOT/mkdeb.log" | grep -v 'could avoid a useless dependency' ||
    fail "scripts/mkdeb warned: $(cat "$TMP_ROOT/mkdeb.log")"
  VERSION=$(cat "$QUELLAN_BUILD_DIR/quellan-version.txt")
  ARCH=$(dpkg --print-architecture)
  DEB=$TMP_ROOT/out/quellan_${VERSION}_${ARCH}.deb
  DBGDEB=$TMP_ROOT/out/quellan-dbgsym_${VERSION}_${ARCH}.deb
fi
[[ -f $DEB && -f $DBGDEB ]] || fail "no package at $DEB and $DBGDEB"
VERSION=$(dpkg-deb -f "$DEB" Version)
ARCH=$(dpkg-deb -f "$DEB" Architecture)
[[ $(basename "$DEB") == "quellan_${VERSION}_${ARCH}.deb" ]] || fail "package file name $(basename "$DEB") does not carry its version"
[[ $ARCH == "$(dpkg --print-architecture)" ]] || fail "Architecture $ARCH"
[[ $(dpkg-deb -f "$DEB" Package) == quellan ]] || fail "Package is not quellan"

# --- contents: files, modes, owners ------------------------------------------------
dpkg-deb -c "$DEB" | awk '{ print $1, $2, $6 }' >"$TMP_ROOT/contents"
want_entry() { # want_entry MODE PATH: the package holds PATH with MODE, owned by root
  grep -qxF -e "$1 root/root ./$2" "$TMP_ROOT/contents" || fail "package lacks $1 root/root $2: $(grep -F "$2" "$TMP_ROOT/contents")"
}
want_entry -rwxr-xr-x usr/bin/quellan
want_entry -rwxr-xr-x usr/bin/quellan-sink
want_entry -rw-r----- etc/quellan/config.json
want_entry -rw-r--r-- lib/systemd/system/quellan.service
want_entry -rw-r--r-- usr/share/man/man8/quellan.8.gz
want_entry -rw-r--r-- usr/share/man/man1/quellan-sink.1.gz
want_entry -rw-r--r-- usr/share/doc/quellan/copyright
want_entry -rw-r--r-- usr/share/doc/quellan/changelog.gz
want_entry -rw-r--r-- usr/share/doc/quellan/operations.md
want_entry -rw-r--r-- usr/share/doc/quellan/README.md
want_entry -rw-r--r-- usr/share/doc/quellan/security.md
! grep -v ' root/root ' "$TMP_ROOT/contents" || fail "files not owned by root:root"
! grep -E -e "^-.{7}w" "$TMP_ROOT/contents" || fail "world-writable files"
! grep -E 'usr/lib/debug|\.a$|/include/|_test$|_bench$' "$TMP_ROOT/contents" || fail "build leftovers in the package"

X=$TMP_ROOT/extract
dpkg-deb -R "$DEB" "$X"
cmp -s "$X/etc/quellan/config.json" "$SRC/deploy/config.json" || fail "the shipped config is not deploy/config.json"
# The shipped and the example configuration: the unauthenticated dashboard on
# loopback only, lines paused rather than dropped when the queue is full, and a
# status counted only where a log marks it as one.
for cfg in "$X/etc/quellan/config.json" "$SRC/examples/config.json"; do
  /usr/bin/python3 - "$cfg" 2>"$TMP_ROOT/choices.err" <<'PY' || fail "$cfg: $(cat "$TMP_ROOT/choices.err")"
import json, sys
c = json.load(open(sys.argv[1]))
want = {"backpressure": "pause", "http_status_rule": "strict"}
bad = [k for k, v in want.items() if c.get(k) != v]
if not str(c.get("dashboard_addr", "")).startswith("127.0.0.1:"):
    bad.append("dashboard_addr")
if bad:
    sys.exit(", ".join(bad))
PY
done
[[ $(cat "$X/DEBIAN/conffiles") == /etc/quellan/config.json ]] || fail "conffiles: $(cat "$X/DEBIAN/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $X/DEBIAN/$script ]] || fail "maintainer script $script missing or not executable"
  sh -n "$X/DEBIAN/$script" || fail "$script is not valid sh"
done
grep -qx "ExecStart=/usr/bin/quellan -config /etc/quellan/config.json" "$X/lib/systemd/system/quellan.service" ||
  fail "the packaged unit does not run the packaged agent on the packaged config"
zcat "$X/usr/share/doc/quellan/changelog.gz" | head -1 | grep -qF "quellan ($VERSION) " || fail "changelog version is not $VERSION"

# Stripped, with the symbols in quellan-dbgsym under each binary's build ID; small.
sanitized=0
for bin in quellan quellan-sink; do
  f=$X/usr/bin/$bin
  ! readelf -S "$f" | grep -qE '\.(symtab|debug_info)' || fail "$bin is not stripped"
  readelf -d "$f" | grep -qE 'NEEDED.*lib(a|t)san' && sanitized=1
done
agent_bytes=$(stat -c %s "$X/usr/bin/quellan")
sink_bytes=$(stat -c %s "$X/usr/bin/quellan-sink")
note "stripped sizes: agent $agent_bytes bytes, sink $sink_bytes bytes"
if ((sanitized == 0)); then
  ((agent_bytes < 3 * 1024 * 1024)) || fail "the packaged agent is $agent_bytes bytes, not under 3 MB"
fi
DX=$TMP_ROOT/extract-dbgsym
dpkg-deb -R "$DBGDEB" "$DX"
[[ $(dpkg-deb -f "$DBGDEB" Package) == quellan-dbgsym && $(dpkg-deb -f "$DBGDEB" Version) == "$VERSION" ]] ||
  fail "the debug package is not quellan-dbgsym $VERSION"
[[ $(dpkg-deb -f "$DBGDEB" Depends) == "quellan (= $VERSION)" ]] || fail "quellan-dbgsym Depends: $(dpkg-deb -f "$DBGDEB" Depends)"
ids=()
for bin in quellan quellan-sink; do
  id=$(readelf -n "$X/usr/bin/$bin" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
  debug=$DX/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ -f $debug ]] || fail "no debug file for $bin (build ID $id)"
  readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "$debug holds no debug information"
  ids+=("$id")
done
[[ $(dpkg-deb -f "$DBGDEB" Build-Ids) == "${ids[*]}" ]] || fail "Build-Ids: $(dpkg-deb -f "$DBGDEB" Build-Ids)"
note "contents, modes, conffiles, debug symbols: as intended"

# --- Depends: every library the binaries link, each from the package that holds it ----
depends=$(dpkg-deb -f "$DEB" Depends)
dep_names=" $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
for bin in quellan quellan-sink; do
  for needed in $(readelf -d "$X/usr/bin/$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    lib=$(ldd "$X/usr/bin/$bin" | awk -v n="$needed" '$1 == n && $2 == "=>" { print $3 }')
    [[ -n $lib ]] || fail "$bin needs $needed, which does not resolve here"
    owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null) ||
      fail "$bin needs $lib, which no package holds"
    owner=${owner%%:*}
    [[ $dep_names == *" $owner "* ]] || fail "Depends lacks $owner (for $needed of $bin): $depends"
  done
done
note "Depends: $depends"

# --- lintian ------------------------------------------------------------------------
lintian_out=$(lintian --fail-on error --display-info "$DEB" "$DBGDEB" 2>&1 | { grep -v 'running with root privileges' || true; }) ||
  fail "lintian reports errors: $lintian_out"
note "lintian: ${lintian_out:-no tags}"

# --- the man page: every option of the usage listing, every key of README's table ---
man_text=$(MANWIDTH=200 man --warnings -l "$X/usr/share/man/man8/quellan.8.gz" 2>"$TMP_ROOT/man.err")
[[ ! -s $TMP_ROOT/man.err ]] || fail "man reports: $(cat "$TMP_ROOT/man.err")"
usage=$("$X/usr/bin/quellan" -h 2>&1) || fail "-h exited non-zero"
options=$(sed -n 's/^  -\([a-z-]*\).*/\1/p' <<<"$usage")
[[ -n $options ]] || fail "no options in the usage listing: $usage"
readme_options=$(sed -n 's/^| `-\([a-z-]*\)`.*/\1/p' "$SRC/README.md")
for o in $options; do
  grep -qE "^ +-$o( |$)" <<<"$man_text" || fail "quellan(8) lacks the option -$o"
  grep -qx -- "$o" <<<"$readme_options" || fail "README's option table lacks -$o"
done
keys=$(awk '/^\| key \| default \| clamp when used \|$/ { t = 1; next } t && /^\|---/ { next }
            t && /^\| `/ { split($0, c, "`"); print c[2]; next } t { exit }' "$SRC/README.md")
[[ $(wc -l <<<"$keys") -ge 12 ]] || fail "README's key table not found or short: $keys"
for k in $keys; do
  grep -qE "^ +$k( |$)" <<<"$man_text" || fail "quellan(8) lacks the key $k"
  # A key the agent decodes refuses a value of some wrong JSON type; an unknown key is
  # ignored whatever its value. (The invalid port ends an accepted run at once.)
  decoded=0
  for value in '{}' '[]' '"x"' '1.5' 'true'; do
    printf '{"%s": %s}' "$k" "$value" >"$TMP_ROOT/probe.json"
    out=$(timeout 20 "$X/usr/bin/quellan" -config "$TMP_ROOT/probe.json" -addr 127.0.0.1:99999 \
      -endpoint http://127.0.0.1:1/ingest 2>&1) && rc=0 || rc=$?
    if ((rc == 1)) && grep -q 'config load error' <<<"$out"; then
      decoded=1
      break
    fi
  done
  ((decoded)) || fail "README lists the key $k, which the agent does not decode: $out"
done
for cfg in "$SRC/deploy/config.json" "$SRC/examples/config.json"; do
  for k in $(/usr/bin/python3 -c 'import json, sys; print("\n".join(json.load(open(sys.argv[1]))))' "$cfg"); do
    grep -qx "$k" <<<"$keys" || fail "$cfg uses the key $k, which README's table lacks"
  done
done
note "quellan(8): every option and key; README's tables match the agent"

# --- maintainer scripts: systemd actions on install, upgrade and removal --------------
# Run against a running systemd that is not there: stubs for systemctl and the helpers
# log their calls, and /run/systemd/system exists only in a private mount namespace.
stubs=$TMP_ROOT/stubs
mkdir -p "$stubs"
for cmd in systemctl deb-systemd-helper deb-systemd-invoke dpkg-statoverride chgrp chmod; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$TMP_ROOT/calls" >"$stubs/$cmd"
  chmod +x "$stubs/$cmd"
done
# A private mount namespace: as root directly, otherwise in a user namespace.
if (($(id -u) == 0)); then private_ns=(unshare --mount); else private_ns=(unshare --mount --map-root-user); fi
run_script() { # run_script SCRIPT ARGS...: the script's stubbed systemd calls, one per line
  : >"$TMP_ROOT/calls"
  "${private_ns[@]}" sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    PATH="$0:$PATH" exec "$@"' "$stubs" "$X/DEBIAN/$1" "${@:2}" >/dev/null 2>&1 ||
    return 1
  grep -E '^(systemctl|deb-systemd-invoke)' "$TMP_ROOT/calls" || true
}
if ! "${private_ns[@]}" sh -c 'mount -t tmpfs tmpfs /run' 2>/dev/null; then
  note "SKIP maintainer scripts' systemd actions: no private mount namespace here"
else
  want_calls() { # want_calls "what" "expected calls" SCRIPT ARGS...
    local what=$1 want=$2 got
    shift 2
    got=$(run_script "$@") || fail "$what: $1 failed"
    [[ $got == "$want" ]] || fail "$what: want [$want], got [$got]"
  }
  want_calls "install" $'systemctl --system daemon-reload\ndeb-systemd-invoke start quellan.service' postinst configure
  want_calls "upgrade" $'systemctl --system daemon-reload\ndeb-systemd-invoke restart quellan.service' postinst configure 0.0.1
  want_calls "upgrade (old prerm)" "" prerm upgrade "$VERSION"
  want_calls "removal" "deb-systemd-invoke stop quellan.service" prerm remove
  want_calls "removal (postrm)" "systemctl --system daemon-reload" postrm remove
  grep -qx 'deb-systemd-helper mask quellan.service' "$TMP_ROOT/calls" || fail "postrm remove does not mask the unit"
  DPKG_ROOT=/nonexistent want_calls "install into another root" "" postinst configure
  note "maintainer scripts: start on install, restart on upgrade, stop on removal"
fi

# --- install, run, upgrade, remove in a throw-away root --------------------------------
R=$TMP_ROOT/root
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers"
touch "$R/var/lib/dpkg/available"
# The root's package database holds this host's packages that Depends names, so that dpkg
# checks Depends against them; the agent then runs on this host's libraries.
: >"$R/var/lib/dpkg/status"
for dep in $dep_names; do
  dpkg-query -s "$dep" >>"$R/var/lib/dpkg/status" 2>/dev/null || fail "$dep is not installed here"
  echo >>"$R/var/lib/dpkg/status"
  touch "$R/var/lib/dpkg/info/$(dpkg-query -W -f '${binary:Package}' "$dep").list"
done
rdpkg() { # dpkg on the throw-away root; maintainer scripts run with DPKG_ROOT set
  "${as_root[@]}" dpkg --root="$R" --force-script-chrootless --force-not-root --log="$TMP_ROOT/dpkg.log" "$@" \
    </dev/null >>"$TMP_ROOT/dpkg.out" 2>&1 || fail "dpkg $*: $(tail -20 "$TMP_ROOT/dpkg.out")"
}
rstat() { "${as_root[@]}" stat -c "$1" "$R$2"; }
status_of() { dpkg-query --admindir="$R/var/lib/dpkg" -W -f '${db:Status-Abbrev}${Version}' quellan 2>/dev/null || true; }

rdpkg -i "$DEB"
[[ $(status_of) == "ii $VERSION" ]] || fail "after install: $(status_of)"
[[ $(rstat '%a %U:%G' /etc/quellan/config.json) == "640 root:adm" ]] ||
  fail "installed config is $(rstat '%a %U:%G' /etc/quellan/config.json), not 640 root:adm"
[[ $(readlink "$R/etc/systemd/system/multi-user.target.wants/quellan.service") == /lib/systemd/system/quellan.service ]] ||
  fail "the unit is not enabled in the root"
[[ $("$R/usr/bin/quellan" -version) == "quellan $VERSION ("*")" ]] || fail "-version: $("$R/usr/bin/quellan" -version)"

# The installed agent on the shipped configuration, posting to the installed sink.
sink_port=$(free_port)
start_bg "$TMP_ROOT/sink.log" "$R/usr/bin/quellan-sink" -addr "127.0.0.1:$sink_port"
sink_pid=$LAST_PID
wait_until 10 grep -q 'listening' "$TMP_ROOT/sink.log" || fail "installed sink did not listen: $(cat "$TMP_ROOT/sink.log")"
port=$(free_port)
start_bg "$TMP_ROOT/agent.log" "$R/usr/bin/quellan" -config "$R/etc/quellan/config.json" \
  -addr "127.0.0.1:$port" -endpoint "http://127.0.0.1:$sink_port/ingest"
agent_pid=$LAST_PID
wait_until 20 http_get -o "$TMP_ROOT/metrics.txt" "http://127.0.0.1:$port/metrics" 2>/dev/null ||
  fail "installed agent did not serve /metrics: $(cat "$TMP_ROOT/agent.log")"
grep -q '^collector_uptime_seconds ' "$TMP_ROOT/metrics.txt" || fail "/metrics: $(cat "$TMP_ROOT/metrics.txt")"
# The shipped batch interval is 5 s: the first batch arrives within a few intervals.
wait_until 30 grep -q '^.* batch collector_id=' "$TMP_ROOT/sink.log" || fail "no batch reached the sink: $(cat "$TMP_ROOT/agent.log")"
kill -TERM "$agent_pid"
rc=0
wait "$agent_pid" || rc=$?
((rc == 0)) || fail "installed agent exited $rc: $(cat "$TMP_ROOT/agent.log")"
tail -1 "$TMP_ROOT/agent.log" | grep -q ' stopped$' || fail "installed agent did not stop in order: $(cat "$TMP_ROOT/agent.log")"
kill -TERM "$sink_pid"
wait "$sink_pid" || fail "installed sink did not stop cleanly: $(cat "$TMP_ROOT/sink.log")"
note "install: agent runs on the shipped config, batches reach the installed sink"

# Upgrades: one whose config is unchanged keeps the edited file without a question;
# one whose config changed keeps it too (--force-confold, as unattended upgrades run) and
# leaves the new one beside it.
repack() { # repack VERSION [NEW_CONFIG]: this package as another version
  local dir=$TMP_ROOT/repack-$1
  rm -rf "$dir"
  cp -a "$X" "$dir"
  sed -i "s/^Version: .*/Version: $1/" "$dir/DEBIAN/control"
  [[ -z ${2:-} ]] || printf '%s\n' "$2" >"$dir/etc/quellan/config.json"
  dpkg-deb --root-owner-group --build "$dir" "$TMP_ROOT/quellan_$1.deb" >/dev/null
}
edited='{"logs": ["/srv/app/edited.log"], "batch_interval_sec": 7}'
printf '%s\n' "$edited" >"$R/etc/quellan/config.json"
repack "$VERSION+1"
rdpkg -i "$TMP_ROOT/quellan_$VERSION+1.deb"
[[ $(status_of) == "ii $VERSION+1" ]] || fail "after upgrade: $(status_of)"
[[ $(cat "$R/etc/quellan/config.json") == "$edited" ]] || fail "the upgrade replaced the edited config"
[[ $(rstat '%a %U:%G' /etc/quellan/config.json) == "640 root:adm" ]] || fail "upgrade: config is $(rstat '%a %U:%G' /etc/quellan/config.json)"
repack "$VERSION+2" '{"logs": ["/var/log/*.log"]}'
rdpkg --force-confold -i "$TMP_ROOT/quellan_$VERSION+2.deb"
[[ $(cat "$R/etc/quellan/config.json") == "$edited" ]] || fail "an upgrade with a new config replaced the edited one"
[[ -f $R/etc/quellan/config.json.dpkg-dist ]] || fail "the new config was not left beside the edited one"
rm "$R/etc/quellan/config.json.dpkg-dist"
note "upgrade: the edited config is kept"

# Removal keeps the config and masks the unit; purge leaves nothing of the package.
rdpkg -r quellan
[[ $(status_of) == "rc $VERSION+2" ]] || fail "after removal: $(status_of)"
[[ ! -e $R/usr/bin/quellan && ! -e $R/lib/systemd/system/quellan.service ]] || fail "removal left the agent or the unit"
[[ -f $R/etc/quellan/config.json ]] || fail "removal took the config (only purge should)"
[[ $(readlink "$R/etc/systemd/system/quellan.service") == /dev/null ]] || fail "removal did not mask the unit"
# Positions kept by the unit (StateDirectory= with DynamicUser=): purge takes them.
"${as_root[@]}" sh -c 'mkdir -p "$1/var/lib/private/quellan" && echo "{}" >"$1/var/lib/private/quellan/state.json" &&
  ln -s private/quellan "$1/var/lib/quellan"' sh "$R"
rdpkg -P quellan
[[ ! -e $R/var/lib/quellan && ! -L $R/var/lib/quellan && ! -e $R/var/lib/private/quellan ]] ||
  fail "purge left /var/lib/quellan"
[[ -z $(status_of) || $(status_of) == "pn"* ]] || fail "after purge: $(status_of)"
left=$(cd "$R" && find . ! -type d ! -path './var/lib/dpkg/*')
[[ -z $left ]] || fail "purge left: $left"
note "removal and purge: clean"

# --- the packaged unit passes systemd-analyze verify (where it can run) --------------
if ! command -v systemd-analyze >/dev/null; then
  note "SKIP systemd-analyze verify: not installed"
else
  mkdir -p "$TMP_ROOT/unit"
  sed "s|^ExecStart=/usr/bin/quellan|ExecStart=$X/usr/bin/quellan|" "$X/lib/systemd/system/quellan.service" \
    >"$TMP_ROOT/unit/quellan.service"
  printf '[Service]\nExecStart=/bin/true\n' >"$TMP_ROOT/unit/probe.service"
  if ! out=$(SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$TMP_ROOT/unit/probe.service" 2>&1); then
    note "SKIP systemd-analyze verify: it cannot run here: $out"
  else
    # verify also looks up the unit's man: documentation, here in the package's pages.
    out=$(MANPATH=$X/usr/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$TMP_ROOT/unit/quellan.service" 2>&1) || fail "systemd-analyze verify: $out"
    [[ -z $out ]] || fail "systemd-analyze verify reported: $out"
    note "systemd-analyze verify: clean"
  fi
fi
echo "PASS deb"
