#!/usr/bin/env bash
# The Debian package: built by cpack from this build tree, declares its library
# dependencies and its conffile, installs cleanly with dpkg -i, the installed
# binary answers --help-long, nothing is started without a running systemd, and
# dpkg --purge leaves no trace.
# usage: deb.sh <build dir> <source dir>
set -euo pipefail
build=$1
. "$(dirname "$0")/missing.sh"
need cpack cmake
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
# cpack's dependency scan runs file(1) on what it packs.
need file file
need readelf binutils
tmp=$(mktemp -d)
installed=
cleanup() {
  if [ -n "$installed" ]; then dpkg --purge tarvik >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }

# cpack first brings the build tree up to date; keep that to two jobs.
(cd "$build" && CMAKE_BUILD_PARALLEL_LEVEL=2 cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || {
  cat "$tmp/cpack.log"
  fail "cpack -G DEB"
  exit 1
}
debs=("$tmp"/out/tarvik_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  fail "expected one tarvik_*.deb, got: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
echo "built $(basename "$deb")"

# Dependencies as dpkg-shlibdeps found them in the binary's NEEDED entries, and
# the libraries the binary opens at run time: the bus client library, the
# TLS, crypto (both in libssl3) and crypt libraries, and libzstd.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed -e 's/^ *//' -e 's/ .*//')
for lib in libc6 libyaml-0-2 libzstd1 zlib1g libssl3 libcrypt1 libsystemd0; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# The C++ runtime and fmt (libfmt9 on Debian 12, libfmt10 on 13) are part of
# the binary: a package that still asks for them has a binary that maps them.
carried=$(grep -xE 'libstdc\+\+6|libgcc-s1|libfmt[0-9]+' <<<"$names" || true)
[ -z "$carried" ] || fail "Depends has $(paste -sd' ' <<<"$carried"), which the binary should carry: $depends"
# The resolver is only suggested: apt installs what a package recommends, and
# installing systemd-resolved points the host's /etc/resolv.conf at its stub.
[ "$(dpkg-deb -f "$deb" Suggests)" = "systemd-resolved" ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"
[ -z "$(dpkg-deb -f "$deb" Recommends)" ] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"
for field in Pre-Depends Depends; do
  if sed 's/[,|]/\n/g' <<<"$(dpkg-deb -f "$deb" "$field")" | grep -qE '^ *systemd-resolved( |$)'; then
    fail "$field names systemd-resolved: $(dpkg-deb -f "$deb" "$field")"
  fi
done
ok "control fields"

# What apt itself would do with the package, recommendations on as they are
# by default, on a host that has no systemd-resolved: nothing that takes over
# its resolver comes along.
if dpkg-query -W -f='${Status}' systemd-resolved 2>/dev/null | grep -q 'install ok installed'; then
  echo "note: systemd-resolved is installed here, so apt's plan cannot show whether the package would bring it"
elif sim=$(apt-get -s -o APT::Install-Recommends=true install "$deb" 2>&1); then
  grep -q '^Inst tarvik ' <<<"$sim" || fail "apt-get -s install: no tarvik in its plan:"$'\n'"$sim"
  brought=$(grep -E '^Inst (systemd-resolved|resolvconf|openresolv) ' <<<"$sim" || true)
  if [ -n "$brought" ]; then
    fail "apt install of the package would bring a resolver: $brought"
  else
    ok "apt install brings $(grep -c '^Inst ' <<<"$sim") package(s), no resolver"
  fi
else
  fail "apt-get -s install $deb:"$'\n'"$sim"
fi

dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = "/etc/velk-exporter/tarvik.yaml" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$tmp/control/$script" ] || fail "$script missing or not executable"
  sh -n "$tmp/control/$script" || fail "$script syntax"
done

expected="./etc/velk-exporter/tarvik.yaml
./usr/bin/tarvik
./usr/lib/systemd/system/tarvik.service
./usr/lib/systemd/system/tarvik.socket
./usr/share/bash-completion/completions/tarvik
./usr/share/doc/tarvik/examples/50-tarvik-resolved-monitor.rules
./usr/share/doc/tarvik/examples/tarvik-resolved-monitor-root.conf
./usr/share/man/man1/tarvik.1.gz
./usr/share/zsh/vendor-completions/_tarvik"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package contents:"$'\n'"$actual"
dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/bin/tarvik --config=/etc/velk-exporter/tarvik.yaml' "$tmp/root/usr/lib/systemd/system/tarvik.service" ||
  fail "unit ExecStart: $(grep ExecStart "$tmp/root/usr/lib/systemd/system/tarvik.service")"
readelf -S "$tmp/root/usr/bin/tarvik" | grep -q '\.symtab' && fail "binary not stripped"
ok "package contents"

# The real installation needs root and must not clobber a tarvik the machine
# already has.
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: package built and inspected; installing it with dpkg -i needs root"
  [ "$fails" -eq 0 ] || exit 1
  exit 77
fi
if dpkg-query -W -f='${Status}' tarvik 2>/dev/null | grep -qv 'not-installed'; then
  echo "SKIP: a tarvik package is already installed here; not replacing it"
  [ "$fails" -eq 0 ] || exit 1
  exit 77
fi

installed=yes
if dpkg -i "$deb" >"$tmp/dpkg-i.log" 2>&1; then ok "dpkg -i"; else cat "$tmp/dpkg-i.log"; fail "dpkg -i"; fi
[ "$(dpkg-query -W -f='${Status}' tarvik)" = "install ok installed" ] || fail "status: $(dpkg-query -W -f='${Status}' tarvik)"
grep -iE 'warning|error' "$tmp/dpkg-i.log" && fail "dpkg -i printed warnings"

if [ "$(command -v tarvik)" = /usr/bin/tarvik ] && tarvik --help-long >"$tmp/help" 2>/dev/null &&
   grep -q -- '--config="/etc/velk-exporter/tarvik.yaml"' "$tmp/help"; then
  ok "installed tarvik answers --help-long"
else
  fail "installed tarvik --help-long: $(cat "$tmp/help")"
fi
[ -f /etc/velk-exporter/tarvik.yaml ] || fail "conffile not installed"
if have man man-db; then
  man -w tarvik >/dev/null 2>&1 || fail "man cannot find tarvik(1)"
fi
if have systemd-analyze systemd; then
  out=$(systemd-analyze verify /usr/lib/systemd/system/tarvik.service 2>&1) || fail "systemd-analyze verify"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi

# Enabled for the next boot, started only where systemd runs.
if have deb-systemd-helper init-system-helpers; then
  [ -L /etc/systemd/system/multi-user.target.wants/tarvik.service ] || fail "unit not enabled: no multi-user.target.wants link"
  [ -f /var/lib/systemd/deb-systemd-helper-enabled/tarvik.service.dsh-also ] || fail "deb-systemd-helper keeps no state for the unit"
fi
if [ ! -d /run/systemd/system ]; then
  if pgrep -f '^/usr/bin/tarvik( |$)' >/dev/null; then fail "service started without systemd"; fi
fi

# A locally changed conffile survives a reinstallation.
echo "# local change" >>/etc/velk-exporter/tarvik.yaml
dpkg -i --force-confold "$deb" >"$tmp/dpkg-re.log" 2>&1 || { cat "$tmp/dpkg-re.log"; fail "reinstall"; }
grep -qx '# local change' /etc/velk-exporter/tarvik.yaml || fail "reinstall overwrote the edited configuration"

# The log as systemd lays it out for DynamicUser=: the real directory under
# /var/log/private, reached through a symlink. Purging removes both, but only
# where this test made them: an existing log directory belongs to someone.
fake_logs=
if [ ! -e /var/log/velk-exporter ] && [ ! -L /var/log/velk-exporter ] && [ ! -e /var/log/private/velk-exporter ]; then
  fake_logs=yes
  mkdir -p /var/log/private/velk-exporter
  touch /var/log/private/velk-exporter/tarvik.log /var/log/private/velk-exporter/tarvik.log.1
  ln -s private/velk-exporter /var/log/velk-exporter
fi

if dpkg --purge tarvik >"$tmp/dpkg-P.log" 2>&1; then ok "dpkg --purge"; else cat "$tmp/dpkg-P.log"; fail "dpkg --purge"; fi
installed=
for path in /usr/bin/tarvik /usr/lib/systemd/system/tarvik.service /etc/velk-exporter \
            /etc/systemd/system/multi-user.target.wants/tarvik.service /etc/systemd/system/tarvik.service \
            /var/lib/systemd/deb-systemd-helper-enabled/tarvik.service.dsh-also \
            /var/lib/systemd/deb-systemd-helper-masked/tarvik.service; do
  { [ -e "$path" ] || [ -L "$path" ]; } && fail "left behind after purge: $path"
done
if [ -n "$fake_logs" ]; then
  for path in /var/log/velk-exporter /var/log/private/velk-exporter; do
    { [ -e "$path" ] || [ -L "$path" ]; } && fail "log left behind after purge: $path"
  done
fi
dpkg-query -W tarvik >/dev/null 2>&1 && [ "$(dpkg-query -W -f='${Status}' tarvik)" != "unknown ok not-installed" ] &&
  fail "dpkg still knows tarvik: $(dpkg-query -W -f='${Status}' tarvik)"

if [ "$fails" -ne 0 ]; then echo "$fails failure(s)"; exit 1; fi
echo "deb: all checks passed"
