#!/usr/bin/env bash
# The page in headless Chromium against the browser test host.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(tests/browser/*.spec.mjs)
((${#files[@]})) || exit 0
scripts/build.sh --target mirevolt_test_host cloud_standin_runner >/dev/null
node --test --test-concurrency=1 "${files[@]}"
