#!/usr/bin/env bash
# Set-up with each Node that a machine may have: one the page's build and test tools do not support
# stops it before it installs or fetches anything, naming the Nodes they do support; its plan is
# still shown, then the same notice, and the plan's status says set-up would stop. One they support
# lets it go on.
#   setup_needs_node.sh <source folder>
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-setup-node-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Whatever would install or fetch leaves a mark and fails.
for tool in apt-get apt sudo locale-gen npm; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 99\n' "$tool" "$work" >"$work/bin/$tool"
done
chmod +x "$work/bin"/*
accepted='Node.js with npm: 20.19 or later on the 20 line, 22.12 or later on the 22 line, or 23 or later'

failures=0
fail() {
    echo "FAIL: node $version, $mode: $*:" >&2
    cat "$work/out" "$work/called" 2>/dev/null >&2 || true
    failures=$((failures + 1))
}
# node <version output>: `node --version` prints it; "missing" is a node that cannot run.
# plan: set-up --plan, which installs nothing here either; run: set-up itself.
while read -r version mode expected; do
    if [ "$version" = missing ]; then
        printf '#!/bin/sh\nexit 127\n' >"$work/bin/node"
    else
        printf '#!/bin/sh\necho %s\n' "$version" >"$work/bin/node"
    fi
    chmod +x "$work/bin/node"
    rm -f "$work/called"
    args=()
    [ "$mode" = run ] || args=(--plan)
    status=0
    PATH="$work/bin:$PATH" bash "$source_dir/scripts/setup" "${args[@]}" >"$work/out" 2>&1 </dev/null ||
        status=$?
    [ ! -e "$work/called" ] || fail "set-up installed or fetched"
    # The notice as one line, and where it and the plan stand.
    notice_line=$(grep -n -m1 '^setup: Fennu needs' "$work/out" | cut -d: -f1 || true)
    plan_line=$(grep -n -m1 '^packages: ' "$work/out" | cut -d: -f1 || true)
    case $expected in
        stops)
            [ "$status" -eq 1 ] || fail "set-up did not stop (status $status)"
            [[ "$(tr '\n' ' ' <"$work/out")" == *"$accepted; found: ${version/missing/no node}."* ]] ||
                fail "the notice does not name the Nodes it accepts and the one found"
            if [ "$mode" = plan ]; then
                [ -n "$plan_line" ] && [ -n "$notice_line" ] && [ "$plan_line" -lt "$notice_line" ] ||
                    fail "no plan before the notice"
            elif [ -n "$plan_line" ]; then
                fail "set-up printed a plan"
            fi
            ;;
        goes)
            [ "$status" -eq 0 ] && [ -n "$plan_line" ] && [ -z "$notice_line" ] || fail "set-up stopped"
            ;;
    esac
done <<'CASES'
v18.19.0 plan stops
missing  plan stops
v20.18.1 plan stops
v21.7.3  plan stops
v22.11.0 plan stops
v21.7.3  run  stops
missing  run  stops
v20.19.0 plan goes
v22.12.0 plan goes
v24.11.1 plan goes
CASES

[ "$failures" -eq 0 ] || exit 1
echo "set-up stops before installing anything where Node is not 20.19+, 22.12+ or 23+, and shows its plan"
