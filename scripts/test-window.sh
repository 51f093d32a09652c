#!/usr/bin/env bash
# Drives the real window under a virtual X server and a private session bus with
# WebKitWebDriver: bridge, terminals, close and destruction, updates, floods.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$PWD/build/mirevolt
[[ -x $binary ]] || { echo "test-window: $binary missing: run scripts/build.sh" >&2; exit 1; }
export MIREVOLT_BINARY=$binary
timeout 900 scripts/with-xvfb.sh node --test --test-concurrency=1 --test-reporter=spec \
  tests/window/window.test.mjs tests/window/updater.test.mjs tests/window/flood.test.mjs \
  tests/window/shell.test.mjs tests/window/agent-folders.test.mjs \
  tests/window/panels.test.mjs
