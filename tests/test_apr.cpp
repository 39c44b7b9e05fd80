// Pool objects, the assertion handler, the module entry and the process-wide
// services, with the library held up by the module's own instance.

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>
#include <apr_strings.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "AssertRecorder.h"
#include "FaultInjection.h"
#include "SyncTestUtil.h"

namespace {

// Answers whether a clean-up registered on pPool has run.
struct CleanupProbe {
    bool bRan = false;
    static apr_status_t Run(void* pData) {
        static_cast<CleanupProbe*>(pData)->bRan = true;
        return APR_SUCCESS;
    }
};

}  // namespace

// ---- CAprPoolObject ----

TEST(CAprPoolObjectTest, OwnsASubPoolOfTheGlobalPool) {
    ASSERT_TRUE(CApr::InitOK());
    CAprPoolObject first;
    CAprPoolObject second;
    ASSERT_NE(nullptr, first.GetPool());
    EXPECT_NE(first.GetPool(), second.GetPool());
    EXPECT_EQ(CApr::GetPool(), apr_pool_parent_get(first.GetPool()));
}

TEST(CAprPoolObjectTest, DestructionReleasesTheSubPool) {
    CleanupProbe probe;
    {
        CAprPoolObject object;
        apr_pool_cleanup_register(object.GetPool(), &probe, CleanupProbe::Run, apr_pool_cleanup_null);
    }
    EXPECT_TRUE(probe.bRan);
}

TEST(CAprPoolObjectTest, SubPoolCreationFailureCarriesStatus) {
    fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM);
    try {
        CAprPoolObject object;
        FAIL() << "no exception";
    } catch (const CApr::CInitError& e) {
        EXPECT_EQ(APR_ENOMEM, e.m_nStatus);
    }
}

TEST(CAprPoolObjectTest, CallerDestroyingThePoolClearsTheHandle) {
    CAprPoolObject* pObject = new CAprPoolObject;
    apr_pool_destroy(pObject->GetPool());
    EXPECT_EQ(nullptr, pObject->GetPool());
    fault::ResetCounts();
    delete pObject;
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
}

TEST(CAprPoolObjectTest, ResetPoolForgetsWithoutReleasing) {
    CleanupProbe probe;
    apr_pool_t* pPool = nullptr;
    {
        CAprPoolObject object;
        pPool = object.GetPool();
        apr_pool_cleanup_register(pPool, &probe, CleanupProbe::Run, apr_pool_cleanup_null);
        object.ReSetPool();
        EXPECT_EQ(nullptr, object.GetPool());
        fault::ResetCounts();
    }
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
    EXPECT_FALSE(probe.bRan);
    // The pool is still alive; its parent would have released it at shut-down.
    apr_pool_destroy(pPool);
    EXPECT_TRUE(probe.bRan);
}

TEST(CAprPoolObjectTest, CopySharesThePoolWithoutOwningIt) {
    CleanupProbe probe;
    CAprPoolObject owner;
    apr_pool_cleanup_register(owner.GetPool(), &probe, CleanupProbe::Run, apr_pool_cleanup_null);
    {
        CAprPoolObject copy(owner);
        EXPECT_EQ(owner.GetPool(), copy.GetPool());
        fault::ResetCounts();
    }
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
    EXPECT_FALSE(probe.bRan);
    ASSERT_NE(nullptr, owner.GetPool());
    EXPECT_NE(nullptr, apr_pstrdup(owner.GetPool(), "still usable"));
}

TEST(CAprPoolObjectTest, SharerForgetsThePoolWhenTheOwnerGoes) {
    CAprPoolObject* pOwner = new CAprPoolObject;
    CAprPoolObject copy(*pOwner);
    CAprPoolObject assigned;
    assigned = *pOwner;
    EXPECT_EQ(pOwner->GetPool(), assigned.GetPool());
    delete pOwner;
    EXPECT_EQ(nullptr, copy.GetPool());
    EXPECT_EQ(nullptr, assigned.GetPool());
    fault::ResetCounts();
    copy.ReSetPool();
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
}

