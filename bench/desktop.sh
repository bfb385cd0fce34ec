#!/usr/bin/env bash
# The desktop program's start and idle costs (about 3 minutes): time from
# process start to the page's first paint, idle memory and idle CPU over a
# minute, beside WebKitGTK's MiniBrowser showing the same page (see
# desktop_bench.py). Runs on an X server and session bus of its own.
#   bench/desktop.sh [--runs=5] [--idle-seconds=60]
# QM_DESKTOP_BUILD=<build dir> measures an existing build instead of the
# Release build in build-bench/.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
if [ -n "${QM_DESKTOP_BUILD:-}" ]; then
  build="$QM_DESKTOP_BUILD"
  ninja -C "$build" -j"${QM_JOBS:-2}" quillmere
else
  bench_build quillmere
fi

exec python3 "$root/bench/desktop_bench.py" "$build/shell/quillmere" "$build/shell/page" "$@"
