#!/usr/bin/env bash
# Builds the Release benchmark build and runs the tunnel benchmark: our gateway
# client, the Go reference client and the backend directly, side by side, all
# driven by the Go load generator in the gateway's place (about 2 minutes).
#   bench/tunnel.sh [tunnel benchmark options]   (see bench/tunnel_bench.cpp)
# Exits non-zero only when something could not be built or run, never
# because of the figures.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
bench_build qm_tunnel_bench

exec "$build/bench/qm_tunnel_bench" "$@"
