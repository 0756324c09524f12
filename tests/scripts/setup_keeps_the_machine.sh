#!/usr/bin/env bash
# The packages that scripts/run, scripts/test and .ci/run would have set-up install, given to apt's
# simulation over two Debian 12 machines made from the archive's own package records: a GNOME
# desktop with LibreOffice and PipeWire audio, as the installer makes it, and a bare system, as CI
# has. Every plan goes through without removing a package; scripts/run's holds no test tooling and
# generates no locale; CI's brings both sound servers the tests run on.
#   setup_keeps_the_machine.sh <source folder>
set -euo pipefail
source_dir=$(realpath "$1")
unset APT_CONFIG

package_lists=()
# shellcheck disable=SC2016
for f in $(apt-get indextargets --format '$(FILENAME)' 'Created-By: Packages' 2>/dev/null); do
    [ -f "$f" ] && package_lists+=("$f")
done
if [ "${#package_lists[@]}" -eq 0 ]; then
    echo "SKIPPED: apt's package lists are absent (apt-get update fills them)"
    exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fennu-setup-plan-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/cache" "$work/bin"
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# apt over a machine's status alone: the archive's lists, no lock, nothing written beside them.
apt_on() {
    local machine=$1
    shift
    /usr/bin/apt-get -q -s -o Dir::State::status="$work/$machine/status" \
        -o Dir::State::extended_states="$work/extended_states" -o Dir::Cache="$work/cache" \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o Debug::NoLocking=true "$@"
}

# make_machine <name> <package>...: the status of a machine on which apt installed these packages
# with their recommendations over nothing: the archive's records of what it would install.
make_machine() {
    local machine=$1
    shift
    mkdir -p "$work/$machine"
    : >"$work/$machine/status"
    apt_on "$machine" -o APT::Install-Recommends=true install "$@" >"$work/$machine/sim" ||
        { cat "$work/$machine/sim" >&2; exit 1; }
    sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([a-z0-9]*\)\]).*/\1 \3 \2/p' \
        "$work/$machine/sim" >"$work/$machine/chosen"
    /usr/lib/apt/apt-helper cat-file "${package_lists[@]}" | awk '
        FNR == NR { chosen[$0] = 1; next }
        /^$/ { flush(); next }
        { record = record $0 "\n" }
        END { flush() }
        # A chosen record as dpkg keeps it: installed, without the archive-only fields.
        function flush(   n, lines, i, name, arch, version, out, dropping) {
            if (record == "") return
            n = split(record, lines, "\n")
            record = ""
            for (i = 1; i <= n; i++) {
                if (lines[i] ~ /^Package: /) name = substr(lines[i], 10)
                else if (lines[i] ~ /^Architecture: /) arch = substr(lines[i], 15)
                else if (lines[i] ~ /^Version: /) version = substr(lines[i], 10)
            }
            if (!((name " " arch " " version) in chosen) || seen[name]++) return
            out = ""
            for (i = 1; i <= n; i++) {
                if (lines[i] == "") continue
                if (lines[i] ~ /^ /) { if (!dropping) out = out lines[i] "\n"; continue }
                dropping = lines[i] ~ /^(Filename|Size|MD5sum|SHA256|Description-md5|Tag):/
                if (dropping) continue
                out = out lines[i] "\n"
                if (lines[i] ~ /^Package: /) out = out "Status: install ok installed\n"
            }
            printf "%s\n", out
        }' "$work/$machine/chosen" - >"$work/$machine/status.new"
    mv "$work/$machine/status.new" "$work/$machine/status"
    if [ "$(grep -c '^Package: ' "$work/$machine/status")" -ne "$(wc -l <"$work/$machine/chosen")" ]; then
        echo "the archive's lists lack records that apt chose for $machine" >&2
        exit 1
    fi
}

required=$(/usr/lib/apt/apt-helper cat-file "${package_lists[@]}" |
    awk '/^Package: /{p = $2} /^Priority: required$/{print p}' | sort -u)
# shellcheck disable=SC2086
make_machine bare $required
# shellcheck disable=SC2086
make_machine desktop $required task-gnome-desktop libreoffice-writer libreoffice-impress pipewire-audio
for p in gnome-core pipewire-audio libreoffice-core; do
    grep -qx "Package: $p" "$work/desktop/status" || { echo "the desktop lacks $p" >&2; exit 1; }
