// The synchronisation classes against the raw APR calls beneath them and the
// standard library: the scoped guard at 1 to 8 threads (each thread guarding
// a mutex of its own, so that only shared state inside the library makes the
// threads meet), lock operations through the lock interface, a thread mutex
// made and destroyed, a condition signalled with nobody waiting, an event set
// and taken, waits with a time-out of 0, and two threads handing a turn back
// and forth.

#include "BenchSupport.h"

#include <condition_variable>
#include <mutex>

namespace {

// An APR thread mutex in a pool of its own.
struct RawMutex {
    RawMutex() { apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pool.pPool); }
    ~RawMutex() { apr_thread_mutex_destroy(pMutex); }
    RawMutex(const RawMutex&) = delete;
    RawMutex& operator=(const RawMutex&) = delete;
    bench::RawPool pool;
    apr_thread_mutex_t* pMutex = nullptr;
};

void LockPair(apr_thread_mutex_t* pMutex) {
    apr_thread_mutex_lock(pMutex);
    benchmark::ClobberMemory();
    apr_thread_mutex_unlock(pMutex);
}

// The lock interface of a thread mutex, hidden from the optimiser so that
// each call goes through the interface.
CAprLock* Interface(CAprThreadMutex& mutex) {
    CAprLock* pLock = &mutex;
    benchmark::DoNotOptimize(pLock);
    return pLock;
}

// The auto-reset signals of the ping-pong: the library's event, a flag under
// an APR mutex with an APR condition, and the same on the standard library.
struct EventSignal {
    CAutoResetEvent event;
    void Set() { event.SetEvent(); }
    void Wait() { event.Wait(); }
};

struct RawCondSignal {
    RawCondSignal() { apr_thread_cond_create(&pCond, mutex.pool.pPool); }
    ~RawCondSignal() { apr_thread_cond_destroy(pCond); }
    RawCondSignal(const RawCondSignal&) = delete;
    RawCondSignal& operator=(const RawCondSignal&) = delete;
    void Set() {
        apr_thread_mutex_lock(mutex.pMutex);
        bSignaled = true;
        apr_thread_cond_signal(pCond);
        apr_thread_mutex_unlock(mutex.pMutex);
    }
    void Wait() {
        apr_thread_mutex_lock(mutex.pMutex);
        while (!bSignaled) {
            apr_thread_cond_wait(pCond, mutex.pMutex);
        }
        bSignaled = false;
        apr_thread_mutex_unlock(mutex.pMutex);
    }
    RawMutex mutex;
    apr_thread_cond_t* pCond = nullptr;
    bool bSignaled = false;
};

struct StdCondSignal {
    void Set() {
        std::lock_guard<std::mutex> guard(mutex);
        bSignaled = true;
        cond.notify_one();
    }
    void Wait() {
        std::unique_lock<std::mutex> guard(mutex);
        cond.wait(guard, [this] { return bSignaled; });
        bSignaled = false;
    }
    std::mutex mutex;
    std::condition_variable cond;
    bool bSignaled = false;
};

}  // namespace

// ---- The scoped guard, 1 to 8 threads ----

static void BM_MutexLockGuard(benchmark::State& state) {
    CAprThreadMutex mutex;
    for (auto _ : state) {
        CAprMutexLock guard(mutex);
        benchmark::DoNotOptimize(&guard);
    }
}
BENCHMARK(BM_MutexLockGuard)->Apply(bench::ThreadCounts);

// A guard's APR work: the lock pair (its sub-pool is made only when asked).
static void BM_RawGuardLockPair(benchmark::State& state) {
    RawMutex mutex;
    for (auto _ : state) {
        LockPair(mutex.pMutex);
    }
}
BENCHMARK(BM_RawGuardLockPair)->Apply(bench::ThreadCounts);

// The same plus one call into the library (CApr::InitOK, exported and out
// of line): the least that a guard of the library's can cost.
static void BM_RawGuardLockPairAndCall(benchmark::State& state) {
    RawMutex mutex;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CApr::InitOK());
        LockPair(mutex.pMutex);
    }
}
BENCHMARK(BM_RawGuardLockPairAndCall)->Apply(bench::ThreadCounts);

static void BM_StdLockGuard(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(mutex);
        benchmark::DoNotOptimize(&guard);
    }
}
BENCHMARK(BM_StdLockGuard)->Apply(bench::ThreadCounts);

// ---- Lock operations ----

static void BM_RawThreadMutexLockUnlock(benchmark::State& state) {
    RawMutex mutex;
    for (auto _ : state) {
        apr_thread_mutex_lock(mutex.pMutex);
        apr_thread_mutex_unlock(mutex.pMutex);
    }
}
BENCHMARK(BM_RawThreadMutexLockUnlock);

