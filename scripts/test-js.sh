#!/usr/bin/env bash
# Pure front-end logic under Node's own test runner.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(tests/js/*.test.js tests/js/*.test.mjs)
((${#files[@]})) || exit 0
node --test "${files[@]}"
