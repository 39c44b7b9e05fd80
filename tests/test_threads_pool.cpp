// The pooled worker and the pool: run requests that find the worker busy or
// not yet waiting, the idle and reserved flags, exit requests by broadcasts
// from anyone, starts that race with the exit, reservation by concurrent
// callers, the pool's exit sequence (also from its own workers) and the
// lifetime of the workers it clones.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "AssertRecorder.h"
#include "ExecTestUtil.h"
#include "FaultInjection.h"

using exectest::OpenAtEnd;
using exectest::StatusThrownBy;
using exectest::WaitUntil;

namespace {

class TestWorker;

// What the workers of one test share. It outlives them.
struct Shared {
    exectest::Turnstile turnstile;  // every Run passes it
    std::atomic<int> nRuns{0};
    std::atomic<int> nClones{0};
    std::atomic<int> nDestroyed{0};
    int nCloneFailsAt = -1;      // Clone throws instead of making this clone
    bool bPollExit = false;      // Run waits for IsExitSig before it passes
    bool bTakeRequests = false;  // the first Run takes pending run requests
    std::atomic<bool> bExitAtStart{false};
    std::atomic<bool> bSawExit{false};
    std::atomic<int> nRequestsTaken{0};
    int nExitCode = 0;            // every Run sets it
    std::function<void()> onRun;  // every Run calls it, if set, after the turnstile
    std::mutex clonesMutex;
    std::vector<TestWorker*> clones;
};

class TestWorker : public CAprPooledThread {
public:
    TestWorker(CAprCondition& exitCond, Shared& shared) : CAprPooledThread(exitCond), m_Shared(shared) {}
    ~TestWorker() override { ++m_Shared.nDestroyed; }

    using CAprPooledThread::Idle;
    using CAprPooledThread::IsTerm;
    using CAprPooledThread::Reserved;
    int State() const { return m_nState; }
    // True once the loop has begun and the worker waits for work.
    bool Waiting() const { return Idle() && !Reserved(); }

protected:
    void Run() override {
        Shared& shared = m_Shared;
        shared.bExitAtStart = IsExitSig();
        const int nRun = ++shared.nRuns;
        if (shared.bPollExit) {
            shared.bSawExit = WaitUntil([this] { return IsExitSig(); });
        }
        shared.turnstile.Pass();
        if (shared.onRun) {
            shared.onRun();
        }
        ExitCode(shared.nExitCode);
        if (shared.bTakeRequests && nRun == 1) {
            for (int i = 0; i < 3; ++i) {
                shared.nRequestsTaken += WaitRunSig(0) ? 1 : 0;
            }
        }
    }

    CAprPooledThread* Clone() override {
        if (m_Shared.nClones == m_Shared.nCloneFailsAt) {
            throw CAprPooledThread::CInitError(APR_EAGAIN);
        }
        TestWorker* pClone = new TestWorker(GetExitCondition(), m_Shared);
        ++m_Shared.nClones;
        std::lock_guard<std::mutex> lock(m_Shared.clonesMutex);
        m_Shared.clones.push_back(pClone);
        return pClone;
    }

private:
    Shared& m_Shared;
};

// The template first, then the clones in the order made.
std::vector<TestWorker*> Workers(TestWorker& first, Shared& shared) {
    std::vector<TestWorker*> workers{&first};
    std::lock_guard<std::mutex> lock(shared.clonesMutex);
    workers.insert(workers.end(), shared.clones.begin(), shared.clones.end());
    return workers;
}

// A template worker and a pool of nMax made from it.
struct PoolOf {
    PoolOf(int nMax, CAprCondition& exitCond, Shared& shared)
        : worker(exitCond, shared), pool(nMax, exitCond, &worker), workers(Workers(worker, shared)) {}
    TestWorker worker;
    CAprThreadsPool pool;
    std::vector<TestWorker*> workers;
};

bool AllWaiting(const std::vector<TestWorker*>& workers) {
    return WaitUntil([&] {
        for (TestWorker* pWorker : workers) {
            if (!pWorker->Waiting()) {
                return false;
            }
        }
        return true;
    });
}

// The shared state and the exit condition outlive the workers and pools,
// which are locals of each test.
class PoolTest : public ::testing::Test {
protected:
    Shared m_Shared;
    CAprCondition m_ExitCond;
};

}  // namespace

// ---- The worker ----

