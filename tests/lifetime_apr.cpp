// Start-up and shut-down of the library. This executable links the library
// without its module entry, so nothing holds the library up and every test
// starts and ends with the library down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <apr_strings.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AssertRecorder.h"
#include "ExecTestUtil.h"
#include "FaultInjection.h"
#include "LifetimeTestUtil.h"
#include "SyncTestUtil.h"

// Array allocation that a test can make fail once on its own thread: the
// signal table is the library's only array allocation during start-up.
namespace {
thread_local bool t_bFailNextArrayNew = false;
}  // namespace

void* operator new[](std::size_t nSize) {
    if (t_bFailNextArrayNew) {
        t_bFailNextArrayNew = false;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(nSize != 0 ? nSize : 1)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class LifetimeTest : public lifetimetest::LibraryDownTest {};

// The number of apr_pool_create_ex calls that apr_initialize and CApr() make
// together; the last of them is the global pool's.
long PoolCreationsOfAStartUp() {
    fault::ResetCounts();
    { CApr apr; }
    return fault::Calls("apr_pool_create_ex");
}

using Handler = void (*)(int);

// Signals that nothing else sends, and one that the platform refuses: the
// user signals and SIGKILL on POSIX; Windows has the standard C signals only,
// and refuses any other number.
#if defined(_WIN32)
const int kSignal = SIGTERM;
const int kOtherSignal = SIGINT;
const int kRefusedSignal = 9;

// signal() is the whole disposition there, and the only way to read it.
Handler CurrentHandler(int nSigNo) {
    const Handler pfnCurrent = std::signal(nSigNo, SIG_DFL);
    std::signal(nSigNo, pfnCurrent);
    return pfnCurrent;
}
#else
const int kSignal = SIGUSR1;
const int kOtherSignal = SIGUSR2;
const int kRefusedSignal = SIGKILL;

Handler CurrentHandler(int nSigNo) {
    struct sigaction current = {};
    sigaction(nSigNo, nullptr, &current);
    return current.sa_handler;
}

void InfoHandler(int, siginfo_t*, void*) {}
#endif

void HandlerA(int) {}
void HandlerB(int) {}

}  // namespace

TEST_F(LifetimeTest, StartsOnFirstInstanceAndStopsWithTheLast) {
    EXPECT_EQ(nullptr, CApr::GetPool());
    auto pFirst = std::make_unique<CApr>();
    EXPECT_TRUE(CApr::InitOK());
    EXPECT_NE(nullptr, CApr::GetPool());
    EXPECT_EQ(1, fault::Calls("apr_initialize"));

    fault::ResetCounts();
    auto pSecond = std::make_unique<CApr>();
    *pSecond = *pFirst;  // assignment leaves the count as it was
    pFirst.reset();
    EXPECT_TRUE(CApr::InitOK());
    EXPECT_EQ(0, fault::Calls("apr_initialize"));
    EXPECT_EQ(0, fault::Calls("apr_pool_create_ex"));
    EXPECT_EQ(0, fault::Calls("apr_terminate"));

    pSecond.reset();
    EXPECT_FALSE(CApr::InitOK());
    EXPECT_EQ(nullptr, CApr::GetPool());
    EXPECT_EQ(1, fault::Calls("apr_terminate"));
}

// After a failed CApr() the library is down and APR is left as it was:
// nTerminations apr_terminate calls balance an apr_initialize that succeeded
// before the failure. The next CApr() starts again from apr_initialize.
void ExpectDownThenRetryWorks(long nTerminations) {
    EXPECT_FALSE(CApr::InitOK());
    EXPECT_EQ(nullptr, CApr::GetPool());
    EXPECT_EQ(nTerminations, fault::Calls("apr_terminate"));
    fault::DisarmAll();
    fault::ResetCounts();
    {
        CApr apr;
        EXPECT_TRUE(CApr::InitOK());
    }
    EXPECT_EQ(1, fault::Calls("apr_initialize"));
}

// CApr() fails with nStatus (armed by the caller), then as above.
void ExpectFailedStartUpThenRetry(apr_status_t nStatus, long nTerminations) {
    fault::ResetCounts();
    try {
        CApr apr;
        ADD_FAILURE() << "no exception";
    } catch (const CApr::CInitError& e) {
        EXPECT_EQ(nStatus, e.m_nStatus);
    }
    ExpectDownThenRetryWorks(nTerminations);
}

TEST_F(LifetimeTest, FailedInitialisationCarriesStatusAndIsRetried) {
    fault::Arm("apr_initialize", APR_ENOMEM);
    ExpectFailedStartUpThenRetry(APR_ENOMEM, 0);
}

TEST_F(LifetimeTest, FailedGlobalPoolCarriesStatusAndIsRetried) {
    const long nCreations = PoolCreationsOfAStartUp();
    ASSERT_GE(nCreations, 1);
    fault::Options options;
    options.nSkip = static_cast<int>(nCreations - 1);
    fault::Arm("apr_pool_create_ex", APR_ENOMEM, options);
    ExpectFailedStartUpThenRetry(APR_ENOMEM, 1);
}

TEST_F(LifetimeTest, SignalTableShortageLeavesTheLibraryDown) {
    fault::ResetCounts();
    t_bFailNextArrayNew = true;
    EXPECT_THROW(CApr(), std::bad_alloc);
    ExpectDownThenRetryWorks(1);
}

TEST_F(LifetimeTest, PoolObjectCarriesStartUpFailure) {
    fault::Arm("apr_initialize", APR_EGENERAL);
    try {
        CAprPoolObject object;
        FAIL() << "no exception";
    } catch (const CApr::CInitError& e) {
        EXPECT_EQ(APR_EGENERAL, e.m_nStatus);
    }
    EXPECT_FALSE(CApr::InitOK());
}

// The instance that the start-up guard creates stays for the rest of the
// process, so this runs in a child.
TEST_F(LifetimeTest, StartUpGuardBringsTheLibraryUpForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool bOk = !CApr::InitOK();
            { CAprPoolObject object; }
            bOk = bOk && CApr::InitOK();
            { CApr extra; }
            std::exit(bOk && CApr::InitOK() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LifetimeTest, ShutDownClearsLivePoolObjectsWithoutDoubleRelease) {
    auto pApr = std::make_unique<CApr>();
    auto pOwner = std::make_unique<CAprPoolObject>();
    auto pCopy = std::make_unique<CAprPoolObject>(*pOwner);
    auto pReset = std::make_unique<CAprPoolObject>();
    pReset->ReSetPool();
    // Guards, whose pools are registered only when first handed out: one
    // asked before the shut-down, one asked after it, one never asked. Their
    // mutex has no APR object, so they hold nothing while the library goes.
    auto pMutex = std::make_unique<CAprThreadMutex>();
    apr_pool_destroy(pMutex->GetPool());
    auto pAskedGuard = std::make_unique<CAprMutexLock>(*pMutex);
    auto pAskedAfterGuard = std::make_unique<CAprMutexLock>(*pMutex);
    auto pUnaskedGuard = std::make_unique<CAprMutexLock>(*pMutex);
    ASSERT_NE(nullptr, pAskedGuard->GetPool());
    // The clean-ups that the shut-down runs already find the library down.
    struct DownProbe {
        bool bRan = false;
        bool bSawLibraryUp = false;
        static apr_status_t Run(void* pData) {
            DownProbe* pProbe = static_cast<DownProbe*>(pData);
            pProbe->bRan = true;
            pProbe->bSawLibraryUp = CApr::InitOK() || CApr::GetPool() != nullptr;
            return APR_SUCCESS;
        }
    } probe;
    apr_pool_cleanup_register(pOwner->GetPool(), &probe, DownProbe::Run, apr_pool_cleanup_null);
    pApr.reset();
    EXPECT_TRUE(probe.bRan);
    EXPECT_FALSE(probe.bSawLibraryUp);
    EXPECT_EQ(nullptr, pOwner->GetPool());
    EXPECT_EQ(nullptr, pCopy->GetPool());
    EXPECT_EQ(nullptr, pAskedGuard->GetPool());
    EXPECT_EQ(nullptr, pAskedAfterGuard->GetPool());
    fault::ResetCounts();
    pCopy.reset();
    pOwner.reset();
    pReset.reset();
    pUnaskedGuard.reset();
    pAskedAfterGuard.reset();
    pAskedGuard.reset();
    pMutex.reset();
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
}

TEST_F(LifetimeTest, ShutDownRestoresHandlersMostRecentFirst) {
    const Handler pfnBefore = CurrentHandler(kSignal);
    {
        CApr apr;
        CApr::SigInstall(kSignal, &HandlerA);
        CApr::SigInstall(kSignal, &HandlerB);
        EXPECT_EQ(&HandlerB, CurrentHandler(kSignal));
    }
    EXPECT_EQ(pfnBefore, CurrentHandler(kSignal));
}

#if !defined(_WIN32)
// The disposition that shut-down puts back is the whole one: an SA_SIGINFO
// handler comes back with its flags and its mask, not as a plain handler.
TEST_F(LifetimeTest, ShutDownRestoresTheWholeDisposition) {
    struct sigaction before = {};
    before.sa_sigaction = &InfoHandler;
    before.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    struct sigaction outside = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &before, &outside));
    {
        CApr apr;
        CApr::SigInstall(SIGUSR1, &HandlerA);
        CApr::SigInstall(SIGUSR1, &HandlerB);
        EXPECT_EQ(&HandlerB, CurrentHandler(SIGUSR1));
    }
    struct sigaction after = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, nullptr, &after));
    sigaction(SIGUSR1, &outside, nullptr);
    EXPECT_EQ(&InfoHandler, after.sa_sigaction);
    EXPECT_EQ(SA_SIGINFO | SA_ONSTACK, after.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART));
    EXPECT_EQ(1, sigismember(&after.sa_mask, SIGUSR2));
}
#endif

