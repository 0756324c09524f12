#!/bin/sh
# Runs a test program on its own virtual X server (with a window manager, and a private D-Bus
# session so that GTK starts no daemon that outlives the test). The server picks a free display
# itself (-displayfd), so tests running in parallel never race for one. When Xvfb is missing the
# program still runs and skips, with FENNU_X_SKIP saying why.
# FENNU_TEST_TIMEOUT (seconds, CTest's TIMEOUT for the test) becomes FENNU_TEST_DEADLINE
# (milliseconds since 1970, a margin before it): the tests wait for what they need until then, and
# say what they waited for, rather than give up on short clocks of their own.
set -u
if [ -n "${FENNU_TEST_TIMEOUT:-}" ]; then
    FENNU_TEST_DEADLINE=$((($(date +%s) + FENNU_TEST_TIMEOUT - 10) * 1000))
    export FENNU_TEST_DEADLINE
fi
# True until the deadline (always, without one).
before_deadline() {
    [ -z "${FENNU_TEST_DEADLINE:-}" ] || [ "$(date +%s)000" -lt "$FENNU_TEST_DEADLINE" ]
}
if ! command -v Xvfb >/dev/null 2>&1; then
    FENNU_X_SKIP="Xvfb is not installed" exec "$@"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/fennu-x-XXXXXX") || exit 1
xvfb=""
wm=""
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
while [ ! -s "$dir/display" ] && kill -0 "$xvfb" 2>/dev/null && before_deadline; do
    sleep 0.05
done
if [ ! -s "$dir/display" ] && kill -0 "$xvfb" 2>/dev/null; then
    echo "run_with_x.sh: gave up at the test's deadline waiting for Xvfb to name its display" >&2
    exit 1
fi
if [ ! -s "$dir/display" ]; then
    FENNU_X_SKIP="Xvfb could not start: $(tail -n 1 "$dir/xvfb.log")" "$@"
    exit $?
fi
DISPLAY=":$(head -n 1 "$dir/display")"
export DISPLAY
mkdir -m 0700 "$dir/run"
export HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache"
export XDG_DATA_HOME="$dir/data" GDK_BACKEND=x11 NO_AT_BRIDGE=1
if command -v openbox >/dev/null 2>&1; then
    # The test starts once openbox has finished starting: a window mapped while it starts can have
    # its map request taken and left unanswered until some other event reaches openbox, so the
    # window stays off screen. Its --startup command runs once it has started. openbox splits that
    # command itself, shell-like but expanding nothing: the path reaches the shell it starts through
    # the environment, so no character in it (a space, a quote) can break the command.
    FENNU_X_WM_READY="$dir/wm-ready" openbox --sm-disable \
        --startup 'sh -c "touch \"\$FENNU_X_WM_READY\""' >"$dir/openbox.log" 2>&1 &
    wm=$!
    while [ ! -e "$dir/wm-ready" ] && kill -0 "$wm" 2>/dev/null && before_deadline; do
        sleep 0.02
    done
    if [ -e "$dir/wm-ready" ]; then
        export FENNU_X_WM=1
    elif kill -0 "$wm" 2>/dev/null; then
        echo "run_with_x.sh: gave up at the test's deadline waiting for openbox to finish starting" \
            "(its start-up command makes $dir/wm-ready); openbox said:" >&2
        cat "$dir/openbox.log" >&2
        exit 1
    else
        echo "run_with_x.sh: openbox ended while starting; the test runs without a window manager:" >&2
        cat "$dir/openbox.log" >&2
    fi
fi
if command -v dbus-run-session >/dev/null 2>&1; then
    FENNU_X_READY=1 dbus-run-session -- "$@"
else
    FENNU_X_READY=1 "$@"
fi
exit $?