TEST_F(PoolTest, WorkerStartedRightAfterConstructionStillRuns) {
    m_Shared.turnstile.Open();
    TestWorker worker(m_ExitCond, m_Shared);
    // Most likely before the loop has begun to wait.
    EXPECT_TRUE(worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    EXPECT_EQ(1, m_Shared.nRuns);
}

TEST_F(PoolTest, FlagsFollowTheWorkerThroughARun) {
    TestWorker worker(m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    EXPECT_EQ(1, worker.State());

    worker.Reserved(true);
    EXPECT_TRUE(worker.StartDetach());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    EXPECT_FALSE(worker.Idle());
    EXPECT_TRUE(worker.Reserved());
    m_Shared.turnstile.Release();
    EXPECT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    EXPECT_EQ(1, m_Shared.nRuns);
    EXPECT_FALSE(m_Shared.bExitAtStart);
}

TEST_F(PoolTest, StartDuringARunGivesOneMoreRunAfterIt) {
    TestWorker worker(m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    // The worker is not waiting now; the request must be kept for it.
    ASSERT_TRUE(worker.Start());
    m_Shared.turnstile.Release();
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(2));
    m_Shared.turnstile.Release();
    EXPECT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
}

TEST_F(PoolTest, RunRequestsGivenBeforeTheWorkerTakesOneMakeOneRun) {
    m_Shared.bTakeRequests = true;
    TestWorker worker(m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(worker.Start());
    }
    // The first Run takes what is pending itself, on the worker's thread.
    m_Shared.turnstile.Release();
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    EXPECT_EQ(1, m_Shared.nRequestsTaken);
    EXPECT_EQ(1, m_Shared.nRuns);
}

// ---- Exit requests ----

// Only the pool's own exit used to be recorded; a broadcast from anyone else
// reached a worker only if it came during a zero-time check (30 broadcasts
// 100 ms apart did not end an idle worker).
TEST_F(PoolTest, OneBroadcastFromAnyoneEndsEveryWorkerBoundToTheCondition) {
    for (const bool bBoundToCopy : {false, true}) {
        SCOPED_TRACE(bBoundToCopy ? "bound to a copy" : "bound to the owner");
        CAprCondition owner;
        CAprCondition copy(owner);
        CAprCondition& exitCond = bBoundToCopy ? copy : owner;
        std::vector<std::unique_ptr<TestWorker>> workers;
        for (int i = 0; i < 3; ++i) {
            workers.push_back(std::make_unique<TestWorker>(exitCond, m_Shared));
        }
        for (const auto& pWorker : workers) {
            ASSERT_TRUE(WaitUntil([&] { return pWorker->Waiting(); }));
            EXPECT_FALSE(pWorker->IsExitSig());
        }
        std::thread([&exitCond] { exitCond.Broadcast(); }).join();
        for (const auto& pWorker : workers) {
            EXPECT_TRUE(pWorker->IsExitSig());
            EXPECT_TRUE(WaitUntil([&] { return pWorker->IsTerm(); }));
            EXPECT_EQ(2, pWorker->State());
        }
    }
    EXPECT_EQ(0, m_Shared.nRuns);
}

// A worker follows the condition object it is bound to. These ended workers
// bound to a with no broadcast of a (through a = b, or the end of a copied
// condition's owner), or kept a worker from seeing a later broadcast.
TEST_F(PoolTest, OnlyBroadcastsOfItsOwnConditionEndAWorker) {
    auto pOwner = std::make_unique<CAprCondition>();
    CAprCondition copy(*pOwner);
    CAprCondition assigned;
    CAprCondition other;
    other.Broadcast();
    TestWorker toCopy(copy, m_Shared);
    TestWorker toAssigned(assigned, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return toCopy.Waiting() && toAssigned.Waiting(); }));

    assigned = other;
    pOwner->Broadcast();
    other.Broadcast();
    pOwner.reset();
    for (TestWorker* pWorker : {&toCopy, &toAssigned}) {
        EXPECT_FALSE(pWorker->IsExitSig());
        EXPECT_FALSE(pWorker->IsTerm());
    }
    // Their own conditions' broadcasts still end them.
    copy.Broadcast();
    assigned.Broadcast();
    for (TestWorker* pWorker : {&toCopy, &toAssigned}) {
        EXPECT_TRUE(pWorker->IsExitSig());
        EXPECT_TRUE(WaitUntil([&] { return pWorker->IsTerm(); }));
    }
}

TEST_F(PoolTest, WorkerBuiltAfterABroadcastDoesNotSeeIt) {
    m_ExitCond.Broadcast();
    m_Shared.turnstile.Open();
    TestWorker worker(m_ExitCond, m_Shared);
    EXPECT_FALSE(worker.IsExitSig());
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    EXPECT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    EXPECT_FALSE(worker.IsTerm());
}

// A Run polling IsExitSig every millisecond missed 29 of 30 broadcasts.
TEST_F(PoolTest, RunPollingIsExitSigSeesOneBroadcastGivenDuringIt) {
    m_Shared.bPollExit = true;
    m_Shared.turnstile.Open();
    TestWorker worker(m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntil([&] { return m_Shared.nRuns == 1; }));
    m_ExitCond.Broadcast();
    EXPECT_TRUE(WaitUntil([&] { return worker.IsTerm(); }));
    EXPECT_FALSE(m_Shared.bExitAtStart);
    EXPECT_TRUE(m_Shared.bSawExit);
}

// Start used to answer true with the exit already asked for, and the worker
// then took its exit without running the job.
TEST_F(PoolTest, StartAfterTheExitWasAskedForAnswersFalse) {
    TestWorker worker(m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    m_ExitCond.Broadcast();
    EXPECT_FALSE(worker.Start());
    EXPECT_FALSE(worker.StartDetach());
    m_Shared.turnstile.Release();
    EXPECT_TRUE(WaitUntil([&] { return worker.IsTerm(); }));
    EXPECT_EQ(1, m_Shared.nRuns);
}

TEST_F(PoolTest, WorkerDestructorEndsAndReapsItsThread) {
    auto worker = std::make_unique<TestWorker>(m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return worker->Waiting(); }));
    fault::ResetCounts();
    worker.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
    EXPECT_EQ(0, m_Shared.nRuns);
}

