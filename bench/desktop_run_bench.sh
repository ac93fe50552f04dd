#!/usr/bin/env bash
# The desktop's QC run against the batch run on the same DWI and its default
# protocol: wall-clock and CPU seconds of each, repeated, with their medians
# and spread, and how often the desktop drew its views during its run; on
# the real scanner DWI (when ../shared/data is there) and on a scanner-sized
# phantom. The target: the desktop's wall time within 1.15 times the batch's.
# Run from the repository root after a build; BUILD_DIR picks another build
# folder (default: build). Arguments go to the program:
#   [--threads N] (default 4) [--repeats N] (default 3) [--real | --phantom]
set -euo pipefail

bin="${BUILD_DIR:-build}/bin"
for program in zentrel zentrel-make-phantom zentrel-bench-desktop-run; do
  if [ ! -x "$bin/$program" ]; then
    echo "desktop_run_bench.sh: $bin/$program is missing; build the project first" >&2
    exit 1
  fi
done
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$bin/zentrel-bench-desktop-run" "$@"