TEST(CAprPoolObjectTest, AssignmentKeepsTheFormerPoolAliveAndWithdrawsFromIt) {
    CleanupProbe probe;
    CAprPoolObject source;
    CAprPoolObject target;
    apr_pool_t* pFormer = target.GetPool();
    apr_pool_cleanup_register(pFormer, &probe, CleanupProbe::Run, apr_pool_cleanup_null);
    target = source;
    CAprPoolObject& alias = target;
    target = alias;  // self-assignment changes nothing
    EXPECT_EQ(source.GetPool(), target.GetPool());
    EXPECT_FALSE(probe.bRan);
    // Destroying the former pool must not touch the target any more.
    apr_pool_destroy(pFormer);
    EXPECT_TRUE(probe.bRan);
    EXPECT_EQ(source.GetPool(), target.GetPool());
}

TEST(CAprPoolObjectTest, ObjectsComeAndGoOnSeveralThreadsAtOnce) {
    const int kThreads = 4;
    const int kRounds = 200;
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&nWrong] {
            for (int i = 0; i < kRounds; ++i) {
                CAprPoolObject owner;
                CAprPoolObject copy(owner);
                if (owner.GetPool() == nullptr || copy.GetPool() != owner.GetPool()) {
                    ++nWrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, nWrong.load());
}

// ---- Reuse of sub-pools ----
//
// A destroyed object's sub-pool may serve the next object on the same thread.
// None of that may show: each new object's pool is as a new one, no two live
// objects own one pool, and every destruction runs the pool's clean-ups.

namespace {

// Counts the runs of a clean-up registered on a pool.
struct CountingProbe {
    int nRuns = 0;
    static apr_status_t Run(void* pData) {
        ++static_cast<CountingProbe*>(pData)->nRuns;
        return APR_SUCCESS;
    }
};

int AnotherAbort(int nStatus) {
    return nStatus;
}

using Objects = std::vector<std::unique_ptr<CAprPoolObject>>;

Objects MakeObjects(int nCount) {
    Objects objects;
    for (int i = 0; i < nCount; ++i) {
        objects.push_back(std::make_unique<CAprPoolObject>());
    }
    return objects;
}

}  // namespace

// Each object leaves its pool as used as a caller can: a clean-up, a pool made
// under it with a clean-up of its own, user data, another abort function. Its
// destruction runs both clean-ups once; the next object, on a reused pool,
// finds none of it.
TEST(CAprPoolReuseTest, EachObjectRunsItsCleanUpsAndTheNextFindsAPoolAsNew) {
    const int kRounds = 8;
    std::vector<CountingProbe> aProbes(2 * kRounds);
    fault::ResetCounts();
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        CountingProbe& own = aProbes[2 * i];
        CountingProbe& child = aProbes[2 * i + 1];
        {
            CAprPoolObject object;
            apr_pool_t* pPool = object.GetPool();
            ASSERT_NE(nullptr, pPool);
            EXPECT_EQ(CApr::GetPool(), apr_pool_parent_get(pPool));
            EXPECT_EQ(apr_pool_abort_get(CApr::GetPool()), apr_pool_abort_get(pPool));
            void* pData = &own;
            EXPECT_EQ(APR_SUCCESS, apr_pool_userdata_get(&pData, "test-data", pPool));
            EXPECT_EQ(nullptr, pData);

            apr_pool_cleanup_register(pPool, &own, CountingProbe::Run, apr_pool_cleanup_null);
            apr_pool_t* pChild = nullptr;
            ASSERT_EQ(APR_SUCCESS, apr_pool_create_ex(&pChild, pPool, nullptr, nullptr));
            apr_pool_cleanup_register(pChild, &child, CountingProbe::Run, apr_pool_cleanup_null);
            apr_pool_userdata_setn(&own, "test-data", nullptr, pPool);
            apr_pool_abort_set(&AnotherAbort, pPool);
        }
        EXPECT_EQ(1, own.nRuns);
        EXPECT_EQ(1, child.nRuns);
    }
    for (const CountingProbe& probe : aProbes) {
        EXPECT_EQ(1, probe.nRuns);
    }
    // One creation for each child pool and fewer for the objects: the rounds
    // did run on reused pools.
    EXPECT_LT(fault::Calls("apr_pool_create_ex"), 2 * kRounds);
}