// A worker whose sub-pool a caller destroyed still ends and reaps its thread
// when it is destroyed: its members went while its loop still ran.
TEST_F(PoolTest, WorkerWhosePoolWentFromOutsideStillEndsItsThread) {
    auto pWorker = std::make_unique<TestWorker>(m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return pWorker->Waiting(); }));
    apr_pool_destroy(pWorker->GetPool());
    fault::ResetCounts();
    pWorker.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
}

// A Broadcast is counted also by a condition whose pool went: its workers
// still end, and the pool's exit returns.
TEST_F(PoolTest, BroadcastOfAConditionWithoutAprConditionStillEndsTheWorkers) {
    PoolOf two(2, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(two.workers));
    apr_pool_destroy(m_ExitCond.GetPool());
    m_ExitCond.Broadcast();
    for (TestWorker* pWorker : two.workers) {
        EXPECT_TRUE(pWorker->IsExitSig());
    }
    two.pool.Exit();
    for (TestWorker* pWorker : two.workers) {
        EXPECT_TRUE(pWorker->IsTerm());
    }
}

TEST_F(PoolTest, ExitCodeOfTheLastRunBecomesTheWorkersAprExitStatus) {
    m_Shared.nExitCode = 5;
    m_Shared.turnstile.Open();
    auto worker = std::make_unique<TestWorker>(m_ExitCond, m_Shared);
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    ASSERT_TRUE(WaitUntil([&] { return worker->Waiting(); }));
    exectest::JoinedStatus recording;
    worker.reset();
    EXPECT_EQ(5, recording.Last());
}

enum class Thrown { Nothing, Thread, Pooled, Lock };

struct WorkerFailureCase {
    const char* pszFunction;
    int nSkip;
    Thrown eThrown;
};

// Shown in the test's name: the failing call and the calls let through.
void PrintTo(const WorkerFailureCase& c, std::ostream* pOut) {
    *pOut << c.pszFunction << " after " << c.nSkip;
}

class PooledThreadFailureTest : public PoolTest, public ::testing::WithParamInterface<WorkerFailureCase> {};

TEST_P(PooledThreadFailureTest, ConstructorThrowsTheStatusOfTheFailedPart) {
    const WorkerFailureCase& row = GetParam();
    Thrown eThrown = Thrown::Nothing;
    apr_status_t nStatus = APR_SUCCESS;
    {
        fault::Scoped failing(row.pszFunction, APR_ENOMEM, {row.nSkip, 1});
        try {
            TestWorker worker(m_ExitCond, m_Shared);
        } catch (const CAprThread::CInitError& e) {
            eThrown = Thrown::Thread;
            nStatus = e.m_nStatus;
        } catch (const CAprPooledThread::CInitError& e) {
            eThrown = Thrown::Pooled;
            nStatus = e.m_nStatus;
        } catch (const CAprLock::CInitError& e) {
            eThrown = Thrown::Lock;
            nStatus = e.m_nStatus;
        }
    }
    EXPECT_EQ(row.eThrown, eThrown);
    EXPECT_EQ(APR_ENOMEM, nStatus);
    EXPECT_EQ(0, m_Shared.nDestroyed);
}

INSTANTIATE_TEST_SUITE_P(Parts, PooledThreadFailureTest,
                         ::testing::Values(
                             // The base's attributes, then the worker's own.
                             WorkerFailureCase{"apr_threadattr_create", 0, Thrown::Thread},
                             WorkerFailureCase{"apr_threadattr_create", 1, Thrown::Pooled},
                             WorkerFailureCase{"apr_thread_create", 0, Thrown::Pooled},
                             WorkerFailureCase{"apr_thread_cond_create", 0, Thrown::Lock},
                             // The run, idle, reserved and exit mutexes.
                             WorkerFailureCase{"apr_thread_mutex_create", 0, Thrown::Lock},
                             WorkerFailureCase{"apr_thread_mutex_create", 3, Thrown::Lock}));

// ---- The pool ----

TEST_F(PoolTest, CapacityOneHoldsOnlyTheTemplate) {
    PoolOf one(1, m_ExitCond, m_Shared);
    EXPECT_EQ(1, one.pool.GetCapacity());
    EXPECT_EQ(0, m_Shared.nClones);
    ASSERT_TRUE(AllWaiting(one.workers));
    EXPECT_EQ(&one.worker, one.pool.GetIdleThread());
    EXPECT_EQ(nullptr, one.pool.GetIdleThread());
}

TEST_F(PoolTest, ReservesIdleWorkersInTableOrderThenAnswersNull) {
    PoolOf three(3, m_ExitCond, m_Shared);
    EXPECT_EQ(3, three.pool.GetCapacity());
    ASSERT_EQ(3u, three.workers.size());
    ASSERT_TRUE(AllWaiting(three.workers));
    for (TestWorker* pExpected : three.workers) {
        EXPECT_EQ(pExpected, three.pool.GetIdleThread());
        EXPECT_TRUE(pExpected->Reserved());
    }
    EXPECT_EQ(nullptr, three.pool.GetIdleThread());
}

