#!/usr/bin/env bash
# Event flood benchmark of the desktop window: `bench/event_flood.sh BUILD_DIR [MiB]`.
# Needs Xvfb, node and the e2e tests' node packages (installed here when missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build/release}"
bash "$root/tests/e2e/install.sh"
exec node "$root/bench/event_flood.mjs" "$build/shell/vantelo" "${2:-2048}"
