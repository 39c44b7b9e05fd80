// The cost of a pool object against the raw APR calls it makes: one sub-pool
// creation with a clean-up registration, and its release.

#include <benchmark/benchmark.h>

#include <QuarnAprWrapper.h>

static void BM_RawSubPool(benchmark::State& state) {
    for (auto _ : state) {
        apr_pool_t* pPool = nullptr;
        apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
        apr_pool_destroy(pPool);
    }
}
BENCHMARK(BM_RawSubPool);

static void BM_PoolObject(benchmark::State& state) {
    for (auto _ : state) {
        CAprPoolObject object;
        benchmark::DoNotOptimize(object.GetPool());
    }
}
BENCHMARK(BM_PoolObject);