TEST_F(LifetimeTest, TableHoldsTenEntriesAndIsFreshAfterRestart) {
    const Handler pfnUsr2 = CurrentHandler(kOtherSignal);
    for (int nRound = 0; nRound < 2; ++nRound) {
        SCOPED_TRACE(nRound);
        CApr apr;
        // A signal the platform refuses still uses one entry.
        CApr::SigInstall(kRefusedSignal, &HandlerA);
        for (int i = 0; i < 9; ++i) {
            CApr::SigInstall(kSignal, &HandlerA);
        }
        CApr::SigInstall(kOtherSignal, &HandlerB);  // the eleventh: nothing happens
        EXPECT_EQ(pfnUsr2, CurrentHandler(kOtherSignal));
        EXPECT_EQ(&HandlerA, CurrentHandler(kSignal));
    }
    EXPECT_NE(&HandlerA, CurrentHandler(kSignal));
}

TEST_F(LifetimeTest, SigInstallWhileDownInstallsNothing) {
    const Handler pfnBefore = CurrentHandler(kSignal);
    AssertRecorder recorder;
    CApr::SigInstall(kSignal, &HandlerA);
    EXPECT_EQ(pfnBefore, CurrentHandler(kSignal));
    EXPECT_EQ(std::vector<std::string>{"m_pSigTable"}, AssertRecorder::Expressions());
}

