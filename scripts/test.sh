#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test, then builds and runs
# the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

echo "== tests"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== unit tests under ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
  -DZARN_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 300 -L unit)

echo "== HID link and listener tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
  -DZARN_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests
(cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 300 -L unit \
  -R '^(ZarnbusUsbTest|ListenerTest|HubsimTest)\.')

echo "== all tests passed"
