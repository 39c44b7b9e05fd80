// The condition variable and its protected operation.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "SyncTestUtil.h"

using synctest::Acquire;
using synctest::CHelperThread;
using synctest::ElapsedMs;
using synctest::FreeForOthers;
using synctest::Release;
using synctest::StatusThrownBy;

namespace {

// Answers a fixed value and runs an optional probe while the wait holds the
// mutex.
class COperation : public IProtectedOperation {
public:
    explicit COperation(bool bAnswer, std::function<void()> probe = nullptr)
        : m_bAnswer(bAnswer), m_probe(std::move(probe)) {}
    bool Execute() override {
        ++m_nRuns;
        if (m_probe) {
            m_probe();
        }
        return m_bAnswer;
    }

    bool m_bAnswer;
    std::function<void()> m_probe;
    int m_nRuns = 0;
};

// Signals through signaller until the helper's wait has ended: a signal that
// finds nobody waiting is not kept, so it is repeated.
bool SignalUntilEnded(CAprCondition& signaller, CHelperThread& helper) {
    const auto start = std::chrono::steady_clock::now();
    while (!helper.EndsWithin(std::chrono::milliseconds(1))) {
        if (std::chrono::steady_clock::now() - start > synctest::kDeadline) {
            return false;
        }
        signaller.Signal();
    }
    return true;
}

// Makes an object whose APR create call reports success and hands back
// nothing: an object without APR handle.
template <class T, class... TArgs>
std::unique_ptr<T> MakeWithoutAprObject(const char* pszCreate, TArgs... args) {
    fault::Scoped noObject(pszCreate, APR_SUCCESS);
    return std::make_unique<T>(args...);
}

}  // namespace

TEST(CAprConditionTest, CreationFailureCarriesAprStatus) {
    fault::Scoped failing("apr_thread_cond_create", APR_ENOMEM);
    EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprLock::CInitError>([] { CAprCondition condition; }));
}

// Nobody signals: the timed waits answer false after their time-out (about
// it for 50 ms, at once for 0) and leave the mutex free.
TEST(CAprConditionTest, TimedWaitWithoutSignalTimesOutAndFreesTheMutex) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    COperation waitNow(true);
    const struct {
        const char* pszName;
        unsigned long ulMilliseconds;
        bool bWithOperation;
    } aCases[] = {
        {"50 ms", 50, false}, {"0 ms", 0, false}, {"50 ms, operation", 50, true}, {"0 ms, operation", 0, true}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        const auto start = std::chrono::steady_clock::now();
        const bool bWoken = c.bWithOperation ? condition.Timedwait(mutex, c.ulMilliseconds, waitNow)
                                             : condition.Timedwait(mutex, c.ulMilliseconds);
        const long long nElapsed = ElapsedMs(start);
        EXPECT_FALSE(bWoken);
        EXPECT_GE(nElapsed, static_cast<long long>(c.ulMilliseconds) * 9 / 10);
        EXPECT_LT(nElapsed, 5000);
        EXPECT_TRUE(FreeForOthers(mutex));
    }
    EXPECT_EQ(2, waitNow.m_nRuns);
}

// A time-out of 0 answers as a wait that expires at once, without a timed
// wait on the condition (which would sleep the kernel's timer slack): false,
// or true when the operation says no wait is needed. The mutex is still
// taken for the operation and is free afterwards.
TEST(CAprConditionTest, ZeroTimeOutAnswersWithoutATimedWait) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    const struct {
        const char* pszName;
        int nOperation;  // -1 none, 0 answers false, 1 answers true
        bool bExpected;
    } aCases[] = {{"no operation", -1, false}, {"operation asks to wait", 1, false}, {"no wait needed", 0, true}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        bool bHeldDuringExecute = false;
        COperation op(c.nOperation == 1, [&] { bHeldDuringExecute = !FreeForOthers(mutex); });
        fault::ResetCounts();
        EXPECT_EQ(c.bExpected, c.nOperation < 0 ? condition.Timedwait(mutex, 0) : condition.Timedwait(mutex, 0, op));
        EXPECT_EQ(0, fault::Calls("apr_thread_cond_timedwait"));
        EXPECT_EQ(1, fault::Calls("apr_thread_mutex_lock"));
        EXPECT_EQ(c.nOperation < 0 ? 0 : 1, op.m_nRuns);
        EXPECT_EQ(c.nOperation >= 0, bHeldDuringExecute);
        EXPECT_TRUE(FreeForOthers(mutex));
    }
}