// ---- Reuse of sub-pools across shut-downs ----
//
// The pools that threads keep for reuse are children of the global pool and
// go with it. Workers keep pools, the library goes down and up again while
// they wait, and each worker's next objects must have pools of the new
// global pool: a stale one is freed memory, which AddressSanitizer reports
// where a plain build may go on. At the end the workers keep pools once more
// and end while the library is down: those must not be destroyed again.

namespace {

using Objects = std::vector<std::unique_ptr<CAprPoolObject>>;

const int kPoolsEach = 4;

// Makes nCount objects at once and destroys them: the thread keeps pools.
// Answers whether every pool was a usable child of the current global pool
// that no other of them owned.
bool UsePoolsOnce(int nCount) {
    Objects objects;
    std::set<apr_pool_t*> pools;
    bool bOk = true;
    for (int i = 0; i < nCount; ++i) {
        objects.push_back(std::make_unique<CAprPoolObject>());
        apr_pool_t* pPool = objects.back()->GetPool();
        bOk = bOk && pPool != nullptr && apr_pool_parent_get(pPool) == CApr::GetPool() &&
              apr_pstrdup(pPool, "usable") != nullptr && pools.insert(pPool).second;
    }
    return bOk;
}

}  // namespace

TEST_F(LifetimeTest, NoThreadTakesAPoolOfAnEarlierStartUp) {
    const int kWorkers = 4;
    const int kRestarts = 3;
    lifetimetest::Holder() = new CApr;
    synctest::CSteps steps(kWorkers);
    std::atomic<int> nWrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (int nStep = 1; nStep <= kRestarts + 1; ++nStep) {
                if (!steps.Await(nStep)) {
                    return;
                }
                if (!UsePoolsOnce(kPoolsEach)) {
                    ++nWrong;
                }
                steps.Done();
            }
            // Ends with the library down, keeping pools of the last start-up.
            steps.Await(kRestarts + 2);
        });
    }
    bool bInTime = true;
    for (int nStep = 1; bInTime && nStep <= kRestarts + 1; ++nStep) {
        SCOPED_TRACE(nStep);
        steps.Open(nStep);
        bInTime = steps.AllDone(nStep);
        if (nStep > 1) {
            // Every pool of this round was a new one: none was kept across.
            EXPECT_EQ(kWorkers * kPoolsEach, fault::Calls("apr_pool_create_ex"));
        }
        lifetimetest::TakeDown();
        if (nStep <= kRestarts) {
            lifetimetest::Holder() = new CApr;
            fault::ResetCounts();
        }
    }
    EXPECT_TRUE(bInTime) << "workers did not finish";
    steps.Open(bInTime ? kRestarts + 2 : synctest::CSteps::kReleaseAll);
    for (std::thread& worker : workers) {
        worker.join();
    }
    lifetimetest::TakeDown();
    EXPECT_EQ(0, nWrong.load());
}

