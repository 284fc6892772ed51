#!/usr/bin/env bash
# Builds the Debian package for amd64 or armhf (default: this machine's architecture) into
# dist/, checks it with lintian (errors fail, warnings are shown) and prints its size.
#
# dpkg-buildpackage works in the source tree and writes its results beside it, so the tree is
# copied into a scratch directory first: the checkout stays clean, nothing lands next to it, and
# two builds can run at the same time. The package build skips the tests (nocheck): they run in
# scripts/test.sh.
#
# Usage: scripts/package.sh [amd64|armhf]
#   JOBS=N           the build's parallelism (default 2)
#   DEBUG_SYMBOLS=1  compile with debug information and keep the -dbgsym package in dist/ too
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build_arch=$(dpkg --print-architecture)
arch=${1:-$build_arch}
case $arch in
  amd64 | armhf) ;;
  *)
    echo "usage: $0 [amd64|armhf]" >&2
    exit 2
    ;;
esac

if [ "$arch" = "$build_arch" ]; then
  "$root"/scripts/install-deps.sh --package
else
  "$root"/scripts/install-deps.sh --package --armhf
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarn-mqtt-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
src=$scratch/zarn-mqtt
mkdir "$src"

# The files a commit of the tree would hold (tracked or new, not ignored): no build directories,
# no node_modules. Outside a checkout, everything but the usual build output.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude='./build*' --exclude=./dist --exclude='./obj-*' \
    --exclude=node_modules -cf - . | tar -xf - -C "$src"
fi

profiles=nocheck
args=(-b -us -uc)
if [ "$arch" != "$build_arch" ]; then
  profiles=cross,nocheck
  args+=(-a"$arch")
fi
args+=(-P"$profiles")

# For armhf this machine may lack two build dependencies that have stand-ins: the cross
# compiler also finds the build machine's Boost headers (the same for every architecture), and
# debian/rules falls back to the build machine's pkg-config when pkg-config:armhf is missing.
# Anything else missing stops the build.
if ! unmet=$(cd "$src" && dpkg-checkbuilddeps -a"$arch" -P"$profiles" 2>&1); then
  unmet=$(sed -n 's/.*Unmet build dependencies: //p' <<<"$unmet")
  rest=$(tr ' ' '\n' <<<"$unmet" | sed -e '/^$/d' -e '/^(.*)$/d' |
    grep -vxE "(pkg-config|libboost-dev)(:$arch)?" || true)
  if [ "$arch" = "$build_arch" ] || [ -n "$rest" ]; then
    echo "package: unmet build dependencies: $unmet" >&2
    exit 1
  fi
  echo "package: note: building without $unmet (stand-ins: the build machine's Boost headers" \
    "and pkg-config)" >&2
  args+=(-d)
fi

# Debug information makes the build about 30% slower (the units with Boost.Beast and OpenSSL
# most) and feeds only the -dbgsym package: GCC generates the same code with or without -g.
build_options="nocheck parallel=${JOBS:-2}"
if [ "${DEBUG_SYMBOLS:-0}" != 1 ]; then
  build_options+=" noddebs"
  export DEB_CFLAGS_STRIP=-g DEB_CXXFLAGS_STRIP=-g
fi

start=$SECONDS
echo "== dpkg-buildpackage ${args[*]}"
mkdir -p "$root/dist"
log=$root/dist/zarn-mqtt_$arch.build.log
# Each line of the log starts with the seconds since the start, to see where the time goes.
(cd "$src" && DEB_BUILD_OPTIONS="$build_options" dpkg-buildpackage "${args[@]}") 2>&1 |
  while IFS= read -r line; do printf '%4d %s\n' $((SECONDS - start)) "$line"; done >"$log" || {
  tail -n 60 "$log" >&2
  echo "package: dpkg-buildpackage failed (last 60 lines above; all of it in $log)" >&2
  exit 1
}
echo "   built in $((SECONDS - start)) s"

version=$(cd "$src" && dpkg-parsechangelog -SVersion)
deb=zarn-mqtt_${version}_$arch.deb
rm -f "$root"/dist/zarn-mqtt_*_"$arch".deb "$root"/dist/zarn-mqtt-dbgsym_*_"$arch".deb
cp "$scratch/$deb" "$root/dist/"
# The detached debug symbols, for reading the cores of field machines.
dbgsym=zarn-mqtt-dbgsym_${version}_$arch.deb
if [ -f "$scratch/$dbgsym" ]; then cp "$scratch/$dbgsym" "$root/dist/"; fi

echo "== lintian $deb"
lintian --fail-on error --display-info "$root/dist/$deb"

echo "== dist/$deb: $(stat -c %s "$root/dist/$deb") bytes" \
  "(installed: $(dpkg-deb -f "$root/dist/$deb" Installed-Size) KiB)"
