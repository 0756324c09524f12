#!/bin/sh
# Runs a test program inside a private D-Bus session with its own unlocked gnome-keyring, so it
# never touches the user's keyring. When the tools are missing the program still runs and skips,
# with FENNU_KEYRING_SKIP saying why.
set -u
for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        FENNU_KEYRING_SKIP="$tool is not installed" exec "$@"
    fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/fennu-keyring-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    dbus-run-session -- sh -c '
        if printf "%s" fennu-test-keyring |
            gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
            FENNU_KEYRING_READY=1 "$@"
        else
            FENNU_KEYRING_SKIP="gnome-keyring-daemon could not start" "$@"
        fi' sh "$@"
