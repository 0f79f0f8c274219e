#!/usr/bin/env bash
# cmake --install into a scratch prefix: every file lands where it belongs and
# works from there (binary, manual page, completions, unit, example
# configuration), and the example configuration starts the service cleanly.
# usage: install_tree.sh <build dir> <source dir>
set -euo pipefail
build=$1
src=$2
. "$(dirname "$0")/missing.sh"
need python3 python3
need curl curl
tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
ok() { echo "ok: $*"; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# What a plain installation holds, and nothing else.
expected="bin/tarvik
lib/systemd/system/tarvik.service
lib/systemd/system/tarvik.socket
share/bash-completion/completions/tarvik
share/doc/tarvik/tarvik.yaml
share/man/man1/tarvik.1.gz
share/zsh/vendor-completions/_tarvik"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" = "$expected" ]; then ok "file list"; else fail "file list:"$'\n'"$actual"; fi

bin=$prefix/bin/tarvik
if "$bin" --help-long 2>/dev/null | grep -q -- '--config='; then ok "installed binary answers --help-long"; else fail "--help-long"; fi

# The manual page is the binary's own, compressed, and renders.
man=$prefix/share/man/man1/tarvik.1.gz
if gzip -t "$man" && cmp -s <(gzip -dc "$man") <("$bin" --help-man 2>/dev/null); then
  ok "manual page matches --help-man"
else
  fail "manual page differs from --help-man or is not gzip"
fi
if have man man-db && have col bsdextrautils; then
  rendered=$(MANWIDTH=80 man -l "$man" 2>/dev/null | col -b)
  for word in NAME SYNOPSIS OPTIONS --config --use_ratelimit --enable-default-prom-reg; do
    grep -q -- "$word" <<<"$rendered" || fail "rendered manual page lacks $word"
  done
  ok "manual page renders"
fi

# bash: the installed script completes option names through the binary.
reply=$(bash -c '
  source "$1"
  COMP_WORDS=("$2" --con); COMP_CWORD=1
  _tarvik_completion
  printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/tarvik" "$bin")
if grep -qx -- '--config' <<<"$reply"; then ok "bash completion"; else fail "bash completion of --con gave: $reply"; fi
reg=$(bash -c 'source "$1"; complete -p tarvik' _ "$prefix/share/bash-completion/completions/tarvik")
grep -q -- '-F _tarvik_completion' <<<"$reg" || fail "bash completion not registered for tarvik: $reg"

zfile=$prefix/share/zsh/vendor-completions/_tarvik
if [ "$(head -1 "$zfile")" != "#compdef tarvik" ]; then fail "zsh completion lacks #compdef tarvik"; fi
if have zsh zsh; then
  if zsh -n "$zfile"; then ok "zsh completion parses"; else fail "zsh completion syntax"; fi
fi

# The unit runs the binary of this prefix.
unit=$prefix/lib/systemd/system/tarvik.service
if grep -qx "ExecStart=$bin --config=/etc/velk-exporter/tarvik.yaml" "$unit"; then
  ok "unit ExecStart"
else
  fail "unit ExecStart: $(grep ExecStart "$unit")"
fi

# The example configuration names every key with its default.
example=$prefix/share/doc/tarvik/tarvik.yaml
cmp -s "$example" "$src/packaging/tarvik.yaml" || fail "installed example differs from packaging/tarvik.yaml"
while read -r key value; do
  if grep -qE "^ *${key}: ${value}\$" "$example"; then :; else fail "example lacks '$key: $value'"; fi
done <<'KEYS'
level debug
log_path /var/log/velk-exporter/tarvik.log
max_size 10MB
max_age 168h
address 127.0.0.1
port 9063
metricsPath /metrics
statistics_source auto
scrape_uri ""
insecure false
KEYS
grep -qE '^log:$' "$example" || fail "example lacks the log: mapping"

# Started with the example (log path and port moved into the scratch dir), both
# reads of the file succeed and the service answers.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s|^  log_path: .*|  log_path: $tmp/log/tarvik.log|" -e "s|^port: .*|port: $port|" "$example" >"$tmp/tarvik.yaml"
"$bin" --config="$tmp/tarvik.yaml" >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/metrics" >"$tmp/metrics" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if grep -qx 'exporter_status 1' "$tmp/metrics" 2>/dev/null; then ok "service answers with the example"; else fail "no metrics from the service"; fi
kill -TERM "$pid"
wait "$pid" || fail "service exited with status $?"
pid=
grep -q 'CommonConfig file loaded' "$tmp/stderr" || fail "first read of the example failed: $(cat "$tmp/stderr")"
if grep -qE 'Failed to (parse|unpack|read|open) config' "$tmp/stderr" "$tmp/log/tarvik.log"; then
  fail "the example does not decode cleanly: $(grep -hE 'Failed to (parse|unpack|read|open) config' "$tmp/stderr" "$tmp/log/tarvik.log")"
fi

if [ "$fails" -ne 0 ]; then echo "$fails failure(s)"; exit 1; fi
echo "install tree: all checks passed"
