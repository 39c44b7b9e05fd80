// Pieces shared by the benchmarks: a raw APR pool of one's own, the raw APR
// work of one pool object's life (today's and the kept-and-cleared model),
// the two-thread ping-pong that the waiting primitives are timed with, the
// harnesses that time a pool of workers, and a folder of files to list.
//
// Naming: BM_<Operation> measures the library, BM_Raw<Operation> the raw APR
// work beneath it (its floor), BM_Std<Operation> and BM_Poco<Operation> the
// peers; scripts/bench.sh puts them side by side.
#ifndef QUARNAPR_BENCH_SUPPORT_H
#define QUARNAPR_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <QuarnAprWrapper.h>

#include <stdlib.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

namespace bench {

// The thread counts of the rows that show how a cost grows with contention.
inline void ThreadCounts(benchmark::internal::Benchmark* pBenchmark) {
    pBenchmark->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
}

// A raw APR sub-pool of the global pool, for the raw side of a comparison.
struct RawPool {
    RawPool() { apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr); }
    ~RawPool() { apr_pool_destroy(pPool); }
    RawPool(const RawPool&) = delete;
    RawPool& operator=(const RawPool&) = delete;
    apr_pool_t* pPool = nullptr;
};

inline apr_status_t NoteCleanup(void*) {
    return APR_SUCCESS;
}

// The APR calls of one pool object's life: a sub-pool of the global pool
// made, the object's clean-up registered and withdrawn, the sub-pool
// destroyed; body(pPool) runs while the pool lives.
template <class TBody>
void SubPoolLife(TBody body) {
    static int s_nOwner = 0;
    apr_pool_t* pPool = nullptr;
    apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
    apr_pool_cleanup_register(pPool, &s_nOwner, NoteCleanup, apr_pool_cleanup_null);
    body(pPool);
    apr_pool_cleanup_kill(pPool, &s_nOwner, NoteCleanup);
    apr_pool_destroy(pPool);
}

// The same life on a sub-pool that is kept and cleared instead of made and
// destroyed: the global allocator is not touched while the pool stays within
// its first block.
template <class TBody>
void KeptPoolLife(apr_pool_t* pKept, TBody body) {
    static int s_nOwner = 0;
    apr_pool_cleanup_register(pKept, &s_nOwner, NoteCleanup, apr_pool_cleanup_null);
    body(pKept);
    apr_pool_cleanup_kill(pKept, &s_nOwner, NoteCleanup);
    apr_pool_clear(pKept);
}

// One round trip per iteration: this thread sets ping and waits for pong, a
// partner thread waits for ping and sets pong. TSignal is an auto-reset
// signal with Set() and Wait().
template <class TSignal>
void PingPong(benchmark::State& state) {
    TSignal ping;
    TSignal pong;
    std::atomic<bool> bStop{false};
    std::thread partner([&] {
        for (;;) {
            ping.Wait();
            if (bStop.load(std::memory_order_acquire)) {
                return;
            }
            pong.Set();
        }
    });
    for (auto _ : state) {
        ping.Set();
        pong.Wait();
    }
    bStop.store(true, std::memory_order_release);
    ping.Set();
    partner.join();
}

// Spins until counter has reached nTarget.
template <class TCount>
void AwaitCount(const std::atomic<TCount>& counter, TCount nTarget) {
    while (counter.load(std::memory_order_acquire) < nTarget) {
        std::this_thread::yield();
    }
}

inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the jobs of the pool benchmarks do: note when the last one began, and
// count them.
struct RunLog {
    void Record() {
        nLastRunNs.store(NowNs(), std::memory_order_relaxed);
        runs.fetch_add(1, std::memory_order_release);
    }
    std::atomic<std::int64_t> nLastRunNs{0};
    std::atomic<long> runs{0};
};

// The number of workers of the pool benchmarks.
const int kPoolWorkers = 4;

// A worker of the pool, once one is free (TPool as for StartToRun).
template <class TPool>
auto ReserveWhenFree(TPool& pool) {
    auto pWorker = pool.Reserve();
    while (pWorker == nullptr) {
        std::this_thread::yield();
        pWorker = pool.Reserve();
    }
    return pWorker;
}

// Start-to-run through a pool of kPoolWorkers workers (manual time): the
// time from handing one job to a reserved worker until the job begins. TPool
// is built on a RunLog and offers Reserve() (a worker, or null when none is
// free) and Start(worker).
template <class TPool>
void StartToRun(benchmark::State& state) {
    RunLog log;
    TPool pool(log);
    long nRuns = 0;
    for (auto _ : state) {
        auto pWorker = ReserveWhenFree(pool);
        const std::int64_t nStart = NowNs();
        pool.Start(pWorker);
        AwaitCount(log.runs, ++nRuns);
        state.SetIterationTime(static_cast<double>(log.nLastRunNs.load(std::memory_order_relaxed) - nStart) * 1e-9);
    }
}

