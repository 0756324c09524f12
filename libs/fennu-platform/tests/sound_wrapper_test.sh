#!/bin/sh
# run_with_pulse.sh over the sound servers a machine may have: the PipeWire check holds in a German
# session, whose pactl labels are translated; a PulseAudio daemon that is installed but cannot start
# gives way to the private PipeWire; only where neither starts does the program skip (or the test
# fail, where sound is required), told why for both.
#   sound_wrapper_test.sh
set -u
here=$(cd "$(dirname "$0")" && pwd)
# unmet <what>: skips, or fails where sound is required.
unmet() {
    if [ "${FENNU_SOUND_REQUIRED:-}" = 1 ]; then
        echo "FAIL: $1" >&2
        exit 1
    fi
    echo "SKIPPED: $1"
    exit 0
}
for tool in pipewire pw-cli pipewire-pulse wireplumber pactl pacat; do
    command -v "$tool" >/dev/null 2>&1 || unmet "$tool is not installed (scripts/setup --with-pipewire)"
done
locale -a 2>/dev/null | grep -qix de_DE.utf8 || unmet "no de_DE.UTF-8 locale (scripts/setup generates it)"
work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-sound-wrapper-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
# Daemons that are installed but cannot start, by the servers they stand in for.
mkdir "$work/none" "$work/pulseaudio" "$work/both"
for fake in pulseaudio/pulseaudio both/pulseaudio both/pipewire; do
    printf '#!/bin/sh\necho "E: %s cannot start here" >&2\nexit 1\n' "${fake#*/}" >"$work/$fake"
    chmod +x "$work/$fake"
done

failures=0
# <case> <broken daemons> <expected: pipewire, skip or fail> <environment>...
while read -r name broken expected settings; do
    # shellcheck disable=SC2086,SC2016
    env -u FENNU_SOUND_SERVER -u FENNU_SOUND_REQUIRED -u FENNU_PULSE_READY -u FENNU_PULSE_SKIP \
        PATH="$work/$broken:$PATH" $settings \
        sh "$here/run_with_pulse.sh" sh "$here/expect_pipewire.sh" \
        sh -c 'echo "ready=${FENNU_PULSE_READY:-} skip=${FENNU_PULSE_SKIP:-}"' >"$work/out" 2>&1
    status=$?
    out=$(cat "$work/out")
    case $expected in
        pipewire) [ "$status" -eq 0 ] && [ "$out" = "ready=1 skip=" ] ;;
        skip) [ "$status" -eq 0 ] && case $out in
            "ready= skip=PulseAudio could not start: "*"; PipeWire could not start: "*) ;;
            *) false ;;
        esac ;;
        fail) [ "$status" -ne 0 ] && case $out in
            *"PulseAudio could not start: "*"; PipeWire could not start: "*) [ "${out#*ready=}" = "$out" ] ;;
            *) false ;;
        esac ;;
    esac || {
        echo "FAIL: $name: expected $expected, got status $status:" >&2
        echo "$out" >&2
        failures=$((failures + 1))
    }
done <<'CASES'
german_session          none       pipewire FENNU_SOUND_SERVER=pipewire LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 LANGUAGE=de
pulseaudio_cannot_start pulseaudio pipewire FENNU_SOUND_REQUIRED=1
neither_starts          both       skip
neither_starts_required both       fail     FENNU_SOUND_REQUIRED=1
CASES

[ "$failures" -eq 0 ] || exit 1
echo "the wrapper gives PipeWire where PulseAudio cannot start, in any language, and skips only where neither starts"
