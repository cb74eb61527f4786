#!/usr/bin/env bash
# clang-format with the root's .clang-format over the C++ files git tracks.
# Usage: scripts/format.sh          rewrites every file that differs
#        scripts/format.sh --check  changes nothing; lists the files that differ and fails if any
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

case "${1:-}" in
  "")
    git ls-files -z '*.cpp' '*.h' | xargs -0 -P "$jobs" -n 8 clang-format -i
    ;;
  --check)
    differ=$(git ls-files -z '*.cpp' '*.h' |
             xargs -0 -P "$jobs" -I{} sh -c 'clang-format "$1" | cmp -s "$1" - || echo "$1"' _ {} | sort)
    if [ -n "$differ" ]; then
      echo "clang-format: these files differ from .clang-format's style (scripts/format.sh rewrites them):"
      printf '  %s\n' $differ
      exit 1
    fi
    echo "clang-format: every file is in style"
    ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac
