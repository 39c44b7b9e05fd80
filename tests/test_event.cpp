// The auto-reset event.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "FaultInjection.h"
#include "SyncTestUtil.h"

using synctest::CHelperThread;
using synctest::ElapsedMs;
using synctest::StatusThrownBy;

TEST(CAutoResetEventTest, CreationFailureCarriesAprStatus) {
    // The condition, then the first and the second embedded mutex.
    const struct {
        const char* pszApr;
        int nSkip;
    } aCases[] = {{"apr_thread_cond_create", 0}, {"apr_thread_mutex_create", 0}, {"apr_thread_mutex_create", 1}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(::testing::Message() << c.pszApr << " call " << c.nSkip);
        fault::Options options;
        options.nSkip = c.nSkip;
        fault::Scoped failing(c.pszApr, APR_ENOMEM, options);
        EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprLock::CInitError>([] { CAutoResetEvent event; }));
    }
}

// Sets with nobody waiting leave the event set once (sets are not counted);
// the first wait takes the set, the next finds the event idle.
TEST(CAutoResetEventTest, SetsBeforeTheWaitAreTakenByOneWait) {
    for (int nSets : {0, 1, 2}) {
        SCOPED_TRACE(::testing::Message() << nSets << " sets");
        CAutoResetEvent event;
        for (int i = 0; i < nSets; ++i) {
            event.SetEvent();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nSets > 0, event.Timedwait(0));
        EXPECT_FALSE(event.Timedwait(0));
        EXPECT_LT(ElapsedMs(start), 5000);
    }
}

// Timedwait(0) only looks for a pending set: it takes it (true) or answers
// false, without a timed wait on the condition.
TEST(CAutoResetEventTest, ZeroTimeOutLooksWithoutATimedWait) {
    CAutoResetEvent event;
    fault::ResetCounts();
    EXPECT_FALSE(event.Timedwait(0));
    event.SetEvent();
    EXPECT_TRUE(event.Timedwait(0));
    EXPECT_FALSE(event.Timedwait(0));
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_timedwait"));
}

// The first wait of a Timedwait is handed the whole interval (see
// LargeIntervalCases).
TEST(CAutoResetEventTest, TimedWaitHandsAprTheWholeInterval) {
    CAutoResetEvent event;
    fault::Options always;
    always.nTimes = -1;
    fault::Scoped timingOut("apr_thread_cond_timedwait", APR_TIMEUP, always);
    for (const synctest::IntervalCase& c : synctest::LargeIntervalCases()) {
        SCOPED_TRACE(c.ulMilliseconds);
        EXPECT_FALSE(event.Timedwait(c.ulMilliseconds));
        EXPECT_EQ(c.nExpected, fault::LastTimedWaitInterval());
    }
}

TEST(CAutoResetEventTest, WaitOnASetEventReturnsAtOnceAndResetsIt) {
    CAutoResetEvent event;
    event.SetEvent();
    CHelperThread waiter([&] { event.Wait(); });
    EXPECT_TRUE(waiter.Join([&] { event.SetEvent(); }));
    EXPECT_FALSE(event.Timedwait(0));
}

// After a time-out the waiter is gone: a later SetEvent leaves the event set
// rather than being spent on it.
TEST(CAutoResetEventTest, TimedWaitTimesOutAndLeavesTheEventIdle) {
    CAutoResetEvent event;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Timedwait(50));
    const long long nElapsed = ElapsedMs(start);
    EXPECT_GE(nElapsed, 45);
    EXPECT_LT(nElapsed, 5000);
    EXPECT_FALSE(event.Timedwait(0));
    event.SetEvent();
    EXPECT_TRUE(event.Timedwait(0));
}

// A waiter in Wait or in a long Timedwait returns on SetEvent from another
// thread, well before its time-out; the set is taken.
TEST(CAutoResetEventTest, SetEventWakesTheWaiter) {
    const struct {
        const char* pszName;
        std::function<bool(CAutoResetEvent&)> wait;
    } aCases[] = {
        {"Wait", [](CAutoResetEvent& event) { return event.Wait(), true; }},
        {"Timedwait", [](CAutoResetEvent& event) { return event.Timedwait(600000); }},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        CAutoResetEvent event;
        bool bAnswer = false;
        const auto start = std::chrono::steady_clock::now();
        CHelperThread waiter([&] { bAnswer = c.wait(event); });
        event.SetEvent();
        EXPECT_TRUE(waiter.Join([&] { event.SetEvent(); }));
        EXPECT_TRUE(bAnswer);
        EXPECT_LT(ElapsedMs(start), 30000);
        EXPECT_FALSE(event.Timedwait(0));
    }
}

// The condition wait returns success once without any SetEvent (a wake-up
// that nobody caused). Timedwait waits again for the rest of its time-out
// and answers false; the second wait is handed only what is left.
TEST(CAutoResetEventTest, TimedWaitWokenWithoutASetWaitsOutItsTimeOut) {
    CAutoResetEvent event;
    fault::ResetCounts();
    fault::Scoped spurious("apr_thread_cond_timedwait", APR_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Timedwait(50));
    const long long nElapsed = ElapsedMs(start);
    EXPECT_GE(nElapsed, 45);
    EXPECT_LT(nElapsed, 5000);
    EXPECT_EQ(2, fault::Calls("apr_thread_cond_timedwait"));
    EXPECT_LE(fault::LastTimedWaitInterval(), 50000);
    event.SetEvent();
    EXPECT_TRUE(event.Timedwait(0));
}

