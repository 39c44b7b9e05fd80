// The synchronisation classes against the raw APR calls beneath them: a
// thread mutex taken and released, the scoped guard (which adds a sub-pool),
// a condition signalled with nobody waiting, an event set and taken, and
// waits with a time-out of 0.

#include <benchmark/benchmark.h>

#include <QuarnAprWrapper.h>

namespace {

// A raw APR object in a pool of its own, for the raw side of a comparison.
struct RawPool {
    RawPool() { apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr); }
    ~RawPool() { apr_pool_destroy(pPool); }
    apr_pool_t* pPool = nullptr;
};

}  // namespace

static void BM_RawThreadMutexLockUnlock(benchmark::State& state) {
    RawPool pool;
    apr_thread_mutex_t* pMutex = nullptr;
    apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pool.pPool);
    for (auto _ : state) {
        apr_thread_mutex_lock(pMutex);
        apr_thread_mutex_unlock(pMutex);
    }
    apr_thread_mutex_destroy(pMutex);
}
BENCHMARK(BM_RawThreadMutexLockUnlock);

static void BM_ThreadMutexLockUnlock(benchmark::State& state) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    CAprThreadMutex mutex;
    const CAprLock& lock = mutex;
    for (auto _ : state) {
        lock.Lock();
        lock.Unlock();
    }
}
BENCHMARK(BM_ThreadMutexLockUnlock);

static void BM_MutexLockGuard(benchmark::State& state) {
    CAprThreadMutex mutex;
    for (auto _ : state) {
        CAprMutexLock guard(mutex);
        benchmark::DoNotOptimize(&guard);
    }
}
BENCHMARK(BM_MutexLockGuard);

static void BM_RawCondSignal(benchmark::State& state) {
    RawPool pool;
    apr_thread_cond_t* pCond = nullptr;
    apr_thread_cond_create(&pCond, pool.pPool);
    for (auto _ : state) {
        apr_thread_cond_signal(pCond);
    }
    apr_thread_cond_destroy(pCond);
}
BENCHMARK(BM_RawCondSignal);

static void BM_ConditionSignal(benchmark::State& state) {
    CAprCondition condition;
    for (auto _ : state) {
        condition.Signal();
    }
}
BENCHMARK(BM_ConditionSignal);

// The raw steps of a set and a wait that finds it set: a flag under a mutex,
// set and then taken.
static void BM_RawFlagSetAndTake(benchmark::State& state) {
    RawPool pool;
    apr_thread_mutex_t* pMutex = nullptr;
    apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pool.pPool);
    bool bSignaled = false;
    for (auto _ : state) {
        apr_thread_mutex_lock(pMutex);
        bSignaled = true;
        apr_thread_mutex_unlock(pMutex);
        apr_thread_mutex_lock(pMutex);
        benchmark::DoNotOptimize(bSignaled);
        bSignaled = false;
        apr_thread_mutex_unlock(pMutex);
    }
    apr_thread_mutex_destroy(pMutex);
}
BENCHMARK(BM_RawFlagSetAndTake);

static void BM_EventSetAndTake(benchmark::State& state) {
    CAutoResetEvent event;
    for (auto _ : state) {
        event.SetEvent();
        benchmark::DoNotOptimize(event.Timedwait(0));
    }
}
BENCHMARK(BM_EventSetAndTake);

// Zero time-outs: the floor is a mutex taken and released (above), which is
// what a condition's Timedwait(mutex, 0) does besides answering; a timed wait
// bound to expire at once would cost the kernel's timer slack instead.
static void BM_ConditionTimedwaitZero(benchmark::State& state) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    for (auto _ : state) {
        benchmark::DoNotOptimize(condition.Timedwait(mutex, 0));
    }
}
BENCHMARK(BM_ConditionTimedwaitZero);

static void BM_EventTimedwaitZeroIdle(benchmark::State& state) {
    CAutoResetEvent event;
    for (auto _ : state) {
        benchmark::DoNotOptimize(event.Timedwait(0));
    }
}
BENCHMARK(BM_EventTimedwaitZeroIdle);
