#!/usr/bin/env bash
# Installs everything, builds once with warnings as errors and runs every
# test (the desktop program's on an X server and session bus of their own),
# and the page runtime's tests; then runs the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer (the desktop program's
# GTK-free parts only: GTK and WebKit are not built for the sanitizers), and
# the base, yamux, tunnel and relay tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

jobs=$(nproc)

build() {  # build <dir> <cmake args...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQM_WERROR=ON "$@"
  ninja -C "$dir" -j"$jobs"
}

echo "== build and test"
build build
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 120

echo "== the page's runtime (Vitest)"
(cd frontend && npm test --silent)

echo "== address and undefined-behaviour sanitizers"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 300

echo "== thread sanitizer: event loops, the gateway tunnel and the provider relay"
cmake -S . -B build-tsan -G Ninja -DQM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=thread
ninja -C build-tsan -j"$jobs" base_tests yamux_tests tunnel_tests relay_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --timeout 300 -L 'base_tests|yamux_tests|tunnel_tests|relay_tests'
