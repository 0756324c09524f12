#!/bin/sh
# Runs the cold-start benchmark of a build folder (default build-rel) on an X server of its own
# with openbox, inside a private D-Bus session with an unlocked gnome-keyring:
#   bench/cold_start.sh [build folder] [benchmark options]
set -eu
build=${1:-build-rel}
[ "$#" -gt 0 ] && shift
bench=$(realpath "$build/bench/fennu_bench_cold_start")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fennu-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
dbus-run-session -- sh -c '
    set -eu
    scratch=$1
    bench=$2
    shift 2
    printf "%s" fennu-bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec 3>"$scratch/display"
    Xvfb -displayfd 3 -screen 0 1440x900x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb=$!
    n=0
    until [ -s "$scratch/display" ] || [ $n -ge 100 ]; do sleep 0.1; n=$((n + 1)); done
    exec 3>&-
    DISPLAY=:$(cat "$scratch/display")
    export DISPLAY
    openbox >/dev/null 2>&1 &
    wm=$!
    status=0
    GDK_BACKEND=x11 "$bench" "$@" || status=$?
    kill "$wm" "$xvfb" 2>/dev/null || true
    wait "$wm" "$xvfb" 2>/dev/null || true
    exit $status' sh "$scratch" "$bench" "$@"
