#!/usr/bin/env bash
# Builds the Release benchmark build and runs the hop benchmark: the backend
# directly, through our local proxy and through nginx, side by side.
#   bench/run.sh [hop benchmark options]    (see bench/hop_bench.cpp)
#   QM_MICRO=1 bench/run.sh                 also runs the micro-benchmarks
# The gateway tunnel has its own: bench/tunnel.sh (see bench/README.md).
# Exits non-zero only when something could not be built or run, never
# because of the figures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
jobs="${QM_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=ON -DQM_WERROR=OFF >/dev/null
targets=(qm_hop_bench)
if [ "${QM_MICRO:-0}" = "1" ]; then targets+=(qm_micro_bench); fi
ninja -C "$build" -j"$jobs" "${targets[@]}"

"$build/bench/qm_hop_bench" "$@"
if [ "${QM_MICRO:-0}" = "1" ]; then
  "$build/bench/qm_micro_bench" --benchmark_min_time=0.2
fi
