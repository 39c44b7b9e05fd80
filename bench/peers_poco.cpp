// POCO's Foundation as a peer, built in when CMake finds it: the same
// operations as the library's benchmarks on POCO's own classes. FastMutex is
// POCO's non-recursive mutex, like the library's thread mutex.

#include <Poco/DirectoryIterator.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timestamp.h>
#include <Poco/UUID.h>
#include <Poco/UUIDGenerator.h>

#include "BenchSupport.h"

#include <string>

namespace {

// With an empty body, BM_PocoThreadStartJoin measures only what starting and joining a thread
// cost.
class EmptyRunnable : public Poco::Runnable {
public:
    void run() override {}
};

class LoggingRunnable : public Poco::Runnable {
public:
    explicit LoggingRunnable(bench::RunLog& log) : m_Log(log) {}
    void run() override { m_Log.Record(); }

private:
    // A reference, not a copy: the log has to outlive the runnable and any pool thread still
    // running it.
    bench::RunLog& m_Log;
};

// The event counterpart of the Set/Wait signals in bench_sync.cpp. Auto-reset lets one wait
// consume one set, so the next Wait blocks until the other side calls Set again; with a
// manual-reset event the turns would run through.
struct PocoSignal {
    Poco::Event event{Poco::Event::EVENT_AUTORESET};
    void Set() { event.set(); }
    void Wait() { event.wait(); }
};

// POCO's pool of bench::kPoolWorkers threads for the pool harnesses. POCO
// picks the thread inside start(), so the reservation is part of its start.
class PocoPool {
public:
    // Equal minimum and maximum capacity fix the number of threads: they are made here, and the
    // pool neither grows under load nor shrinks when idle.
    explicit PocoPool(bench::RunLog& log) : m_Pool(bench::kPoolWorkers, bench::kPoolWorkers), m_Job(log) {}
    // start() throws when no thread is free: a job is handed over only
    // then (this thread alone starts jobs, so one stays free).
    PocoPool* Reserve() { return m_Pool.available() > 0 ? this : nullptr; }
    // The argument carries nothing, since Reserve hands out the pool itself. All threads share the
    // single m_Job, so its run() can be active on several of them at once and must keep no state
    // of its own for a job.
    void Start(PocoPool*) { m_Pool.start(m_Job); }
    // This ends the pool's threads, so it belongs after the last Start.
    void Exit() { m_Pool.stopAll(); }

private:
    Poco::ThreadPool m_Pool;
    LoggingRunnable m_Job;
};

}  // namespace

static void BM_PocoScopedLock(benchmark::State& state) {
    Poco::FastMutex mutex;
    for (auto _ : state) {
        // The guard unlocks at the end of the loop body, so one iteration is a lock and an unlock.
        // The mutex is local to the function, which gives each benchmark thread its own.
        Poco::FastMutex::ScopedLock guard(mutex);
        benchmark::DoNotOptimize(&guard);
    }
}
BENCHMARK(BM_PocoScopedLock)->Apply(bench::ThreadCounts);

static void BM_PocoMutexLockUnlock(benchmark::State& state) {
    Poco::FastMutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_PocoMutexLockUnlock);

static void BM_PocoMutexTryLockUnlock(benchmark::State& state) {
    Poco::FastMutex mutex;
    for (auto _ : state) {
        // Nobody else holds the mutex, yet the unlock stays conditional: unlocking a mutex that
        // was not taken is undefined.
        if (mutex.tryLock()) {
            mutex.unlock();
        }
    }
}
BENCHMARK(BM_PocoMutexTryLockUnlock);

static void BM_PocoMutexConstruct(benchmark::State& state) {
    for (auto _ : state) {
        Poco::FastMutex mutex;
        benchmark::DoNotOptimize(&mutex);
    }
}
BENCHMARK(BM_PocoMutexConstruct);

static void BM_PocoEventSetAndTake(benchmark::State& state) {
    Poco::Event event(Poco::Event::EVENT_AUTORESET);
    for (auto _ : state) {
        event.set();
        // A zero time-out answers at once. It finds the set just made and resets the event, so
        // each iteration starts unsignalled.
        benchmark::DoNotOptimize(event.tryWait(0));
    }
}
BENCHMARK(BM_PocoEventSetAndTake);