TEST_F(PoolTest, PassesOverBusyAndReservedWorkersAndReusesOneAfterItsRun) {
    PoolOf two(2, m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(AllWaiting(two.workers));

    // The clone busy without a reservation, the template reserved.
    ASSERT_TRUE(two.workers[1]->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    EXPECT_EQ(two.workers[0], two.pool.GetIdleThread());
    EXPECT_EQ(nullptr, two.pool.GetIdleThread());
    m_Shared.turnstile.Release();
    CAprPooledThread* pFreed = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (pFreed = two.pool.GetIdleThread()) != nullptr; }));
    EXPECT_EQ(two.workers[1], pFreed);

    // Reserved and started through the pool: free again once its run is done.
    ASSERT_TRUE(pFreed->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(2));
    EXPECT_EQ(nullptr, two.pool.GetIdleThread());
    m_Shared.turnstile.Release();
    ASSERT_TRUE(WaitUntil([&] { return (pFreed = two.pool.GetIdleThread()) != nullptr; }));
    EXPECT_EQ(two.workers[1], pFreed);
}

TEST_F(PoolTest, ConcurrentCallersNeverReserveOneWorkerTwice) {
    const int kWorkers = 8;
    const int kCallers = 24;
    PoolOf eight(kWorkers, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(eight.workers));

    for (int nRound = 0; nRound < 20; ++nRound) {
        std::atomic<bool> bGo{false};
        std::vector<CAprPooledThread*> results(kCallers, nullptr);
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                while (!bGo) {
                    std::this_thread::yield();
                }
                results[i] = eight.pool.GetIdleThread();
            });
        }
        bGo = true;
        for (std::thread& caller : callers) {
            caller.join();
        }
        std::set<CAprPooledThread*> handedOut;
        for (CAprPooledThread* pResult : results) {
            if (pResult != nullptr) {
                EXPECT_TRUE(handedOut.insert(pResult).second) << "handed out twice in round " << nRound;
            }
        }
        ASSERT_EQ(static_cast<size_t>(kWorkers), handedOut.size());
        for (TestWorker* pWorker : eight.workers) {
            pWorker->Reserved(false);
        }
    }
}

TEST_F(PoolTest, ExitWaitsForALongRunAndEndsEveryWorker) {
    PoolOf two(2, m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(AllWaiting(two.workers));
    CAprPooledThread* pBusy = two.pool.GetIdleThread();
    ASSERT_EQ(two.workers[0], pBusy);
    ASSERT_TRUE(pBusy->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));

    std::atomic<bool> bExited{false};
    std::thread exiter([&] {
        two.pool.Exit();
        bExited = true;
    });
    // The idle clone ends at once; the busy worker only after its Run.
    EXPECT_TRUE(WaitUntil([&] { return two.workers[1]->IsTerm(); }));
    EXPECT_FALSE(two.workers[0]->IsTerm());
    EXPECT_FALSE(bExited);
    m_Shared.turnstile.Release();
    exiter.join();
    EXPECT_TRUE(bExited);
    for (TestWorker* pWorker : two.workers) {
        EXPECT_TRUE(pWorker->IsTerm());
        EXPECT_EQ(2, pWorker->State());
    }
}

// A request that Start accepted before the exit is run before the worker
// ends (it used to be dropped).
TEST_F(PoolTest, RunRequestAcceptedBeforeTheExitStillRuns) {
    PoolOf one(1, m_ExitCond, m_Shared);
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(WaitUntil([&] { return one.worker.Waiting(); }));
    ASSERT_TRUE(one.worker.Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    ASSERT_TRUE(one.worker.Start());
    std::thread exiter([&] { one.pool.Exit(); });
    EXPECT_TRUE(WaitUntil([&] { return one.worker.IsExitSig(); }));
    EXPECT_FALSE(one.worker.Start());
    m_Shared.turnstile.Open();
    exiter.join();
    EXPECT_TRUE(one.worker.IsTerm());
    EXPECT_EQ(2, m_Shared.nRuns);
    EXPECT_EQ(2, m_Shared.turnstile.Entered());
    // The second run began with the exit already asked for.
    EXPECT_TRUE(m_Shared.bExitAtStart);
}

TEST_F(PoolTest, LongRunSeesTheExitRequestAndTheWorkerEndsAfterIt) {
    m_Shared.bPollExit = true;
    m_Shared.turnstile.Open();
    PoolOf one(1, m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return one.worker.Waiting(); }));
    ASSERT_EQ(&one.worker, one.pool.GetIdleThread());
    ASSERT_TRUE(one.worker.Start());
    ASSERT_TRUE(WaitUntil([&] { return m_Shared.nRuns == 1; }));
    one.pool.Exit();
    EXPECT_FALSE(m_Shared.bExitAtStart);
    EXPECT_TRUE(m_Shared.bSawExit);
    EXPECT_EQ(1, m_Shared.turnstile.Entered());
    EXPECT_TRUE(one.worker.IsTerm());
}

