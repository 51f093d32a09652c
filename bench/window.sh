#!/usr/bin/env bash
# The window's figures under a virtual display: the flood path (argument: raw bytes, default
# 512 MiB) beside the bare and service paths, then memory and keystroke latency.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$PWD/build/mirevolt
[[ -x $binary ]] || { echo "bench: $binary missing: run scripts/build.sh" >&2; exit 1; }
export MIREVOLT_BINARY=$binary
scripts/with-xvfb.sh node bench/window_path.mjs "${1:-536870912}"
scripts/with-xvfb.sh node bench/window_memory.mjs
MODE=full scripts/with-xvfb.sh node bench/window_memory.mjs
