#!/usr/bin/env bash
# Checks the Debian package that `./dev package` made, as CI does after the test runs:
#   control data and contents (the app, its resources, desktop entry, metainfo, icons; nothing of
#   the tests, benchmarks or substitute service), the desktop entry and metainfo validators, a
#   real install (as root; otherwise the package is unpacked into a throw-away root), the
#   installed binary's --version, a headless start on Xvfb against the substitute service up to
#   the login window and a sign-in, and a removal (purge) that leaves none of its files behind.
#
#   packaging/check_package.sh [package.deb]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
deb=${1:-$(ls -t "$ROOT"/build/release/zeltmoriva-tracker_*.deb 2>/dev/null | head -1)}
[ -f "$deb" ] || { echo "check_package: no package (run ./dev package first)" >&2; exit 1; }

step() { printf '==> %s\n' "$*" >&2; }
fail() { printf 'check_package: FAILED: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d)
pids=()
installed=no
cleanup() {
  [ "$installed" = yes ] && dpkg --purge zeltmoriva-tracker >/dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- control data ----------------------------------------------------------------------------
step "dpkg-deb --info $(basename "$deb")"
info=$(dpkg-deb --info "$deb")
printf '%s\n' "$info" | sed -n '/^ Package:/,$p' >&2
version=$(dpkg-deb --field "$deb" Version)
arch=$(dpkg-deb --field "$deb" Architecture)
[ "$(basename "$deb")" = "zeltmoriva-tracker_${version}_${arch}.deb" ] || fail "file name does not match $version/$arch"
[ "$version" = "3.3.0" ] || fail "version $version, expected 3.3.0"
for field in Package Version Architecture Maintainer Section Priority Depends Description; do
  [ -n "$(dpkg-deb --field "$deb" "$field")" ] || fail "no $field field"
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libqt5widgets5 libsqlite3-0 libswscale6 libturbojpeg0 libssl3 libx11-6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (computed from the shared libraries): $depends"
done
# HTTP(S) goes through cpp-httplib over OpenSSL, linked in: neither libcurl nor the shared
# cpp-httplib (with its Brotli) is needed.
if grep -qE 'libcurl|libcpp-httplib' <<<"$depends"; then fail "Depends names an HTTP library: $depends"; fi
# The Secret Service is reached over QtDBus: no keyring client library (and its gio stack) on Linux.
if grep -qE 'libqt5keychain|libsecret' <<<"$depends"; then fail "Depends names a keyring library: $depends"; fi
[ "$(dpkg-deb --field "$deb" Description | wc -l)" -ge 3 ] || fail "no long description"

# ---- contents --------------------------------------------------------------------------------
step "dpkg-deb --contents"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
expected=(/usr/bin/zeltmoriva-tracker /usr/share/zeltmoriva-tracker/icon.png /usr/share/zeltmoriva-tracker/logo.png
  /usr/share/zeltmoriva-tracker/cacert.pem /usr/share/applications/com.zeltmoriva.tracker.desktop
  /usr/share/metainfo/com.zeltmoriva.tracker.metainfo.xml /usr/share/icons/hicolor/scalable/apps/zeltmoriva-tracker.svg
  /usr/share/man/man1/zeltmoriva-tracker.1.gz /usr/share/doc/zeltmoriva-tracker/copyright
  /usr/share/doc/zeltmoriva-tracker/changelog.gz)
for size in 16 22 24 32 48 64 128 256 512; do
  expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/zeltmoriva-tracker.png")
done
for path in "${expected[@]}"; do grep -qx "$path" <<<"$contents" || fail "missing $path"; done
if grep -E 'devserver|_tests|_probe|bench|/include/|\.a$|/tests?/' <<<"$contents"; then
  fail "the package holds files of the tests, benchmarks or substitute service"
fi
grep -v '/$' <<<"$contents" | grep -vE '^/usr/(bin|share)/' && fail "files outside /usr/bin and /usr/share"

# ---- validators --------------------------------------------------------------------------------
step "desktop-file-validate, appstreamcli validate --no-net, icon sizes"
unpacked="$work/unpacked"
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/com.zeltmoriva.tracker.desktop"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/com.zeltmoriva.tracker.metainfo.xml" >&2
python3 - "$unpacked/usr/share/icons/hicolor" <<'PY'
import struct, sys
from pathlib import Path
for png in Path(sys.argv[1]).glob("*x*/apps/*.png"):
    w, h = struct.unpack(">II", png.read_bytes()[16:24])
    if f"{w}x{h}" != png.parent.parent.name:
        sys.exit(f"{png}: {w}x{h}")
PY

# ---- install -----------------------------------------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  step "dpkg -i"
  dpkg -i "$deb" >&2
  installed=yes
  installed_root=""
  [ "$(dpkg-query -W -f='${Status}' zeltmoriva-tracker)" = "install ok installed" ] || fail "not installed"
else
  step "not root: unpacked into a throw-away root instead of dpkg -i"
  installed_root="$unpacked"
fi
app="$installed_root/usr/bin/zeltmoriva-tracker"

step "$app --version"
version_out=$("$app" --version)
printf '%s\n' "$version_out" >&2
head -1 <<<"$version_out" | grep -qx "ZeltMoriva Tracker 3.3" || fail "--version says: $version_out"
status=0
"$app" --no-such-option 2>/dev/null || status=$?
[ "$status" -eq 2 ] || fail "an unknown option ended with $status, expected 2"

# ---- a headless start against the substitute service -------------------------------------------
devserver=""
for candidate in build/debug/devserver/devserver build/asan/devserver/devserver build/tsan/devserver/devserver \
  build/package/devserver/devserver; do
  [ -f "$candidate" ] && [ -x "$candidate" ] && { devserver=$candidate; break; }
done
if [ -z "$devserver" ]; then
  step "building the substitute service"
  cmake --build build/package --target devserver >/dev/null
  devserver=build/package/devserver/devserver
fi
step "starting $devserver and the installed app on Xvfb"
password="check-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
printf '%s\n' "$password" >"$work/password"
"$devserver" --port 0 --data "$work/service.db" --demo-email ci@example.test \
  --demo-password-file "$work/password" >"$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/service.log" && break; sleep 0.1; done
api=$(sed -n 's/.*(API base \(.*\))$/\1/p' "$work/service.log" | head -1)
[ -n "$api" ] || { cat "$work/service.log" >&2; fail "the substitute service did not start"; }

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset 2>/dev/null)
pids+=($!)
read -r -t 10 display_number <&3 || fail "Xvfb did not start"
export DISPLAY=":$display_number"

home="$work/home"
mkdir -p "$home"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" QT_QPA_PLATFORM=xcb \
  QT_XCB_GL_INTEGRATION=none DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$app" --api-url "$api" </dev/null >/dev/null 2>&1 &
app_pid=$!
pids+=($app_pid)
log="$home/.zeltmoriva/stdout.log"
wait_for() {  # wait_for <text> <seconds>
  for _ in $(seq $(($2 * 10))); do grep -qF "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}
wait_for "TimeTracker: Sync manager ready" 60 || { cat "$log" "$home/.zeltmoriva/stderr.log" >&2 || true; fail "the app did not start"; }
grep -qF "Configuration: service address $api (from --api-url)" "$log" || fail "the app does not use $api"
xdotool search --sync --onlyvisible --name "ZeltMoriva Tracker" >/dev/null || fail "no login window"
signed_in=no
for _ in 1 2 3 4; do
  sleep 1
  # The installed app shows its logo above the form: the fields sit lower than in a source run.
  xdotool key Escape
  xdotool mousemove 200 296 click 1
  xdotool key ctrl+a
  xdotool type --delay 20 ci@example.test
  xdotool mousemove 200 361 click 1
  xdotool key ctrl+a
  xdotool type --delay 20 "$password"
  xdotool key Return
  if wait_for "Successfully loaded" 20; then signed_in=yes; break; fi
done
[ "$signed_in" = yes ] || { tail -20 "$log" "$work/service.log" >&2; fail "the installed app did not sign in"; }
grep -F "Successfully loaded" "$log" | head -1 >&2
kill -TERM "$app_pid"
status=0
wait "$app_pid" || status=$?
[ "$status" -eq 1 ] || fail "SIGTERM ended the app with $status, expected 1"
wait_for "Caught signal 15!" 1 || fail "the app did not end through its clean path"

# ---- removal -----------------------------------------------------------------------------------
if [ "$(id -u)" -eq 0 ]; then
  step "dpkg --purge"
  dpkg --purge zeltmoriva-tracker >&2
  installed=no
  dpkg-query -W zeltmoriva-tracker 2>/dev/null && fail "still known to dpkg"
  for path in $(grep -v '/$' <<<"$contents"); do [ ! -e "$path" ] || fail "left behind: $path"; done
  for dir in /usr/share/zeltmoriva-tracker /usr/share/doc/zeltmoriva-tracker; do
    [ ! -e "$dir" ] || fail "left behind: $dir"
  done
fi
step "package checked: $(basename "$deb")"
