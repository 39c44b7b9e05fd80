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

static apr_status_t NoteCleanup(void*) {
    return APR_SUCCESS;
}

// The same with the clean-up registration that a pool object adds, withdrawn
// before the release: every APR call that a pool object makes.
static void BM_RawSubPoolWithCleanup(benchmark::State& state) {
    int nData = 0;
    for (auto _ : state) {
        apr_pool_t* pPool = nullptr;
        apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
        apr_pool_cleanup_register(pPool, &nData, NoteCleanup, apr_pool_cleanup_null);
        apr_pool_cleanup_kill(pPool, &nData, NoteCleanup);
        apr_pool_destroy(pPool);
    }
}
BENCHMARK(BM_RawSubPoolWithCleanup);

static void BM_PoolObject(benchmark::State& state) {
    for (auto _ : state) {
        CAprPoolObject object;
        benchmark::DoNotOptimize(object.GetPool());
    }
}
BENCHMARK(BM_PoolObject);
