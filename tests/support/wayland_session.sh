#!/bin/bash
# A headless Wayland desktop for the tests (Debian 12, no GPU, may run as root):
#   sway (wlroots headless backend, pixman renderer) + Xwayland + a private session D-Bus
#   + pipewire + xdg-desktop-portal / -wlr + a test-only Access backend (xdg-desktop-portal 1.16
#   exports the Screenshot portal only when some Access backend exists).
# Packages (./dev installs them): sway grim pipewire xdg-desktop-portal xdg-desktop-portal-wlr
#   xwayland x11-xserver-utils wtype qtwayland5 python3-dbus python3-gi libglib2.0-bin
#
# usage: wayland_session.sh start|stop|status|stop-portal|pause-portal|click X Y|swaymsg ARGS...
#   start       : starts everything (bounded waits); exits 0 when ready, the environment to use
#                 is in $WL_DIR/session.env (clients of the session user) and session-root.env
#   stop        : TERM then KILL to the session's own process group (by its id), bounded
#   stop-portal : ends xdg-desktop-portal alone (the desktop then offers no screenshots)
#   pause-portal: stops xdg-desktop-portal (SIGSTOP): calls to it get no answer
#   click X Y   : a left click at that point of the desktop, through a virtual pointer
#   swaymsg ... : sway's command line (e.g. -t get_tree), as the session user
# env: WL_DIR (default ${TMPDIR:-/tmp}/wayland-session), WL_UID/WL_GID (default 65534 = nobody),
#      WL_MAX_SECONDS (the whole session stops by itself after this; default 900)
# sway refuses to run as root, so the session runs as WL_UID. Portal calls must come from that
# user: xdg-desktop-portal refuses callers whose /proc/PID/root it cannot open.
set -u
WL_DIR=${WL_DIR:-${TMPDIR:-/tmp}/wayland-session}
WL_UID=${WL_UID:-65534}
WL_GID=${WL_GID:-65534}
WL_MAX_SECONDS=${WL_MAX_SECONDS:-900}
RUN=$WL_DIR/run
PY=/usr/bin/python3   # not a pyenv shim: python3-dbus lives in Debian's python

asu() { # run as the session user with a clean, explicit environment
    setpriv --reuid="$WL_UID" --regid="$WL_GID" --clear-groups env -i \
        PATH=/usr/bin:/bin HOME="$WL_DIR/home" XDG_RUNTIME_DIR="$RUN" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$RUN/bus" XDG_CURRENT_DESKTOP=sway \
        XDG_SESSION_TYPE=wayland LANG=C.UTF-8 "$@"
}
wait_for() { # wait_for SECONDS DESCRIPTION COMMAND...  (polls every 0.1 s, bounded)
    local limit=$(( $1 * 10 )) what=$2 i; shift 2
    for (( i = 0; i < limit; i++ )); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "wayland_session: timed out waiting for $what" >&2; return 1
}
has_name() { asu gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true; }
alive() { [ -s "$WL_DIR/pgid" ] && kill -0 -- "-$(cat "$WL_DIR/pgid")" 2>/dev/null; }

