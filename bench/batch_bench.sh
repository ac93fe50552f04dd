#!/usr/bin/env bash
# Times batch runs of zentrel and prints their wall-clock time, peak memory
# and seconds per step:
#  1. the three artefact checks on a scanner-sized phantom DWI (128 x 128 x 60
#     voxels of 2 mm, 35 volumes: 5 baselines, 30 directions);
#  2. the default protocol, every step on, on the same phantom, with one
#     thread and with every core side by side (the ratio of their seconds,
#     registrations per second);
#  3. the same pair on the real scanner DWI in ../shared/data (when
#     it is there).
# Run from the repository root after a build; BUILD_DIR picks another build
# folder (default: build).
set -euo pipefail

bin="${BUILD_DIR:-build}/bin"
for program in zentrel zentrel-make-phantom zentrel-run-measured; do
  if [ ! -x "$bin/$program" ]; then
    echo "batch_bench.sh: $bin/$program is missing; build the project first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/zentrel-make-phantom" "$work/phantom.nrrd" --size 128 128 60 --spacing 2 \
  --baselines 5 --directions 30 > /dev/null

# The three artefact checks on, every other step off; no quit flag, so every
# check runs whatever the one before it found.
check_section() { # name, then "key value" lines
  local name=$1
  shift
  echo "    <entry parameter=\"${name}_bCheck\">"
  echo "        <value>Yes</value>"
  local line
  for line in "$@"; do
    echo "        <entry parameter=\"${name}_${line%% *}\">"
    echo "            <value>${line#* }</value>"
    echo "        </entry>"
  done
  echo "    </entry>"
}
off() { echo "    <entry parameter=\"$1\"><value>No</value></entry>"; }
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<ProtocolSettings>'
  echo '    <entry parameter="QC_QCedDWIFileNameSuffix"><value>_QCed.nrrd</value></entry>'
  echo '    <entry parameter="QC_reportFileNameSuffix"><value>_QCReport.txt</value></entry>'
  echo '    <entry parameter="QC_badGradientPercentageTolerance"><value>0.2</value></entry>'
  echo '    <entry parameter="QC_reportType"><value>0</value></entry>'
  off IMAGE_bCheck
  off DIFFUSION_bCheck
  off DENOISING_bCheck
  check_section SLICE "checkTimes 0" "headSkipSlicePercentage 0.1" \
    "tailSkipSlicePercentage 0.1" "correlationDeviationThresholdbaseline 3.0" \
    "correlationDeviationThresholdgradient 3.5" "reportFileNameSuffix _QCReport.txt" \
    "reportFileMode 1" "bQuitOnCheckFailure No"
  check_section INTERLACE "correlationThresholdBaseline 0.85" \
    "correlationThresholdGradient 0.85" "correlationDeviationBaseline 2.5" \
    "correlationDeviationGradient 3.0" "translationThreshold 2.0" "rotationThreshold 0.5" \
    "reportFileNameSuffix _QCReport.txt" "reportFileMode 1" "bQuitOnCheckFailure No"
  off BASELINE_bAverage
  off EDDYMOTION_bCorrect
  check_section GRADIENT "translationThrehshold 2.0" "rotationThreshold 0.5" \
    "reportFileNameSuffix _QCReport.txt" "reportFileMode 1" "bQuitOnCheckFailure No"
  off JOINDENOISING_bCheck
  off DTI_bCompute
  echo '</ProtocolSettings>'
} > "$work/protocol.xml"

