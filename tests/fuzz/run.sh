#!/usr/bin/env bash
# Runs every harness for SECONDS over a working copy of its seed corpus; fails on the first finding.
# Usage: run.sh BUILD_DIR SECONDS. FUZZ_SEED fixes libFuzzer's random seed (0, the default: a new one
# each run); the short run in `make test` uses a fixed seed, so a finding there shows again on a rerun.
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for harness in fuzz_peer_messages fuzz_names fuzz_conn_info fuzz_http_head fuzz_page_log fuzz_service_answer; do
  mkdir -p "$work/$harness"
  seeds="$here/corpus/${harness#fuzz_}"
  log="$work/$harness.log"
  if "$build/$harness" -max_total_time="$seconds" -seed="${FUZZ_SEED:-0}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/$harness-" "$work/$harness" "$seeds" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $harness: $runs executions, no findings"
  else
    echo "fuzz: $harness FAILED"
    tail -40 "$log"
    status=1
  fi
done
exit $status