// Objects come and go in a mixed order: released by their owner on this
// thread or another, after a copy or while a copy lives, or forgotten with
// ReSetPool. Some are scoped guards, whose pools are registered only once
// GetPool first hands them out: some are asked at once, some later, some
// never before they go. Every new object's pool is a child of the global pool
// that no live object that was asked owns and no object forgot.
TEST(CAprPoolReuseTest, NoTwoLiveObjectsEverOwnOnePool) {
    enum Release { Plainly, AfterACopy, BeforeACopy, OnAnotherThread, Forgotten, kReleases };
    struct Live {
        std::unique_ptr<CAprPoolObject> pObject;
        bool bAsked;
    };
    // Guards on a mutex without APR object lock nothing, so they may go on
    // any thread and in any order.
    CAprThreadMutex noMutex;
    apr_pool_destroy(noMutex.GetPool());
    ASSERT_FALSE(noMutex.InitOK());
    std::vector<Live> live;
    std::set<apr_pool_t*> forgotten;
    unsigned uSeed = 2024;
    const auto next = [&uSeed](unsigned uRange) {
        uSeed = uSeed * 1103515245u + 12345u;
        return (uSeed >> 16) % uRange;
    };
    // Asks live[nIndex] for its pool and checks it against every other live
    // object that was asked.
    const auto ask = [&](size_t nIndex, int nStep) {
        live[nIndex].bAsked = true;
        apr_pool_t* pPool = live[nIndex].pObject->GetPool();
        ASSERT_NE(nullptr, pPool);
        ASSERT_EQ(CApr::GetPool(), apr_pool_parent_get(pPool));
        ASSERT_EQ(0u, forgotten.count(pPool)) << "step " << nStep;
        for (size_t i = 0; i < live.size(); ++i) {
            if (i != nIndex && live[i].bAsked) {
                ASSERT_NE(live[i].pObject->GetPool(), pPool) << "step " << nStep;
            }
        }
    };
    for (int nStep = 0; nStep < 3000; ++nStep) {
        if (live.empty() || (live.size() < 12 && next(2) == 0)) {
            const bool bGuard = next(3) == 0;
            if (bGuard) {
                live.push_back({std::make_unique<CAprMutexLock>(noMutex), false});
            } else {
                live.push_back({std::make_unique<CAprPoolObject>(), false});
            }
            if (!bGuard || next(2) == 0) {
                ask(live.size() - 1, nStep);
            }
            continue;
        }
        if (next(8) == 0) {
            ask(next(static_cast<unsigned>(live.size())), nStep);
            continue;
        }
        const size_t nIndex = next(static_cast<unsigned>(live.size()));
        std::unique_ptr<CAprPoolObject> pObject = std::move(live[nIndex].pObject);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(nIndex));
        switch (next(kReleases)) {
            case AfterACopy: {
                CAprPoolObject copy(*pObject);
            } break;
            case BeforeACopy: {
                CAprPoolObject copy(*pObject);
                pObject.reset();
                ASSERT_EQ(nullptr, copy.GetPool());
            } break;
            case OnAnotherThread:
                std::thread([&pObject] { pObject.reset(); }).join();
                break;
            case Forgotten:
                forgotten.insert(pObject->GetPool());
                pObject->ReSetPool();
                break;
            default:
                break;
        }
        pObject.reset();
    }
    live.clear();
    for (apr_pool_t* pPool : forgotten) {
        apr_pool_destroy(pPool);
    }
}

// A clean-up on an object's pool that itself builds and destroys pool
// objects, while the thread's keep is full and while it is empty: the
// release that runs it keeps or destroys each pool once and hands out none
// twice (clean under AddressSanitizer).
TEST(CAprPoolReuseTest, CleanUpThatUsesPoolObjectsDuringTheReleaseSharesNoPool) {
    struct Churn {
        static apr_status_t Run(void*) {
            Objects objects = MakeObjects(6);
            return APR_SUCCESS;
        }
    };
    for (const int nKeptBefore : {0, 6}) {
        SCOPED_TRACE(nKeptBefore);
        synctest::OnOtherThread([nKeptBefore] {
            { Objects filler = MakeObjects(nKeptBefore); }
            {
                CAprPoolObject object;
                apr_pool_cleanup_register(object.GetPool(), nullptr, Churn::Run, apr_pool_cleanup_null);
            }
            Objects next = MakeObjects(8);
            std::set<apr_pool_t*> pools;
            for (const auto& pObject : next) {
                ASSERT_NE(nullptr, pObject->GetPool());
                EXPECT_TRUE(pools.insert(pObject->GetPool()).second);
            }
        });
    }
}