# One measured run; the exit code is the run's result byte, which the figures
# do not depend on. The console must show that the run got to its end.
measure() { # log name, then the program's arguments
  local log=$work/$1
  shift
  "$bin/zentrel-run-measured" --log "$log" --steps -- "$bin/zentrel" "$@" || true
  if ! grep -q "DTIComputing DONE" "$log"; then
    echo "batch_bench.sh: the run did not get to its end:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

echo "zentrel batch run: 128 x 128 x 60 voxels of 2 mm, 35 volumes (5 baselines, 30 directions),"
echo "slice-wise, interlace-wise and gradient-wise checks on"
measure console.txt -w "$work/phantom.nrrd" -p "$work/protocol.xml" -n "$work/notes.tsv"

# The default protocol (every step on, baseline averaging and correction
# included) once with one thread and once with every core, side by side.
# Registrations per second count those the console shows: the interlace-wise
# check's volumes, the gradient-wise check's, the averaging's baselines of
# every pass and the corrected volumes.
steps_of() { # the "seconds per step" rows of a measured run, as "name<TAB>seconds"
  sed -n '/^seconds per step/,$p' "$1" |
    sed -n 's/^  \(.*[^ ]\) \+\([0-9.]\+\) \+[0-9.]\+$/\1\t\2/p'
}
registrations_of() { # step name, console log (grep -c fails when it counts none)
  case "$1" in
    InterlaceWiseCheck) grep -c "^Interlace correlation for gradient" "$2" || true ;;
    GradientCheck) grep -c "^Register Gradient" "$2" || true ;;
    BaselineAverage) grep -c "^Current metric:" "$2" || true ;;
    EddyCurrentHeadMotionCorrect)
      { grep -o "^Register Volume \.*" "$2" || true; } | tr -cd . | wc -c ;;
    *) echo 0 ;;
  esac
}
measure_pair() { # title, name, DWI
  local title=$1 name=$2 dwi=$3 threads
  echo
  echo "zentrel batch run: $title, default protocol (every step on)"
  for threads in 1 "$(nproc)"; do
    mkdir -p "$work/$name-$threads"
    ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$threads "$bin/zentrel-run-measured" \
      --log "$work/$name-$threads.txt" --steps -- "$bin/zentrel" -w "$dwi" \
      -p "$work/$name-$threads/protocol.xml" -f "$work/$name-$threads" > "$work/$name-$threads.figures" || true
    if ! grep -q "DTIComputing DONE" "$work/$name-$threads.txt"; then
      echo "batch_bench.sh: the run did not get to its end:" >&2
      tail -n 20 "$work/$name-$threads.txt" >&2
      exit 1
    fi
  done
  local one=$work/$name-1 all=$work/$name-$(nproc)
  printf "  %-42s %10s %10s %7s %16s\n" "step (seconds)" "1 thread" "$(nproc) threads" "ratio" "registrations/s"
  paste <(steps_of "$one.figures") <(steps_of "$all.figures" | cut -f2) |
    while IFS=$'\t' read -r step sequential concurrent; do
      local count rates=""
      count=$(registrations_of "$step" "$all.txt")
      if [ "$count" -gt 0 ]; then
        rates=$(awk -v n="$count" -v s="$sequential" -v c="$concurrent" \
          'BEGIN { printf "%.2f / %.2f (%d)", (s > 0 ? n / s : 0), (c > 0 ? n / c : 0), n }')
      fi
      awk -v step="$step" -v s="$sequential" -v c="$concurrent" -v r="$rates" \
        'BEGIN { printf "  %-42s %10.2f %10.2f %7.2f %s\n", step, s, c, (s > 0 ? c / s : 0), r }'
    done
  for threads in 1 "$(nproc)"; do
    printf "  %s thread(s): %s, %s\n" "$threads" \
      "$(grep "^wall-clock" "$work/$name-$threads.figures")" \
      "$(grep "^peak memory" "$work/$name-$threads.figures")"
  done
}

measure_pair "the same phantom" phantom "$work/phantom.nrrd"

scanner="$(dirname "$0")/../../shared/data/real/philips_dwi.nhdr"
if [ -f "$scanner" ]; then
  measure_pair "the scanner DWI (112 x 112 x 32 voxels, 17 volumes)" scanner "$scanner"
else
  echo "batch_bench.sh: $scanner is not there; the scanner DWI run is skipped"
fi
