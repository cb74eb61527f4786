#!/usr/bin/env bash
# The console tests as ctest runs them: install what is missing, then node's own test runner.
#   run.sh [TEST_FILE...]   (default: console.test.mjs)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bash "$here/install.sh"
cd "$here"
[ $# -gt 0 ] || set -- console.test.mjs
exec node --test --test-reporter=spec "$@"
