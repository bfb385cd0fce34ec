#!/usr/bin/env bash
# Builds the Release benchmark build and runs the relay benchmark: our
# provider relay (a commercial model's local proxy, in a process of its own)
# against a fake provider read directly, side by side: per-chunk delay,
# chunks per second, and memory with many streams open (about a minute).
#   bench/relay.sh [relay benchmark options]   (see bench/relay_bench.cpp)
# Exits non-zero only when something could not be built or run, never
# because of the figures.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/build.sh"
bench_build qm_relay_bench

exec "$build/bench/qm_relay_bench" "$@"