// Wait woken without a SetEvent waits again: it has entered its second wait
// and not returned, and returns only once SetEvent claims it.
TEST(CAutoResetEventTest, WaitWokenWithoutASetReturnsOnlyOnASet) {
    CAutoResetEvent event;
    fault::ResetCounts();
    fault::Options anyThread;
    anyThread.bThisThreadOnly = false;
    fault::Scoped spurious("apr_thread_cond_wait", APR_SUCCESS, anyThread);
    CHelperThread waiter([&] { event.Wait(); });
    const auto start = std::chrono::steady_clock::now();
    while (fault::Calls("apr_thread_cond_wait") < 2 && !waiter.EndsWithin(std::chrono::milliseconds(1)) &&
           std::chrono::steady_clock::now() - start < synctest::kDeadline) {
    }
    EXPECT_FALSE(waiter.EndsWithin(std::chrono::milliseconds(0))) << "Wait returned without a set";
    event.SetEvent();
    EXPECT_TRUE(waiter.Join([&] { event.SetEvent(); }));
    EXPECT_FALSE(event.Timedwait(0));
}

TEST(CAutoResetEventTest, EventWithoutConditionDoesNothing) {
    std::unique_ptr<CAutoResetEvent> pEvent;
    {
        fault::Scoped noCondition("apr_thread_cond_create", APR_SUCCESS);
        pEvent = std::make_unique<CAutoResetEvent>();
    }
    fault::ResetCounts();
    pEvent->SetEvent();
    pEvent->Wait();
    EXPECT_FALSE(pEvent->Timedwait(60000));
    EXPECT_EQ(0, fault::Calls("apr_pool_create_ex"));
    for (const char* pszApr : {"apr_thread_cond_wait", "apr_thread_cond_timedwait", "apr_thread_cond_signal"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
}

// The event's pool destroyed from outside takes the condition with it: the
// event forgets it and behaves as one without condition, and its destruction
// destroys no condition and builds no guard.
TEST(CAutoResetEventTest, PoolDestroyedFromOutsideForgetsTheCondition) {
    auto pEvent = std::make_unique<CAutoResetEvent>();
    apr_pool_destroy(pEvent->GetPool());
    fault::ResetCounts();
    pEvent->SetEvent();
    pEvent->Wait();
    EXPECT_FALSE(pEvent->Timedwait(60000));
    pEvent.reset();
    for (const char* pszApr : {"apr_thread_cond_wait", "apr_thread_cond_timedwait", "apr_thread_cond_signal",
                               "apr_thread_cond_destroy", "apr_pool_create_ex"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
}

// Every locked step builds a guard, and a guard makes no pool: the event's
// operations need none, so none of them fails or throws while no pool can be
// made.
TEST(CAutoResetEventTest, OperationsNeedNoPool) {
    CAutoResetEvent event;
    fault::ResetCounts();
    fault::Scoped noPool("apr_pool_create_ex", APR_ENOMEM, {0, -1, false});
    EXPECT_FALSE(event.Timedwait(0));
    EXPECT_FALSE(event.Timedwait(1));
    event.SetEvent();
    EXPECT_TRUE(event.Timedwait(1));
    event.SetEvent();
    event.Wait();
    CHelperThread waiter([&] { event.Wait(); });
    while (!waiter.EndsWithin(std::chrono::milliseconds(1))) {
        event.SetEvent();
    }
    EXPECT_EQ(0, fault::Calls("apr_pool_create_ex"));
}

TEST(CAutoResetEventTest, DestructionWhileNoPoolCanBeMadeStillDestroysTheCondition) {
    auto pEvent = std::make_unique<CAutoResetEvent>();
    fault::ResetCounts();
    {
        fault::Scoped noPool("apr_pool_create_ex", APR_ENOMEM);
        pEvent.reset();
    }
    EXPECT_EQ(1, fault::Calls("apr_thread_cond_destroy"));
    EXPECT_EQ(2, fault::Calls("apr_thread_mutex_destroy"));
}

// A wait that fails ends Wait without a set and withdraws the waiter: the
// next SetEvent finds nobody to claim and stays pending.
TEST(CAutoResetEventTest, FailedWaitReturnsAndLeavesTheNextSetPending) {
    CAutoResetEvent event;
    {
        fault::Scoped failing("apr_thread_cond_wait", APR_EINVAL);
        event.Wait();
    }
    EXPECT_FALSE(event.Timedwait(0));
    event.SetEvent();
    EXPECT_TRUE(event.Timedwait(0));
}

// A SetEvent whose signal fails has still claimed the waiter: the waiter is
// not woken, but takes the set when its time-out ends, and the set is not
// left pending for a later wait.
TEST(CAutoResetEventTest, SetWhoseSignalFailsIsTakenByTheClaimedWaiterAtItsTimeOut) {
    CAutoResetEvent event;
    fault::ResetCounts();
    bool bTaken = false;
    CHelperThread waiter([&] { bTaken = event.Timedwait(2000); });
    const auto start = std::chrono::steady_clock::now();
    while (fault::Calls("apr_thread_cond_timedwait") == 0 && !waiter.EndsWithin(std::chrono::milliseconds(1)) &&
           std::chrono::steady_clock::now() - start < synctest::kDeadline) {
    }
    {
        fault::Scoped failing("apr_thread_cond_signal", APR_EINVAL);
        event.SetEvent();
    }
    EXPECT_TRUE(waiter.Join([&] { event.SetEvent(); }));
    EXPECT_TRUE(bTaken);
    EXPECT_FALSE(event.Timedwait(0));
}
