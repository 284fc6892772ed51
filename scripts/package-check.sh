#!/usr/bin/env bash
# Installs the package built by scripts/package.sh for this machine's architecture, checks what
# it installed (programs, man pages, systemd unit and its sandbox, udev rule, the package's group,
# bash completion, conffile, service left disabled), and removes it again together with any
# package that installing it pulled in, and the group if the package made it, so that the machine
# is left as it was. Needs root; refuses to run when zarn-mqtt is installed already.
#
# Usage: scripts/package-check.sh [PACKAGE.deb]   (default: dist/zarn-mqtt_*_<arch>.deb)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=$(dpkg --print-architecture)

if [ $# -gt 0 ]; then
  deb=$(realpath "$1")
else
  debs=("$root"/dist/zarn-mqtt_*_"$arch".deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "package-check: want exactly one dist/zarn-mqtt_*_$arch.deb (scripts/package.sh makes it)" >&2
    exit 2
  fi
  deb=${debs[0]}
fi
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root (it installs the package)" >&2; exit 2; }
if dpkg-query -W -f='${db:Status-Status}' zarn-mqtt 2>/dev/null | grep -qv '^not-installed$'; then
  echo "package-check: zarn-mqtt is installed already; leaving it alone" >&2
  exit 2
fi

failures=0
check() { # check DESCRIPTION COMMAND...: runs the command, reports, counts failures
  local what=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    echo "ok    $what"
  else
    echo "FAIL  $what"
    [ -z "$out" ] || while IFS= read -r line; do echo "      $line"; done <<<"$out"
    failures=$((failures + 1))
  fi
}

# The group the package makes for the hubs; the unit and the udev rule name it.
group=zarn-sensor-hub
group_before=$(getent group "$group" || true)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zarn-mqtt-check.XXXXXX")
dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' |
  awk '$1 == "installed" { print $2 }' | sort >"$scratch/before"
cleanup() {
  # Purge the package and whatever came with it; packages that were there before stay.
  local added
  dpkg-query -W -f='${db:Status-Status} ${Package}:${Architecture}\n' |
    awk '$1 != "not-installed" { print $2 }' | sort >"$scratch/after"
  added=$(comm -13 "$scratch/before" "$scratch/after" | tr '\n' ' ')
  if [ -n "$added" ]; then
    echo "== removing $added"
    # shellcheck disable=SC2086
    dpkg --purge $added >/dev/null
  fi
  # The package keeps its group on purge (as it should on a box); here it goes if it was not
  # there before.
  if [ -z "$group_before" ] && getent group "$group" >/dev/null; then
    echo "== removing the group $group"
    groupdel "$group"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== installing $(basename "$deb")"
start=$SECONDS
if ! dpkg -i "$deb" >"$scratch/install.log" 2>&1; then
  # Dependencies missing: let apt bring them and finish the configuration.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 -f >>"$scratch/install.log" 2>&1 || {
    cat "$scratch/install.log" >&2
    echo "package-check: installing failed" >&2
    exit 1
  }
fi
echo "   installed in $((SECONDS - start)) s"

# The paths the package installed.
files=$(dpkg -L zarn-mqtt)
path_of() { grep -x -- "$1" <<<"$files" | head -n 1; }

check "zarn-mqtt --version" /usr/bin/zarn-mqtt --version
check "zarn-template renders the default templates" /usr/bin/zarn-template

# A container image may keep man pages out (dpkg path-exclude); then the page is checked from the
# package itself.
man_page() { # man_page NAME: the installed page, or the one unpacked from the package
  local p=/usr/share/man/man1/$1.1.gz
  if [ ! -f "$p" ]; then
    [ -d "$scratch/unpacked" ] || dpkg-deb -x "$deb" "$scratch/unpacked"
    echo "      (not installed, dpkg excludes it here: checking the one in the package)" >&2
    p=$scratch/unpacked$p
  fi
  echo "$p"
}
man_renders() { # man_renders PAGE WORD...: renders without warnings, and shows each WORD
  local page=$1 text warnings
  shift
  command -v man >/dev/null || { echo "man-db is not installed"; return 1; }
  text=$(MANWIDTH=80 man -l "$page")
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
  for w in "$@"; do grep -qF -- "$w" <<<"$text" || { echo "no \"$w\" in the page"; return 1; }; done
  head -n 12 <<<"$text"
}
check "man zarn-mqtt(1) renders without warnings" \
  man_renders "$(man_page zarn-mqtt)" SYNOPSIS "Options of publish" --password-file TEMPLATES
check "man zarn-template(1) renders without warnings" \
  man_renders "$(man_page zarn-template)" SYNOPSIS --value-template

unit=$(path_of '.*/systemd/system/zarn-mqtt\.service')
check "systemd unit installed ($unit)" test -n "$unit"
# verify loads the unit as the service manager would: settings, the executable, the man page
# named in Documentation=. It needs no running systemd.
# Without the man page (excluded by dpkg, see above) it would fail on that alone.
man_opt=()
[ -f /usr/share/man/man1/zarn-mqtt.1.gz ] || man_opt=(--man=no)
# verify reports unknown settings and bad specifiers on stderr but still exits with 0: any
# output counts as a failure.
quiet() {
  local out
  if out=$("$@" 2>&1) && [ -z "$out" ]; then return 0; fi
  echo "$out"
  return 1
}
check "systemd-analyze verify accepts the unit" quiet systemd-analyze verify "${man_opt[@]}" "$unit"
# The drop-in that /etc/default/zarn-mqtt describes for the password, in a copy of the unit.
with_credential() {
  mkdir -p "$scratch/unit/zarn-mqtt.service.d"
  cp "$unit" "$scratch/unit/"
  printf '%s\n' '[Service]' 'LoadCredential=mqtt-password:/etc/zarn-mqtt/mqtt-password' \
    'Environment="ZARN_MQTT_PASSWORD_OPTS=--password-file %d/mqtt-password"' \
    >"$scratch/unit/zarn-mqtt.service.d/credential.conf"
  SYSTEMD_UNIT_PATH="$scratch/unit:" quiet systemd-analyze verify "${man_opt[@]}" \
    "$scratch/unit/zarn-mqtt.service"
}
check "systemd-analyze verify accepts the documented credential drop-in" with_credential
# The limits and the narrowest sandbox settings, each a line of its own as the service manager
# reads it.
unit_has() { # unit_has LINE...: each LINE stands alone in the unit
  local l missing=()
  for l in "$@"; do grep -qxF -- "$l" "$unit" || missing+=("$l"); done
  [ ${#missing[@]} -eq 0 ] || { printf 'missing: %s\n' "${missing[@]}"; return 1; }
}
check "unit bounds memory and tasks" unit_has MemoryHigh=40M MemoryMax=64M TasksMax=256
check "unit narrows /proc, IPC and system calls" \
  unit_has ProcSubset=pid PrivateIPC=yes 'SystemCallFilter=~@resources'
check "unit runs in the group $group" unit_has DynamicUser=yes "SupplementaryGroups=$group"
# The exposure score that systemd gives the sandbox (0 to 10; --threshold= takes it times ten):
# weakening a setting raises it above the 1.5 the unit has.
exposure_at_most() { # exposure_at_most TENTHS: on failure shows what counts against the unit
  local out
  out=$(systemd-analyze security --offline=yes --threshold="$1" --no-pager "$unit" 2>&1) && return 0
  grep -E '✗|Overall' <<<"$out"
  return 1
}
check "systemd-analyze security: exposure at most 1.5" exposure_at_most 15
check "service installed disabled" \
  test ! -e /etc/systemd/system/multi-user.target.wants/zarn-mqtt.service
check "/etc/default/zarn-mqtt is a conffile" \
  grep -q '^ /etc/default/zarn-mqtt ' <<<"$(dpkg-query -W -f='${Conffiles}\n' zarn-mqtt)"

rule=$(path_of '.*/udev/rules\.d/60-zarn-sensor-hub\.rules')
check "udev rule installed ($rule)" test -n "$rule"
# No udevadm here can load the rule (verify came after systemd 252, and udev may be missing):
# its shape is checked instead. One rule, on the USB device itself (not its interfaces or children,
# which ATTRS{} and a match without DEVTYPE would reach), for the package's group alone.
rule_shape() {
  local lines line want unwanted
  lines=$(grep -vE '^[[:space:]]*(#|$)' "$rule")
  [ "$(wc -l <<<"$lines")" -eq 1 ] || { echo "want one rule, got:"; echo "$lines"; return 1; }
  line=$lines
  for want in 'SUBSYSTEM=="usb"' 'ENV{DEVTYPE}=="usb_device"' 'ATTR{idVendor}=="0483"' \
    'ATTR{idProduct}=="a364"' 'MODE="0660"' "GROUP=\"$group\""; do
    grep -qF -- "$want" <<<"$line" || { echo "no $want in: $line"; return 1; }
  done
  for unwanted in 'ATTRS\{' 'uaccess' 'plugdev' 'MODE="06[0-9][1-7]"'; do
    ! grep -qE -- "$unwanted" <<<"$line" || { echo "$unwanted in: $line"; return 1; }
  done
}
check "udev rule gives the group $group the hubs' USB device, nothing more" rule_shape

# postinst makes the group, a system group, once: running it again (as an upgrade or a
# reconfiguration does) leaves it as it is, and it makes it anew when it is missing. A group that
# was there before the package stays as it is.
gid=$(getent group "$group" | cut -d: -f3 || true)
system_group() {
  if [ -n "$gid" ] && [ "$gid" -lt 1000 ]; then return 0; fi
  echo "gid: '$gid'"
  return 1
}
if [ -z "$group_before" ]; then
  check "postinst made the system group $group" system_group
fi
postinst() { # runs the installed postinst with "configure", in the environment dpkg gives it
  DPKG_MAINTSCRIPT_PACKAGE=zarn-mqtt DPKG_MAINTSCRIPT_NAME=postinst \
    DPKG_MAINTSCRIPT_ARCH=$arch DPKG_ROOT='' /var/lib/dpkg/info/zarn-mqtt.postinst configure \
    "$(dpkg-query -W -f='${Version}' zarn-mqtt)"
}
postinst_again() {
  postinst && postinst || return 1
  [ "$(getent group "$group" | cut -d: -f3)" = "$gid" ] || { echo "gid changed"; return 1; }
  [ "$(grep -c "^$group:" /etc/group)" -eq 1 ] || { echo "want $group once in /etc/group"; return 1; }
}
check "postinst run again keeps the group" postinst_again
postinst_remakes() {
  groupdel "$group" && postinst && getent group "$group"
}
if [ -z "$group_before" ]; then
  check "postinst makes the group anew when it is missing" postinst_remakes
fi

completes() { # the installed completion offers the commands and the options
  local got
  got=$(bash -c '
    source /usr/share/bash-completion/completions/zarn-mqtt
    complete -p zarn-mqtt >/dev/null || exit 1
    for line in "zarn-mqtt " "zarn-mqtt --broker x publish --a"; do
      read -ra COMP_WORDS <<<"$line"
      [[ $line == *" " ]] && COMP_WORDS+=("")
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      _zarn_mqtt zarn-mqtt
      echo "${COMPREPLY[*]}"
    done')
  [ "$got" = $'publish subscribe watch\n--all' ] || { echo "got: $got"; return 1; }
}
check "bash completion offers commands and options" completes

if [ "$failures" -gt 0 ]; then
  echo "package-check: $failures check(s) failed" >&2
  exit 1
fi
echo "package-check: all checks passed"
