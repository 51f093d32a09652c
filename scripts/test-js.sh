#!/usr/bin/env bash
# Pure front-end logic under Node's own test runner. The hooks let a test import any module of
# the page, also one whose imports reach the terminal library under lib/.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
files=(tests/js/*.test.js tests/js/*.test.mjs)
((${#files[@]})) || exit 0
node --import ./tests/js/load-frontend.mjs --test "${files[@]}"