// Threads that keep pools and then end: each thread's end destroys what it
// kept, so that every pool made is destroyed while the library is still up.
TEST_F(LifetimeTest, ThreadsThatEndDestroyThePoolsTheyKept) {
    lifetimetest::Holder() = new CApr;
    fault::ResetCounts();
    const int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([] {
            std::vector<std::unique_ptr<CAprPoolObject>> objects;
            for (int j = 0; j < 3; ++j) {
                objects.push_back(std::make_unique<CAprPoolObject>());
            }
        }).join();
    }
    EXPECT_EQ(3 * kThreads, fault::Calls("apr_pool_create_ex"));
    EXPECT_EQ(fault::Calls("apr_pool_create_ex"), fault::Calls("apr_pool_destroy"));
    lifetimetest::TakeDown();
}

// POSIX only: there a key destructor of the program's, made after the
// library's key, runs after the library's end-of-thread step. (On Windows,
// winpthreads runs its key destructors before the system's fiber-local
// callbacks, so nothing of the program's runs after the library's step.)
#if !defined(_WIN32)
// A thread whose end runs code after the library's own end-of-thread step
// (here a key destructor of the program's, which runs after the library's)
// destroys a pool object then: its pool is destroyed, not kept by a thread
// that no longer destroys what it keeps. Every pool made is destroyed.
TEST_F(LifetimeTest, PoolGivenBackAfterTheThreadsEndIsDestroyed) {
    lifetimetest::Holder() = new CApr;
    { CAprPoolObject first; }  // the library's key exists before the program's
    pthread_key_t lateKey;
    ASSERT_EQ(0, pthread_key_create(&lateKey, [](void* pObject) { delete static_cast<CAprPoolObject*>(pObject); }));
    fault::ResetCounts();
    const int kThreads = 20;
    for (int i = 0; i < kThreads; ++i) {
        std::thread([lateKey] {
            { CAprPoolObject kept; }  // the thread keeps a pool
            pthread_setspecific(lateKey, new CAprPoolObject);
        }).join();
    }
    pthread_key_delete(lateKey);
    EXPECT_EQ(fault::Calls("apr_pool_create_ex"), fault::Calls("apr_pool_destroy"));
    lifetimetest::TakeDown();
}
#endif

// A clean-up that the shut-down runs destroys another, older object whose
// pool is still alive: that pool is destroyed with the library, not kept, so
// the first object after the next start-up gets a new one.
TEST_F(LifetimeTest, PoolReleasedWhileTheLibraryGoesDownIsNotKept) {
    lifetimetest::Holder() = new CApr;
    struct Deleter {
        CAprPoolObject* pVictim;
        static apr_status_t Run(void* pData) {
            delete static_cast<Deleter*>(pData)->pVictim;
            return APR_SUCCESS;
        }
    } deleter{new CAprPoolObject};
    // The newer pool goes first when the global pool is destroyed.
    CAprPoolObject trigger;
    apr_pool_cleanup_register(trigger.GetPool(), &deleter, Deleter::Run, apr_pool_cleanup_null);
    lifetimetest::TakeDown();
    EXPECT_EQ(nullptr, trigger.GetPool());

    lifetimetest::Holder() = new CApr;
    fault::ResetCounts();
    EXPECT_TRUE(UsePoolsOnce(1));
    EXPECT_EQ(1, fault::Calls("apr_pool_create_ex"));
    lifetimetest::TakeDown();
}

