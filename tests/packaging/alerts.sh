#!/usr/bin/env bash
# The example alerting rules load in Prometheus and fire (or stay quiet) on the
# series in alerts_test.yml.
# usage: alerts.sh <source dir>
set -euo pipefail
src=$1
. "$(dirname "$0")/missing.sh"
need promtool prometheus
promtool check rules "$src/docs/alerts.yml"
promtool test rules "$src/tests/packaging/alerts_test.yml"