write_files() {
    mkdir -p "$RUN" "$WL_DIR/home/.config/xdg-desktop-portal-wlr" "$WL_DIR/portals" "$WL_DIR/run-root" "$WL_DIR/log"
    chmod 700 "$RUN" "$WL_DIR/run-root"
    cat > "$WL_DIR/sway.conf" <<'EOF'
output HEADLESS-1 resolution 1280x800 position 0,0 bg #204060 solid_color
xwayland enable
default_border none
focus_follows_mouse no
EOF
    cat > "$WL_DIR/home/.config/xdg-desktop-portal-wlr/config" <<'EOF'
[screencast]
output_name=HEADLESS-1
chooser_type=none
EOF
    cat > "$WL_DIR/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$RUN/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$WL_DIR/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="root"/>
  </policy>
</busconfig>
EOF
    # only the permission store is D-Bus-activatable: no document portal (it leaves a FUSE mount
    # in \$RUN/doc), no keyring; everything else is started below and stopped with the group
    mkdir -p "$WL_DIR/services"
    cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$WL_DIR/services/"
    cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$WL_DIR/portals/"
    cat > "$WL_DIR/portals/test-access.portal" <<'EOF'
[portal]
DBusName=org.freedesktop.impl.portal.desktop.testaccess
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=sway;wlroots;
EOF
    cat > "$WL_DIR/test_access.py" <<'EOF'
# Test-only org.freedesktop.impl.portal.Access backend: grants every AccessDialog.
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
class Access(dbus.service.Object):
    @dbus.service.method('org.freedesktop.impl.portal.Access', in_signature='osssssa{sv}', out_signature='ua{sv}')
    def AccessDialog(self, handle, app_id, parent, title, subtitle, body, options):
        print('AccessDialog', app_id, title, '-> granted', flush=True)
        return dbus.UInt32(0), dbus.Dictionary({}, signature='sv')
bus = dbus.SessionBus()
name = dbus.service.BusName('org.freedesktop.impl.portal.desktop.testaccess', bus, do_not_queue=True)
Access(bus, '/org/freedesktop/portal/desktop')
GLib.MainLoop().run()
EOF
    cat > "$WL_DIR/pointer.py" <<'POINTER'
# Clicks at a point of the desktop through a virtual pointer (zwlr_virtual_pointer_v1), spoken
# in Wayland's wire format over the compositor's socket: usage pointer.py X Y WIDTH HEIGHT.
import os, socket, struct, sys, time
x, y, width, height = (int(a) for a in sys.argv[1:5])
path = os.environ['WAYLAND_DISPLAY']
if not path.startswith('/'): path = os.path.join(os.environ['XDG_RUNTIME_DIR'], path)
sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM); sock.connect(path); sock.settimeout(10)
next_id = [2]
def new_id():
    next_id[0] += 1; return next_id[0] - 1
def string(text):
    data = text.encode() + b'\0'; return struct.pack('<I', len(data)) + data + b'\0' * (-len(data) % 4)
def send(obj, opcode, args=b''):
    sock.sendall(struct.pack('<II', obj, (8 + len(args)) << 16 | opcode) + args)
pending = b''
def events():  # every event until a roundtrip's callback is done: (object, opcode, body)
    global pending
    done = new_id(); send(1, 0, struct.pack('<I', done)); out = []
    while True:
        while len(pending) < 8 or len(pending) < (struct.unpack('<II', pending[:8])[1] >> 16):
            chunk = sock.recv(65536)
            if not chunk: sys.exit('the compositor closed the connection')
            pending += chunk
        obj, word = struct.unpack('<II', pending[:8]); size = word >> 16
        body, pending = pending[8:size], pending[size:]
        if obj == 1 and word & 0xffff == 0: sys.exit('wayland error: %r' % body)
        if obj == done: return out
        out.append((obj, word & 0xffff, body))
registry = new_id(); send(1, 1, struct.pack('<I', registry))
offered = {}
for obj, opcode, body in events():
    if obj == registry and opcode == 0:
        name, length = struct.unpack('<II', body[:8])
        end = 8 + length + (-length % 4)
        offered[body[8:8 + length - 1].decode()] = (name, struct.unpack('<I', body[end:end + 4])[0])
def bind(interface, version):
    name, highest = offered[interface]; obj = new_id()
    send(registry, 0, struct.pack('<I', name) + string(interface) + struct.pack('<II', min(version, highest), obj))
    return obj
if 'zwlr_virtual_pointer_manager_v1' not in offered: sys.exit('no virtual pointer protocol')
seat = bind('wl_seat', 1); manager = bind('zwlr_virtual_pointer_manager_v1', 1)
pointer = new_id(); send(manager, 0, struct.pack('<II', seat, pointer))
events(); time.sleep(1.0)  # the new pointer reaches the clients
ms = lambda: int(time.monotonic() * 1000) & 0xffffffff
send(pointer, 1, struct.pack('<IIIII', ms(), x, y, width, height)); send(pointer, 4); events(); time.sleep(0.3)
for state in (1, 0):
    send(pointer, 2, struct.pack('<III', ms(), 0x110, state)); send(pointer, 4); events(); time.sleep(0.15)
send(pointer, 8); events()
print('clicked', x, y)
POINTER
    chown -R "$WL_UID:$WL_GID" "$RUN" "$WL_DIR/home" "$WL_DIR/log"
}

