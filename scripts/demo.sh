#!/usr/bin/env bash
# Installs what is missing, builds, and shows the program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zarn-mqtt

bin=build/src/zarn-mqtt
echo "\$ zarn-mqtt --help"
"$bin" --help || true
echo "\$ zarn-mqtt --version"
"$bin" --version || true
