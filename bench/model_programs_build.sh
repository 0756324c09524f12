#!/usr/bin/env bash
# The model programs' build for this processor against the build for every processor, each from
# nothing (a program cache of its own, no compiler cache), started together so that the rest of
# a busy machine weighs on both alike. Gives wall and processor seconds and the ratios (every
# processor over this one), and leaves both builds' programs in the work folder:
#
#   bench/model_programs_build.sh <work folder>
#
# <work folder>/native/llama-server and <work folder>/all/llama-server can then be set side by
# side (fennu_bench_real_size with FENNU_BENCH_REFERENCE_LLAMA_SERVER).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=${1:?usage: model_programs_build.sh <work folder>}
mkdir -p "$WORK"
WORK=$(realpath "$WORK")

build() {
  local name=$1
  shift
  rm -rf "${WORK:?}/$name" "$WORK/$name-cache"
  FENNU_PROGRAMS_CACHE=$WORK/$name-cache CCACHE_DISABLE=1 /usr/bin/time -f "%e %U %S" \
    -o "$WORK/$name.time" bash "$HERE/../scripts/model-programs" "$WORK/$name" "$@" \
    >"$WORK/$name.log" 2>&1
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build native &
native=$!
build all --all-cpus &
all=$!
wait "$native"
echo "load when this processor's build ended: $(cut -d' ' -f1-3 /proc/loadavg)"
wait "$all"
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r nw nu ns <"$WORK/native.time"
read -r aw au as <"$WORK/all.time"
awk -v nw="$nw" -v nu="$nu" -v ns="$ns" -v aw="$aw" -v au="$au" -v as="$as" 'BEGIN {
  printf "%-22s %10s %14s\n", "build", "wall s", "processor s"
  printf "%-22s %10.0f %14.0f\n", "this processor", nw, nu + ns
  printf "%-22s %10.0f %14.0f\n", "every processor", aw, au + as
  printf "%-22s %10.2f %14.2f\n", "ratio (every / this)", aw / nw, (au + as) / (nu + ns)
}'
