#!/usr/bin/env bash
# The desktop program's start and idle costs (about 3 minutes): time from
# process start to the page's first paint, idle memory and idle CPU over a
# minute, beside WebKitGTK's MiniBrowser showing the same page (see
# desktop_bench.py). Runs on an X server and session bus of its own.
#   bench/desktop.sh [--runs=5] [--idle-seconds=60]
# QM_DESKTOP_BUILD=<build dir> measures an existing build instead of the
# Release build in build-bench/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QM_DESKTOP_BUILD:-$root/build-bench}"
jobs="${QM_JOBS:-2}"

if [ -z "${QM_DESKTOP_BUILD:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=ON -DQM_BUILD_SHELL=ON -DQM_WERROR=OFF >/dev/null
fi
ninja -C "$build" -j"$jobs" quillmere

exec python3 "$root/bench/desktop_bench.py" "$build/shell/quillmere" "$build/shell/page" "$@"
