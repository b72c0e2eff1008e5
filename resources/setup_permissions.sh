#!/bin/sh
# Prepares macOS privacy permissions for ZeltMoriva Tracker.
#
# Removes the Accessibility and Screen Recording entries that an earlier release of the
# application may have left behind, so that System Preferences lists the installed version
# afresh, and tells the user what to grant. Takes no arguments, never asks for input, ends
# within seconds; exit status 0 on success, the reason on standard error otherwise.
set -u

BUNDLE_ID="${ZELTMORIVA_BUNDLE_ID:-com.zeltmoriva.tracker}"

if [ "$(uname -s)" != "Darwin" ]; then
    echo "setup_permissions.sh: privacy permissions exist only on macOS" >&2
    exit 1
fi
if ! command -v tccutil >/dev/null 2>&1; then
    echo "setup_permissions.sh: tccutil is not available on this system" >&2
    exit 1
fi

failed=""
for service in Accessibility ScreenCapture; do
    # Resetting the application's own entries needs no administrator rights.
    if ! tccutil reset "$service" "$BUNDLE_ID" >/dev/null 2>&1; then
        failed="$failed $service"
    fi
done

echo "Grant ZeltMoriva Tracker access in System Preferences > Security & Privacy > Privacy:"
echo "  - Accessibility (counts keyboard and mouse activity)"
echo "  - Screen Recording (takes the screenshots)"
echo "Then restart the application."

if [ -n "$failed" ]; then
    echo "setup_permissions.sh: could not reset the entries of:$failed" >&2
    exit 1
fi
exit 0
