// Soak of object lifetimes: every class built and destroyed over and over,
// with memory, descriptors and threads compared before and after; and fork,
// both through a started child and a bare one, while other threads keep
// building and destroying objects.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "ChildTestUtil.h"
#include "ExecTestUtil.h"
#include "Sanitizers.h"
#include "SoakTestUtil.h"
#include "TempDir.h"

namespace {

using exectest::IdleThread;
using exectest::IdleWorker;

// What the cycles work on: a file, its folder, a mutex for the guard.
struct CFixture {
    TempDir dir;
    std::string file = dir / "file";
    CAprThreadMutex mutex;

    CFixture() { WriteFile(file, std::string(4096, 'x')); }
};

const char* const kTrueArgs[] = {"/bin/true", nullptr};

// One cycle of one class: built, used a little, destroyed.
struct CCycle {
    const char* pszName;
    long nFullCount;
    void (*pfnCycle)(CFixture&);
};

const CCycle kCycles[] = {
    {"Apr", 100000, [](CFixture&) { CApr apr; }},
    {"PoolObject", 100000, [](CFixture&) { CAprPoolObject object; }},
    {"ThreadMutex", 100000,
     [](CFixture&) {
         CAprThreadMutex mutex;
         synctest::Acquire(mutex);
         synctest::Release(mutex);
     }},
    {"ProcessMutex", 100000,
     [](CFixture&) {
         CAprProcMutex mutex(nullptr);
         synctest::Acquire(mutex);
         synctest::Release(mutex);
     }},
    {"RwLock", 100000,
     [](CFixture&) {
         CAprRwLock lock;
         synctest::TryAndRelease(lock, &CAprLock::TryReadLock);
         synctest::TryAndRelease(lock, &CAprLock::TryWriteLock);
     }},
    {"Guard", 100000, [](CFixture& fixture) { CAprMutexLock guard(fixture.mutex); }},
    {"Condition", 100000,
     [](CFixture&) {
         CAprCondition condition;
         CAprCondition copy(condition);
         copy.Signal();
         condition.Broadcast();
     }},
    {"Event", 100000,
     [](CFixture&) {
         CAutoResetEvent event;
         event.SetEvent();
         event.Timedwait(0);
     }},
    {"Thread", 100000,
     [](CFixture&) {
         IdleThread thread;
         thread.Start();
         thread.Join();
     }},
    {"PooledThread", 100000,
     [](CFixture&) {
         CAprCondition exitCond;
         IdleWorker worker(exitCond);
     }},
    // The pool's exit looks every 100 ms whether its workers have ended, so
    // a cycle takes about that long.
    {"ThreadsPool", 300,
     [](CFixture&) {
         CAprCondition exitCond;
         IdleWorker worker(exitCond);
         CAprThreadsPool pool(2, exitCond, &worker);
     }},
    {"Process", 100000, [](CFixture&) { CAprProcess process("/bin/true", kTrueArgs, nullptr); }},
    // A child's start and wait take a fork and an exec.
    {"ProcessRun", 5000,
     [](CFixture&) {
         CAprProcess process("/bin/true", kTrueArgs, nullptr);
         process.Start();
         process.Join();
     }},
    {"File", 100000,
     [](CFixture& fixture) {
         CAprFile file;
         file.Init(fixture.file.c_str());
     }},
    {"Folder", 100000,
     [](CFixture& fixture) {
         CAprFolder folder(fixture.dir.Path().c_str());
         folder.FindFirst();
     }},
    {"Mmap", 100000, [](CFixture& fixture) { CAprMmap map(fixture.file.c_str(), 4096); }},
    {"Dso", 100000,
     [](CFixture&) {
         CAprDso dso(QUARNAPR_TEST_DSO_PATH, true);
         void* pSymbol = nullptr;
         dso.Symbol("quarnapr_probe_answer", pSymbol);
     }},
    {"Uuid", 100000, [](CFixture&) { (void)CAprUuid().GetString(); }},
    {"Time", 100000, [](CFixture&) { (void)CAprTime::GetTimeByPrec(CAprTime(), CAprTime::PREC_USEC); }},
};

// Names the case in the test names and messages.
void PrintTo(const CCycle& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

class ChurnSoakTest : public ::testing::TestWithParam<CCycle> {};

}  // namespace

// A cycle that leaks a sub-pool, a descriptor, a mapping or a thread shows
// after this many cycles: descriptors and threads must come back to where
// they were, memory must stay flat.
TEST_P(ChurnSoakTest, CyclesLeaveNoMemoryDescriptorOrThreadBehind) {
    const CCycle& cycle = GetParam();
    const long nCycles = soaktest::Scaled(cycle.nFullCount, 5);
    CFixture fixture;
    // Warm up the allocators and the caches of stacks and pools first.
    for (long i = 0; i < std::min(nCycles / 10 + 1, 1000L); ++i) {
        cycle.pfnCycle(fixture);
    }
    const int nDescriptors = childtest::OpenDescriptors();
    const int nThreads = childtest::Threads();
    const long nRssKb = exectest::ProcStatus("VmRSS");

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + soaktest::Bound();
    for (long i = 0; i < nCycles; ++i) {
        cycle.pfnCycle(fixture);
        if (std::chrono::steady_clock::now() > deadline) {
            FAIL() << "only " << i << " of " << nCycles << " cycles within " << soaktest::Bound().count() << " s";
        }
    }
    const double dSeconds = soaktest::SecondsSince(start);

    EXPECT_EQ(nDescriptors, childtest::OpenDescriptors());
    // A joined thread may still be leaving the kernel for a moment.
    EXPECT_TRUE(exectest::WaitUntil([&] { return childtest::Threads() == nThreads; }))
        << childtest::Threads() << " threads, " << nThreads << " before";
    const long nRssGrowthKb = exectest::ProcStatus("VmRSS") - nRssKb;
    soaktest::Figure(std::string(cycle.pszName) + "CyclesPerSecond", static_cast<double>(nCycles) / dSeconds,
                     "cycles/s");
    soaktest::Figure(std::string(cycle.pszName) + "RssGrowth", static_cast<double>(nRssGrowthKb), "kB");
#ifndef QUARNAPR_TEST_SANITIZED
    // Under the sanitizers memory is checked by their leak detection: their
    // quarantine and shadow make the resident size grow by design.
    EXPECT_LT(nRssGrowthKb, 4 * 1024) << "after " << nCycles << " cycles";
#endif
}

INSTANTIATE_TEST_SUITE_P(Classes, ChurnSoakTest, ::testing::ValuesIn(kCycles),
                         [](const ::testing::TestParamInfo<CCycle>& info) { return info.param.pszName; });

namespace {

// Which cycles the building threads of the fork soak run: a CApr is built
// while no other thread uses the library, and the pool's cycle is slow and
// starts nothing new. ThreadSanitizer does not see the dynamic loader's own
// lock, so under it loads on several threads at once look like races.
bool TakesPartInTheFork(const CCycle& cycle) {
    const std::string name = cycle.pszName;
#ifdef QUARNAPR_TEST_TSAN
    if (name == "Dso") {
        return false;
    }
#endif
    return name != "Apr" && name != "ThreadsPool";
}

}  // namespace

// While some threads build and destroy objects of every kind without pause
// (each also counting under a process mutex in shared memory), the test
// starts children through CAprProcess and forks bare children that count
// under the same process mutex. Every started child runs its program and
// ends with 0; every bare child gets the inherited mutex, even when a
// building thread of the parent held it at the fork; no count is lost.
TEST(ForkSoakTest, ForkWhileOtherThreadsCreateAndDestroyObjects) {
    const long nRounds = soaktest::Scaled(2000, 20);
    const int kBuilders = 4;
    CFixture fixture;
    TempDir dir;
    CAprMmap shared((dir / "counter").c_str(), sizeof(long));
    long* pCounter = static_cast<long*>(shared.GetData());
    CAprProcMutex mutex(nullptr);

    std::atomic<bool> bStop{false};
    std::atomic<long> nCounted{0};
    std::mutex failureMutex;
    std::vector<std::string> failures;
    const auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failureMutex);
        failures.push_back(what);
        bStop = true;
    };

    std::vector<std::function<void()>> bodies;
    for (int nBuilder = 0; nBuilder < kBuilders; ++nBuilder) {
        bodies.push_back([&, nBuilder] {
            for (size_t i = static_cast<size_t>(nBuilder); !bStop; ++i) {
                const CCycle& cycle = kCycles[i % (sizeof kCycles / sizeof kCycles[0])];
                if (TakesPartInTheFork(cycle)) {
                    cycle.pfnCycle(fixture);
                }
                synctest::Acquire(mutex);
                ++*pCounter;
                synctest::Release(mutex);
                ++nCounted;
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    bodies.push_back([&] {
        for (long i = 0; i < nRounds && !bStop; ++i) {
            CAprProcess process("/bin/true", kTrueArgs, nullptr);
            const apr_status_t nStatus = exectest::StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); });
            if (nStatus != synctest::kNothingThrown || !process.Join() || process.ExitCode() != 0) {
                fail("round " + std::to_string(i) + ": the started child did not run (start status " +
                     std::to_string(nStatus) + ", exit code " + std::to_string(process.ExitCode()) + ")");
            }
            const childtest::COutcome outcome = childtest::RunInChild(
                [&](childtest::CReport& report) {
                    report.Expect(synctest::Acquire(mutex), "the inherited mutex locks");
                    ++*pCounter;
                    report.Expect(synctest::Release(mutex), "the inherited mutex unlocks");
                },
                std::chrono::seconds(60));
            if (!outcome.Passed()) {
                fail("round " + std::to_string(i) + ": " + outcome.Describe());
            }
        }
        bStop = true;
    });
    soaktest::RunTogether(bodies, [&] { bStop = true; });
    const double dSeconds = soaktest::SecondsSince(start);

    for (const std::string& failure : failures) {
        ADD_FAILURE() << failure;
    }
    if (failures.empty()) {
        EXPECT_EQ(nCounted + nRounds, *pCounter);
    }
    soaktest::Figure("ForkRoundsPerSecond", static_cast<double>(nRounds) / dSeconds, "rounds/s");
    soaktest::Figure("ObjectCyclesMeanwhile", static_cast<double>(nCounted.load()), "cycles");
}
