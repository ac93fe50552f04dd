#!/usr/bin/env bash
# The registrations' speed before and after a change, side by side:
#  1. the Mattes metric: CPU nanoseconds per sample of the toolkit's metric,
#     ours and the floor loop, and CPU per registration and per iteration
#     (zentrel-bench-metric);
#  2. the default protocol (every step on) with every core on a phantom of
#     128 x 128 x 60 voxels of 2 mm, 35 volumes (5 baselines, 30 directions),
#     and on the scanner DWI in ../shared/data when it is there: seconds and
#     cores kept busy per step, with the build before the change and with
#     this one.
# Run from the repository root after a build:
#   BEFORE=<build folder of the code before the change> bench/speed_bench.sh
# BUILD_DIR picks this build's folder (default: build). Without BEFORE only
# this build's runs are shown. ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS limits
# the threads as for any run.
set -euo pipefail

after="${BUILD_DIR:-build}/bin"
before="${BEFORE:+$BEFORE/bin}"
for program in zentrel zentrel-make-phantom zentrel-run-measured zentrel-bench-metric; do
  if [ ! -x "$after/$program" ]; then
    echo "speed_bench.sh: $after/$program is missing; build the project first" >&2
    exit 1
  fi
done
if [ -n "$before" ] && [ ! -x "$before/zentrel" ]; then
  echo "speed_bench.sh: $before/zentrel is missing" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$after/zentrel-bench-metric"

"$after/zentrel-make-phantom" "$work/phantom.nrrd" --size 128 128 60 --spacing 2 \
  --baselines 5 --directions 30 > /dev/null

# One measured run of the default protocol, which the run makes for the DWI
# (no protocol file); the figures go to NAME.figures.
measure() { # name, program folder, DWI
  local name=$1 bin=$2 dwi=$3
  mkdir -p "$work/$name"
  "$after/zentrel-run-measured" --log "$work/$name.txt" --steps -- "$bin/zentrel" -w "$dwi" \
    -p "$work/$name/protocol.xml" -f "$work/$name" > "$work/$name.figures" || true
  if ! grep -q "DTIComputing DONE" "$work/$name.txt"; then
    echo "speed_bench.sh: the run did not get to its end:" >&2
    tail -n 20 "$work/$name.txt" >&2
    exit 1
  fi
}
steps_of() { # the step rows of a measured run, as "name<TAB>seconds<TAB>cores"
  sed -n '/^seconds per step/,$p' "$1" |
    sed -n 's/^  \(.*[^ ]\) \+\([0-9.]\+\) \+\([0-9.]\+\)$/\1\t\2\t\3/p'
}
compare() { # title, name, DWI
  local title=$1 name=$2 dwi=$3
  echo
  echo "default protocol, every core: $title"
  measure "$name-after" "$after" "$dwi"
  if [ -z "$before" ]; then
    printf "  %-42s %9s %6s\n" "step" "seconds" "cores"
    steps_of "$work/$name-after.figures" |
      awk -F'\t' '{ printf "  %-42s %9.2f %6.1f\n", $1, $2, $3 }'
    echo "  $(grep "^wall-clock" "$work/$name-after.figures")"
    return
  fi
  measure "$name-before" "$before" "$dwi"
  printf "  %-42s %9s %6s %9s %6s %7s\n" "step" "before s" "cores" "after s" "cores" "ratio"
  paste <(steps_of "$work/$name-before.figures") <(steps_of "$work/$name-after.figures" | cut -f2,3) |
    awk -F'\t' '{ printf "  %-42s %9.2f %6.1f %9.2f %6.1f %7.2f\n", $1, $2, $3, $4, $5,
                  ($2 > 0 ? $4 / $2 : 0) }'
  echo "  before: $(grep "^wall-clock" "$work/$name-before.figures")"
  echo "  after:  $(grep "^wall-clock" "$work/$name-after.figures")"
}

compare "phantom of 128 x 128 x 60 voxels, 35 volumes" phantom "$work/phantom.nrrd"
scanner="$(dirname "$0")/../../shared/data/real/philips_dwi.nhdr"
if [ -f "$scanner" ]; then
  compare "the scanner DWI (112 x 112 x 32 voxels, 17 volumes)" scanner "$scanner"
else
  echo "speed_bench.sh: $scanner is not there; the scanner DWI run is skipped"
fi
