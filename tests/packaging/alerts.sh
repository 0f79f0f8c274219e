#!/usr/bin/env bash
# The example alerting rules load in Prometheus and fire (or stay quiet) on the
# series in alerts_test.yml.
# usage: alerts.sh <source dir>
set -euo pipefail
src=$1
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool not found (Debian package prometheus; scripts/deps installs it)"
  exit 77
fi
promtool check rules "$src/docs/alerts.yml"
promtool test rules "$src/tests/packaging/alerts_test.yml"