supervise() { # runs as the leader of its own session/process group (started with setsid)
    echo $$ > "$WL_DIR/pgid"
    trap 'trap - TERM INT; kill -TERM -- -$$ 2>/dev/null; exit 0' TERM INT
    fail() { echo "$1" > "$WL_DIR/failed"; kill -TERM -- -$$; exit 1; }
    local L=$WL_DIR/log
    asu dbus-daemon --nofork --nopidfile --config-file="$WL_DIR/bus.conf" > "$L/dbus.log" 2>&1 &
    wait_for 10 "session bus" test -S "$RUN/bus" || fail "dbus-daemon"
    asu WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        sway -c "$WL_DIR/sway.conf" > "$L/sway.log" 2>&1 &
    wait_for 15 "sway socket" compgen -G "$RUN/sway-ipc.*.sock" || fail "sway (see $L/sway.log)"
    wait_for 5 "wayland socket" compgen -G "$RUN/wayland-[0-9]" || fail "sway wayland socket"
    local wl; wl=$(cd "$RUN" && ls -d wayland-[0-9] | head -1)
    local sock; sock=$(ls "$RUN"/sway-ipc.*.sock | head -1)
    asu pipewire > "$L/pipewire.log" 2>&1 &     # portal-wlr 0.7 exits at start without it
    wait_for 10 "pipewire" test -S "$RUN/pipewire-0" || fail "pipewire"
    asu WAYLAND_DISPLAY="$wl" /usr/libexec/xdg-desktop-portal-wlr > "$L/xdpw.log" 2>&1 &
    wait_for 10 "portal-wlr" has_name org.freedesktop.impl.portal.desktop.wlr || fail "xdg-desktop-portal-wlr"
    asu "$PY" "$WL_DIR/test_access.py" > "$L/access.log" 2>&1 &
    wait_for 10 "access backend" has_name org.freedesktop.impl.portal.desktop.testaccess || fail "test access"
    asu WAYLAND_DISPLAY="$wl" XDG_DESKTOP_PORTAL_DIR="$WL_DIR/portals" \
        /usr/libexec/xdg-desktop-portal -r > "$L/xdp.log" 2>&1 &
    echo $! > "$WL_DIR/portal.pid"
    wait_for 10 "xdg-desktop-portal" has_name org.freedesktop.portal.Desktop || fail "xdg-desktop-portal"
    # Xwayland's display number is not fixed (other X servers on the machine): ask sway.
    rm -f "$WL_DIR/home/display"
    asu WAYLAND_DISPLAY="$wl" SWAYSOCK="$sock" swaymsg exec 'echo $DISPLAY > "$HOME/display"' >/dev/null
    wait_for 5 "Xwayland display" test -s "$WL_DIR/home/display" || fail "no DISPLAY from sway"
    local disp; disp=$(cat "$WL_DIR/home/display")
    # Xwayland admits only its own user: let root's X11 clients in too (starts Xwayland now)
    command -v xhost >/dev/null && asu DISPLAY="$disp" timeout 10 xhost +si:localuser:root >/dev/null
    local common="export DBUS_SESSION_BUS_ADDRESS=unix:path=$RUN/bus WAYLAND_DISPLAY=$RUN/$wl SWAYSOCK=$sock DISPLAY=$disp XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland"
    { echo "$common XDG_RUNTIME_DIR=$RUN"; echo "WL_UID=$WL_UID WL_GID=$WL_GID"; } > "$WL_DIR/session.env"
    echo "$common XDG_RUNTIME_DIR=$WL_DIR/run-root" > "$WL_DIR/session-root.env"
    touch "$WL_DIR/ready"
    sleep "$WL_MAX_SECONDS" & wait $!           # watchdog: the session never outlives this
    echo "watchdog after ${WL_MAX_SECONDS}s" > "$WL_DIR/failed"
    kill -TERM -- -$$
}