done

# The scripts as they stand, each stopped at its set-up, which only prints its plan there. Nothing
# may install, generate a locale or fetch; no test locale is there yet.
real_bash=$(command -v bash)
cat >"$work/bin/bash" <<STUB
#!$real_bash
if [ "\${1:-}" = scripts/setup ]; then
    shift
    $real_bash scripts/setup "\$@" --plan >"\$FENNU_PLAN" || exit
    exit 3
fi
exec $real_bash "\$@"
STUB
for tool in apt-get apt sudo locale-gen npm; do
    printf '#!/bin/sh\necho "%s was called: $*" >&2\nexit 99\n' "$tool" >"$work/bin/$tool"
done
printf '#!/bin/sh\nprintf "C\\nC.utf8\\nPOSIX\\n"\n' >"$work/bin/locale"
chmod +x "$work/bin"/*

# plan_of <script> <machine>: its set-up's plan on that machine, in $work/plan.
plan_of() {
    local status=0
    rm -f "$work/plan"
    PATH="$work/bin:$PATH" DPKG_ADMINDIR="$work/$2" FENNU_PLAN="$work/plan" \
        "$real_bash" "$source_dir/$1" >"$work/out" 2>&1 </dev/null || status=$?
    if [ "$status" -ne 3 ] || ! grep -q '^packages:' "$work/plan"; then
        cat "$work/out" >&2
        fail "$1 on the $2 machine gave no plan of its set-up"
        return 1
    fi
    sed -n 's/^packages: *//p' "$work/plan" >"$work/packages"
    sed -n 's/^locales: *//p' "$work/plan" >"$work/locales"
}

# goes_through <script> <machine>: apt installs the plan there and removes nothing.
goes_through() {
    # shellcheck disable=SC2046
    if ! apt_on "$2" install --no-install-recommends $(cat "$work/packages") >"$work/sim" 2>&1; then
        grep -v '^Inst \|^Conf ' "$work/sim" >&2
        fail "apt cannot install the plan of $1 on the $2 machine"
    elif grep '^Remv ' "$work/sim" >&2; then
        fail "the plan of $1 on the $2 machine removes the packages above"
    else
        echo "$1 on the $2 machine: $(grep -c '^Inst ' "$work/sim") packages, none removed"
    fi
}

# What each plan must hold beyond going through: scripts/run's on the bare machine, where all of
# it shows, keeps out what the tests use; CI's brings both sound servers and the test locales.
test_tooling='^(libgtest-dev|libgmock-dev|libbenchmark-dev|clang-format|webkit2gtk-driver|xvfb|openbox|xdotool|espeak-ng|sox|imagemagick|python3-docx|qpdf|haskell-status-notifier-item-utils|pulseaudio|pipewire.*|wireplumber|libreoffice.*|locales)$'
holds() { tr ' ' '\n' <"$work/packages" | grep -qx "$1"; }
check_run_bare() {
    if tr ' ' '\n' <"$work/packages" | grep -E "$test_tooling" >&2; then
        fail "scripts/run would install the test tooling above"
    fi
    if grep -q '[^[:space:]]' "$work/locales"; then
        fail "scripts/run would generate locales: $(cat "$work/locales")"
    fi
    holds build-essential || fail "scripts/run would not install the compilers"
}
check_ci_bare() {
    for p in pulseaudio pipewire-pulse wireplumber; do
        holds "$p" || fail ".ci/run would not install $p"
    done
    grep -q 'de_DE.UTF-8' "$work/locales" || fail ".ci/run would not generate the test locales"
}
check_none() { :; }

while read -r script machine check; do
    plan_of "$script" "$machine" || continue
    goes_through "$script" "$machine"
    "$check"
done <<'CASES'
scripts/run  desktop check_none
scripts/test desktop check_none
scripts/run  bare    check_run_bare
.ci/run      bare    check_ci_bare
CASES

if [ "$failures" -gt 0 ]; then
    exit 1
fi
echo "every plan goes through and removes nothing; scripts/run's holds no test tooling"
