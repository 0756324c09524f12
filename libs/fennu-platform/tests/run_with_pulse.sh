#!/bin/sh
# Runs a test program against its own PulseAudio server: a null sink plays a test tone and its
# monitor is the default input. The server, its socket and its files live in a private folder.
# When PulseAudio is missing the program still runs and skips, with FENNU_PULSE_SKIP saying why.
# With FENNU_PULSE_SPEECH set, espeak-ng speaks that text into the sink instead of the tone.
set -u
for tool in pulseaudio pactl pacat; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        FENNU_PULSE_SKIP="$tool is not installed" exec "$@"
    fi
done
dir=$(mktemp -d "${TMPDIR:-/tmp}/fennu-pulse-XXXXXX") || exit 1
server=""
player=""
cleanup() {
    [ -n "$player" ] && kill "$player" 2>/dev/null
    [ -n "$server" ] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM
mkdir -m 0700 "$dir/run" "$dir/run/pulse"
export HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config"
export PULSE_RUNTIME_PATH="$dir/run/pulse" PULSE_SERVER="unix:$dir/run/pulse/native"
unset DISPLAY

pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
    --log-target=stderr \
    -L "module-native-protocol-unix socket=$dir/run/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=fennu_test" >"$dir/pulse.log" 2>&1 &
server=$!
i=0
until pactl info >/dev/null 2>&1; do
    i=$((i + 1))
    if [ "$i" -gt 200 ] || ! kill -0 "$server" 2>/dev/null; then
        FENNU_PULSE_SKIP="PulseAudio could not start: $(grep -v '^W:' "$dir/pulse.log" | tail -n 1)" "$@"
        exit $?
    fi
    sleep 0.05
done
pactl set-default-source fennu_test.monitor
if [ -n "${FENNU_PULSE_SPEECH:-}" ]; then
    if ! command -v espeak-ng >/dev/null 2>&1 || ! command -v paplay >/dev/null 2>&1; then
        FENNU_PULSE_SKIP="espeak-ng or paplay is not installed" "$@"
        exit $?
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
