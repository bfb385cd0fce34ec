#!/usr/bin/env bash
# Builds the Release benchmark build and runs the tunnel benchmark: our gateway
# client, the Go reference client and the backend directly, side by side, all
# driven by the Go load generator in the gateway's place (about 2 minutes).
#   bench/tunnel.sh [tunnel benchmark options]   (see bench/tunnel_bench.cpp)
# Exits non-zero only when something could not be built or run, never
# because of the figures.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"
jobs="${QM_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=ON -DQM_WERROR=OFF >/dev/null
ninja -C "$build" -j"$jobs" qm_tunnel_bench

exec "$build/bench/qm_tunnel_bench" "$@"
