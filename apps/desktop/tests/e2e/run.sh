#!/bin/sh
# Runs end-to-end tests against a build of the application:
#   run.sh <application> <results folder> <test file>...
# inside a private D-Bus session with its own unlocked gnome-keyring, on an X server of its own
# with openbox, under a temporary HOME and XDG folders that are removed afterwards. The tests
# drive the application through WebKitWebDriver and leave screenshots and the log in the results.
# FENNU_E2E_LAYOUT names a keyboard layout for the X server ("de"), set before the tests start;
# FENNU_E2E_GROUP then makes one of its groups the active one, with the FENNU_E2E_KEYBOARD helper.
# The application finds its helpers and model servers beside its executable: FENNU_E2E_BESIDE
# names them as "name=path" words (the fake model servers, say), and the application then runs
# from a private folder holding it and them.
# FENNU_TEST_TIMEOUT (seconds, CTest's TIMEOUT for the test) becomes FENNU_TEST_DEADLINE
# (milliseconds since 1970, a margin before it, unless a caller set it): the tests wait for what
# they need until then, and say what they waited for, rather than give up on short clocks.
set -eu
if [ -z "${FENNU_TEST_DEADLINE:-}" ] && [ -n "${FENNU_TEST_TIMEOUT:-}" ]; then
    FENNU_TEST_DEADLINE=$((($(date +%s) + FENNU_TEST_TIMEOUT - 20) * 1000))
    export FENNU_TEST_DEADLINE
fi
if [ "$#" -lt 3 ]; then
    echo "usage: run.sh <application> <results folder> <test file>..." >&2
    exit 2
fi
app=$(realpath "$1")
results=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
for tool in dbus-run-session gnome-keyring-daemon Xvfb openbox WebKitWebDriver node ${FENNU_E2E_LAYOUT:+setxkbmap}; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "run.sh: $tool is not installed (scripts/setup installs it)" >&2
        exit 1
    fi
done
if [ ! -d "$here/../../page/node_modules/selenium-webdriver" ]; then
    echo "run.sh: the page's tools are not installed (scripts/setup installs them)" >&2
    exit 1
fi

rm -rf "$results"
mkdir -p "$results"
results=$(realpath "$results")
home=$(mktemp -d "${TMPDIR:-/tmp}/fennu-e2e-XXXXXX")
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
if [ -n "${FENNU_E2E_BESIDE:-}" ]; then
    mkdir "$home/bin"
    ln "$app" "$home/bin/" 2>/dev/null || cp "$app" "$home/bin/"
    for pair in $FENNU_E2E_BESIDE; do
        ln -s "$(realpath "${pair#*=}")" "$home/bin/${pair%%=*}"
    done
    app="$home/bin/$(basename "$app")"
fi
# The test files by their whole path, each one word whatever the path holds.
n=$#
for t in "$@"; do set -- "$@" "$here/$t"; done
shift "$n"

# A bare desktop opens no file with another program: programs the machine happens to have (an
# image viewer registered by a desktop-database update) are removed from every type, so opening an
# original behaves the same on every machine.
mkdir -p "$home/config"
{
    echo "[Removed Associations]"
    for cache in /usr/share/applications/mimeinfo.cache /usr/local/share/applications/mimeinfo.cache; do
        [ -f "$cache" ] && grep -v '^\[' "$cache" || true
    done
} >"$home/config/mimeapps.list"

# The tests start once openbox has finished starting: a window mapped while it starts can have its
# map request taken and left unanswered, so the window stays off screen and draws no frames. Its
# --startup command runs once it has started. openbox splits that command itself, shell-like but
# expanding nothing: the path reaches the shell it starts through the environment, so no character
# in it (a space, a quote) can break the command.
FENNU_E2E_WM_READY="$home/wm-ready" FENNU_E2E_WM_STARTUP='sh -c "touch \"\$FENNU_E2E_WM_READY\""' \
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/run" \
FENNU_E2E_APP="$app" FENNU_E2E_RESULTS="$results" GDK_BACKEND=x11 \
    dbus-run-session -- sh -c '
        set -eu
        before_deadline() {
            [ -z "${FENNU_TEST_DEADLINE:-}" ] || [ "$(date +%s)000" -lt "$FENNU_TEST_DEADLINE" ]
        }
        xvfb=""
        wm=""
        # Says what did not come (it ended, or the test deadline came first), with the log of
        # the program that should have made it.
        give_up() {
            echo "run.sh: $1 (it ended, or the test deadline came first):" >&2
            cat "$2" >&2
            kill $xvfb $wm 2>/dev/null || true
            exit 1
        }
        printf "%s" fennu-e2e | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec 3>"$HOME/display"
        # No reset when the last client leaves, which would drop a layout set before the window
        # manager connects.
        Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp -noreset >"$FENNU_E2E_RESULTS/xvfb.log" 2>&1 &
        xvfb=$!
        while [ ! -s "$HOME/display" ] && kill -0 "$xvfb" 2>/dev/null && before_deadline; do sleep 0.05; done
        exec 3>&-
        [ -s "$HOME/display" ] || give_up "Xvfb named no display" "$FENNU_E2E_RESULTS/xvfb.log"
        DISPLAY=:$(cat "$HOME/display")
        export DISPLAY
        if [ -n "${FENNU_E2E_LAYOUT:-}" ]; then setxkbmap "$FENNU_E2E_LAYOUT"; fi
        if [ -n "${FENNU_E2E_GROUP:-}" ]; then "$FENNU_E2E_KEYBOARD" group "$FENNU_E2E_GROUP"; fi
        openbox --sm-disable --startup "$FENNU_E2E_WM_STARTUP" >"$FENNU_E2E_RESULTS/openbox.log" 2>&1 &
        wm=$!
        while [ ! -e "$FENNU_E2E_WM_READY" ] && kill -0 "$wm" 2>/dev/null && before_deadline; do sleep 0.02; done
        [ -e "$FENNU_E2E_WM_READY" ] ||
            give_up "openbox did not finish starting: its start-up command makes $FENNU_E2E_WM_READY" \
                "$FENNU_E2E_RESULTS/openbox.log"
        status=0
        node --test --test-concurrency=1 "$@" || status=$?
        cp "$XDG_STATE_HOME/fennu/logs/fennu.log" "$FENNU_E2E_RESULTS/" 2>/dev/null || true
        kill "$wm" "$xvfb" 2>/dev/null || true
        wait "$wm" "$xvfb" 2>/dev/null || true
        exit $status' sh "$@"
