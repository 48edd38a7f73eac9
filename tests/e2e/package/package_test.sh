#!/usr/bin/env bash
# package_test.sh layout|deb <build dir> <source dir>
#   layout: `cmake --install` into a scratch prefix lays out the installation
#           and nothing else, and keeps a configuration already there.
#   deb:    the package's files, modes, conffiles and scripts; the unit
#           passes systemd-analyze; installed, upgraded, removed and purged
#           with dpkg into a scratch root (never the machine's own).
set -euo pipefail
part=$1
build=$(cd "$2" && pwd)
source=$(cd "$3" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() {  # expect_eq <what> <expected> <actual>
  [ "$2" = "$3" ] || fail "$1: expected
$2
got
$3"
}
# "<mode> <path>" of every file and directory under $1, static/ left out
# (it is compared with the built console and the icon separately).
listing() { (cd "$1" && find . -path ./static -prune -o -printf '%M %P\n' | grep -v ' $' | sort -k2); }

ui=$build/ui
check_static() {  # check_static <installed static dir>: the built console and the icon
  cmp -s "$source/packaging/static/stop.ico" "$1/stop.ico" || fail "static/stop.ico is not the shipped icon"
  if [ -f "$ui/index.html" ]; then
    diff -r -x stop.ico "$ui" "$1" >/dev/null || fail "static/ differs from the built console in $ui"
  else
    [ "$(ls -A "$1")" = stop.ico ] || fail "static/ holds more than the icon although no console was built"
  fi
}

layout() {
  local prefix=$tmp/inst
  cmake --install "$build" --prefix "$prefix" >/dev/null
  expect_eq "installation" "drwxr-xr-x conf
-rw------- conf/conf.ini
-rwxr-xr-x korvanest
-rwxr-xr-x korvuprade" "$(listing "$prefix")"
  check_static "$prefix/static"
  cmp -s "$prefix/conf/conf.ini" "$source/conf/conf.ini.sample" || fail "conf/conf.ini is not the sample"
  # A second install over a configured installation keeps its configuration.
  echo "device-uuid = kept" >> "$prefix/conf/conf.ini"
  cmake --install "$build" --prefix "$prefix" >/dev/null
  grep -q '^device-uuid = kept$' "$prefix/conf/conf.ini" || fail "install overwrote conf/conf.ini"
  echo "layout: ok"
}

build_deb() {
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
  deb=$(ls "$tmp"/pkg/korvanest_*.deb)
}

deb_content() {
  local files
  files=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | grep -v ' \./opt/korvanest/static/.' | sort -k3)
  expect_eq "package files" "drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/korvanest.service
drwxr-xr-x root/root ./opt/
drwxr-xr-x root/root ./opt/korvanest/
drwxr-xr-x root/root ./opt/korvanest/conf/
-rw------- root/root ./opt/korvanest/conf/conf.ini
-rwxr-xr-x root/root ./opt/korvanest/korvanest
-rwxr-xr-x root/root ./opt/korvanest/korvuprade
drwxr-xr-x root/root ./opt/korvanest/static/" "$files"
  mkdir "$tmp/x"
  dpkg-deb -x "$deb" "$tmp/x"
  check_static "$tmp/x/opt/korvanest/static"

  expect_eq "conffiles" "/opt/korvanest/conf/conf.ini" "$(dpkg-deb -I "$deb" conffiles)"
  expect_eq "package name" "korvanest" "$(dpkg-deb -f "$deb" Package)"
  dpkg-deb -f "$deb" Depends | grep -qw restic || fail "the package does not depend on restic"
  mkdir "$tmp/ctl"
  dpkg-deb -e "$deb" "$tmp/ctl"
  expect_eq "control files" "-rw-r--r-- conffiles
-rw-r--r-- control
-rw-r--r-- md5sums
-rwxr-xr-x postinst
-rwxr-xr-x postrm
-rwxr-xr-x prerm" "$(cd "$tmp/ctl" && find . -type f -printf '%M %P\n' | sort -k2)"
  for s in postinst prerm postrm; do sh -n "$tmp/ctl/$s" || fail "$s: syntax"; done

  local unit=$tmp/x/lib/systemd/system/korvanest.service
  for line in "Type=exec" "WorkingDirectory=/opt/korvanest" "ExecStart=/opt/korvanest/korvanest -logtostderr" \
              "Restart=on-failure" "Environment=KORVANEST_SYSTEMD_UNIT=%n" "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$unit" || fail "korvanest.service lacks $line"
  done
  ! grep -q '^PrivateTmp' "$unit" || fail "korvanest.service must share /tmp with the upgrader"
  if command -v systemd-analyze >/dev/null; then
    # The unit as installed, its programs taken from the unpacked package.
    mkdir "$tmp/unit"
    sed "s|/opt/korvanest|$tmp/x/opt/korvanest|g" "$unit" > "$tmp/unit/korvanest.service"
    local out
    out=$(systemd-analyze verify --man=no "$tmp/unit/korvanest.service" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
  else
    echo "SKIP systemd-analyze verify: systemd-analyze is not installed"
  fi
}

# dpkg into a root of its own: the maintainer scripts run on this machine
# with DPKG_ROOT set and touch nothing of it.
deb_lifecycle() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP dpkg install and removal: needs root"
    return
  fi
  local root=$tmp/root admin=$tmp/root/var/lib/dpkg
  mkdir -p "$admin/info" "$admin/updates"
  : > "$admin/status"
  dpkgr() {
    PATH=/usr/sbin:/usr/bin:/sbin:/bin timeout 120 dpkg --root="$root" --force-script-chrootless \
      --force-depends --log=/dev/null "$@" </dev/null >"$tmp/dpkg.log" 2>&1 ||
      { cat "$tmp/dpkg.log"; fail "dpkg $*"; }
  }
  state() { dpkg-query --admindir="$admin" -W -f='${Status}' korvanest 2>/dev/null || true; }
  local dir=$root/opt/korvanest
  dpkgr -i "$deb"
  expect_eq "installed" "install ok installed" "$(state)"
  [ -x "$dir/korvanest" ] && [ -x "$dir/korvuprade" ] && [ -f "$root/lib/systemd/system/korvanest.service" ] ||
    fail "installed files missing"
  expect_eq "conf.ini mode" "600" "$(stat -c %a "$dir/conf/conf.ini")"

  # The agent binds the host (the configuration changes) and makes its secrets.
  echo "device-uuid = kept" >> "$dir/conf/conf.ini"
  (umask 077; echo "[secrets]" > "$dir/conf/secrets.ini")
  dpkgr -i "$deb"
  grep -q '^device-uuid = kept$' "$dir/conf/conf.ini" || fail "upgrade replaced conf/conf.ini"

  dpkgr -r korvanest
  expect_eq "removed" "deinstall ok config-files" "$(state)"
  [ ! -e "$dir/korvanest" ] && [ ! -e "$dir/korvuprade" ] && [ ! -e "$root/lib/systemd/system/korvanest.service" ] ||
    fail "removal left programs or the unit"
  grep -q '^device-uuid = kept$' "$dir/conf/conf.ini" || fail "removal lost conf/conf.ini"
  [ -f "$dir/conf/secrets.ini" ] || fail "removal lost conf/secrets.ini"

  dpkgr -P korvanest
  expect_eq "purged" "" "$(state)"
  [ ! -e "$dir" ] || fail "purge left $(find "$dir")"
}

case "$part" in
  layout) layout ;;
  deb) build_deb; deb_content; deb_lifecycle; echo "deb: ok" ;;
  *) fail "unknown part $part" ;;
esac
