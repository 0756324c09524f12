#!/bin/sh
# Installs a build into a temporary prefix (with a space in it, as a user's folder may have), checks
# the layout and the desktop entry, then starts the installed launcher under the end-to-end
# harness:  install_test.sh <build folder> <results folder>
set -eu
# The end-to-end harness's deadline (see run.sh), counted from here.
if [ -n "${FENNU_TEST_TIMEOUT:-}" ]; then
    FENNU_TEST_DEADLINE=$((($(date +%s) + FENNU_TEST_TIMEOUT - 20) * 1000))
    export FENNU_TEST_DEADLINE
fi
build=$1
results=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/fennu-install-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
prefix="$root/Fennu install"
cmake --install "$build" --prefix "$prefix" >/dev/null

programs="$prefix/libexec/fennu"
for f in "$prefix/bin/fennu-desktop" "$programs/fennu-desktop" "$programs/fennu-extract" \
         "$programs/fennu-extract-full" "$programs/fennu-extract-ocr"; do
    [ -x "$f" ] || { echo "install_test: $f is missing or not executable" >&2; exit 1; }
done
for f in "$prefix/share/icons/hicolor/scalable/apps/org.fennu.Fennu.svg" \
         "$prefix/share/icons/hicolor/256x256/apps/org.fennu.Fennu.png"; do
    [ -s "$f" ] || { echo "install_test: $f is missing" >&2; exit 1; }
done
entry="$prefix/share/applications/org.fennu.Fennu.desktop"
desktop-file-validate "$entry"
grep -qxF "Exec=\"$prefix/bin/fennu-desktop\"" "$entry" || {
    echo "install_test: the entry does not start the installed launcher:" >&2
    cat "$entry" >&2
    exit 1
}
# Nothing of the build folder may be needed once installed.
if grep -rqF "$(cd "$build" && pwd)" "$prefix/bin/fennu-desktop" "$entry"; then
    echo "install_test: the install refers to the build folder" >&2
    exit 1
fi

sh "$here/../e2e/run.sh" "$prefix/bin/fennu-desktop" "$results" smoke.test.mjs installed.test.mjs
