// The cost of a pool object against the raw APR calls it makes: one sub-pool
// of the global pool with a clean-up registration, and its release; beside it
// the same life on a sub-pool that is kept and cleared.

#include "BenchSupport.h"

static void BM_RawSubPoolWithCleanup(benchmark::State& state) {
    for (auto _ : state) {
        bench::SubPoolLife([](apr_pool_t* pPool) { benchmark::DoNotOptimize(pPool); });
    }
}
BENCHMARK(BM_RawSubPoolWithCleanup);

static void BM_RawKeptSubPool(benchmark::State& state) {
    bench::RawPool kept;
    for (auto _ : state) {
        bench::KeptPoolLife(kept.pPool, [](apr_pool_t* pPool) { benchmark::DoNotOptimize(pPool); });
    }
}
BENCHMARK(BM_RawKeptSubPool);

static void BM_PoolObject(benchmark::State& state) {
    for (auto _ : state) {
        CAprPoolObject object;
        benchmark::DoNotOptimize(object.GetPool());
    }
}
BENCHMARK(BM_PoolObject);