// A pool that went from outside is not its owner's to give back: destroyed
// through the owner's GetPool or a copy's, or cleared from outside (which
// runs the owner's clean-up, so the owner forgets it). The next object on the
// thread, which keeps no pool yet, creates one of its own.
TEST(CAprPoolReuseTest, PoolThatWentFromOutsideIsNeverTakenAgain) {
    enum Way { DestroyedThroughOwner, DestroyedThroughCopy, ClearedThroughOwner };
    for (Way way : {DestroyedThroughOwner, DestroyedThroughCopy, ClearedThroughOwner}) {
        SCOPED_TRACE(way);
        synctest::OnOtherThread([way] {
            fault::ResetCounts();
            apr_pool_t* pGone = nullptr;
            {
                CAprPoolObject owner;
                CAprPoolObject copy(owner);
                pGone = owner.GetPool();
                if (way == ClearedThroughOwner) {
                    apr_pool_clear(pGone);
                } else {
                    apr_pool_destroy((way == DestroyedThroughCopy ? copy : owner).GetPool());
                }
                EXPECT_EQ(nullptr, owner.GetPool());
            }
            CAprPoolObject next;
            EXPECT_EQ(2, fault::Calls("apr_pool_create_ex"));
            EXPECT_NE(nullptr, apr_pstrdup(next.GetPool(), "usable"));
            if (way == ClearedThroughOwner) {
                EXPECT_NE(pGone, next.GetPool());
                apr_pool_destroy(pGone);
            }
        });
    }
}

// The count includes the destructions that APR makes itself (of a pool's
// children), which only the ELF seam sees: not on Windows.
#if !defined(_WIN32)
// The pools that a thread kept for reuse go when it ends: every pool created
// on it is destroyed by the time it is joined.
TEST(CAprPoolReuseTest, ThreadThatEndsLeavesNoPoolBehind) {
    fault::ResetCounts();
    std::thread([] {
        Objects objects = MakeObjects(6);
        apr_pool_t* pChild = nullptr;
        ASSERT_EQ(APR_SUCCESS, apr_pool_create_ex(&pChild, objects[0]->GetPool(), nullptr, nullptr));
        objects.clear();
        CAutoResetEvent event;
        event.SetEvent();
        EXPECT_TRUE(event.Timedwait(0));
    }).join();
    EXPECT_GT(fault::Calls("apr_pool_create_ex"), 6);
    EXPECT_EQ(fault::Calls("apr_pool_create_ex"), fault::Calls("apr_pool_destroy"));
}
#endif

#if !defined(_WIN32)
namespace {

// A child forked by another thread than the main one has no main thread, so
// LeakSanitizer, which looks for pointers on the stacks of live threads only,
// would report what the main thread's stack refers to. Such a child turns the
// leak check at exit off; the other checks stay.
bool g_bNoLeakCheckAtExit = false;

}  // namespace

extern "C" int __lsan_is_turned_off() {
    return g_bNoLeakCheckAtExit ? 1 : 0;
}