TEST_F(PoolTest, EndedWorkerCanBeHandedOutButAnswersStartFalse) {
    PoolOf one(1, m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return one.worker.Waiting(); }));
    one.pool.Exit();
    EXPECT_TRUE(one.worker.IsTerm());
    EXPECT_EQ(2, one.worker.State());
    EXPECT_TRUE(one.worker.Idle());
    EXPECT_EQ(&one.worker, one.pool.GetIdleThread());
    EXPECT_FALSE(one.worker.Start());
    EXPECT_EQ(0, m_Shared.nRuns);
}

TEST_F(PoolTest, SecondExitAndTheDestructorDoNotBroadcastAgain) {
    TestWorker worker(m_ExitCond, m_Shared);
    auto pool = std::make_unique<CAprThreadsPool>(3, m_ExitCond, &worker);
    pool->Exit();
    fault::ResetCounts();
    pool->Exit();
    pool.reset();
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_broadcast"));
    EXPECT_EQ(0, fault::Calls("apr_sleep"));
}

TEST_F(PoolTest, DestructorEndsEveryWorkerAndDestroysOnlyTheClones) {
    TestWorker worker(m_ExitCond, m_Shared);
    {
        CAprThreadsPool pool(3, m_ExitCond, &worker);
        EXPECT_EQ(2, m_Shared.nClones);
    }
    EXPECT_EQ(2, m_Shared.nDestroyed);
    EXPECT_TRUE(worker.IsTerm());
}

TEST_F(PoolTest, DestructorDestroysABusyCloneOnlyAfterItsRun) {
    TestWorker worker(m_ExitCond, m_Shared);
    auto pool = std::make_unique<CAprThreadsPool>(2, m_ExitCond, &worker);
    OpenAtEnd open(m_Shared.turnstile);
    const std::vector<TestWorker*> workers = Workers(worker, m_Shared);
    ASSERT_TRUE(AllWaiting(workers));
    ASSERT_TRUE(workers[1]->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));

    fault::ResetCounts();
    synctest::CHelperThread destroyer([&] { pool.reset(); });
    // The exit sequence goes on polling while the clone runs.
    EXPECT_TRUE(WaitUntil([] { return fault::Calls("apr_thread_cond_broadcast") >= 2; }));
    EXPECT_EQ(0, m_Shared.nDestroyed);
    m_Shared.turnstile.Release();
    EXPECT_TRUE(destroyer.Join([&] { m_Shared.turnstile.Open(); }));
    EXPECT_EQ(1, m_Shared.nDestroyed);
    EXPECT_EQ(1, m_Shared.nRuns);
}

TEST_F(PoolTest, FailingCloneEndsAndDestroysTheClonesMadeSoFar) {
    m_Shared.nCloneFailsAt = 2;
    m_Shared.turnstile.Open();
    TestWorker worker(m_ExitCond, m_Shared);
    fault::ResetCounts();
    EXPECT_EQ(APR_EAGAIN,
              StatusThrownBy<CAprPooledThread::CInitError>([&] { CAprThreadsPool pool(4, m_ExitCond, &worker); }));
    EXPECT_EQ(2, m_Shared.nDestroyed);
    EXPECT_EQ(2, fault::Calls("apr_thread_join"));
    // The template is the caller's and goes on working.
    EXPECT_FALSE(worker.IsTerm());
    ASSERT_TRUE(worker.Start());
    EXPECT_TRUE(m_Shared.turnstile.WaitEntered(1));
}

TEST_F(PoolTest, EmptyEntriesAreHandledAfterTheAssertions) {
    struct Reported {
        static void Handler(const char* pszExpr, const char*, int) { Texts().push_back(pszExpr); }
        static std::vector<std::string>& Texts() {
            static std::vector<std::string> texts;
            return texts;
        }
    };
    Reported::Texts().clear();
    const CApr::AssertHandler_t pfnPrevious = CApr::SetAssertHandler(&Reported::Handler);
    {
        CAprThreadsPool none(0, m_ExitCond, nullptr);
        EXPECT_EQ(0, none.GetCapacity());
        EXPECT_EQ(nullptr, none.GetIdleThread());
        none.Exit();
        EXPECT_FALSE(none.Submit([] {}));
        CAprThreadsPool empty(2, m_ExitCond, nullptr);
        EXPECT_EQ(nullptr, empty.GetIdleThread());
        EXPECT_FALSE(empty.Submit([] {}));
        EXPECT_FALSE(empty.Submit([] {}, 0));
        empty.Exit();
    }
    CApr::SetAssertHandler(pfnPrevious);
    EXPECT_EQ((std::vector<std::string>{"nMax > 0", "pTemplate", "pTemplate"}), Reported::Texts());
}

// Exit or the destructor called inside a Run of one of the pool's own workers
// used to wait for that worker, that is for itself, for ever.
struct OwnWorkerCase {
    const char* pszName;
    bool bDestroy;  // the pool's destructor rather than Exit
    int nWorker;    // 0: the template, 1: the clone
};

class PoolExitFromOwnWorkerTest : public PoolTest, public ::testing::WithParamInterface<OwnWorkerCase> {};

