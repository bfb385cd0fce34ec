#!/usr/bin/env bash
# Builds the Release benchmark build and runs the hop benchmark: the backend
# directly, through our local proxy and through nginx, side by side.
#   bench/run.sh [hop benchmark options]    (see bench/hop_bench.cpp)
#   QM_MICRO=1 bench/run.sh                 also runs the micro-benchmarks
# The gateway tunnel has its own: bench/tunnel.sh (see bench/README.md).
# Exits non-zero only when something could not be built or run, never
# because of the figures.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
targets=(qm_hop_bench)
if [ "${QM_MICRO:-0}" = "1" ]; then targets+=(qm_micro_bench); fi
bench_build "${targets[@]}"

"$build/bench/qm_hop_bench" "$@"
if [ "${QM_MICRO:-0}" = "1" ]; then
  "$build/bench/qm_micro_bench" --benchmark_min_time=0.2
fi
