// The runnable base and the APR thread: starts, joins, the exit code, the
// stack size, reaping, and every APR failure through the fault seam.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include <QuarnAprWrapper.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ExecTestUtil.h"
#include "FaultInjection.h"

using exectest::OpenAtEnd;
using exectest::StatusThrownBy;
using exectest::WaitUntil;

// Two objects would release the same thread, record and copies.
static_assert(!std::is_copy_assignable<CAprRunnable>::value, "CAprRunnable is not assignable");
static_assert(!std::is_copy_assignable<CAprThread>::value, "CAprThread is not assignable");
static_assert(!std::is_copy_assignable<CAprProcess>::value, "CAprProcess is not assignable");
static_assert(!std::is_copy_assignable<CAprPooledThread>::value, "CAprPooledThread is not assignable");
static_assert(!std::is_copy_constructible<CAprThread>::value, "CAprThread is not copyable");
static_assert(!std::is_copy_constructible<CAprProcess>::value, "CAprProcess is not copyable");

namespace {

// What a thread's Run saw and did. It lives outside the thread object, so
// that it outlives the thread's last use of it.
struct Probe {
    exectest::Turnstile turnstile;
    std::atomic<long> nTid{0};
    std::atomic<size_t> nStackSize{0};
    int nExitCode = 0;
};

// Run records its thread and stack, passes the turnstile and sets the exit
// code.
class ProbeThread : public CAprThread {
public:
    explicit ProbeThread(Probe& probe, size_t nStackSize = 0) : CAprThread(nStackSize), m_Probe(probe) {}
    int State() const { return m_nState; }

protected:
    void Run() override {
        Probe& probe = m_Probe;
        probe.nTid = exectest::KernelThreadId();
#if !defined(_WIN32)
        // Windows reports no stack size of a thread; there it stays 0.
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            size_t nSize = 0;
            pthread_attr_getstacksize(&attr, &nSize);
            probe.nStackSize = nSize;
            pthread_attr_destroy(&attr);
        }
#endif
        probe.turnstile.Pass();
        ExitCode(probe.nExitCode);
    }

private:
    Probe& m_Probe;
};

// The probe of the thread whose creator HoldCreatorUntilThreadEnded holds.
std::atomic<Probe*> g_pHeldProbe{nullptr};

// Runs on the creating thread right after apr_thread_create, before the start
// publishes the handle and the state: gives the new thread every chance to
// run to its end first. With the start gate in place it cannot enter Run, and
// the hold ends after a short bound.
void HoldCreatorUntilThreadEnded(void*) {
    Probe* pProbe = g_pHeldProbe;
    if (WaitUntil([pProbe] { return pProbe->nTid != 0; }, std::chrono::milliseconds(200))) {
        exectest::WaitThreadGone(pProbe->nTid);
    }
}

// Releases the turnstile once a Join has reached apr_thread_join nCalls
// times, so that the Join certainly comes while Run is still held.
std::thread ReleaseWhenJoining(Probe& probe, long nCalls) {
    return std::thread([&probe, nCalls] {
        WaitUntil([nCalls] { return fault::Calls("apr_thread_join") >= nCalls; });
        probe.turnstile.Release();
    });
}

}  // namespace

TEST(CAprRunnableTest, StartsHandOverToStartRunningAndJoinAnswersFalse) {
    class Recorder : public CAprRunnable {
    public:
        Recorder() : CAprRunnable(0) {}
        std::vector<bool> m_Detach;

    protected:
        bool StartRunning(bool bDetach) override {
            m_Detach.push_back(bDetach);
            return bDetach;
        }
        void Run() override {}
    };
    Recorder runnable;
    EXPECT_FALSE(runnable.Start());
    EXPECT_TRUE(runnable.StartDetach());
    EXPECT_EQ((std::vector<bool>{false, true}), runnable.m_Detach);
    EXPECT_FALSE(runnable.Join());
    EXPECT_EQ(0, runnable.ExitCode());
    runnable.ExitCode(-5);
    EXPECT_EQ(-5, runnable.ExitCode());
}

TEST(CAprThreadTest, StartRunsOnceAndJoinWaitsForRun) {
    Probe probe;
    probe.nExitCode = 7;
    ProbeThread thread(probe);
    OpenAtEnd open(probe.turnstile);
    fault::ResetCounts();

    ASSERT_TRUE(thread.Start());
    EXPECT_EQ(1, thread.State());
    ASSERT_TRUE(probe.turnstile.WaitEntered(1));
    EXPECT_FALSE(thread.Start());
    EXPECT_FALSE(thread.StartDetach());

    std::thread releaser = ReleaseWhenJoining(probe, 1);
    EXPECT_TRUE(thread.Join());
    releaser.join();
    EXPECT_EQ(2, thread.State());
    EXPECT_EQ(7, thread.ExitCode());
    EXPECT_FALSE(thread.Join());
    EXPECT_EQ(1, probe.turnstile.Entered());
    EXPECT_EQ(1, fault::Calls("apr_thread_create"));
}