TEST_P(PoolExitFromOwnWorkerTest, IsReportedAndWaitsOnlyForTheOtherWorkers) {
    const OwnWorkerCase& row = GetParam();
    AssertRecorder recorder;
    TestWorker worker(m_ExitCond, m_Shared);
    CAprThreadsPool* pPool = new CAprThreadsPool(2, m_ExitCond, &worker);
    const std::vector<TestWorker*> workers = Workers(worker, m_Shared);
    ASSERT_TRUE(AllWaiting(workers));
    TestWorker* pCaller = workers[static_cast<size_t>(row.nWorker)];
    TestWorker* pOther = workers[static_cast<size_t>(1 - row.nWorker)];

    std::atomic<bool> bReturned{false};
    std::atomic<bool> bOtherEnded{false};
    m_Shared.onRun = [&] {
        if (row.bDestroy) {
            delete pPool;
        } else {
            pPool->Exit();
        }
        // The pool destroyed its clone once it had ended.
        bOtherEnded = row.bDestroy && pOther != &worker ? m_Shared.nDestroyed == 1 : pOther->IsTerm();
        bReturned = true;
    };
    m_Shared.turnstile.Open();
    ASSERT_TRUE(pCaller->Start());
    ASSERT_TRUE(WaitUntil([&] { return bReturned.load(); }));
    EXPECT_TRUE(bOtherEnded);
    // The calling worker ends after its Run.
    EXPECT_TRUE(WaitUntil([&] { return pCaller->IsTerm(); }));
    EXPECT_EQ(std::vector<std::string>{"nCallingWorker < 0"}, AssertRecorder::Expressions());

    if (!row.bDestroy) {
        // Not finished from the worker: this Exit waits for it, and reports
        // nothing.
        pPool->Exit();
        delete pPool;
        EXPECT_EQ(1, m_Shared.nDestroyed);
    } else if (pCaller != &worker) {
        // The pool could not destroy the clone under its own Run.
        EXPECT_EQ(0, m_Shared.nDestroyed);
        delete pCaller;
    }
    EXPECT_EQ(1, m_Shared.nDestroyed);
    EXPECT_EQ(1u, AssertRecorder::Expressions().size());
}

INSTANTIATE_TEST_SUITE_P(Calls, PoolExitFromOwnWorkerTest,
                         ::testing::Values(OwnWorkerCase{"ExitFromTheTemplate", false, 0},
                                           OwnWorkerCase{"ExitFromAClone", false, 1},
                                           OwnWorkerCase{"DestructorFromTheTemplate", true, 0},
                                           OwnWorkerCase{"DestructorFromAClone", true, 1}),
                         [](const ::testing::TestParamInfo<OwnWorkerCase>& info) {
                             return std::string(info.param.pszName);
                         });

// The broadcasts are counted before they are given, so every worker finds
// the exit at its next look even when no broadcast reaches it.
TEST_F(PoolTest, ExitEndsEveryWorkerWhenItsBroadcastsFail) {
    PoolOf three(3, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(three.workers));
    fault::Options every;
    every.nTimes = -1;
    fault::Scoped failing("apr_thread_cond_broadcast", APR_EINVAL, every);
    three.pool.Exit();
    for (TestWorker* pWorker : three.workers) {
        EXPECT_TRUE(pWorker->IsTerm());
    }
    EXPECT_GT(fault::Calls("apr_thread_cond_broadcast"), 0);
}

// ---- Waiting for a worker, waiting for the jobs, the ready-made worker ----

// A busy pool: the waiting GetIdleThread answers the worker once its run has
// returned, however the release meets the call; the form without time-out
// and a wait of 0 answer null at once.
TEST_F(PoolTest, WaitingGetIdleThreadAnswersTheWorkerThatBecomesFree) {
    PoolOf one(1, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(one.workers));
    OpenAtEnd open(m_Shared.turnstile);
    for (int nRound = 0; nRound < 20; ++nRound) {
        CAprPooledThread* pWorker = one.pool.GetIdleThread();
        ASSERT_EQ(one.workers[0], pWorker);
        ASSERT_TRUE(pWorker->Start());
        ASSERT_TRUE(m_Shared.turnstile.WaitEntered(nRound + 1));
        EXPECT_EQ(nullptr, one.pool.GetIdleThread());
        EXPECT_EQ(nullptr, one.pool.GetIdleThread(0));
        std::thread releaser([&] { m_Shared.turnstile.Release(); });
        EXPECT_EQ(pWorker, one.pool.GetIdleThread(30000));
        releaser.join();
        one.workers[0]->Reserved(false);
    }
}

