#!/usr/bin/env bash
# `make bench`: every benchmark against the release build in BUILD_DIR.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build/release}"
bash "$here/throughput.sh" "$build"
if [ -x "$build/shell/vantelo" ] && command -v Xvfb >/dev/null; then
  bash "$here/event_flood.sh" "$build"
fi
