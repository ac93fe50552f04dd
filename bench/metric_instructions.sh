#!/usr/bin/env bash
# Instructions per sample of one value-and-derivative evaluation of the
# Mattes metric (the toolkit's, ours and the floor loop), counted by
# callgrind on zentrel-bench-metric's settings: a figure that the machine's
# load does not move, beside the bench's CPU times. Takes a few minutes.
# Run from the repository root after a build (needs valgrind):
#   bench/metric_instructions.sh
# BUILD_DIR picks the build folder (default: build).
set -euo pipefail

bench="${BUILD_DIR:-build}/bin/zentrel-bench-metric"
if [ ! -x "$bench" ]; then
  echo "metric_instructions.sh: $bench is missing; build the project first" >&2
  exit 1
fi
if ! command -v valgrind > /dev/null; then
  echo "metric_instructions.sh: valgrind is not installed" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=1 valgrind --tool=callgrind \
  --callgrind-out-file="$work/counts" "$bench" 2 --samples-only > "$work/bench.txt" \
  2> "$work/valgrind.txt"
if ! ls "$work"/counts.* > /dev/null 2>&1; then
  echo "metric_instructions.sh: no counts; was the bench built with valgrind's headers?" >&2
  exit 1
fi

# "setting samples" from the bench's table; "name instructions" from each
# dump, the fewest of a name's evaluations counting.
awk '/bit for bit|DIFFERENT/ { print $1, $2 }' "$work/bench.txt" > "$work/samples.txt"
for dump in "$work"/counts.*; do
  awk '/^desc: Trigger: Client Request: / { sub(/^desc: Trigger: Client Request: /, ""); name = $0 }
       /^summary: / { print name "\t" $2 }' "$dump"
done > "$work/instructions.txt"

echo "instructions per sample of one value-and-derivative evaluation (callgrind)"
printf "  %-11s %8s %10s %10s %10s %9s %7s\n" setting samples toolkit ours floor toolkit ours
printf "  %-11s %8s %10s %10s %10s %17s\n" "" "" "" "" "" "(times the floor)"
while read -r setting samples; do
  fewest() { # setting and metric -> instructions
    awk -F'\t' -v want="$1 $2" '$1 == want && (best == "" || $2 < best) { best = $2 }
                                END { print best }' "$work/instructions.txt"
  }
  toolkit=$(fewest "$setting" toolkit)
  ours=$(fewest "$setting" ours)
  floor=$(fewest "$setting" floor)
  awk -v s="$setting" -v n="$samples" -v t="$toolkit" -v o="$ours" -v f="$floor" \
    'BEGIN { printf "  %-11s %8d %10.1f %10.1f %10.1f %9.2f %7.2f\n", s, n, t / n, o / n, f / n,
             t / f, o / f }'
done < "$work/samples.txt"
