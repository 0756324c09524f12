#!/usr/bin/env bash
# Set-up with each Node that a machine may have: one older than the page's build and test tools
# support stops it before it installs or fetches anything, with the Node it needs named; one they
# support lets it go on.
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

failures=0
# node <version output>: `node --version` prints it; "missing" is a node that cannot run.
while read -r version expected; do
    if [ "$version" = missing ]; then
        printf '#!/bin/sh\nexit 127\n' >"$work/bin/node"
    else
        printf '#!/bin/sh\necho %s\n' "$version" >"$work/bin/node"
    fi
    chmod +x "$work/bin/node"
    rm -f "$work/called"
    status=0
    # The plan, so that a Node that passes installs nothing here either.
    PATH="$work/bin:$PATH" bash "$source_dir/scripts/setup" --plan >"$work/out" 2>&1 </dev/null ||
        status=$?
    case $expected in
        stops)
            if [ "$status" -eq 0 ] || ! grep -q 'Node.js 20.19 or later' "$work/out" ||
                [ -e "$work/called" ]; then
                echo "FAIL: node $version: set-up went on or did not name the Node it needs:" >&2
                cat "$work/out" "$work/called" 2>/dev/null >&2
                failures=$((failures + 1))
            fi
            ;;
        goes)
            if [ "$status" -ne 0 ] || [ -e "$work/called" ]; then
                echo "FAIL: node $version: set-up stopped:" >&2
                cat "$work/out" "$work/called" 2>/dev/null >&2
                failures=$((failures + 1))
            fi
            ;;
    esac
done <<'CASES'
v18.19.0 stops
missing  stops
v20.18.1 stops
v21.7.3  stops
v22.11.0 stops
v20.19.0 goes
v22.12.0 goes
v24.11.1 goes
CASES

[ "$failures" -eq 0 ] || exit 1
echo "set-up stops before installing anything where Node is older than 20.19 (22.12 on 22)"