// Both timed waits hand APR the whole interval (see LargeIntervalCases).
TEST(CAprConditionTest, TimedWaitHandsAprTheWholeInterval) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    COperation waitNow(true);
    fault::Options always;
    always.nTimes = -1;
    fault::Scoped timingOut("apr_thread_cond_timedwait", APR_TIMEUP, always);
    for (const synctest::IntervalCase& c : synctest::LargeIntervalCases()) {
        SCOPED_TRACE(c.ulMilliseconds);
        EXPECT_FALSE(condition.Timedwait(mutex, c.ulMilliseconds));
        EXPECT_EQ(c.nExpected, fault::LastTimedWaitInterval());
        EXPECT_FALSE(condition.Timedwait(mutex, c.ulMilliseconds, waitNow));
        EXPECT_EQ(c.nExpected, fault::LastTimedWaitInterval());
    }
}

TEST(CAprConditionTest, FailedTimedWaitAnswersFalse) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    fault::Scoped failing("apr_thread_cond_timedwait", APR_EINVAL);
    EXPECT_FALSE(condition.Timedwait(mutex, 60000));
    EXPECT_TRUE(FreeForOthers(mutex));
}

// An operation that answers false runs once under the mutex; then the wait
// returns at once without waiting (Timedwait answers true) and frees the
// mutex.
TEST(CAprConditionTest, OperationAnsweringFalseSkipsTheWait) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    bool bHeldDuringExecute = false;
    COperation noWait(false, [&] { bHeldDuringExecute = !FreeForOthers(mutex); });
    fault::ResetCounts();
    condition.Wait(mutex, noWait);
    EXPECT_TRUE(bHeldDuringExecute);
    bHeldDuringExecute = false;
    EXPECT_TRUE(condition.Timedwait(mutex, 60000, noWait));
    EXPECT_TRUE(bHeldDuringExecute);
    EXPECT_EQ(2, noWait.m_nRuns);
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_wait") + fault::Calls("apr_thread_cond_timedwait"));
    EXPECT_TRUE(FreeForOthers(mutex));
}

// Each form of wait, blocked on the owner, returns on a Signal through a
// copy; the timed forms answer true. Wait_AlreadyInCS returns with the mutex
// still held by its caller.
TEST(CAprConditionTest, EveryWaitReturnsOnSignalThroughACopy) {
    CAprCondition owner;
    CAprCondition copy(owner);
    CAprThreadMutex mutex;
    const struct {
        const char* pszName;
        std::function<bool(COperation&)> wait;
    } aCases[] = {
        {"Wait", [&](COperation&) { return owner.Wait(mutex), true; }},
        {"Wait with operation", [&](COperation& op) { return owner.Wait(mutex, op), true; }},
        {"Timedwait", [&](COperation&) { return owner.Timedwait(mutex, 600000); }},
        {"Timedwait with operation", [&](COperation& op) { return owner.Timedwait(mutex, 600000, op); }},
        {"Wait_AlreadyInCS",
         [&](COperation&) {
             mutex.Lock();
             owner.Wait_AlreadyInCS(mutex);
             const bool bStillHeld = !FreeForOthers(mutex);
             mutex.Unlock();
             return bStillHeld;
         }},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        COperation waitNow(true);
        bool bAnswer = false;
        CHelperThread waiter([&] { bAnswer = c.wait(waitNow); });
        EXPECT_TRUE(SignalUntilEnded(copy, waiter));
        EXPECT_TRUE(waiter.Join([&] { owner.Broadcast(); }));
        EXPECT_TRUE(bAnswer);
        EXPECT_TRUE(FreeForOthers(mutex));
    }
}