// A thread that ran to its end before its start published the handle found
// no handle in its exit step: it never set the state to 2 (a rare race, 2 in
// 20,000 starts). The new thread therefore waits at a gate until the start is
// published; here its creator is held at that very moment.
TEST(CAprThreadTest, NewThreadWaitsAtTheStartGateUntilItsStartIsPublished) {
    Probe probe;
    probe.turnstile.Open();
    ProbeThread thread(probe);
    g_pHeldProbe = &probe;
    fault::Options holding;
    holding.bCallThrough = true;
    holding.pfnAfterCall = &HoldCreatorUntilThreadEnded;
    {
        fault::Scoped hold("apr_thread_create", APR_SUCCESS, holding);
        ASSERT_TRUE(thread.Start());
    }
    EXPECT_TRUE(WaitUntil([&] { return thread.State() == 2; }));
    EXPECT_EQ(1, probe.turnstile.Entered());
}

TEST(CAprThreadTest, ConcurrentStartsMakeOneThread) {
    const int kStarters = 8;
    Probe probe;
    probe.turnstile.Open();
    ProbeThread thread(probe);
    fault::ResetCounts();
    std::atomic<bool> bGo{false};
    std::atomic<int> nStarted{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarters; ++i) {
        starters.emplace_back([&] {
            while (!bGo) {
                std::this_thread::yield();
            }
            nStarted += thread.Start() ? 1 : 0;
        });
    }
    bGo = true;
    for (std::thread& starter : starters) {
        starter.join();
    }
    EXPECT_EQ(1, nStarted);
    EXPECT_EQ(1, fault::Calls("apr_thread_create"));
    ASSERT_TRUE(WaitUntil([&] { return thread.State() == 2; }));
    EXPECT_EQ(1, probe.turnstile.Entered());
}

TEST(CAprThreadTest, ConcurrentJoinsOneWaitsAndTheOthersAnswerFalseAtOnce) {
    const int kJoiners = 6;
    Probe probe;
    ProbeThread thread(probe);
    OpenAtEnd open(probe.turnstile);
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(probe.turnstile.WaitEntered(1));
    fault::ResetCounts();
    std::atomic<int> nJoined{0};
    std::atomic<int> nRefused{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < kJoiners; ++i) {
        joiners.emplace_back([&] { ++(thread.Join() ? nJoined : nRefused); });
    }
    // Run is still held: all but the one that waits have answered.
    EXPECT_TRUE(WaitUntil([&] { return nRefused == kJoiners - 1; }));
    EXPECT_EQ(0, nJoined);
    probe.turnstile.Release();
    for (std::thread& joiner : joiners) {
        joiner.join();
    }
    EXPECT_EQ(1, nJoined);
    EXPECT_EQ(kJoiners - 1, nRefused);
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
    EXPECT_EQ(2, thread.State());
}

TEST(CAprThreadTest, ThreadThatEndedUnjoinedAnswersJoinFalseAndIsReapedByTheDestructor) {
    Probe probe;
    probe.nExitCode = 4;
    probe.turnstile.Open();
    auto thread = std::make_unique<ProbeThread>(probe);
    ASSERT_TRUE(thread->Start());
    // State 2 comes from the thread's own exit.
    ASSERT_TRUE(WaitUntil([&] { return thread->State() == 2; }));
    fault::ResetCounts();
    EXPECT_FALSE(thread->Join());
    EXPECT_EQ(4, thread->ExitCode());
    EXPECT_EQ(0, fault::Calls("apr_thread_join"));

    thread.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
}

TEST(CAprThreadTest, NeverStartedJoinAnswersFalseAndNothingIsJoined) {
    Probe probe;
    auto thread = std::make_unique<ProbeThread>(probe);
    fault::ResetCounts();
    EXPECT_FALSE(thread->Join());
    EXPECT_EQ(0, thread->State());
    thread.reset();
    EXPECT_EQ(0, fault::Calls("apr_thread_join"));
    EXPECT_EQ(0, probe.turnstile.Entered());
}