stop() {
    [ -s "$WL_DIR/pgid" ] || { echo "no session"; return 0; }
    local g i; g=$(cat "$WL_DIR/pgid")
    kill -TERM -- "-$g" 2>/dev/null
    kill -CONT -- "-$g" 2>/dev/null   # a paused portal takes its TERM too
    for (( i = 0; i < 50; i++ )); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    kill -0 -- "-$g" 2>/dev/null && { echo "group $g still alive after 5 s: KILL"; kill -KILL -- "-$g" 2>/dev/null; sleep 0.3; }
    mountpoint -q "$RUN/doc" 2>/dev/null && umount -l "$RUN/doc"   # a document portal's FUSE mount
    rm -f "$WL_DIR/pgid" "$WL_DIR/ready"
    echo "stopped (process group $g)"
}

case "${1:-}" in
  start)
    alive && { echo "already running: . $WL_DIR/session.env"; exit 0; }
    command -v sway >/dev/null && command -v grim >/dev/null && command -v pipewire >/dev/null \
        && [ -x /usr/libexec/xdg-desktop-portal-wlr ] || {
        echo "missing packages: apt-get install -y --no-install-recommends sway grim pipewire xdg-desktop-portal xdg-desktop-portal-wlr xwayland python3-dbus python3-gi libglib2.0-bin" >&2; exit 2; }
    if [ -d "$WL_DIR" ] && [ -n "$(ls -A "$WL_DIR")" ] && [ ! -e "$WL_DIR/sway.conf" ]; then
        echo "refusing to clear $WL_DIR: not a session folder" >&2; exit 2; fi
    rm -rf "$WL_DIR"; mkdir -p "$WL_DIR"; write_files
    rm -f /tmp/out.png 2>/dev/null   # portal-wlr writes every screenshot to this fixed path
    t0=$(date +%s%N)
    setsid "$0" __supervise </dev/null >"$WL_DIR/log/supervisor.log" 2>&1 &
    for (( i = 0; i < 300; i++ )); do   # at most 30 s
        [ -e "$WL_DIR/ready" ] && { echo "ready in $(( ($(date +%s%N) - t0) / 1000000 )) ms; . $WL_DIR/session.env  (root: session-root.env)"; cat "$WL_DIR/session.env"; exit 0; }
        [ -e "$WL_DIR/failed" ] && break; sleep 0.1
    done
    echo "start failed: $(cat "$WL_DIR/failed" 2>/dev/null || echo timeout)" >&2; stop >&2; exit 1 ;;
  __supervise) supervise ;;
  stop) stop ;;
  status) alive && { echo "running, process group $(cat "$WL_DIR/pgid")"; ps -o pid,user,etime,cmd -g "$(cat "$WL_DIR/pgid")"; } || { echo "not running"; exit 1; } ;;
  pause-portal)   # the portal stays on the bus but answers nothing (until the session stops)
    p=$(pgrep -P "$(cat "$WL_DIR/portal.pid" 2>/dev/null)" | head -1)
    [ -n "$p" ] && kill -STOP "$p" && echo "portal paused" || { echo "no portal" >&2; exit 1; } ;;
  stop-portal)
    [ -s "$WL_DIR/portal.pid" ] || { echo "no portal" >&2; exit 1; }
    # the recorded id is the subshell that started it: end its child, the portal itself
    p=$(pgrep -P "$(cat "$WL_DIR/portal.pid")" | head -1)
    [ -n "$p" ] && kill -TERM "$p" 2>/dev/null
    for (( i = 0; i < 50; i++ )); do [ -n "$p" ] && kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null && kill -KILL "$p" 2>/dev/null
    rm -f "$WL_DIR/portal.pid"; echo "portal stopped" ;;
  click)   # click X Y: a left click at that point of the desktop (a virtual pointer)
    . "$WL_DIR/session.env"
    asu WAYLAND_DISPLAY="$WAYLAND_DISPLAY" timeout 20 "$PY" "$WL_DIR/pointer.py" "$2" "$3" 1280 800 ;;
  swaymsg) # swaymsg ARGS...: sway's own command line, as the session user
    . "$WL_DIR/session.env"; shift
    asu SWAYSOCK="$SWAYSOCK" timeout 10 swaymsg "$@" ;;
  *) echo "usage: $0 start|stop|status|stop-portal|pause-portal|click X Y|swaymsg ARGS..." >&2; exit 2 ;;
esac