static void BM_PocoEventPingPong(benchmark::State& state) {
    bench::PingPong<PocoSignal>(state);
}
// Wall-clock time, because the CPU time of one thread would leave out what it spends blocked while
// the other has its turn.
BENCHMARK(BM_PocoEventPingPong)->UseRealTime();

static void BM_PocoThreadStartJoin(benchmark::State& state) {
    EmptyRunnable body;
    for (auto _ : state) {
        Poco::Thread thread;
        thread.start(body);
        // The join comes before the thread object goes out of scope, and body outlives every
        // thread that runs it.
        thread.join();
    }
}
BENCHMARK(BM_PocoThreadStartJoin)->UseRealTime();

static void BM_PocoPoolStartToRun(benchmark::State& state) {
    bench::StartToRun<PocoPool>(state);
}
// Manual time reports the intervals the harness sets itself, not the duration of the whole loop.
BENCHMARK(BM_PocoPoolStartToRun)->UseManualTime();

static void BM_PocoPoolJobsThrough(benchmark::State& state) {
    bench::JobsThrough<PocoPool>(state);
}
BENCHMARK(BM_PocoPoolJobsThrough)->UseRealTime();

static void BM_PocoPoolStartToRunOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::StartToRun<PocoPool>>(state);
}
BENCHMARK(BM_PocoPoolStartToRunOnFew)->UseManualTime();

static void BM_PocoPoolJobsThroughOnFew(benchmark::State& state) {
    bench::OnFewProcessors<bench::JobsThrough<PocoPool>>(state);
}
BENCHMARK(BM_PocoPoolJobsThroughOnFew)->UseRealTime();

static void BM_PocoPoolIdleExit(benchmark::State& state) {
    bench::IdleExit<PocoPool>(state);
}
BENCHMARK(BM_PocoPoolIdleExit)->UseManualTime();

static void BM_PocoDirListing(benchmark::State& state) {
    for (auto _ : state) {
        int nEntries = 0;
        // Each iteration opens the folder afresh; a default-constructed iterator marks the end.
        for (Poco::DirectoryIterator it(bench::Folder().Path()), end; it != end; ++it) {
            benchmark::DoNotOptimize(it.name().c_str());
            benchmark::DoNotOptimize(it->isDirectory());
            benchmark::DoNotOptimize(it->getSize());
            benchmark::DoNotOptimize(it->getLastModified());
            ++nEntries;
        }
        benchmark::DoNotOptimize(nEntries);
    }
}
BENCHMARK(BM_PocoDirListing);

static void BM_PocoUuidGenerate(benchmark::State& state) {
    // Fetched once outside the loop, so looking up the shared generator is not timed.
    Poco::UUIDGenerator& generator = Poco::UUIDGenerator::defaultGenerator();
    for (auto _ : state) {
        benchmark::DoNotOptimize(generator.createRandom());
    }
}
BENCHMARK(BM_PocoUuidGenerate);

static void BM_PocoUuidToString(benchmark::State& state) {
    const Poco::UUID uuid = Poco::UUIDGenerator::defaultGenerator().createRandom();
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.toString());
    }
}
BENCHMARK(BM_PocoUuidToString);

static void BM_PocoUuidParse(benchmark::State& state) {
    const std::string text = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    for (auto _ : state) {
        Poco::UUID uuid;
        // tryParse reports a bad text by returning false instead of throwing; the text here is
        // POCO's own output, so the successful path is measured.
        benchmark::DoNotOptimize(uuid.tryParse(text));
        benchmark::DoNotOptimize(uuid);
    }
}
BENCHMARK(BM_PocoUuidParse);

static void BM_PocoTimestampNow(benchmark::State& state) {
    for (auto _ : state) {
        // Whole milliseconds from microseconds, as in BM_RawAprTimeNow: 1234567 becomes 1234.
        benchmark::DoNotOptimize(Poco::Timestamp().epochMicroseconds() / 1000);
    }
}
BENCHMARK(BM_PocoTimestampNow);
