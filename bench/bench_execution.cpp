// The execution classes against the raw APR calls beneath them and the
// standard library: a thread built, started and joined (a CAprThread brings a
// sub-pool and attributes of its own, so the raw side makes them too); one job
// handed to a waiting worker and run to its end, also as a function given to
// the ready-made worker, reserved by the waiting GetIdleThread; a pool of four
// workers timed
// from Start to the beginning of Run against a reserve-then-start pool on the
// standard library; the shutdown of an idle pool; and a child started and
// waited for while many pool objects live, against posix_spawn and waitpid
// with the same objects alive.

#include "BenchSupport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

class LoggingWorker : public CAprPooledThread {
public:
    LoggingWorker(CAprCondition& exitCond, bench::RunLog& log) : CAprPooledThread(exitCond), m_Log(log) {}

protected:
    void Run() override { m_Log.Record(); }
    CAprPooledThread* Clone() override { return new LoggingWorker(GetExitCondition(), m_Log); }

private:
    bench::RunLog& m_Log;
};

// The library's pool of bench::kPoolWorkers workers, for the pool harnesses.
class LibraryPool {
public:
    explicit LibraryPool(bench::RunLog& log)
        : m_Template(m_ExitCond, log), m_Pool(bench::kPoolWorkers, m_ExitCond, &m_Template) {}
    CAprPooledThread* Reserve() { return m_Pool.GetIdleThread(); }
    void Start(CAprPooledThread* pWorker) { pWorker->Start(); }
    void Exit() { m_Pool.Exit(); }

private:
    CAprCondition m_ExitCond;
    LoggingWorker m_Template;
    CAprThreadsPool m_Pool;
};

// A pool on the standard library, the way the library's pool works: a
// worker is reserved under the pool's mutex, then started by a flag under its
// own mutex and a notification; it runs the job, then clears its reservation.
class StdPool {
public:
    struct Worker {
        std::mutex mutex;
        std::condition_variable cond;
        bool bRequest = false;
        bool bExit = false;
        std::atomic<bool> bReserved{false};
        std::thread thread;
    };

    explicit StdPool(bench::RunLog& log) : m_Log(log) {
        for (Worker& worker : m_aWorkers) {
            worker.thread = std::thread([this, &worker] { Body(worker); });
        }
    }
    ~StdPool() { Exit(); }
    StdPool(const StdPool&) = delete;
    StdPool& operator=(const StdPool&) = delete;

    Worker* Reserve() {
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (Worker& worker : m_aWorkers) {
            if (!worker.bReserved.load(std::memory_order_acquire)) {
                worker.bReserved.store(true, std::memory_order_relaxed);
                return &worker;
            }
        }
        return nullptr;
    }
    void Start(Worker* pWorker) {
        {
            std::lock_guard<std::mutex> guard(pWorker->mutex);
            pWorker->bRequest = true;
        }
        pWorker->cond.notify_one();
    }
    void Exit() {
        for (Worker& worker : m_aWorkers) {
            {
                std::lock_guard<std::mutex> guard(worker.mutex);
                worker.bExit = true;
            }
            worker.cond.notify_one();
        }
        for (Worker& worker : m_aWorkers) {
            if (worker.thread.joinable()) {
                worker.thread.join();
            }
        }
    }

private:
    void Body(Worker& worker) {
        std::unique_lock<std::mutex> lock(worker.mutex);
        for (;;) {
            worker.cond.wait(lock, [&worker] { return worker.bRequest || worker.bExit; });
            if (worker.bExit) {
                return;
            }
            worker.bRequest = false;
            lock.unlock();
            m_Log.Record();
            worker.bReserved.store(false, std::memory_order_release);
            lock.lock();
        }
    }

    bench::RunLog& m_Log;
    std::mutex m_Mutex;
    Worker m_aWorkers[bench::kPoolWorkers];
};

