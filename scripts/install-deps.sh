#!/usr/bin/env bash
# Installs what building, testing and the demo need on Debian 12. Idempotent: it asks apt only
# when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libhidapi-dev libusb-1.0-0-dev nlohmann-json3-dev libboost-dev libssl-dev libfmt-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  mosquitto mosquitto-clients microsocks openssl
  tmux hyperfine time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js with npm serves the WebSocket test broker. Some machines carry a Node.js build that
# bundles npm (and conflicts with Debian's npm package): only ask for what is not there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WebSocket test broker (aedes) comes from the npm registry, pinned by its lock file.
wsbroker="$(dirname "$0")/../tests/integration/wsbroker"
if [ -f "$wsbroker/package-lock.json" ] && ! cmp -s "$wsbroker/package-lock.json" "$wsbroker/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "install-deps: installing the WebSocket test broker"
  (cd "$wsbroker" && npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json node_modules/.installed-lock.json)
fi
