#!/usr/bin/env bash
# Cross-builds the program for 32-bit ARM (armhf) with warnings as errors, runs the unit tests
# under qemu-user, and prints the size of the stripped armhf program. On the target, time_t,
# size_t, long and the alignment of 64-bit values differ from amd64, and there is no 128-bit
# integer: the unit tests are what catches code that assumes otherwise.
#
# The whole tree is configured, but only the unit tests, the fuzz targets' corpus replays (the
# parsers of lengths and counts, where 32-bit sizes bite), the program and the template tool are
# built and run; the integration tests need peers on the host and are not run under the emulator.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --armhf

jobs=$(nproc)
build=build-armhf

echo "== armhf cross build"
# Optimised as the packages are, but without debug information: it adds nothing to a test run
# under the emulator and nearly doubles the compile time. CMake reads the toolchain file only
# when it creates the build directory and would warn about it on every later run.
cmake -S . -B "$build" -G Ninja --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DZARN_WERROR=ON >/dev/null
# Every fuzz/<name>.cmake defines the target <name>, here linked with the corpus replay main.
fuzz_targets=()
for f in fuzz/*.cmake; do
  [ -e "$f" ] && fuzz_targets+=("$(basename "$f" .cmake)")
done
cmake --build "$build" -j "$jobs" --target unit_tests zarn-mqtt zarn-template "${fuzz_targets[@]}"

echo "== unit tests and corpus replays under qemu-arm"
# The emulator runs the tests several times slower than the host does.
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 -L 'unit|corpus')

stripped="$build/zarn-mqtt.stripped"
arm-linux-gnueabihf-strip -o "$stripped" "$build/src/zarn-mqtt"
echo "armhf zarn-mqtt stripped: $(stat -c %s "$stripped") bytes"