// What ending an idle pool needs at the least: bench::kPoolWorkers APR
// threads asleep on one APR condition, woken by a broadcast and joined.
class RawExitModel {
public:
    explicit RawExitModel(bench::RunLog& log) : m_Log(log) {
        apr_thread_mutex_create(&m_pMutex, APR_THREAD_MUTEX_UNNESTED, m_Pool.pPool);
        apr_thread_cond_create(&m_pCond, m_Pool.pPool);
        for (apr_thread_t*& pThread : m_apThreads) {
            apr_thread_create(&pThread, nullptr, &Body, this, m_Pool.pPool);
        }
    }
    ~RawExitModel() { Exit(); }
    RawExitModel(const RawExitModel&) = delete;
    RawExitModel& operator=(const RawExitModel&) = delete;

    // The threads have no jobs: each counts itself as a run once it waits.
    RawExitModel* Reserve() { return this; }
    void Start(RawExitModel*) {}
    void Exit() {
        if (m_bJoined) {
            return;
        }
        apr_thread_mutex_lock(m_pMutex);
        m_bExit = true;
        apr_thread_cond_broadcast(m_pCond);
        apr_thread_mutex_unlock(m_pMutex);
        for (apr_thread_t* pThread : m_apThreads) {
            apr_status_t nStatus = APR_SUCCESS;
            apr_thread_join(&nStatus, pThread);
        }
        m_bJoined = true;
    }

private:
    static void* APR_THREAD_FUNC Body(apr_thread_t* pThread, void* pData) {
        RawExitModel* pThis = static_cast<RawExitModel*>(pData);
        apr_thread_mutex_lock(pThis->m_pMutex);
        pThis->m_Log.Record();
        while (!pThis->m_bExit) {
            apr_thread_cond_wait(pThis->m_pCond, pThis->m_pMutex);
        }
        apr_thread_mutex_unlock(pThis->m_pMutex);
        apr_thread_exit(pThread, APR_SUCCESS);
        return nullptr;
    }

    bench::RunLog& m_Log;
    bench::RawPool m_Pool;
    apr_thread_mutex_t* m_pMutex = nullptr;
    apr_thread_cond_t* m_pCond = nullptr;
    apr_thread_t* m_apThreads[bench::kPoolWorkers] = {};
    bool m_bExit = false;
    bool m_bJoined = false;
};

// The raw counterpart of one pooled worker: a thread that waits on an APR
// condition for a request flag and counts its runs.
// An APR thread with its mutex and condition, and the request and exit flags
// under the mutex; the body is given by its user.
struct RawWorkerCore {
    apr_pool_t* pPool = nullptr;
    apr_thread_mutex_t* pMutex = nullptr;
    apr_thread_cond_t* pCond = nullptr;
    apr_thread_t* pThread = nullptr;
    bool bRequest = false;
    bool bExit = false;

    void Start(apr_thread_start_t pfnBody, void* pData) {
        apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
        apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_UNNESTED, pPool);
        apr_thread_cond_create(&pCond, pPool);
        apr_thread_create(&pThread, nullptr, pfnBody, pData, pPool);
    }
    ~RawWorkerCore() {
        apr_thread_mutex_lock(pMutex);
        bExit = true;
        apr_thread_cond_signal(pCond);
        apr_thread_mutex_unlock(pMutex);
        apr_status_t nStatus = APR_SUCCESS;
        apr_thread_join(&nStatus, pThread);
        apr_pool_destroy(pPool);
    }
    // On the thread, with the mutex held: waits for a request or the exit;
    // takes the request and answers true, or answers false for the exit.
    bool TakeRequest() {
        while (!bRequest && !bExit) {
            apr_thread_cond_wait(pCond, pMutex);
        }
        if (bExit) {
            return false;
        }
        bRequest = false;
        return true;
    }
};

// An APR thread that waits on an APR condition for a request and runs it,
// the job being a count.
struct RawWorker {
    std::atomic<long> runs{0};
    // Last, so that its thread is joined before the count goes.
    RawWorkerCore core;

    RawWorker() { core.Start(&Body, this); }
    void Request() {
        apr_thread_mutex_lock(core.pMutex);
        core.bRequest = true;
        apr_thread_cond_signal(core.pCond);
        apr_thread_mutex_unlock(core.pMutex);
    }
    static void* APR_THREAD_FUNC Body(apr_thread_t*, void* pData) {
        RawWorker* pThis = static_cast<RawWorker*>(pData);
        RawWorkerCore& core = pThis->core;
        apr_thread_mutex_lock(core.pMutex);
        while (core.TakeRequest()) {
            pThis->runs.fetch_add(1, std::memory_order_release);
        }
        apr_thread_mutex_unlock(core.pMutex);
        return nullptr;
    }
};

