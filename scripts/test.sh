#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test and a short soak of
# the publisher, then builds and runs the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer (with a leak-checked run of the program itself), the unit tests
# under ThreadSanitizer, and a short fuzzing run; then cross-builds for armhf and runs the unit
# tests under qemu-arm, builds the armhf programs once more as a Release build (-O3) with
# warnings as errors, and builds the Debian packages for both architectures, installing and
# checking the amd64 one on this machine.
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

echo "== soak, short: publish while hubs come and go, answer badly and the broker restarts"
ZARN_BUILD_DIR="$root/build" bench/soak.sh --short

echo "== unit tests under ASan+UBSan, and the program under LeakSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
  -DZARN_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests zarn-mqtt hubsim
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 300 -L 'unit|leak')

echo "== unit tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_WERROR=ON \
  -DZARN_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_tests
(cd build-tsan && ctest --output-on-failure -j "$jobs" --timeout 300 -L unit)

echo "== fuzz smoke (clang + libFuzzer, ASan+UBSan)"
# Every fuzz/<name>.cmake defines the target <name> with its corpus in fuzz/corpus/<name>.
fuzz_targets=()
for f in fuzz/*.cmake; do
  [ -e "$f" ] && fuzz_targets+=("$(basename "$f" .cmake)")
done
fuzz_probe=$(mktemp -d)
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang not installed: skipped"
elif ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o "$fuzz_probe/probe" 2>/dev/null; then
  echo "libFuzzer does not link with this clang: skipped"
elif [ ${#fuzz_targets[@]} -gt 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_FUZZ=ON -DZARN_SANITIZE=address,undefined >/dev/null
  cmake --build build-fuzz -j "$jobs" --target "${fuzz_targets[@]}"
  fuzz_secs=${ZARN_FUZZ_SECONDS:-20}
  for t in "${fuzz_targets[@]}"; do
    # New inputs go to a scratch directory: the committed corpus stays as it is.
    work=$(mktemp -d)
    echo "-- $t (${fuzz_secs}s)"
    if ! build-fuzz/fuzz/"$t" -max_total_time="$fuzz_secs" -timeout=10 -rss_limit_mb=1024 \
        -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$root/build-fuzz/$t-" \
        "$work" "fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1; then
      tail -n 40 "build-fuzz/$t.log"
      rm -rf "$work" "$fuzz_probe"
      echo "fuzz target $t failed; see build-fuzz/$t.log"
      exit 1
    fi
    grep -E '^stat::number_of_executed_units' "build-fuzz/$t.log" || true
    rm -rf "$work"
  done
fi
rm -rf "$fuzz_probe"

echo "== armhf: cross build, unit tests under qemu-arm"
scripts/cross-test.sh

echo "== armhf: Release build of the programs with warnings as errors"
# g++ warns of some code only at -O3, which no build above uses. One architecture is enough:
# armhf warns of all that amd64 does and more (in Beast's inflater). The programs only, to keep
# the step short.
cmake -S . -B build-armhf-release -G Ninja --no-warn-unused-cli \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DCMAKE_BUILD_TYPE=Release \
  -DZARN_WERROR=ON -DZARN_TESTS=OFF >/dev/null
cmake --build build-armhf-release -j "$jobs"

echo "== Debian packages for amd64 and armhf, the amd64 one installed and checked"
scripts/package.sh amd64
scripts/package.sh armhf
# It installs the package: as root.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" scripts/package-check.sh

echo "== all tests passed"
