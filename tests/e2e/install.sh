#!/usr/bin/env bash
# Installs the e2e tests' node packages (puppeteer-core only; it drives the system's Chromium and the
# application's own web engine, so no browser is downloaded). Does nothing when they are in place.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
