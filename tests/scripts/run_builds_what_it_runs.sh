#!/usr/bin/env bash
# scripts/run as it stands, with its installing and page steps stood in for and its build only
# listed: every command of what it builds (ninja's list for its targets) holds the application
# and no benchmark.
#   run_builds_what_it_runs.sh <source folder>
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-run-build-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
real_bash=$(command -v bash)
real_cmake=$(command -v cmake)
ninja=$(command -v ninja)

# The packages are installed and the page is built by whoever runs the tests.
cat >"$work/bin/bash" <<STUB
#!$real_bash
if [ "\${1:-}" = scripts/setup ]; then exit 0; fi
exec $real_bash "\$@"
STUB
printf '#!/bin/sh\nexit 0\n' >"$work/bin/npm"
# The configure step is real; the build lists its commands, then leaves a stand-in for the
# executable the script starts.
cat >"$work/bin/cmake" <<STUB
#!$real_bash
set -eu
if [ "\${1:-}" != --build ]; then exec $real_cmake "\$@"; fi
dir=\$2
shift 2
targets=()
while [ \$# -gt 0 ]; do
    case \$1 in
        --target | -t)
            shift
            while [ \$# -gt 0 ] && [ "\${1#-}" = "\$1" ]; do targets+=("\$1"); shift; done
            ;;
        *) shift ;;
    esac
done
$ninja -C "\$dir" -t commands "\${targets[@]:-all}"
mkdir -p "\$dir/apps/desktop"
printf '#!/bin/sh\nexit 0\n' >"\$dir/apps/desktop/fennu-desktop"
chmod +x "\$dir/apps/desktop/fennu-desktop"
STUB
chmod +x "$work/bin/bash" "$work/bin/npm" "$work/bin/cmake"

PATH="$work/bin:$PATH" FENNU_RUN_BUILD_DIR="$work/build" \
    "$real_bash" "$source_dir/scripts/run" >"$work/commands"

if ! grep -q -- '-o apps/desktop/fennu-desktop\b' "$work/commands"; then
    echo "scripts/run would not build the application:" >&2
    cat "$work/commands" >&2
    exit 1
fi
if grep -o -E -- '-o [^ ]*bench[^ ]*' "$work/commands"; then
    echo "scripts/run would build the benchmarks above" >&2
    exit 1
fi
echo "scripts/run builds the application and no benchmark"
