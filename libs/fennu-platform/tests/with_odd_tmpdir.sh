#!/bin/sh
# Runs a command with TMPDIR a new folder whose name holds spaces, quotes and a dollar sign, as a
# user's folders may, so that the test harnesses' homes and temporary folders do too:
#   with_odd_tmpdir.sh <command>...
set -eu
base=$(mktemp -d "${TMPDIR:-/tmp}/fennu-odd-XXXXXX")
trap 'rm -rf "$base"' EXIT INT TERM
odd="$base/a home with spaces, 'quotes', \"double quotes\" and \$dollars"
mkdir "$odd"
status=0
TMPDIR=$odd "$@" || status=$?
exit "$status"