// The same plus one call into the library (see BM_RawGuardLockPairAndCall).
static void BM_RawThreadMutexLockUnlockAndCall(benchmark::State& state) {
    RawMutex mutex;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CApr::InitOK());
        apr_thread_mutex_lock(mutex.pMutex);
        apr_thread_mutex_unlock(mutex.pMutex);
    }
}
BENCHMARK(BM_RawThreadMutexLockUnlockAndCall);

static void BM_ThreadMutexLockUnlock(benchmark::State& state) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    CAprThreadMutex mutex;
    const CAprLock* pLock = Interface(mutex);
    for (auto _ : state) {
        pLock->Lock();
        pLock->Unlock();
    }
}
BENCHMARK(BM_ThreadMutexLockUnlock);

static void BM_StdMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

static void BM_RawThreadMutexTryLockUnlock(benchmark::State& state) {
    RawMutex mutex;
    for (auto _ : state) {
        if (apr_thread_mutex_trylock(mutex.pMutex) == APR_SUCCESS) {
            apr_thread_mutex_unlock(mutex.pMutex);
        }
    }
}
BENCHMARK(BM_RawThreadMutexTryLockUnlock);

static void BM_ThreadMutexTryLockUnlock(benchmark::State& state) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    CAprThreadMutex mutex;
    const CAprLock* pLock = Interface(mutex);
    for (auto _ : state) {
        if (pLock->TryLock()) {
            pLock->Unlock();
        }
    }
}
BENCHMARK(BM_ThreadMutexTryLockUnlock);

static void BM_StdMutexTryLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        if (mutex.try_lock()) {
            mutex.unlock();
        }
    }
}
BENCHMARK(BM_StdMutexTryLockUnlock);

// ---- A thread mutex made and destroyed ----

static void BM_RawThreadMutexCreate(benchmark::State& state) {
    for (auto _ : state) {
        bench::SubPoolLife([](apr_pool_t* pPool) {
            apr_thread_mutex_t* pMutex = nullptr;
            apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pPool);
            apr_thread_mutex_destroy(pMutex);
        });
    }
}
BENCHMARK(BM_RawThreadMutexCreate);

static void BM_ThreadMutexConstruct(benchmark::State& state) {
    for (auto _ : state) {
        CAprThreadMutex mutex;
        benchmark::DoNotOptimize(&mutex);
    }
}
BENCHMARK(BM_ThreadMutexConstruct);

// ---- A condition signalled with nobody waiting ----

static void BM_RawCondSignal(benchmark::State& state) {
    bench::RawPool pool;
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

static void BM_StdCondNotify(benchmark::State& state) {
    std::condition_variable cond;
    for (auto _ : state) {
        cond.notify_one();
    }
}
BENCHMARK(BM_StdCondNotify);

// ---- An event set, then taken by a zero-time wait ----

// The event's own APR work with nobody waiting: the set takes its state
// mutex once; the zero-time wait takes the state mutex, finds the set and
// takes it.
static void BM_RawEventSetAndTake(benchmark::State& state) {
    RawMutex stateMutex;
    bool bSignaled = false;
    for (auto _ : state) {
        apr_thread_mutex_lock(stateMutex.pMutex);
        bSignaled = true;
        apr_thread_mutex_unlock(stateMutex.pMutex);
        apr_thread_mutex_lock(stateMutex.pMutex);
        benchmark::DoNotOptimize(bSignaled);
        bSignaled = false;
        apr_thread_mutex_unlock(stateMutex.pMutex);
    }
}
BENCHMARK(BM_RawEventSetAndTake);

static void BM_EventSetAndTake(benchmark::State& state) {
    CAutoResetEvent event;
    for (auto _ : state) {
        event.SetEvent();
        benchmark::DoNotOptimize(event.Timedwait(0));
    }
}
BENCHMARK(BM_EventSetAndTake);

// A flag under a std::mutex, set and then taken.
static void BM_StdFlagSetAndTake(benchmark::State& state) {
    std::mutex mutex;
    bool bSignaled = false;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            bSignaled = true;
        }
        std::lock_guard<std::mutex> guard(mutex);
        benchmark::DoNotOptimize(bSignaled);
        bSignaled = false;
    }
}
BENCHMARK(BM_StdFlagSetAndTake);

// ---- Ping-pong between two threads: one round trip per iteration ----

static void BM_EventPingPong(benchmark::State& state) {
    bench::PingPong<EventSignal>(state);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

static void BM_RawCondPingPong(benchmark::State& state) {
    bench::PingPong<RawCondSignal>(state);
}
BENCHMARK(BM_RawCondPingPong)->UseRealTime();

static void BM_StdCondPingPong(benchmark::State& state) {
    bench::PingPong<StdCondSignal>(state);
}
BENCHMARK(BM_StdCondPingPong)->UseRealTime();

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