namespace {

// In a child forked by the calling thread after it kept pools: the child's
// objects take those pools (they are children of the child's copy of the
// global pool), run their clean-ups, and the child's exit releases each pool
// once. Answers the child's exit status, or -1.
int ForkAndUseThePoolsKept(bool bMainThread) {
    MakeObjects(4).clear();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        g_bNoLeakCheckAtExit = !bMainThread;
        fault::ResetCounts();
        CountingProbe probe;
        bool bOk = true;
        {
            Objects objects = MakeObjects(4);
            std::set<apr_pool_t*> pools;
            for (const auto& pObject : objects) {
                apr_pool_t* pPool = pObject->GetPool();
                bOk = bOk && pPool != nullptr && apr_pool_parent_get(pPool) == CApr::GetPool() &&
                      pools.insert(pPool).second;
            }
            apr_pool_cleanup_register(objects[0]->GetPool(), &probe, CountingProbe::Run, apr_pool_cleanup_null);
        }
        bOk = bOk && probe.nRuns == 1 && fault::Calls("apr_pool_create_ex") == 0;
        std::exit(bOk ? 0 : 1);
    }
    int nStatus = 0;
    if (pid < 0 || waitpid(pid, &nStatus, 0) != pid) {
        return -1;
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

}  // namespace

TEST(CAprPoolReuseTest, ChildAfterForkUsesThePoolsOfTheForkingThread) {
    EXPECT_EQ(0, ForkAndUseThePoolsKept(true)) << "forked by the main thread";
    EXPECT_EQ(0, synctest::OnOtherThread([] { return ForkAndUseThePoolsKept(false); })) << "forked by another thread";
}
#endif

// ---- Assertion handler ----

TEST(CAprAssertTest, SetAssertHandlerAnswersThePreviousOne) {
    AssertRecorder recorder;
    CApr::AssertHandler_t pfnMine = CApr::SetAssertHandler(nullptr);
    CApr::AssertHandler_t pfnDefault = CApr::SetAssertHandler(pfnMine);
    EXPECT_NE(nullptr, pfnDefault);
    EXPECT_NE(pfnMine, pfnDefault);
    EXPECT_EQ(pfnMine, CApr::SetAssertHandler(pfnMine));
}

// ---- Signals and services ----

namespace {

volatile std::sig_atomic_t g_nLastSignal = 0;

// Signals that nothing else sends: the user signals on POSIX; Windows has the
// standard C signals only.
#if defined(_WIN32)
const int kTestSignal = SIGTERM;
const int kOtherTestSignal = SIGINT;
#else
const int kTestSignal = SIGUSR2;
const int kOtherTestSignal = SIGUSR1;
#endif

void NoteSignal(int nSigNo) {
    g_nLastSignal = nSigNo;
}

}  // namespace

TEST(CAprSignalTest, InstalledHandlerReceivesRaisedSignal) {
    g_nLastSignal = 0;
    CApr::SigInstall(kTestSignal, &NoteSignal);
    CApr::SigRaise(kTestSignal);
    EXPECT_EQ(kTestSignal, g_nLastSignal);
}

TEST(CAprSignalTest, NegativeSignalIsReportedAndIgnored) {
    AssertRecorder recorder;
    CApr::SigInstall(-1, &NoteSignal);
    // Reported once: the record is not reached either.
    EXPECT_EQ(std::vector<std::string>{"nSigNo >= 0"}, AssertRecorder::Expressions());
}

TEST(CAprSignalTest, BlockAndUnblockAnswerAprStatus) {
#if defined(_WIN32)
    // APR on Windows blocks no signal.
    EXPECT_FALSE(CApr::SigBlock(kOtherTestSignal));
    EXPECT_FALSE(CApr::SigUnblock(kOtherTestSignal));
#else
    EXPECT_TRUE(CApr::SigBlock(kOtherTestSignal));
    EXPECT_TRUE(CApr::SigUnblock(kOtherTestSignal));
#endif
    {
        fault::Scoped failing("apr_signal_block", APR_EINVAL);
        EXPECT_FALSE(CApr::SigBlock(kOtherTestSignal));
    }
    fault::Scoped failing("apr_signal_unblock", APR_EINVAL);
    EXPECT_FALSE(CApr::SigUnblock(kOtherTestSignal));
}

TEST(CAprServicesTest, SleepPassesMicrosecondsIn64Bits) {
    fault::Scoped noSleep("apr_sleep", APR_SUCCESS, [] {
        fault::Options options;
        options.nTimes = -1;
        return options;
    }());
    // Where unsigned long is wider than 32 bits, a count beyond the 32-bit
    // range counts as the largest 32-bit count; cut to its low 32 bits this
    // one would sleep 0.
    const unsigned long ulBeyond32Bits = sizeof(unsigned long) > 4 ? ULONG_MAX ^ 0xFFFFFFFFUL : 0xFFFFFFFFUL;
    const struct {
        unsigned long ulMilliseconds;
        apr_interval_time_t nExpected;
    } aCases[] = {{0, 0}, {20, 20000}, {4294967295UL, 4294967295000LL}, {ulBeyond32Bits, 4294967295000LL}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.ulMilliseconds);
        CApr::Sleep(c.ulMilliseconds);
        EXPECT_EQ(c.nExpected, fault::LastSleepInterval());
    }
}

namespace {

// The system's id of the calling thread: the kernel's on Linux.
unsigned int SystemThreadId() {
#if defined(_WIN32)
    return static_cast<unsigned int>(::GetCurrentThreadId());
#else
    return static_cast<unsigned int>(syscall(SYS_gettid));
#endif
}

}  // namespace

// The kernel's thread id: stable for a thread, and distinct among the
// threads that live at the same time.
TEST(CAprServicesTest, GetCurrentThreadIdIsTheKernelsThreadId) {
    const unsigned int nMain = CApr::GetCurrentThreadId();
    EXPECT_EQ(nMain, CApr::GetCurrentThreadId());
    EXPECT_EQ(SystemThreadId(), nMain);
    unsigned int nOther = 0;
    unsigned int nOtherExpected = 1;
    std::thread other([&] {
        nOther = CApr::GetCurrentThreadId();
        nOtherExpected = SystemThreadId();
    });
    other.join();
    EXPECT_EQ(nOtherExpected, nOther);
    EXPECT_NE(nMain, nOther);
}

