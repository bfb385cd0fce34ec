# Sourced by the benchmark scripts: the Release benchmark build in
# build-bench/ (warnings not fatal), configured and built for the targets
# asked for. Sets $root and $build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-bench"

# bench_build TARGET...
bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQM_BUILD_BENCH=ON -DQM_BUILD_TESTS=ON -DQM_BUILD_SHELL=ON -DQM_WERROR=OFF >/dev/null
  ninja -C "$build" -j"${QM_JOBS:-2}" "$@"
}
