#!/bin/sh
# Runs a test program against its own sound server speaking PulseAudio's protocol: a null sink plays
# a test tone and its monitor is the default input. The server, its socket and its files live in a
# private folder. The server is PulseAudio's daemon where it is installed and starts, else PipeWire
# with its pulse server and session manager (a desktop with PipeWire audio cannot have
# PulseAudio's); FENNU_SOUND_SERVER=pulseaudio or pipewire picks one. Where no server it may use is
# there and starts, the program still runs and skips, with FENNU_PULSE_SKIP saying why; with
# FENNU_SOUND_REQUIRED=1 that fails instead.
# With FENNU_PULSE_SPEECH set, espeak-ng speaks that text into the sink instead of the tone.
set -u
# skip <reason> <program>...
skip() {
    reason=$1
    shift
    if [ "${FENNU_SOUND_REQUIRED:-}" = 1 ]; then
        echo "run_with_pulse: $reason" >&2
        exit 1
    fi
    FENNU_PULSE_SKIP="$reason" "$@"
    exit $?
}
case ${FENNU_SOUND_SERVER:-} in
    pulseaudio | pipewire) kinds=$FENNU_SOUND_SERVER ;;
    # PulseAudio's daemon first where it is installed; PipeWire where it is not or cannot start.
    "") kinds="pulseaudio pipewire" ;;
    *)
        echo "run_with_pulse: FENNU_SOUND_SERVER is pulseaudio or pipewire, not $FENNU_SOUND_SERVER" >&2
        exit 2
        ;;
esac
dir=$(mktemp -d "${TMPDIR:-/tmp}/fennu-pulse-XXXXXX") || exit 1
servers=""
player=""
cleanup() {
    [ -n "$player" ] && kill "$player" 2>/dev/null
    # shellcheck disable=SC2086
    [ -n "$servers" ] && kill $servers 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkdir -m 0700 "$dir/run" "$dir/run/pulse"
export HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config"
export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_SERVER="unix:$dir/run/pulse/native"
unset DISPLAY PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE

# running: every server started is still there.
running() {
    for pid in $servers; do kill -0 "$pid" 2>/dev/null || return 1; done
}
# until_ready <command>...: waits until the command succeeds while the servers run.
until_ready() {
    i=0
    until "$@" >/dev/null 2>&1; do
        i=$((i + 1))
        if [ "$i" -gt 200 ] || ! running; then return 1; fi
        sleep 0.05
    done
}
last_log_line() {
    cat "$dir"/*.log 2>/dev/null | grep -v '^W:\|^\[W\]\|^\[E\].*session bus' | tail -n 1
}
# gave_up <reason>: ends a server that did not come up, so that the next one starts clean.
gave_up() {
    why="$1: $(last_log_line)"
    # shellcheck disable=SC2086
    [ -n "$servers" ] && kill $servers 2>/dev/null
    wait 2>/dev/null
    servers=""
    rm -f "$dir"/*.log "$dir/run/pulse/native"
    return 1
}

# start_<kind>: that server with the test sink's monitor as the default source, or why it is not.
start_pulseaudio() {
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
        --log-target=stderr \
        -L "module-native-protocol-unix socket=$dir/run/pulse/native auth-anonymous=1" \
        -L "module-null-sink sink_name=fennu_test" >"$dir/pulse.log" 2>&1 &
    servers=$!
    until_ready pactl info && pactl set-default-source fennu_test.monitor ||
        gave_up "PulseAudio could not start"
}
start_pipewire() {
    # The session manager watches no device of the machine and keeps its state in the private
    # folder; no server joins the desktop's bus.
    mkdir -p "$dir/config/wireplumber/main.lua.d" "$dir/config/wireplumber/bluetooth.lua.d"
    cat >"$dir/config/wireplumber/main.lua.d/60-fennu-test.lua" <<'LUA'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
LUA
    echo 'bluez_monitor.enabled = false' >"$dir/config/wireplumber/bluetooth.lua.d/60-fennu-test.lua"
    env -u DBUS_SESSION_BUS_ADDRESS pipewire >"$dir/pipewire.log" 2>&1 &
    servers=$!
    # Its clients give up at once when it does not answer yet.
    until_ready pw-cli info 0 || gave_up "PipeWire could not start" || return
    env -u DBUS_SESSION_BUS_ADDRESS XDG_STATE_HOME="$dir/state" wireplumber >"$dir/wireplumber.log" 2>&1 &
    servers="$servers $!"
    env -u DBUS_SESSION_BUS_ADDRESS pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    servers="$servers $!"
    # The default source can be set once the session manager keeps the defaults and the sink is there.
    if ! until_ready pactl info ||
        ! pactl load-module module-null-sink sink_name=fennu_test >/dev/null 2>&1 ||
        ! until_ready pactl set-default-source fennu_test.monitor; then
        gave_up "PipeWire could not start"
    fi
}

reasons=""
started=0
for kind in $kinds; do
    why=""
    case $kind in
        pulseaudio) tools="pulseaudio pactl pacat" ;;
        pipewire) tools="pipewire pw-cli pipewire-pulse wireplumber pactl pacat" ;;
    esac
    for tool in $tools; do
        if [ -z "$why" ] && ! command -v "$tool" >/dev/null 2>&1; then why="$tool is not installed"; fi
    done
    if [ -z "$why" ] && "start_$kind"; then
        started=1
        break
    fi
    reasons="${reasons:+$reasons; }$why"
done
[ "$started" = 1 ] || skip "$reasons" "$@"

if [ -n "${FENNU_PULSE_SPEECH:-}" ]; then
    if ! command -v espeak-ng >/dev/null 2>&1 || ! command -v paplay >/dev/null 2>&1; then
        skip "espeak-ng or paplay is not installed" "$@"
    fi
    espeak-ng -w "$dir/speech.wav" "$FENNU_PULSE_SPEECH" || exit 1
    (while :; do paplay --device=fennu_test "$dir/speech.wav" 2>/dev/null || exit; done) &
elif command -v sox >/dev/null 2>&1; then
    # A 440 Hz tone at half scale, repeated for as long as the test runs.
    sox -q -n -r 16000 -c 1 -b 16 -e signed -t raw "$dir/tone.raw" synth 2 sine 440 vol 0.5
    (while :; do pacat --raw --rate=16000 --channels=1 --format=s16le --device=fennu_test \
        "$dir/tone.raw" 2>/dev/null || exit; done) &
else
    pacat --raw --device=fennu_test </dev/urandom &
fi
player=$!
FENNU_PULSE_READY=1 "$@"
exit $?
