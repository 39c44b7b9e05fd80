// The execution classes against the raw calls beneath them: a thread built,
// started and joined (a CAprThread brings a sub-pool and attributes of its
// own, so the raw side makes them too); one job handed to a waiting worker
// and run to its end; a child started and waited for while many pool objects
// live, against posix_spawn and waitpid with the same objects alive; and the
// exit of an idle pool of four, against four std threads told to end.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void* APR_THREAD_FUNC RawThreadBody(apr_thread_t* pThread, void*) {
    apr_thread_exit(pThread, APR_SUCCESS);
    return nullptr;
}

class EmptyThread : public CAprThread {
protected:
    void Run() override {}
};

// Spins until the counter has reached nTarget.
void AwaitCount(const std::atomic<long>& counter, long nTarget) {
    while (counter.load(std::memory_order_acquire) < nTarget) {
        std::this_thread::yield();
    }
}

class CountingWorker : public CAprPooledThread {
public:
    CountingWorker(CAprCondition& exitCond, std::atomic<long>& runs) : CAprPooledThread(exitCond), m_Runs(runs) {}

protected:
    void Run() override { m_Runs.fetch_add(1, std::memory_order_release); }
    CAprPooledThread* Clone() override { return new CountingWorker(GetExitCondition(), m_Runs); }

private:
    std::atomic<long>& m_Runs;
};

// The raw counterpart of one pooled worker: a thread that waits on an APR
// condition for a request flag and counts its runs.
struct RawWorker {
    apr_pool_t* pPool = nullptr;
    apr_thread_mutex_t* pMutex = nullptr;
    apr_thread_cond_t* pCond = nullptr;
    apr_thread_t* pThread = nullptr;
    bool bRequest = false;
    bool bExit = false;
    std::atomic<long> runs{0};

    RawWorker() {
        apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
        apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pPool);
        apr_thread_cond_create(&pCond, pPool);
        apr_thread_create(&pThread, nullptr, &Body, this, pPool);
    }
    ~RawWorker() {
        apr_thread_mutex_lock(pMutex);
        bExit = true;
        apr_thread_cond_signal(pCond);
        apr_thread_mutex_unlock(pMutex);
        apr_status_t nStatus = APR_SUCCESS;
        apr_thread_join(&nStatus, pThread);
        apr_pool_destroy(pPool);
    }
    void Request() {
        apr_thread_mutex_lock(pMutex);
        bRequest = true;
        apr_thread_cond_signal(pCond);
        apr_thread_mutex_unlock(pMutex);
    }
    static void* APR_THREAD_FUNC Body(apr_thread_t*, void* pData) {
        RawWorker* pThis = static_cast<RawWorker*>(pData);
        apr_thread_mutex_lock(pThis->pMutex);
        for (;;) {
            while (!pThis->bRequest && !pThis->bExit) {
                apr_thread_cond_wait(pThis->pCond, pThis->pMutex);
            }
            if (pThis->bExit) {
                break;
            }
            pThis->bRequest = false;
            pThis->runs.fetch_add(1, std::memory_order_release);
        }
        apr_thread_mutex_unlock(pThis->pMutex);
        return nullptr;
    }
};

}  // namespace

static void BM_RawThreadCreateJoin(benchmark::State& state) {
    for (auto _ : state) {
        apr_pool_t* pPool = nullptr;
        apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
        apr_threadattr_t* pAttr = nullptr;
        apr_threadattr_create(&pAttr, pPool);
        apr_thread_t* pThread = nullptr;
        apr_thread_create(&pThread, pAttr, &RawThreadBody, nullptr, pPool);
        apr_status_t nStatus = APR_SUCCESS;
        apr_thread_join(&nStatus, pThread);
        apr_pool_destroy(pPool);
    }
}
BENCHMARK(BM_RawThreadCreateJoin)->UseRealTime();

static void BM_ThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        EmptyThread thread;
        thread.Start();
        // Answers false when the thread ended first; the destructor reaps it
        // then.
        benchmark::DoNotOptimize(thread.Join());
    }
}
BENCHMARK(BM_ThreadStartJoin)->UseRealTime();