// The same worker used the way a pool of one uses its worker: a submitter
// reserves it under its mutex once it has handed itself back, and requests the
// job; the worker runs the job outside the mutex, then hands itself back.
struct RawReservedWorker {
    bool bReserved = false;
    std::atomic<long> runs{0};
    // Last, so that its thread is joined before the flag and the count go.
    RawWorkerCore core;

    RawReservedWorker() { core.Start(&Body, this); }
    // Reserves the worker as soon as it is free, and requests the job.
    void Request() {
        for (;;) {
            apr_thread_mutex_lock(core.pMutex);
            if (!bReserved) {
                bReserved = true;
                core.bRequest = true;
                apr_thread_cond_signal(core.pCond);
                apr_thread_mutex_unlock(core.pMutex);
                return;
            }
            apr_thread_mutex_unlock(core.pMutex);
            std::this_thread::yield();
        }
    }
    static void* APR_THREAD_FUNC Body(apr_thread_t*, void* pData) {
        RawReservedWorker* pThis = static_cast<RawReservedWorker*>(pData);
        RawWorkerCore& core = pThis->core;
        apr_thread_mutex_lock(core.pMutex);
        while (core.TakeRequest()) {
            apr_thread_mutex_unlock(core.pMutex);
            pThis->runs.fetch_add(1, std::memory_order_release);
            apr_thread_mutex_lock(core.pMutex);
            pThis->bReserved = false;
        }
        apr_thread_mutex_unlock(core.pMutex);
        return nullptr;
    }
};

}  // namespace

// ---- A thread started and joined ----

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

static void BM_StdThreadStartJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread thread([] {});
        thread.join();
    }
}
BENCHMARK(BM_StdThreadStartJoin)->UseRealTime();

// ---- One job through a worker, to its end ----

// One request to a raw worker (RawWorker or RawReservedWorker) per
// iteration, until its job has run.
template <class TWorker>
void RawWorkerJobs(benchmark::State& state) {
    TWorker worker;
    long nJobs = 0;
    for (auto _ : state) {
        worker.Request();
        bench::AwaitCount(worker.runs, ++nJobs);
    }
}

static void BM_RawWorkerJob(benchmark::State& state) {
    RawWorkerJobs<RawWorker>(state);
}
BENCHMARK(BM_RawWorkerJob)->UseRealTime();

static void BM_RawReservedWorkerJob(benchmark::State& state) {
    RawWorkerJobs<RawReservedWorker>(state);
}
BENCHMARK(BM_RawReservedWorkerJob)->UseRealTime();

static void BM_PoolJob(benchmark::State& state) {
    bench::RunLog log;
    CAprCondition exitCond;
    LoggingWorker worker(exitCond, log);
    CAprThreadsPool pool(1, exitCond, &worker);
    long nJobs = 0;
    for (auto _ : state) {
        CAprPooledThread* pWorker = pool.GetIdleThread();
        while (pWorker == nullptr) {
            std::this_thread::yield();
            pWorker = pool.GetIdleThread();
        }
        pWorker->Start();
        bench::AwaitCount(log.runs, ++nJobs);
    }
}
BENCHMARK(BM_PoolJob)->UseRealTime();

static void BM_FunctionPoolJob(benchmark::State& state) {
    bench::RunLog log;
    CAprCondition exitCond;
    CAprFunctionThread worker(exitCond);
    CAprThreadsPool pool(1, exitCond, &worker);
    long nJobs = 0;
    for (auto _ : state) {
        auto* pWorker = static_cast<CAprFunctionThread*>(pool.GetIdleThread(60000));
        if (pWorker == nullptr || !pWorker->Start([&log] { log.Record(); })) {
            state.SkipWithError("no worker took the job");
            break;
        }
        bench::AwaitCount(log.runs, ++nJobs);
    }
}
BENCHMARK(BM_FunctionPoolJob)->UseRealTime();

// ---- A pool of four: Start to the beginning of Run ----