TEST(CAprThreadTest, DetachedThreadRunsAndEndsWithoutJoin) {
    // Nothing tells when a detached thread has finished with its object, so
    // the object (and what its Run uses) is kept for the rest of the process.
    static auto* s_pKept = new std::vector<std::pair<Probe*, ProbeThread*>>;
    Probe* pProbe = new Probe;
    ProbeThread* pThread = new ProbeThread(*pProbe);
    s_pKept->emplace_back(pProbe, pThread);
    pProbe->turnstile.Open();
    fault::ResetCounts();
    ASSERT_TRUE(pThread->StartDetach());
    EXPECT_EQ(2, pThread->State());
    EXPECT_FALSE(pThread->Start());
    EXPECT_FALSE(pThread->Join());
    ASSERT_TRUE(pProbe->turnstile.WaitEntered(1));
    ASSERT_TRUE(WaitUntil([&] { return pProbe->nTid != 0; }));
    // It leaves the process by itself.
    EXPECT_TRUE(exectest::WaitThreadGone(pProbe->nTid));
    EXPECT_EQ(1, fault::Calls("apr_thread_detach"));
    EXPECT_EQ(0, fault::Calls("apr_thread_join"));
    EXPECT_EQ(1, pProbe->turnstile.Entered());
}

TEST(CAprThreadTest, FailedDetachKeepsOneJoinableThreadThatTheDestructorReaps) {
    Probe probe;
    auto thread = std::make_unique<ProbeThread>(probe);
    OpenAtEnd open(probe.turnstile);
    fault::ResetCounts();
    {
        fault::Scoped failing("apr_thread_detach", APR_EINVAL);
        EXPECT_TRUE(thread->StartDetach());
    }
    EXPECT_EQ(0, thread->State());
    // The thread runs on: no second thread may share the object with it.
    EXPECT_FALSE(thread->Start());
    EXPECT_FALSE(thread->StartDetach());
    EXPECT_EQ(1, fault::Calls("apr_thread_create"));
    ASSERT_TRUE(probe.turnstile.WaitEntered(1));
    probe.turnstile.Release();
    ASSERT_TRUE(WaitUntil([&] { return thread->State() == 2; }));
    thread.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
    EXPECT_EQ(1, probe.turnstile.Entered());
}

TEST(CAprThreadTest, FailedThreadCreationThrowsItsStatusAndAllowsALaterStart) {
    Probe probe;
    probe.turnstile.Open();
    ProbeThread thread(probe);
    {
        fault::Scoped failing("apr_thread_create", APR_EAGAIN, {0, -1});
        EXPECT_EQ(APR_EAGAIN, StatusThrownBy<CAprThread::CInitError>([&] { thread.Start(); }));
        EXPECT_EQ(APR_EAGAIN, StatusThrownBy<CAprThread::CInitError>([&] { thread.StartDetach(); }));
    }
    EXPECT_EQ(0, thread.State());
    EXPECT_EQ(0, probe.turnstile.Entered());
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(WaitUntil([&] { return thread.State() == 2; }));
    EXPECT_EQ(1, probe.turnstile.Entered());
}

TEST(CAprThreadTest, FailedJoinAnswersFalseAndLeavesTheThreadJoinable) {
    Probe probe;
    ProbeThread thread(probe);
    OpenAtEnd open(probe.turnstile);
    fault::ResetCounts();
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(probe.turnstile.WaitEntered(1));
    {
        fault::Scoped failing("apr_thread_join", APR_FROM_OS_ERROR(EDEADLK));
        EXPECT_FALSE(thread.Join());
    }
    EXPECT_EQ(1, thread.State());

    std::thread releaser = ReleaseWhenJoining(probe, 2);
    EXPECT_TRUE(thread.Join());
    releaser.join();
    EXPECT_EQ(2, thread.State());
}

TEST(CAprThreadTest, ExitCodeBecomesTheThreadsAprExitStatus) {
    for (const bool bJoin : {true, false}) {
        SCOPED_TRACE(bJoin ? "joined" : "reaped by the destructor");
        Probe probe;
        probe.nExitCode = bJoin ? 7 : 9;
        auto thread = std::make_unique<ProbeThread>(probe);
        OpenAtEnd open(probe.turnstile);
        ASSERT_TRUE(thread->Start());
        ASSERT_TRUE(probe.turnstile.WaitEntered(1));
        exectest::JoinedStatus recording;
        if (bJoin) {
            // Run is released only once Join waits, so Join finds it running.
            fault::ResetCounts();
            std::thread releaser = ReleaseWhenJoining(probe, 1);
            EXPECT_TRUE(thread->Join());
            releaser.join();
        } else {
            probe.turnstile.Release();
            ASSERT_TRUE(WaitUntil([&] { return thread->State() == 2; }));
            thread.reset();
        }
        EXPECT_EQ(probe.nExitCode, recording.Last());
    }
}