static void BM_RawWorkerJob(benchmark::State& state) {
    RawWorker worker;
    long nJobs = 0;
    for (auto _ : state) {
        worker.Request();
        AwaitCount(worker.runs, ++nJobs);
    }
}
BENCHMARK(BM_RawWorkerJob)->UseRealTime();

static void BM_PoolJob(benchmark::State& state) {
    std::atomic<long> runs{0};
    CAprCondition exitCond;
    CountingWorker worker(exitCond, runs);
    CAprThreadsPool pool(1, exitCond, &worker);
    long nJobs = 0;
    for (auto _ : state) {
        CAprPooledThread* pWorker = pool.GetIdleThread();
        while (pWorker == nullptr) {
            std::this_thread::yield();
            pWorker = pool.GetIdleThread();
        }
        pWorker->Start();
        AwaitCount(runs, ++nJobs);
    }
}
BENCHMARK(BM_PoolJob)->UseRealTime();

namespace {

// Pool objects that stay alive while a child is started: a start must not
// pay for them.
std::vector<std::unique_ptr<CAprPoolObject>> LivePoolObjects(int64_t nCount) {
    std::vector<std::unique_ptr<CAprPoolObject>> objects;
    objects.reserve(static_cast<size_t>(nCount));
    for (int64_t i = 0; i < nCount; ++i) {
        objects.push_back(std::make_unique<CAprPoolObject>());
    }
    return objects;
}

const char kTrue[] = "/bin/true";

// The seconds that one call of body takes, by the steady clock.
template <class TBody>
double SecondsOf(TBody body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Start and Join of /bin/true, the object's construction included.
static void BM_ProcessStartJoin(benchmark::State& state) {
    const auto live = LivePoolObjects(state.range(0));
    const char* const apszArgs[] = {kTrue, nullptr};
    for (auto _ : state) {
        CAprProcess child(kTrue, apszArgs, nullptr);
        child.Start();
        benchmark::DoNotOptimize(child.Join());
    }
}
BENCHMARK(BM_ProcessStartJoin)->ArgName("live")->Arg(0)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime();

static void BM_RawPosixSpawnWait(benchmark::State& state) {
    const auto live = LivePoolObjects(state.range(0));
    char* const apszArgs[] = {const_cast<char*>(kTrue), nullptr};
    for (auto _ : state) {
        pid_t nPid = 0;
        if (posix_spawn(&nPid, kTrue, nullptr, nullptr, apszArgs, environ) == 0) {
            int nStatus = 0;
            waitpid(nPid, &nStatus, 0);
        }
    }
}
BENCHMARK(BM_RawPosixSpawnWait)->ArgName("live")->Arg(0)->Arg(100000)->UseRealTime();

// Only the Exit is timed; the pool is built and its four loops have begun.
static void BM_IdlePoolExit(benchmark::State& state) {
    std::atomic<long> runs{0};
    for (auto _ : state) {
        CAprCondition exitCond;
        CountingWorker worker(exitCond, runs);
        CAprThreadsPool pool(4, exitCond, &worker);
        // A worker can be reserved once its loop has begun.
        for (int nReserved = 0; nReserved < 4;) {
            if (pool.GetIdleThread() != nullptr) {
                ++nReserved;
            } else {
                std::this_thread::yield();
            }
        }
        state.SetIterationTime(SecondsOf([&] { pool.Exit(); }));
    }
}
BENCHMARK(BM_IdlePoolExit)->UseManualTime();

// The floor: four std threads waiting on a condition variable, told to end
// and joined.
static void BM_StdIdleWorkersExit(benchmark::State& state) {
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cond;
        bool bExit = false;
        int nWaiting = 0;
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++nWaiting;
                cond.notify_all();
                cond.wait(lock, [&] { return bExit; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return nWaiting == 4; });
        }
        state.SetIterationTime(SecondsOf([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                bExit = true;
            }
            cond.notify_all();
            for (std::thread& worker : workers) {
                worker.join();
            }
        }));
    }
}
BENCHMARK(BM_StdIdleWorkersExit)->UseManualTime();
