#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Idempotent: it asks apt only
# when a package is missing.
#
# With --package it also installs what building and checking the Debian package takes.
# With --armhf it also sets up the cross build for 32-bit ARM (scripts/cross-test.sh): the armhf
# architecture in dpkg, the cross compilers, qemu-user to run the armhf test program, and the
# armhf builds of the libraries the program links. Headers without an architecture (Boost,
# nlohmann-json) serve both builds.
set -euo pipefail

armhf=0
package=0
for arg in "$@"; do
  case "$arg" in
    --armhf) armhf=1 ;;
    --package) package=1 ;;
    *)
      echo "usage: $0 [--armhf] [--package]" >&2
      exit 2
      ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libhidapi-dev libusb-1.0-0-dev nlohmann-json3-dev libboost-dev libssl-dev libfmt-dev libsystemd-dev
  libncurses-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  mosquitto mosquitto-clients microsocks openssl
  tmux hyperfine time
)
if [ "$package" -eq 1 ]; then
  # Building the Debian package (scripts/package.sh) and checking it (scripts/package-check.sh).
  packages+=(dpkg-dev debhelper fakeroot help2man lintian man-db systemd)
fi
if [ "$armhf" -eq 1 ]; then
  # libsystemd-dev in both architectures: the program links libsystemd to tell the service
  # manager when it is ready.
  packages+=(crossbuild-essential-armhf qemu-user libsystemd-dev)
  for p in libhidapi-dev libusb-1.0-0-dev libssl-dev libfmt-dev libgtest-dev libgmock-dev \
      libsystemd-dev libncurses-dev libsqlite3-dev; do
    packages+=("$p:armhf")
  done
fi

# Whether package $1 ("name" for the machine's own architecture, or "name:arch") is installed.
# Once two architectures are enabled, a bare name also matches the other architecture's package.
native_arch=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$name" != "$1" ] || arch=$native_arch
  local status
  status=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null) || return 1
  grep -Eq "^install ok installed ($arch|all)\$" <<<"$status"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# Node.js with npm serves the WebSocket test broker. Some machines carry a Node.js build that
# bundles npm (and conflicts with Debian's npm package): only ask for what is not there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

if [ "$armhf" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "install-deps: adding the armhf architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebSocket test broker (aedes) comes from the npm registry, pinned by its lock file.
wsbroker="$(dirname "$0")/../tests/integration/wsbroker"
if [ -f "$wsbroker/package-lock.json" ] && ! cmp -s "$wsbroker/package-lock.json" "$wsbroker/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "install-deps: installing the WebSocket test broker"
  (cd "$wsbroker" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
fi
