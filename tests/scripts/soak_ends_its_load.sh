#!/usr/bin/env bash
# The soak command over a build of stand-in tests: a whole name runs that test only, not the ones
# it begins; the count and the status follow the runs; and the busy loops and the writer end
# however the command ends, also when it is killed where no trap of its own can run.
#   soak_ends_its_load.sh <source folder>
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-soak-test-XXXXXX")
soak_pid=""
cleanup() {
    [ -z "$soak_pid" ] || kill -KILL "$soak_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/build" "$work/tmp"
cat >"$work/build/CTestTestfile.cmake" <<'CMAKE'
add_test(stand_in "true")
add_test(stand_in_fails "false")
add_test(stand_in_waits "sleep" "60")
CMAKE

failures=0
fail() {
    echo "FAIL: $*" >&2
    cat "$work/out" >&2 || true
    failures=$((failures + 1))
}

# names|runs|status|a line of the output (a regular expression)
while IFS='|' read -r names runs status says; do
    set +e
    # shellcheck disable=SC2086
    TMPDIR=$work/tmp bash "$source_dir/scripts/soak" -n "$runs" -B "$work/build" $names >"$work/out" 2>&1
    got=$?
    set -e
    [ "$got" -eq "$status" ] || fail "soak $names: status $got, not $status"
    grep -q -- "$says" "$work/out" || fail "soak $names: no \"$says\""
done <<'CASES'
stand_in|2|0|^soak: 2 of 2 passed: stand_in$
stand_in_fails|1|1|^soak: 0 of 1 passed: stand_in_fails$
fails stand_in$|1|1|^soak: 0 of 1 passed: stand_in stand_in_fails$
nothing_such|1|2|is named by: nothing_such
stand_in|0|2|RUNS must be a whole number above 0
CASES
[ -z "$(ls -A "$work/tmp")" ] || fail "the soak's scratch folder was left: $(ls -A "$work/tmp")"

# Stopped mid-run by each signal, the load goes: within seconds no process of it is left.
own_nice=$(ps -o ni= -p $$ | tr -d ' ')
for signal in TERM HUP KILL; do
    TMPDIR=$work/tmp setsid bash "$source_dir/scripts/soak" -n 1 -B "$work/build" stand_in_waits >"$work/out" 2>&1 &
    soak_pid=$!
    for _ in $(seq 100); do
        grep -q "busy loops" "$work/out" && break
        sleep 0.1
    done
    mapfile -t load < <(ps -o pid= --ppid "$soak_pid" | tr -d ' ')
    [ "${#load[@]}" -gt 2 ] || fail "$signal: no load was seen running"
    # At the tests' own priority: beneath them, the load would hide what a busy machine shows.
    for pid in "${load[@]}"; do
        nice=$(ps -o ni= -p "$pid" | tr -d ' ') || continue
        [ "$nice" = "$own_nice" ] || fail "$signal: process $pid of the load runs at nice $nice, not $own_nice"
    done
    kill -"$signal" "$soak_pid"
    wait "$soak_pid" 2>/dev/null || true
    soak_pid=""
    left=()
    for _ in $(seq 300); do
        left=()
        for pid in "${load[@]}"; do
            # A ctest run ends by its own test's time; the load is what must not stay.
            if kill -0 "$pid" 2>/dev/null && ! grep -q ctest "/proc/$pid/cmdline" 2>/dev/null; then left+=("$pid"); fi
        done
        [ "${#left[@]}" -eq 0 ] && break
        sleep 0.1
    done
    if [ "${#left[@]}" -gt 0 ]; then
        fail "$signal: ${#left[@]} processes of the load were left running"
        kill -KILL "${left[@]}" 2>/dev/null || true
    fi
    # The run's own session: its ctest and stand-in test, which a KILL leaves to their time.
    for pid in "${load[@]}"; do
        ! grep -q ctest "/proc/$pid/cmdline" 2>/dev/null || kill -KILL -- "-$pid" 2>/dev/null || true
    done
done

[ "$failures" -eq 0 ]
