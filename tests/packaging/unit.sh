#!/usr/bin/env bash
# The installed systemd unit: systemd-analyze accepts every line, its exposure
# score does not get worse, and the sandbox keeps what the statistics need
# (the system bus socket over AF_UNIX, the host's network) while shutting the
# rest.
# usage: unit.sh <build dir> <source dir>
set -euo pipefail
build=$1
. "$(dirname "$0")/missing.sh"
need systemd-analyze systemd
need python3 python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# Installed into a scratch prefix so that ExecStart names a binary that exists.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
unit=$tmp/prefix/lib/systemd/system/tarvik.service
socket=$tmp/prefix/lib/systemd/system/tarvik.socket

# verify exits 0 on unknown keys and bad values, and only says so on standard
# error: any output is a finding. The manual page is not installed system-wide
# here, so Documentation= is not followed.
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify failed"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
# The socket unit hands its listener to the service of the same name.
out=$(systemd-analyze verify --man=no "$socket" 2>&1) || fail "systemd-analyze verify of the socket failed"
[ -z "$out" ] || fail "systemd-analyze verify (socket): $out"
grep -qx 'ListenStream=127.0.0.1:9063' "$socket" || fail "socket unit does not listen on the default loopback address"
# Readiness comes from the service itself.
grep -qx 'Type=notify' "$unit" || fail "unit is not Type=notify"

# 1.4 when written. Relaxing any hardening line raises it past this.
max_exposure=14
report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
echo "$report" | tail -1
systemd-analyze security --offline=yes --threshold=$max_exposure "$unit" >/dev/null 2>&1 ||
  fail "exposure above $max_exposure/10: $(echo "$report" | tail -1)"

# Each check by name: "set" true means the protection is in force.
json=$(systemd-analyze security --offline=yes --json=short "$unit")
python3 - "$json" <<'PY' || fails=$((fails + 1))
import json, sys
checks = {c["name"]: c["set"] for c in json.loads(sys.argv[1])}
want = {
    # The statistics tool reaches systemd-resolved over /run/dbus/system_bus_socket.
    "RestrictAddressFamilies=~AF_UNIX": False,
    # Scrapes arrive over IP, so the host's network stays.
    "RestrictAddressFamilies=~AF_(INET|INET6)": False,
    "PrivateNetwork=": False,
    # Everything else an exporter does not need is shut.
    "User=/DynamicUser=": True,
    "NoNewPrivileges=": True,
    "ProtectSystem=": True,
    "ProtectHome=": True,
    "PrivateTmp=": True,
    "PrivateDevices=": True,
    "CapabilityBoundingSet=~CAP_SYS_ADMIN": True,
    "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)": True,
    "CapabilityBoundingSet=~CAP_(DAC_*|FOWNER|IPC_OWNER)": True,
    "RestrictAddressFamilies=~AF_NETLINK": True,
    "RestrictAddressFamilies=~AF_PACKET": True,
    "RestrictNamespaces=~user": True,
    "SystemCallFilter=~@privileged": True,
    "MemoryDenyWriteExecute=": True,
}
bad = [f"{name}: want set={v}, got {checks.get(name)}" for name, v in want.items() if checks.get(name) != v]
for b in bad:
    print("FAIL:", b)
sys.exit(1 if bad else 0)
PY

# The drop-in for resolvers 252 to 256 runs the service as root with one
# capability: systemd-analyze accepts it, and it costs what its comment says
# (1.9), no more.
dropin=$2/packaging/examples/tarvik-resolved-monitor-root.conf
mkdir -p "$tmp/with-dropin"
{ cat "$unit"; echo; cat "$dropin"; } >"$tmp/with-dropin/tarvik.service"
out=$(systemd-analyze verify --man=no "$tmp/with-dropin/tarvik.service" 2>&1) || fail "systemd-analyze verify with the drop-in failed"
[ -z "$out" ] || fail "systemd-analyze verify with the drop-in: $out"
dropin_report=$(systemd-analyze security --offline=yes "$tmp/with-dropin/tarvik.service" 2>&1) || true
echo "with the root drop-in: $(echo "$dropin_report" | tail -1)"
systemd-analyze security --offline=yes --threshold=19 "$tmp/with-dropin/tarvik.service" >/dev/null 2>&1 ||
  fail "exposure with the drop-in above 1.9/10: $(echo "$dropin_report" | tail -1)"
grep -q 'rates the packaged unit 1.4 and' "$dropin" && grep -q 'the unit with this drop-in 1.9' "$dropin" ||
  fail "the drop-in's comment does not give the scores measured here"
grep -qx 'CapabilityBoundingSet=CAP_DAC_OVERRIDE' "$dropin" || fail "the drop-in keeps more than CAP_DAC_OVERRIDE"

# The only writable place is the log directory the service logs into by default.
grep -qx 'LogsDirectory=velk-exporter' "$unit" || fail "LogsDirectory=velk-exporter missing"
grep -qx 'ProtectSystem=strict' "$unit" || fail "ProtectSystem is not strict"
grep -qx 'CapabilityBoundingSet=' "$unit" || fail "capability bounding set not emptied"
grep -q '^ReadWritePaths=' "$unit" && fail "unit opens more than the log directory for writing"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "no [Install] target"

if [ "$fails" -ne 0 ]; then echo "$fails failure(s)"; exit 1; fi
echo "unit: all checks passed"