// Jobs through a pool of kPoolWorkers workers (real time): each iteration
// hands one job to whichever worker is free first, waiting for one; the
// figure is the time per job of a steady stream. TPool as for StartToRun.
template <class TPool>
void JobsThrough(benchmark::State& state) {
    RunLog log;
    TPool pool(log);
    long nJobs = 0;
    for (auto _ : state) {
        pool.Start(ReserveWhenFree(pool));
        ++nJobs;
    }
    AwaitCount(log.runs, nJobs);
}

// The processors of the few-processor rows: while it lives, the calling
// thread, and every thread it starts meanwhile, runs on the first nCount
// processors that the process may use (on all of them where there are
// fewer). Linux only; elsewhere it changes nothing.
class OnFirstProcessors {
public:
    explicit OnFirstProcessors(int nCount) {
#if defined(__linux__)
        CPU_ZERO(&m_Saved);
        m_bSaved = sched_getaffinity(0, sizeof(m_Saved), &m_Saved) == 0;
        if (m_bSaved) {
            cpu_set_t narrowed;
            CPU_ZERO(&narrowed);
            for (int nCpu = 0, nTaken = 0; nCpu < CPU_SETSIZE && nTaken < nCount; ++nCpu) {
                if (CPU_ISSET(nCpu, &m_Saved)) {
                    CPU_SET(nCpu, &narrowed);
                    ++nTaken;
                }
            }
            (void)sched_setaffinity(0, sizeof(narrowed), &narrowed);
        }
#else
        (void)nCount;
#endif
    }
    ~OnFirstProcessors() {
#if defined(__linux__)
        if (m_bSaved) {
            (void)sched_setaffinity(0, sizeof(m_Saved), &m_Saved);
        }
#endif
    }
    OnFirstProcessors(const OnFirstProcessors&) = delete;
    OnFirstProcessors& operator=(const OnFirstProcessors&) = delete;

private:
#if defined(__linux__)
    cpu_set_t m_Saved;
    bool m_bSaved = false;
#endif
};

// The processors of the few-processor rows.
const int kFewProcessors = 2;

// A pool harness (StartToRun, JobsThrough) with the pool's threads and the
// caller on kFewProcessors processors: more threads than processors, as on a
// small machine.
template <void (*pfnHarness)(benchmark::State&)>
void OnFewProcessors(benchmark::State& state) {
    OnFirstProcessors few(kFewProcessors);
    pfnHarness(state);
}

// Every worker of a fresh pool given one job, so that all have begun and
// are idle again. Answers once the jobs have run.
template <class TPool>
void RunOneJobEach(TPool& pool, RunLog& log) {
    for (int i = 0; i < kPoolWorkers; ++i) {
        pool.Start(ReserveWhenFree(pool));
    }
    AwaitCount(log.runs, static_cast<long>(kPoolWorkers));
}

// The shutdown of an idle pool (manual time): TPool::Exit() on a pool whose
// workers have each run one job. Building and destroying the pool are not
// timed.
template <class TPool>
void IdleExit(benchmark::State& state) {
    for (auto _ : state) {
        RunLog log;
        TPool pool(log);
        RunOneJobEach(pool, log);
        const std::int64_t nStart = NowNs();
        pool.Exit();
        state.SetIterationTime(static_cast<double>(NowNs() - nStart) * 1e-9);
    }
}

// A temporary folder of 64 small files, removed at the end of the run.
class BenchFolder {
public:
    BenchFolder() {
        m_path = (std::filesystem::temp_directory_path() / "quarnapr-bench-XXXXXX").string();
        if (mkdtemp(&m_path[0]) == nullptr) {
            m_path.clear();
            return;
        }
        for (int i = 0; i < 64; ++i) {
            std::FILE* pFile = std::fopen((m_path + "/file" + std::to_string(i)).c_str(), "w");
            if (pFile != nullptr) {
                std::fputs("content", pFile);
                std::fclose(pFile);
            }
        }
    }
    ~BenchFolder() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File() const { return m_path + "/file0"; }

private:
    std::string m_path;
};

inline const BenchFolder& Folder() {
    static const BenchFolder s_folder;
    return s_folder;
}

}  // namespace bench

#endif  // QUARNAPR_BENCH_SUPPORT_H