static void BM_PoolStartToRun(benchmark::State& state) {
    bench::StartToRun<LibraryPool>(state);
}
BENCHMARK(BM_PoolStartToRun)->UseManualTime();

static void BM_StdPoolStartToRun(benchmark::State& state) {
    bench::StartToRun<StdPool>(state);
}
BENCHMARK(BM_StdPoolStartToRun)->UseManualTime();

// ---- A pool of four: a stream of jobs, time per job ----

static void BM_PoolJobsThrough(benchmark::State& state) {
    bench::JobsThrough<LibraryPool>(state);
}
BENCHMARK(BM_PoolJobsThrough)->UseRealTime();

static void BM_StdPoolJobsThrough(benchmark::State& state) {
    bench::JobsThrough<StdPool>(state);
}
BENCHMARK(BM_StdPoolJobsThrough)->UseRealTime();

// ---- A pool of four on two processors: the same two figures ----

static void BM_PoolStartToRunOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::StartToRun<LibraryPool>>(state);
}
BENCHMARK(BM_PoolStartToRunOnFew)->UseManualTime();

static void BM_StdPoolStartToRunOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::StartToRun<StdPool>>(state);
}
BENCHMARK(BM_StdPoolStartToRunOnFew)->UseManualTime();

static void BM_PoolJobsThroughOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::JobsThrough<LibraryPool>>(state);
}
BENCHMARK(BM_PoolJobsThroughOnFew)->UseRealTime();

static void BM_StdPoolJobsThroughOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::JobsThrough<StdPool>>(state);
}
BENCHMARK(BM_StdPoolJobsThroughOnFew)->UseRealTime();

// ---- A pool of four, idle: Exit ----

static void BM_PoolIdleExit(benchmark::State& state) {
    bench::IdleExit<LibraryPool>(state);
}
BENCHMARK(BM_PoolIdleExit)->UseManualTime();

static void BM_RawIdleExit(benchmark::State& state) {
    bench::IdleExit<RawExitModel>(state);
}
BENCHMARK(BM_RawIdleExit)->UseManualTime();

static void BM_StdPoolIdleExit(benchmark::State& state) {
    bench::IdleExit<StdPool>(state);
}
BENCHMARK(BM_StdPoolIdleExit)->UseManualTime();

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

// Start and Join of /bin/true, the object's construction included, while
// nLive pool objects live.
void ProcessStartJoin(benchmark::State& state, int64_t nLive) {
    const auto live = LivePoolObjects(nLive);
    const char* const apszArgs[] = {kTrue, nullptr};
    for (auto _ : state) {
        CAprProcess child(kTrue, apszArgs, nullptr);
        child.Start();
        benchmark::DoNotOptimize(child.Join());
    }
}

// The floor: posix_spawn and waitpid with as many pool objects alive.
void RawPosixSpawnWait(benchmark::State& state, int64_t nLive) {
    const auto live = LivePoolObjects(nLive);
    char* const apszArgs[] = {const_cast<char*>(kTrue), nullptr};
    for (auto _ : state) {
        pid_t nPid = 0;
        if (posix_spawn(&nPid, kTrue, nullptr, nullptr, apszArgs, environ) == 0) {
            int nStatus = 0;
            waitpid(nPid, &nStatus, 0);
        }
    }
}

const int64_t kManyLive = 100000;

}  // namespace

static void BM_ProcessStartJoin(benchmark::State& state) {
    ProcessStartJoin(state, 0);
}
BENCHMARK(BM_ProcessStartJoin)->UseRealTime();

static void BM_RawPosixSpawnWait(benchmark::State& state) {
    RawPosixSpawnWait(state, 0);
}
BENCHMARK(BM_RawPosixSpawnWait)->UseRealTime();

static void BM_ProcessStartJoinManyLive(benchmark::State& state) {
    ProcessStartJoin(state, kManyLive);
}
BENCHMARK(BM_ProcessStartJoinManyLive)->UseRealTime();

static void BM_RawPosixSpawnWaitManyLive(benchmark::State& state) {
    RawPosixSpawnWait(state, kManyLive);
}
BENCHMARK(BM_RawPosixSpawnWaitManyLive)->UseRealTime();
