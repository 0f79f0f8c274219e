#!/usr/bin/env python3
"""Checks the Grafana dashboard: valid JSON, every exported series on some
panel, panels that do not overlap, and PromQL that Prometheus accepts.

usage: dashboard.py docs/grafana-dashboard.json
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The series tarvik exports: (metric, value of label type or None). The
# resolved_* families come with the D-Bus source (those of the resolver's
# Monitor interface where the resolver allows them), the probe's with a probe,
# the query stream's with query_monitor.
SERIES = [
    ("cache_info", "size"), ("cache_info", "hits"), ("cache_info", "misses"),
    ("dns_sec_info", "secure"), ("dns_sec_info", "insecure"), ("dns_sec_info", "bogus"),
    ("dns_sec_info", "Indeterminate"),
    ("exporter_status", None),
    ("transactions_info", "current"), ("transactions_info", "total"),
    ("resolved_up", None), ("resolved_settings_info", None), ("resolved_dnssec_supported", None),
    ("resolved_dns_servers", None), ("resolved_current_dns_server_info", None),
    ("resolved_fallback_dns_server_in_use", None), ("resolved_link_settings_info", None),
    ("resolved_link_dnssec_supported", None), ("resolved_link_dns_servers", None),
    ("resolved_link_default_route", None), ("resolved_link_current_dns_server_info", None),
    ("resolved_probe_duration_seconds_bucket", None), ("resolved_probe_results_total", None),
    ("resolved_probe_authenticated_total", None), ("resolved_probe_last_success_timestamp_seconds", None),
    ("resolved_transaction_timeouts_total", None), ("resolved_transaction_timeouts_served_stale_total", None),
    ("resolved_failed_responses_total", None), ("resolved_failed_responses_served_stale_total", None),
    ("resolved_server_info", None), ("resolved_server_dnssec_supported", None), ("resolved_server_failed_attempts", None),
    ("resolved_server_received_udp_fragment_max_bytes", None), ("resolved_server_packet_anomaly", None),
    ("resolved_queries_total", None), ("resolved_query_rcode_failures_total", None),
    ("resolved_query_questions_total", None), ("resolved_query_dnssec_failures_total", None),
    ("resolved_query_monitor_up", None), ("resolved_query_monitor_reconnects_total", None),
    ("resolved_query_monitor_dropped_messages_total", None),
]

# Grafana substitutes these before the query reaches Prometheus.
GRAFANA_VARS = {"$__rate_interval": "2m", "$__range": "6h", "$__interval": "1m", "$job": "tarvik", "$instance": ".*"}


def main(path):
    failures = []
    try:
        with open(path, encoding="utf-8") as f:
            dash = json.load(f)
    except (OSError, json.JSONDecodeError) as e:
        print(f"FAIL {path}: {e}")
        return 1

    panels = dash.get("panels", [])
    exprs = []
    ids = set()
    cells = {}
    for p in panels:
        title = p.get("title", "?")
        if p.get("id") in ids:
            failures.append(f"panel id {p.get('id')} used twice")
        ids.add(p.get("id"))
        g = p["gridPos"]
        if g["x"] + g["w"] > 24:
            failures.append(f"panel {title!r} is wider than the grid")
        for x in range(g["x"], g["x"] + g["w"]):
            for y in range(g["y"], g["y"] + g["h"]):
                if (x, y) in cells:
                    failures.append(f"panel {title!r} overlaps {cells[(x, y)]!r}")
                    break
                cells[(x, y)] = title
            else:
                continue
            break
        refs = [t.get("refId") for t in p.get("targets", [])]
        if not refs:
            failures.append(f"panel {title!r} has no query")
        if len(refs) != len(set(refs)):
            failures.append(f"panel {title!r} repeats a refId")
        exprs += [(title, t["expr"]) for t in p.get("targets", [])]

    for metric, typ in SERIES:
        if typ is None:
            pattern = re.compile(re.escape(metric) + r"(\{|\b)")
        else:
            pattern = re.compile(re.escape(metric) + r"\{[^}]*\btype=\"" + re.escape(typ) + r"\"")
        if not any(pattern.search(e) for _, e in exprs):
            failures.append(f"no panel shows {metric}" + (f'{{type="{typ}"}}' if typ else ""))

    promtool = shutil.which("promtool")
    if promtool is None and os.environ.get("CI") in ("true", "1"):
        # scripts/deps installs it: in CI, queries left unparsed are a failure.
        failures.append("promtool not found (package prometheus; CI=true, and scripts/deps installs it)")
    elif promtool is None:
        print("note: promtool not found (package prometheus): queries not parsed")
    else:
        # Every query as a recording rule: promtool parses each one.
        with tempfile.TemporaryDirectory() as tmp:
            rules = os.path.join(tmp, "rules.yml")
            groups = {"groups": [{"name": "dashboard", "rules": []}]}
            for i, (title, e) in enumerate(exprs):
                for var, value in GRAFANA_VARS.items():
                    e = e.replace(var, value)
                groups["groups"][0]["rules"].append({"record": f"dashboard:q{i}", "expr": e})
            with open(rules, "w", encoding="utf-8") as f:
                json.dump(groups, f)  # JSON is YAML
            r = subprocess.run([promtool, "check", "rules", rules], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("promtool rejects a query:\n" + r.stdout + r.stderr)

    for f in failures:
        print("FAIL", f)
    print(f"{len(panels)} panels, {len(exprs)} queries, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