// ---- The end of the process with objects alive ----
//
// A program that calls exit while objects of the library are alive ends with
// its own exit status: the library goes down at exit (here an atexit handler
// takes the holding instance down, as the module's unload does), and every
// object then behaves as one without APR objects. Pooled workers, idle or
// inside a Run, used to throw on their own threads once their mutexes went
// with the global pool, and the process aborted.

namespace {

struct ExitCase {
    const char* pszName;
    // Builds the objects and exits while they are alive: with 0 when they
    // were built as meant.
    void (*pfnBuildAndExit)(exectest::Turnstile& gate);
};

const ExitCase g_aExitCases[] = {
    {"Locks",
     [](exectest::Turnstile&) {
         // None held: the shut-down destroys them, and a held mutex is not
         // destroyed.
         CAprThreadMutex mutex;
         CAprThreadMutex copy(mutex);
         CAprProcMutex procMutex(nullptr);
         CAprRwLock rwLock;
         std::exit(0);
     }},
    {"ConditionAndEvent",
     [](exectest::Turnstile&) {
         CAprCondition condition;
         CAprCondition copy(condition);
         CAutoResetEvent event;
         event.SetEvent();
         std::exit(0);
     }},
    {"Threads",
     [](exectest::Turnstile& gate) {
         exectest::GatedThread running(gate);
         // A thread joined after its Run. Join answers false when the thread
         // took its exit before Join came, and only the destructor, which exit
         // does not run, would reap it then: such an object goes, and a new
         // one is tried.
         std::unique_ptr<exectest::IdleThread> pEnded;
         bool bJoined = false;
         for (int i = 0; i < 100 && !bJoined; ++i) {
             pEnded = std::make_unique<exectest::IdleThread>();
             bJoined = pEnded->Start() && pEnded->Join();
         }
         const bool bOk = running.Start() && bJoined && gate.WaitEntered(1);
         std::exit(bOk ? 0 : 1);
     }},
    {"IdlePoolAndWorker",
     [](exectest::Turnstile&) {
         CAprCondition exitCond;
         exectest::IdleWorker worker(exitCond);
         CAprThreadsPool pool(4, exitCond, new exectest::IdleWorker(exitCond));
         std::exit(exectest::WaitUntil([&] { return pool.GetIdleThread() != nullptr; }) ? 0 : 1);
     }},
    {"PoolWithAWorkerInsideItsRun",
     [](exectest::Turnstile& gate) {
         CAprCondition exitCond;
         exectest::GatedWorker worker(exitCond, gate);
         CAprThreadsPool pool(3, exitCond, &worker);
         CAprPooledThread* pBusy = nullptr;
         const bool bStarted = exectest::WaitUntil([&] { return (pBusy = pool.GetIdleThread()) != nullptr; }) &&
                               pBusy->Start() && gate.WaitEntered(1);
         std::exit(bStarted ? 0 : 1);
     }},
    {"ProcessAndFileSystem",
     [](exectest::Turnstile&) {
         const char* const apszArgs[] = {"/bin/sh", "-c", "exit 0", nullptr};
         CAprProcess process("/bin/sh", apszArgs, nullptr);
         CAprFolder folder("/");
         CAprMmap map("/bin/sh", 4096, CAprMmap::MODE_READONLY);
         CAprFile entry;
         std::exit(process.Start() && folder.FindFirst() != nullptr ? 0 : 1);
     }},
};

class ExitWithLiveObjectsTest : public lifetimetest::LibraryDownTest, public ::testing::WithParamInterface<ExitCase> {};

}  // namespace

TEST_P(ExitWithLiveObjectsTest, ProcessEndsWithItsOwnStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lifetimetest::Holder() = new CApr;
            std::atexit(&lifetimetest::TakeDown);
            // Never destroyed: threads still wait on it while the process ends.
            static exectest::Turnstile* const s_pGate = new exectest::Turnstile;
            GetParam().pfnBuildAndExit(*s_pGate);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, ExitWithLiveObjectsTest, ::testing::ValuesIn(g_aExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.pszName; });