struct AttrFailureCase {
    const char* pszFunction;  // armed to fail with nStatus; null: APR's own answer
    size_t nStackSize;
    apr_status_t nStatus;
};

class CAprThreadAttrFailureTest : public ::testing::TestWithParam<AttrFailureCase> {};

TEST_P(CAprThreadAttrFailureTest, ConstructorThrowsTheStatus) {
    const AttrFailureCase& row = GetParam();
    std::unique_ptr<fault::Scoped> failing;
    if (row.pszFunction != nullptr) {
        failing = std::make_unique<fault::Scoped>(row.pszFunction, row.nStatus);
    }
    Probe probe;
    EXPECT_EQ(row.nStatus, StatusThrownBy<CAprThread::CInitError>([&] { ProbeThread thread(probe, row.nStackSize); }));
}

const AttrFailureCase kAttrFailureCases[] = {
    {"apr_threadattr_create", 0, APR_ENOMEM},
    {"apr_threadattr_stacksize_set", 1 << 20, APR_ENOMEM},
#if !defined(_WIN32)
    // Below the platform's minimum stack (Windows rounds a small size up).
    {nullptr, 1, APR_EINVAL},
#endif
};

INSTANTIATE_TEST_SUITE_P(Failures, CAprThreadAttrFailureTest, ::testing::ValuesIn(kAttrFailureCases));

class CAprThreadStackTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CAprThreadStackTest, StackSizeIsSetOnlyWhenGiven) {
    const size_t nStackSize = GetParam();
    Probe probe;
    probe.turnstile.Open();
    fault::ResetCounts();
    ProbeThread thread(probe, nStackSize);
    EXPECT_EQ(nStackSize == 0 ? 0 : 1, fault::Calls("apr_threadattr_stacksize_set"));
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitUntil([&] { return thread.State() == 2; }));
#if !defined(_WIN32)
    // Windows reports no stack size of a thread (the probe leaves it 0).
    if (nStackSize != 0) {
        // Sanitizers add to the stack; the default size is far larger still.
        EXPECT_GE(probe.nStackSize.load(), nStackSize);
        EXPECT_LT(probe.nStackSize.load(), 2 * nStackSize);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Sizes, CAprThreadStackTest, ::testing::Values(size_t{0}, size_t{512} * 1024));

// Thread records live beneath a root that the process's first start makes:
// a first start whose root cannot be made throws the status, and the next
// start makes the root and runs. Each case runs in a fresh process, where no
// start came first.
class CAprThreadRecordRootTest : public ::testing::TestWithParam<const char*> {};

TEST_P(CAprThreadRecordRootTest, FailedFirstStartThrowsAndTheNextStartRuns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* pszFunction = GetParam();
    // The thread object ends, reaping its thread, before the child exits.
    const auto scenario = [pszFunction] {
        Probe probe;
        probe.turnstile.Open();
        ProbeThread thread(probe);
        apr_status_t nThrown = APR_SUCCESS;
        {
            fault::Scoped failing(pszFunction, APR_ENOMEM);
            nThrown = StatusThrownBy<CAprThread::CInitError>([&] { thread.Start(); });
        }
        const bool bRan = thread.Start() && WaitUntil([&] { return thread.State() == 2; });
        return nThrown == APR_ENOMEM && bRan && probe.turnstile.Entered() == 1;
    };
    EXPECT_EXIT(std::exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Failures, CAprThreadRecordRootTest,
                         ::testing::Values("apr_allocator_create", "apr_pool_create_unmanaged_ex"));

// The attributes of a thread and of a child live in the object's sub-pool:
// once a caller destroyed it, neither starts, and nothing of the pool that
// went is touched.
TEST(CAprThreadTest, ThreadOrChildWhosePoolWentDoesNotStart) {
    exectest::IdleThread thread;
    apr_pool_destroy(thread.GetPool());
    EXPECT_FALSE(thread.Start());
    EXPECT_FALSE(thread.StartDetach());
    EXPECT_EQ(0, thread.ExitCode());

    const char* const apszArgs[] = {"/bin/true", nullptr};
    CAprProcess process("/bin/true", apszArgs, nullptr);
    apr_pool_destroy(process.GetPool());
    EXPECT_FALSE(process.Start());
    EXPECT_FALSE(process.Join());
}
