#!/usr/bin/env bash
# The cloud link in the real window: sign-in through the loopback callback against the cloud
# stand-in, the key in a real keyring on the test's own session bus, a restart, a workspace window.
# Then a relay terminal and a dispatch run on the stand-in's paired instance.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$PWD/build/mirevolt
runner=$PWD/build/tests/cloud_standin_runner
for f in "$binary" "$runner"; do
  [[ -x $f ]] || { echo "test-window-cloud: $f missing: run scripts/build.sh" >&2; exit 1; }
done
command -v gnome-keyring-daemon >/dev/null || { echo "test-window-cloud: gnome-keyring-daemon is not installed" >&2; exit 1; }
export MIREVOLT_BINARY=$binary MIREVOLT_STANDIN_RUNNER=$runner
timeout 600 scripts/with-xvfb.sh node --test --test-concurrency=1 --test-reporter=spec tests/window/cloud.test.mjs tests/window/relay.test.mjs tests/window/dispatch.test.mjs
