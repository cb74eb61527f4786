#!/usr/bin/env bash
# The console test as ctest runs it: install what is missing, then node's own test runner.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/install.sh"
cd "$here"
exec node --test --test-reporter=spec console.test.mjs