TEST_F(PoolTest, WaitingGetIdleThreadAnswersNullWhenItsTimeRunsOut) {
    PoolOf one(1, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(one.workers));
    OpenAtEnd open(m_Shared.turnstile);
    ASSERT_TRUE(one.pool.GetIdleThread()->Start());
    ASSERT_TRUE(m_Shared.turnstile.WaitEntered(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, one.pool.GetIdleThread(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
}

namespace {

// A pool of ready-made workers and its exit condition.
struct FunctionPool {
    explicit FunctionPool(int nMax) : worker(exitCond), pool(nMax, exitCond, &worker) {}
    CAprCondition exitCond;
    CAprFunctionThread worker;
    CAprThreadsPool pool;
};

CAprFunctionThread* Reserve(CAprThreadsPool& pool) {
    return static_cast<CAprFunctionThread*>(pool.GetIdleThread(30000));
}

}  // namespace

// The ways of handing a job to a pool of ready-made workers.
struct HandOffCase {
    const char* pszName;
    bool (*pfnHand)(CAprThreadsPool& pool, std::function<void()> job);
};

class HandOffTest : public ::testing::TestWithParam<HandOffCase> {};

// Submitters race for the workers of one pool, more submitters than workers,
// so that most calls wait for a worker. After WaitIdle every accepted job has
// run, once, and its captures are gone.
TEST_P(HandOffTest, RacingSubmittersRunEveryJobOnceBeforeWaitIdleReturns) {
    const HandOffCase& row = GetParam();
    const int kWorkers = 4;
    const int kSubmitters = 6;
    const int kJobsEach = 150;
    FunctionPool four(kWorkers);
    std::vector<std::atomic<int>> runs(kSubmitters * kJobsEach);
    auto keepAlive = std::make_shared<int>(0);
    for (int nRound = 0; nRound < 3; ++nRound) {
        std::atomic<int> nRefused{0};
        std::vector<std::thread> submitters;
        for (int s = 0; s < kSubmitters; ++s) {
            submitters.emplace_back([&, s] {
                for (int j = 0; j < kJobsEach; ++j) {
                    std::atomic<int>* pRuns = &runs[s * kJobsEach + j];
                    if (!row.pfnHand(four.pool, [pRuns, keepAlive] { ++*pRuns; })) {
                        ++nRefused;
                    }
                }
            });
        }
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
        four.pool.WaitIdle();
        ASSERT_EQ(0, nRefused);
        for (size_t i = 0; i < runs.size(); ++i) {
            ASSERT_EQ(nRound + 1, runs[i].load()) << "job " << i;
        }
        EXPECT_EQ(1, keepAlive.use_count());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, HandOffTest,
    ::testing::Values(
        // The worker is reserved and started by hand.
        HandOffCase{"ReserveAndStart",
                    [](CAprThreadsPool& pool, std::function<void()> job) {
                        CAprFunctionThread* pWorker = Reserve(pool);
                        return pWorker != nullptr && pWorker->Start(std::move(job));
                    }},
        HandOffCase{"Submit",
                    [](CAprThreadsPool& pool, std::function<void()> job) { return pool.Submit(std::move(job)); }},
        HandOffCase{
            "SubmitWithTimeLimit",
            [](CAprThreadsPool& pool, std::function<void()> job) { return pool.Submit(std::move(job), 30000); }}),
    [](const ::testing::TestParamInfo<HandOffCase>& info) { return std::string(info.param.pszName); });

// A job given while the worker runs another waits for that run; a third
// given before the second was taken is refused and kept nowhere, as is an
// empty job and one given after the exit. WaitIdle waits for the second.
TEST(CAprFunctionThreadTest, KeepsOneJobAndRefusesWhatItCannotRun) {
    FunctionPool one(1);
    exectest::Turnstile turnstile;
    OpenAtEnd open(turnstile);
    std::atomic<int> nFirst{0};
    std::atomic<int> nSecond{0};
    auto captured = std::make_shared<int>(0);
    CAprFunctionThread* pWorker = Reserve(one.pool);
    ASSERT_EQ(&one.worker, pWorker);
    EXPECT_FALSE(pWorker->Start(std::function<void()>()));
    ASSERT_TRUE(pWorker->Start([&] {
        ++nFirst;
        turnstile.Pass();
    }));
    ASSERT_TRUE(turnstile.WaitEntered(1));
    EXPECT_TRUE(pWorker->Start([&] { ++nSecond; }));
    EXPECT_FALSE(pWorker->Start([captured] {}));
    EXPECT_EQ(1, captured.use_count());
    std::thread releaser([&] { turnstile.Release(); });
    one.pool.WaitIdle();
    releaser.join();
    EXPECT_EQ(1, nFirst);
    EXPECT_EQ(1, nSecond);

    one.pool.Exit();
    one.pool.WaitIdle();
    EXPECT_FALSE(pWorker->Start([captured] {}));
    EXPECT_EQ(1, captured.use_count());
}

// WaitIdle right after a Start waits for that job: the run request counts
// as work until the worker, marked busy, has taken it and run it.
TEST(CAprFunctionThreadTest, WaitIdleRightAfterAStartSeesTheJobDone) {
    FunctionPool one(1);
    for (int i = 0; i < 300; ++i) {
        std::atomic<int> nDone{0};
        CAprFunctionThread* pWorker = Reserve(one.pool);
        ASSERT_NE(nullptr, pWorker);
        ASSERT_TRUE(pWorker->Start([&nDone] { ++nDone; }));
        one.pool.WaitIdle();
        ASSERT_EQ(1, nDone.load()) << "round " << i;
    }
}

namespace {

// What the hook in a Start's lock does: the exit is broadcast and the worker
// ends while Start waits for its run mutex.
struct ExitDuringStartLock {
    CAprCondition* pExitCond = nullptr;
    TestWorker* pWorker = nullptr;
};
ExitDuringStartLock g_ExitDuringStartLock;

void EndTheWorkerUnderTheLock(void* pMutex) {
    apr_thread_mutex_t* pHandle = static_cast<apr_thread_mutex_t*>(pMutex);
    // The call went through: let go, so that the worker can decide to end.
    apr_thread_mutex_unlock(pHandle);
    g_ExitDuringStartLock.pExitCond->Broadcast();
    EXPECT_TRUE(WaitUntil([] { return g_ExitDuringStartLock.pWorker->IsTerm(); }));
    apr_thread_mutex_lock(pHandle);
}

}  // namespace

// Start looks for the exit under the run mutex, where the worker decides to
// end: an exit that comes, and a worker that ends, while Start waits for the
// mutex make it answer false, never true for a run that cannot come.
TEST_F(PoolTest, StartMeetingTheExitAtItsLockAnswersFalse) {
    TestWorker worker(m_ExitCond, m_Shared);
    ASSERT_TRUE(WaitUntil([&] { return worker.Waiting(); }));
    g_ExitDuringStartLock = {&m_ExitCond, &worker};
    fault::Options options;
    options.bCallThrough = true;
    options.pfnAfterCall = &EndTheWorkerUnderTheLock;
    {
        fault::Scoped hook("apr_thread_mutex_lock", APR_SUCCESS, options);
        EXPECT_FALSE(worker.Start());
    }
    EXPECT_TRUE(worker.IsTerm());
    EXPECT_EQ(0, m_Shared.nRuns);
}

// ---- Submit: the job hand-off ----

// Every worker holds a job that waits at the test's turnstile: the timed
// form answers false when its time runs out (0: at once) and destroys the job
// unrun; once a worker is free again both forms hand their jobs to it.
TEST(CAprThreadsPoolSubmitTest, TimedFormAnswersFalseWhileEveryWorkerIsBusy) {
    FunctionPool two(2);
    exectest::Turnstile turnstile;
    OpenAtEnd open(turnstile);
    std::atomic<int> nRuns{0};
    const auto held = [&] {
        turnstile.Pass();
        ++nRuns;
    };
    ASSERT_TRUE(two.pool.Submit(held, 30000));
    ASSERT_TRUE(two.pool.Submit(held, 30000));
    ASSERT_TRUE(turnstile.WaitEntered(2));
    auto captured = std::make_shared<int>(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(two.pool.Submit([captured] {}, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_FALSE(two.pool.Submit([captured] {}, 0));
    EXPECT_EQ(1, captured.use_count());

    std::thread releaser([&] { turnstile.Release(2); });
    EXPECT_TRUE(two.pool.Submit([&] { ++nRuns; }));
    EXPECT_TRUE(two.pool.Submit([&] { ++nRuns; }, 30000));
    releaser.join();
    two.pool.WaitIdle();
    EXPECT_EQ(4, nRuns);
}

// A Submit that waits for a busy pool answers false once the pool's exit has
// begun, while the runs still go on; after the exit both forms answer false at
// once, run nothing and leave the ended worker free to be handed out.
TEST(CAprThreadsPoolSubmitTest, AnswersFalseOnceThePoolExits) {
    FunctionPool one(1);
    exectest::Turnstile turnstile;
    OpenAtEnd open(turnstile);
    std::atomic<bool> bHeldRan{false};
    ASSERT_TRUE(one.pool.Submit([&] {
        turnstile.Pass();
        bHeldRan = true;
    }));
    ASSERT_TRUE(turnstile.WaitEntered(1));
    std::atomic<int> nRuns{0};
    std::future<bool> waiting = std::async(std::launch::async, [&] { return one.pool.Submit([&] { ++nRuns; }); });
    std::thread exiting([&] { one.pool.Exit(); });
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(exectest::kPatience));
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(bHeldRan);
    turnstile.Open();
    exiting.join();

    auto captured = std::make_shared<int>(0);
    EXPECT_FALSE(one.pool.Submit([captured, &nRuns] { ++nRuns; }));
    EXPECT_FALSE(one.pool.Submit([captured, &nRuns] { ++nRuns; }, 1000));
    EXPECT_EQ(1, captured.use_count());
    EXPECT_EQ(&one.worker, one.pool.GetIdleThread());
    one.pool.WaitIdle();
    EXPECT_EQ(0, nRuns);
}

// Workers of the caller's own class take no job: both forms answer false at
// once, destroy the job unrun and reserve no worker; an empty job is refused
// by a pool of ready-made workers.
TEST_F(PoolTest, SubmitRefusesJobsForOtherWorkersAndEmptyJobs) {
    PoolOf two(2, m_ExitCond, m_Shared);
    ASSERT_TRUE(AllWaiting(two.workers));
    auto captured = std::make_shared<int>(0);
    EXPECT_FALSE(two.pool.Submit([captured] {}));
    EXPECT_FALSE(two.pool.Submit([captured] {}, 30000));
    EXPECT_EQ(1, captured.use_count());
    EXPECT_EQ(0, m_Shared.nRuns);
    EXPECT_EQ(two.workers[0], two.pool.GetIdleThread());
    EXPECT_EQ(two.workers[1], two.pool.GetIdleThread());

    FunctionPool one(1);
    EXPECT_FALSE(one.pool.Submit(std::function<void()>()));
    EXPECT_FALSE(one.pool.Submit(std::function<void()>(), 30000));
    EXPECT_EQ(&one.worker, one.pool.GetIdleThread(30000));
}
