// Micro-benchmarks of the functions every proxied request goes through once:
// the path clean-up check and the outgoing target join.
#include <benchmark/benchmark.h>

#include <boost/url/parse.hpp>

#include "core/proxies/http_server.h"
#include "core/proxies/reverse_proxy.h"

namespace {

// A path that needs no change, so this times the check alone.
void BM_CleanPathAlreadyClean(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::proxies::cleanPath("/v1/chat/completions"));
}
BENCHMARK(BM_CleanPathAlreadyClean);

// Exercises the repeated slash, "..", "." and trailing-slash cases together.
void BM_CleanPathDotSegments(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::proxies::cleanPath("/v1//models/../chat/./completions/"));
}
BENCHMARK(BM_CleanPathDotSegments);

void BM_JoinTargetBarePath(benchmark::State& state) {
  // The base is parsed once outside the loop, so only joinTarget is timed.
  boost::urls::url base(*boost::urls::parse_uri_reference("http://127.0.0.1:11434"));
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::proxies::ReverseProxy::joinTarget(base, "/v1/chat/completions"));
}
BENCHMARK(BM_JoinTargetBarePath);

void BM_JoinTargetPathAndQueries(benchmark::State& state) {
  // The base brings both a path and a query, which are joined with the target's own path and
  // query.
  boost::urls::url base(*boost::urls::parse_uri_reference("http://127.0.0.1:8000/api?key=abc"));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        qm::proxies::ReverseProxy::joinTarget(base, "/v1/models?limit=10&order=desc"));
}
BENCHMARK(BM_JoinTargetPathAndQueries);

}  // namespace

BENCHMARK_MAIN();
