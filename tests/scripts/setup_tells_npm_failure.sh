#!/usr/bin/env bash
# Set-up whose npm step fails after apt has installed the system packages: it says so in its own
# words, naming the npm step that failed (the root packages or the page's), and that running it
# again is enough once the cause is fixed. Runs on a copy of the script and its lockfiles, with
# apt, dpkg and npm stood in for.
#   setup_tells_npm_failure.sh <source folder>
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-setup-npm-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/src/scripts" "$work/src/apps/desktop/page"
cp "$source_dir/scripts/setup" "$work/src/scripts/"
cp "$source_dir/package-lock.json" "$work/src/"
cp "$source_dir/apps/desktop/page/package-lock.json" "$work/src/apps/desktop/page/"

# A machine on which no package is installed yet, apt installs whatever it is asked for and the
# test locales are there; npm fails in the folder named by $FAILS_IN and fills the others.
printf '#!/bin/sh\necho v22.12.0\n' >"$work/bin/node"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\nprintf "C\\nde_DE.utf8\\nfr_FR.utf8\\n"\n' >"$work/bin/locale"
cat >"$work/bin/npm" <<'STUB'
#!/bin/sh
if [ "$(pwd -P)" = "$FAILS_IN" ]; then
    echo "npm ERR! code ECONNRESET (stand-in)" >&2
    exit 1
fi
mkdir -p node_modules && cp package-lock.json node_modules/.package-lock.json
STUB
chmod +x "$work/bin"/*

failures=0
# <folder whose npm ci fails> <the npm step set-up must name>
while read -r folder step; do
    rm -rf "$work/apt" "$work/src/node_modules" "$work/src/apps/desktop/page/node_modules"
    status=0
    FAILS_IN=$(cd "$work/src/$folder" && pwd -P) PATH="$work/bin:$PATH" bash "$work/src/scripts/setup" \
        >"$work/out" 2>&1 </dev/null || status=$?
    said=$(tr '\n' ' ' <"$work/out")
    if [ ! -s "$work/apt" ] || [ "$status" -eq 0 ] ||
        [[ "$said" != *"the system packages are in place, but npm could not install $step"* ]] ||
        [[ "$said" != *"running set-up again is enough"* ]]; then
        echo "FAIL: npm failing in $folder (status $status):" >&2
        cat "$work/out" >&2
        failures=$((failures + 1))
    fi
done <<'CASES'
.                the root npm packages
apps/desktop/page the page's npm packages
CASES

[ "$failures" -eq 0 ] || exit 1
echo "a failed npm step after apt names itself and says that running set-up again is enough"
