// Pool objects, the assertion handler, the module entry and the process-wide
// services, with the library held up by the module's own instance.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>
#include <apr_strings.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AssertRecorder.h"
#include "FaultInjection.h"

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

void NoteSignal(int nSigNo) {
    g_nLastSignal = nSigNo;
}

}  // namespace

TEST(CAprSignalTest, InstalledHandlerReceivesRaisedSignal) {
    g_nLastSignal = 0;
    CApr::SigInstall(SIGUSR2, &NoteSignal);
    CApr::SigRaise(SIGUSR2);
    EXPECT_EQ(SIGUSR2, g_nLastSignal);
}

TEST(CAprSignalTest, NegativeSignalIsReportedAndIgnored) {
    AssertRecorder recorder;
    CApr::SigInstall(-1, &NoteSignal);
    // Reported once: the record is not reached either.
    EXPECT_EQ(std::vector<std::string>{"nSigNo >= 0"}, AssertRecorder::Expressions());
}

TEST(CAprSignalTest, BlockAndUnblockAnswerAprStatus) {
    EXPECT_TRUE(CApr::SigBlock(SIGUSR1));
    EXPECT_TRUE(CApr::SigUnblock(SIGUSR1));
    {
        fault::Scoped failing("apr_signal_block", APR_EINVAL);
        EXPECT_FALSE(CApr::SigBlock(SIGUSR1));
    }
    fault::Scoped failing("apr_signal_unblock", APR_EINVAL);
    EXPECT_FALSE(CApr::SigUnblock(SIGUSR1));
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

// The kernel's thread id: stable for a thread, and distinct among the
// threads that live at the same time.
TEST(CAprServicesTest, GetCurrentThreadIdIsTheKernelsThreadId) {
    const unsigned int nMain = CApr::GetCurrentThreadId();
    EXPECT_EQ(nMain, CApr::GetCurrentThreadId());
    EXPECT_EQ(static_cast<unsigned int>(syscall(SYS_gettid)), nMain);
    unsigned int nOther = 0;
    unsigned int nOtherExpected = 1;
    std::thread other([&] {
        nOther = CApr::GetCurrentThreadId();
        nOtherExpected = static_cast<unsigned int>(syscall(SYS_gettid));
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