// Every thread answers its identity and then waits until all of them have,
// so that all are alive at once when the identities are compared.
TEST(CAprServicesTest, LiveThreadsHaveDistinctIds) {
    const int kThreads = 200;
    std::vector<unsigned int> ids(kThreads);
    std::atomic<int> nAnswered{0};
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ids[i] = CApr::GetCurrentThreadId();
            ++nAnswered;
            while (nAnswered.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(kThreads, nAnswered.load());
    EXPECT_EQ(ids.size(), std::set<unsigned int>(ids.begin(), ids.end()).size());
}

// Windows has no signal that interrupts a sleep.
#if !defined(_WIN32)
namespace {

volatile std::sig_atomic_t g_nInterruptions = 0;

void CountInterruption(int) {
    g_nInterruptions = g_nInterruptions + 1;
}

}  // namespace

// A signal ends the sleep APR makes; Sleep then sleeps what remains. The
// sleeping thread is interrupted again and again until it returns, which
// must not be before the whole duration has passed.
TEST(CAprServicesTest, SleepLastsTheWholeDurationDespiteSignals) {
    struct sigaction action = {};
    action.sa_handler = &CountInterruption;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
    g_nInterruptions = 0;
    constexpr long long kMilliseconds = 300;
    std::promise<long long> slept;
    std::future<long long> done = slept.get_future();
    std::thread sleeper([&slept] {
        const auto start = std::chrono::steady_clock::now();
        CApr::Sleep(static_cast<unsigned long>(kMilliseconds));
        slept.set_value(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(g_nInterruptions, 0);
    EXPECT_GE(done.get(), kMilliseconds);
}
#endif

namespace {

int RawFormat(char* pszBuf, size_t nLen, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    const int nResult = apr_vsnprintf(pszBuf, nLen, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int ViaVsnprintf(char* pszBuf, size_t nLen, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    const int nResult = CApr::vsnprintf(pszBuf, nLen, pszFormat, ap);
    va_end(ap);
    return nResult;
}

}  // namespace

TEST(CAprServicesTest, SnprintfMatchesAprVsnprintfIncludingTruncation) {
    for (size_t nLen : {size_t(1), size_t(5), size_t(8), size_t(64)}) {
        SCOPED_TRACE(nLen);
        char szExpected[64];
        char szSnprintf[64];
        char szVsnprintf[64];
        std::memset(szExpected, 'x', sizeof szExpected);
        std::memset(szSnprintf, 'x', sizeof szSnprintf);
        std::memset(szVsnprintf, 'x', sizeof szVsnprintf);
        const int nExpected = RawFormat(szExpected, nLen, "%s-%d-%pp", "abc", 42, static_cast<void*>(szExpected));
        EXPECT_EQ(nExpected, CApr::snprintf(szSnprintf, nLen, "%s-%d-%pp", "abc", 42, static_cast<void*>(szExpected)));
        EXPECT_EQ(nExpected, ViaVsnprintf(szVsnprintf, nLen, "%s-%d-%pp", "abc", 42, static_cast<void*>(szExpected)));
        EXPECT_EQ(0, std::memcmp(szExpected, szSnprintf, sizeof szExpected));
        EXPECT_EQ(0, std::memcmp(szExpected, szVsnprintf, sizeof szExpected));
    }
}

// A null format is reported and answers as an empty format would: nothing
// but the terminator is written, and the count is 0.
TEST(CAprServicesTest, NullFormatIsReportedAndFormatsNothing) {
    AssertRecorder recorder;
    char szSnprintf[8] = "xxxxxxx";
    char szVsnprintf[8] = "xxxxxxx";
    EXPECT_EQ(0, CApr::snprintf(szSnprintf, sizeof szSnprintf, nullptr));
    EXPECT_EQ(0, ViaVsnprintf(szVsnprintf, sizeof szVsnprintf, nullptr));
    EXPECT_STREQ("", szSnprintf);
    EXPECT_STREQ("", szVsnprintf);
    EXPECT_EQ((std::vector<std::string>{"pszFormat", "pszFormat"}), AssertRecorder::Expressions());
}

// ---- Module entry ----

TEST(CAprModuleTest, LibraryIsUpWhileTheModuleIsLoaded) {
    EXPECT_TRUE(CApr::InitOK());
    EXPECT_NE(nullptr, CApr::GetPool());
    fault::ResetCounts();
    {
        CApr extra;
        CApr other;
        other = extra;
    }
    EXPECT_EQ(0, fault::Calls("apr_initialize"));
    EXPECT_EQ(0, fault::Calls("apr_terminate"));
    EXPECT_TRUE(CApr::InitOK());
}

// The fault seam arms from the environment at load: not on Windows, where
// the load comes before the seam (see FaultInjection.h).
#if !defined(_WIN32)
// The child process starts with apr_initialize failing once: the module's
// start-up at load fails quietly, and the first pool object brings the
// library up through the start-up guard.
TEST(CAprModuleTest, FailedStartUpAtLoadLeavesTheLibraryDownUntilFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(0, setenv("QUARNAPR_FAULT_AT_LOAD", "apr_initialize=20002", 1));
    EXPECT_EXIT(
        {
            const bool bDownAtStart = !CApr::InitOK() && CApr::GetPool() == nullptr;
            CAprPoolObject object;
            std::exit(bDownAtStart && CApr::InitOK() && object.GetPool() != nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    unsetenv("QUARNAPR_FAULT_AT_LOAD");
}
#endif

// ---- CAprError ----

namespace {

// APR's own text for nStatus, as apr_strerror writes it, without the white
// space at its end (on Windows, where a system message's CR/LF became spaces).
std::string AprText(apr_status_t nStatus) {
    char szText[256];
    std::string text = apr_strerror(nStatus, szText, sizeof szText);
    text.erase(text.find_last_not_of(" \r\n") + 1);
    return text;
}

// What a catcher of std::exception sees of the exception that pfnThrow
// throws: its text, and its status when it is a CAprError.
struct Caught {
    bool bBase = false;
    apr_status_t nStatus = -1;
    std::string text;
};

Caught CatchFrom(const std::function<void()>& pfnThrow) {
    Caught caught;
    try {
        pfnThrow();
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception& e) {
        const CAprError* pError = dynamic_cast<const CAprError*>(&e);
        caught.bBase = pError != nullptr;
        caught.nStatus = pError != nullptr ? pError->Status() : -1;
        caught.text = e.what();
    }
    return caught;
}

template <class TError>
class CAprInitErrorTest : public ::testing::Test {};

using InitErrors =
    ::testing::Types<CApr::CInitError, CAprLock::CInitError, CAprRwLock::CInitError, CAprThread::CInitError,
                     CAprPooledThread::CInitError, CAprProcess::CInitError, CAprMmap::CInitError>;

// The class that throws each type, in the order of InitErrors.
class InitErrorNames {
public:
    template <class T>
    static std::string GetName(int nIndex) {
        const char* const apszNames[] = {"CApr",        "CAprLock", "CAprRwLock", "CAprThread", "CAprPooledThread",
                                         "CAprProcess", "CAprMmap"};
        return apszNames[nIndex];
    }
};

TYPED_TEST_SUITE(CAprInitErrorTest, InitErrors, InitErrorNames);

// Asks a lock for the exclusive hold through the interface, which a
// reader-writer lock refuses by throwing: nothing is held afterwards.
void LockThroughTheInterface(const CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    lock.Lock();
}

}  // namespace

TYPED_TEST(CAprInitErrorTest, KeepsItsStatusAndNamesItWithAprsText) {
    static_assert(std::is_base_of<CAprError, TypeParam>::value, "derives from CAprError");
    static_assert(std::is_base_of<std::exception, TypeParam>::value, "derives from std::exception");
    for (const apr_status_t nStatus : {APR_ENOENT, APR_EACCES, APR_ENOPOOL, APR_EGENERAL, APR_EOF}) {
        SCOPED_TRACE(nStatus);
        const TypeParam error(nStatus);
        EXPECT_EQ(nStatus, error.m_nStatus);
        EXPECT_EQ(nStatus, error.Status());
        const std::string expected = AprText(nStatus) + " (APR status " + std::to_string(nStatus) + ")";
        EXPECT_EQ(expected, error.what());
        // A copy holds its own text: the original may be gone.
        std::unique_ptr<TypeParam> pOriginal(new TypeParam(nStatus));
        const TypeParam copy(*pOriginal);
        pOriginal.reset();
        EXPECT_EQ(expected, copy.what());
        EXPECT_EQ(nStatus, copy.m_nStatus);
    }
    EXPECT_STREQ("refused before any APR call (APR status 0)", TypeParam(0).what());
}

TEST(CAprErrorTest, ThrownByTheLibraryCaughtAsStdExceptionWithStatusAndText) {
    struct Row {
        const char* pszName;
        std::function<void()> pfnThrow;
        apr_status_t nStatus;
        std::string text;
    };
#if defined(_WIN32)
    // A missing folder on the way: the system's code, as APR wraps it.
    const apr_status_t nMissing = APR_FROM_OS_ERROR(ERROR_PATH_NOT_FOUND);
    const std::string enoent = AprText(nMissing) + " (APR status " + std::to_string(nMissing) + ")";
#else
    const apr_status_t nMissing = ENOENT;
    const std::string enoent = "No such file or directory (APR status 2)";
#endif
    const char* const apszArgs[] = {"missing", nullptr};
    const Row aRows[] = {
        {"CApr::CInitError",
         [] {
             fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM);
             CAprPoolObject object;
         },
         APR_ENOMEM, AprText(APR_ENOMEM) + " (APR status " + std::to_string(APR_ENOMEM) + ")"},
        {"CAprLock::CInitError",
         [] {
             fault::Scoped failing("apr_thread_mutex_create", APR_EGENERAL);
             CAprThreadMutex mutex;
         },
         APR_EGENERAL, AprText(APR_EGENERAL) + " (APR status " + std::to_string(APR_EGENERAL) + ")"},
        {"CAprProcess::CInitError",
         [&] {
             CAprProcess process("/nonexistent-quarnapr/missing", apszArgs, nullptr);
             process.Start();
         },
         // A start's error names the program first.
         nMissing, "/nonexistent-quarnapr/missing: " + enoent},
        {"CAprMmap::CInitError", [] { CAprMmap map("/nonexistent-quarnapr/file", 16, CAprMmap::MODE_READONLY); },
         nMissing, enoent},
        {"CAprUuid::CInitError", [] { CAprUuid uuid("not a uuid"); }, 1, "not a UUID text"},
        {"CAprLock::CLockTypeUnsupport",
         [] {
             CAprRwLock lock;
             LockThroughTheInterface(lock);
         },
         APR_ENOTIMPL, "the lock does not offer this operation"},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszName);
        const Caught caught = CatchFrom(row.pfnThrow);
        EXPECT_TRUE(caught.bBase);
        EXPECT_EQ(row.nStatus, caught.nStatus);
        EXPECT_EQ(row.text, caught.text);
    }
    // The derived types are still caught as themselves.
    EXPECT_THROW(CAprUuid("not a uuid"), CAprUuid::CInitError);
}

TEST(CAprErrorTest, TextIsCutToFitButTheNumberIsKept) {
    const std::string longText(300, 'x');
    EXPECT_EQ(std::string(127, 'x'), CAprError(APR_EGENERAL, longText.c_str()).what());
    // A null text counts as none given.
    EXPECT_EQ(CAprError(APR_ENOENT).what(), std::string(CAprError(APR_ENOENT, nullptr).what()));
    // No APR text is long enough to reach the number; every one keeps it.
    for (apr_status_t nStatus = APR_OS_START_ERROR; nStatus < APR_OS_START_ERROR + 100; ++nStatus) {
        const std::string text = CAprError(nStatus).what();
        const std::string number = " (APR status " + std::to_string(nStatus) + ")";
        ASSERT_GE(text.size(), number.size());
        EXPECT_EQ(number, text.substr(text.size() - number.size()));
    }
}

TEST(CAprErrorTest, StatusTextIsAprsTextAlone) {
    EXPECT_EQ("No such file or directory", CApr::StatusText(APR_ENOENT));
    EXPECT_EQ("End of file found", CApr::StatusText(APR_EOF));
    for (const apr_status_t nStatus : {APR_SUCCESS, APR_EACCES, APR_ENOPOOL, APR_INCOMPLETE, APR_EGENERAL}) {
        SCOPED_TRACE(nStatus);
        EXPECT_EQ(AprText(nStatus), CApr::StatusText(nStatus));
    }
}

// The seam itself: a name that it does not interpose would arm nothing, and
// the test using it would pass without its fault ever happening.
TEST(FaultSeamTest, ANameThatIsNotInterposedStopsTheTestAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (void (*pfnUse)() :
         {+[] { fault::Arm("apr_pool_create", APR_ENOMEM); }, +[] { fault::Disarm("apr_mutex_lock"); },
          +[] { (void)fault::Calls("apr_thread_cond_waits"); }}) {
        EXPECT_DEATH(pfnUse(), "is not an interposed call");
    }
}
