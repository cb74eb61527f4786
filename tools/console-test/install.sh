#!/usr/bin/env bash
# Installs playwright-core from the lockfile into node_modules here; does nothing when it is there.
# No browser is downloaded: the tests drive Debian's /usr/bin/chromium.
set -euo pipefail
cd "$(dirname "$0")"
want=$(/usr/bin/python3 -c 'import json; print(json.load(open("package-lock.json"))["packages"]["node_modules/playwright-core"]["version"])')
have=$(/usr/bin/python3 -c 'import json; print(json.load(open("node_modules/playwright-core/package.json"))["version"])' 2>/dev/null || true)
[ "$want" = "$have" ] && exit 0
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >&2