// All waiters are asleep once each has counted itself under the mutex and the
// count is read under it. The broadcast goes through a copy, which shares the
// owner's condition.
TEST(CAprConditionTest, SignalWakesAtLeastOneAndBroadcastWakesEveryWaiter) {
    const int kWaiters = 3;
    CAprCondition condition;
    CAprThreadMutex mutex;
    int nAsleep = 0;
    COperation countIn(true, [&] { ++nAsleep; });
    std::vector<std::unique_ptr<CHelperThread>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<CHelperThread>([&] { condition.Wait(mutex, countIn); }));
    }
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < kWaiters && std::chrono::steady_clock::now() - start < synctest::kDeadline;) {
        std::this_thread::yield();
        Acquire(mutex);
        n = nAsleep;
        Release(mutex);
    }
    condition.Signal();
    bool bOneEnded = false;
    while (!bOneEnded && std::chrono::steady_clock::now() - start < synctest::kDeadline) {
        for (auto& pWaiter : waiters) {
            bOneEnded = bOneEnded || pWaiter->EndsWithin(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(bOneEnded);
    CAprCondition copy(condition);
    copy.Broadcast();
    for (auto& pWaiter : waiters) {
        EXPECT_TRUE(pWaiter->Join([&] { condition.Broadcast(); }));
    }
}

TEST(CAprConditionTest, CopyAndSelfAssignmentKeepTheOwnersCondition) {
    CAprCondition owner;
    fault::ResetCounts();
    {
        CAprCondition copy(owner);
        EXPECT_NE(nullptr, copy.GetPool());
        EXPECT_NE(owner.GetPool(), copy.GetPool());
    }
    CAprCondition& alias = owner;
    owner = alias;
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_destroy"));
    CAprThreadMutex mutex;
    CHelperThread waiter([&] { owner.Wait(mutex); });
    EXPECT_TRUE(SignalUntilEnded(owner, waiter));
}

TEST(CAprConditionTest, AssignmentDestroysTheFormerConditionAndMeetsOnTheSource) {
    CAprCondition source;
    auto pTarget = std::make_unique<CAprCondition>();
    fault::ResetCounts();
    *pTarget = source;
    EXPECT_EQ(1, fault::Calls("apr_thread_cond_destroy"));
    CAprThreadMutex mutex;
    {
        CHelperThread waiter([&] { pTarget->Wait(mutex); });
        EXPECT_TRUE(SignalUntilEnded(source, waiter));
    }
    {
        CHelperThread waiter([&] { source.Wait(mutex); });
        EXPECT_TRUE(SignalUntilEnded(*pTarget, waiter));
    }
    pTarget.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_cond_destroy"));
}

// The owner assigned from its own copy already shares that condition:
// nothing is destroyed, and the owner still owns it.
TEST(CAprConditionTest, AssignmentFromACopyOfItselfKeepsTheCondition) {
    auto pOwner = std::make_unique<CAprCondition>();
    CAprCondition copy(*pOwner);
    fault::ResetCounts();
    *pOwner = copy;
    ASSERT_EQ(0, fault::Calls("apr_thread_cond_destroy"));
    CAprThreadMutex mutex;
    {
        CHelperThread waiter([&] { copy.Wait(mutex); });
        EXPECT_TRUE(SignalUntilEnded(*pOwner, waiter));
    }
    pOwner.reset();
    EXPECT_EQ(1, fault::Calls("apr_thread_cond_destroy"));
}

// Without APR condition no wait locks the mutex, runs the operation or
// waits, the timed waits answer false, and Signal and Broadcast call nothing.
TEST(CAprConditionTest, ConditionWithoutAprConditionDoesNothing) {
    auto pCondition = MakeWithoutAprObject<CAprCondition>("apr_thread_cond_create");
    CAprThreadMutex mutex;
    COperation op(true);
    mutex.Lock();
    fault::ResetCounts();
    pCondition->Wait_AlreadyInCS(mutex);
    mutex.Unlock();
    pCondition->Wait(mutex);
    pCondition->Wait(mutex, op);
    EXPECT_FALSE(pCondition->Timedwait(mutex, 0));
    EXPECT_FALSE(pCondition->Timedwait(mutex, 0, op));
    pCondition->Signal();
    pCondition->Broadcast();
    EXPECT_EQ(0, op.m_nRuns);
    EXPECT_EQ(1, fault::Calls("apr_thread_mutex_unlock"));
    for (const char* pszApr : {"apr_thread_mutex_lock", "apr_thread_cond_wait", "apr_thread_cond_timedwait",
                               "apr_thread_cond_signal", "apr_thread_cond_broadcast"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
}

namespace {

// A condition that has forgotten its APR condition behaves as one that never
// had it: the waits neither lock the mutex nor run the operation nor wait,
// the timed waits answer false, and nothing reaches APR.
void ExpectBehavesWithoutAprCondition(CAprCondition& condition) {
    CAprThreadMutex mutex;
    COperation op(true);
    fault::ResetCounts();
    condition.Wait(mutex);
    condition.Wait(mutex, op);
    EXPECT_FALSE(condition.Timedwait(mutex, 60000));
    EXPECT_FALSE(condition.Timedwait(mutex, 60000, op));
    condition.Signal();
    condition.Broadcast();
    EXPECT_EQ(0, op.m_nRuns);
    for (const char* pszApr : {"apr_thread_mutex_lock", "apr_thread_cond_wait", "apr_thread_cond_timedwait",
                               "apr_thread_cond_signal", "apr_thread_cond_broadcast"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
}

}  // namespace

// The condition's pool destroyed from outside takes the APR condition with
// it: the object forgets it at once, and its destruction destroys nothing.
TEST(CAprConditionTest, PoolDestroyedFromOutsideForgetsTheCondition) {
    auto pCondition = std::make_unique<CAprCondition>();
    apr_pool_destroy(pCondition->GetPool());
    ExpectBehavesWithoutAprCondition(*pCondition);
    fault::ResetCounts();
    pCondition.reset();
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_destroy"));
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
}

// Copies - by copying, from a copy, by assignment - forget the owner's
// condition when the owner goes.
TEST(CAprConditionTest, CopiesForgetTheConditionWhenTheOwnerGoes) {
    auto pOwner = std::make_unique<CAprCondition>();
    CAprCondition copy(*pOwner);
    CAprCondition copyOfCopy(copy);
    CAprCondition assigned;
    assigned = copy;
    pOwner.reset();
    for (CAprCondition* pSharer : {&copy, &copyOfCopy, &assigned}) {
        ExpectBehavesWithoutAprCondition(*pSharer);
    }
}

TEST(CAprConditionTest, MutexWithoutAprMutexThrowsFromTheWaitsThatLockIt) {
    CAprCondition condition;
    auto pMutex = MakeWithoutAprObject<CAprThreadMutex>("apr_thread_mutex_create");
    COperation op(true);
    const std::function<void()> aWaits[] = {
        [&] { condition.Wait(*pMutex); },
        [&] { condition.Wait(*pMutex, op); },
        [&] { condition.Timedwait(*pMutex, 0); },
        [&] { condition.Timedwait(*pMutex, 0, op); },
    };
    fault::ResetCounts();
    for (const auto& wait : aWaits) {
        EXPECT_EQ(0, StatusThrownBy<CAprLock::CInitError>(wait));
    }
    EXPECT_EQ(0, op.m_nRuns);
    EXPECT_EQ(0, fault::Calls("apr_thread_cond_wait") + fault::Calls("apr_thread_cond_timedwait"));
}

// The exception from Execute passes on with the mutex still locked; the
// caller unlocks it.
TEST(CAprConditionTest, ExceptionFromExecuteLeavesTheMutexLocked) {
    CAprCondition condition;
    CAprThreadMutex mutex;
    COperation throwing(true, [] { throw std::runtime_error("from Execute"); });
    const std::function<void()> aWaits[] = {
        [&] { condition.Wait(mutex, throwing); },
        [&] { condition.Timedwait(mutex, 60000, throwing); },
    };
    for (const auto& wait : aWaits) {
        EXPECT_THROW(wait(), std::runtime_error);
        EXPECT_FALSE(FreeForOthers(mutex));
        EXPECT_TRUE(Release(mutex));
    }
}
