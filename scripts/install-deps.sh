#!/usr/bin/env bash
# Installs the Debian packages that a tier of the build and its tests needs:
#   native  the host toolchain, the portable suite and its native peers, clang-tidy and clang-format,
#           and the MinGW cross compiler whose headers clang-tidy reads the Windows code with
#           (`make check`; no Wine)
#   all     everything: the fuzzers, the MinGW cross build, Wine and its virtual displays, the
#           browser tests, the screen viewer and the fault suite (`make test`, `make run`)
# Idempotent and non-interactive; does nothing when all of them are present.
# Usage: scripts/install-deps.sh [native|all]   (default: all)
set -euo pipefail

native=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
  python3-websockets python3-aiohttp openssl ca-certificates
  clang-tidy clang-format
  g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 libz-mingw-w64-dev
)
rest=(
  wine wine64 xvfb xauth xdotool x11-utils imagemagick
  clang libclang-rt-14-dev
  chromium
  x11vnc websockify novnc ffmpeg
  nftables iproute2 faketime
  osslsigncode
)

case "${1:-all}" in
  native) packages=("${native[@]}") ;;
  all) packages=("${native[@]}" "${rest[@]}") ;;
  *) echo "usage: $0 [native|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
