// The start-up guard in the constructors of the synchronisation classes.
// This executable links the library without its module entry: nothing holds
// the library up, and every test starts and ends with it down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "FaultInjection.h"
#include "LifetimeTestUtil.h"
#include "SyncTestUtil.h"

namespace {

class SyncLifetimeTest : public lifetimetest::LibraryDownTest {};

}  // namespace

// The library down and APR failing to start: the pool part throws first.
TEST_F(SyncLifetimeTest, StartUpFailureLeavesThePoolPartAsCAprInitError) {
    lifetimetest::ExpectStartUpFailure<CAprThreadMutex, CApr::CInitError>(false);
    lifetimetest::ExpectStartUpFailure<CAprProcMutex, CApr::CInitError>(false, nullptr);
    lifetimetest::ExpectStartUpFailure<CAprRwLock, CApr::CInitError>(false);
    lifetimetest::ExpectStartUpFailure<CAprCondition, CApr::CInitError>(false);
    lifetimetest::ExpectStartUpFailure<CAutoResetEvent, CApr::CInitError>(false);
}

// The library goes down after the pool part: the locks convert the failure
// into their own error with the same status; the condition and the event
// pass it on unchanged.
TEST_F(SyncLifetimeTest, StartUpFailureAfterThePoolPartIsConvertedByTheLocks) {
    lifetimetest::ExpectStartUpFailure<CAprThreadMutex, CAprLock::CInitError>(true);
    lifetimetest::ExpectStartUpFailure<CAprProcMutex, CAprLock::CInitError>(true, nullptr);
    lifetimetest::ExpectStartUpFailure<CAprRwLock, CAprRwLock::CInitError>(true);
    lifetimetest::ExpectStartUpFailure<CAprCondition, CApr::CInitError>(true);
    lifetimetest::ExpectStartUpFailure<CAutoResetEvent, CApr::CInitError>(true);
}

TEST_F(SyncLifetimeTest, SubPoolLostAfterThePoolPartThrowsNoPool) {
    lifetimetest::ExpectNoPoolAfterRestart<CAprThreadMutex, CAprLock::CInitError>();
    lifetimetest::ExpectNoPoolAfterRestart<CAprProcMutex, CAprLock::CInitError>(nullptr);
    lifetimetest::ExpectNoPoolAfterRestart<CAprRwLock, CAprRwLock::CInitError>();
    lifetimetest::ExpectNoPoolAfterRestart<CAprCondition, CAprLock::CInitError>();
    lifetimetest::ExpectNoPoolAfterRestart<CAutoResetEvent, CAprLock::CInitError>();
}

// The first object brings the library up for good (so this runs in a child);
// the constructors' second run of the guard then finds it up and starts
// nothing more.
TEST_F(SyncLifetimeTest, FirstObjectBringsTheLibraryUpOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fault::ResetCounts();
            CAprThreadMutex mutex;
            CAprProcMutex procMutex(nullptr);
            CAprRwLock rwLock;
            CAprCondition condition;
            CAutoResetEvent event;
            CAprMutexLock guard(mutex);
            std::exit(CApr::InitOK() && fault::Calls("apr_initialize") == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The library goes down while locks, conditions, copies of them and an event
// are alive: the global pool takes every sub-pool with the APR objects in it.
// Each object forgets its APR objects at once and behaves as one without
// them; destroying them afterwards calls no APR function and does not bring
// the library up again.
TEST_F(SyncLifetimeTest, ShutDownLeavesLiveObjectsWithoutAprObjects) {
    auto pApr = std::make_unique<CApr>();
    auto pMutex = std::make_unique<CAprThreadMutex>();
    auto pMutexCopy = std::make_unique<CAprThreadMutex>(*pMutex);
    auto pProcMutex = std::make_unique<CAprProcMutex>(nullptr);
    auto pRwLock = std::make_unique<CAprRwLock>();
    auto pCondition = std::make_unique<CAprCondition>();
    auto pConditionCopy = std::make_unique<CAprCondition>(*pCondition);
    auto pEvent = std::make_unique<CAutoResetEvent>();
    // A mutex that forgot its pool: the APR mutex is still in that pool, which
    // goes with the global pool.
    auto pReset = std::make_unique<CAprThreadMutex>();
    pReset->ReSetPool();
    pApr.reset();
    ASSERT_FALSE(CApr::InitOK());

    fault::ResetCounts();
    for (const CAprLock* pLock :
         {static_cast<const CAprLock*>(pMutex.get()), static_cast<const CAprLock*>(pMutexCopy.get()),
          static_cast<const CAprLock*>(pProcMutex.get()), static_cast<const CAprLock*>(pReset.get())}) {
        EXPECT_FALSE(pLock->InitOK());
        EXPECT_EQ(0, synctest::StatusThrownBy<CAprLock::CInitError>([&] { synctest::Acquire(*pLock); }));
    }
    EXPECT_FALSE(pRwLock->InitOK());
    EXPECT_EQ(0, synctest::StatusThrownBy<CAprRwLock::CInitError>([&] { static_cast<void>(pRwLock->TryWriteLock()); }));
    for (CAprCondition* pCond : {pCondition.get(), pConditionCopy.get()}) {
        pCond->Wait(*pMutex);
        EXPECT_FALSE(pCond->Timedwait(*pMutex, 60000));
        pCond->Broadcast();
    }
    pEvent->SetEvent();
    pEvent->Wait();
    EXPECT_FALSE(pEvent->Timedwait(60000));

    pReset.reset();
    pEvent.reset();
    pConditionCopy.reset();
    pCondition.reset();
    pRwLock.reset();
    pProcMutex.reset();
    pMutexCopy.reset();
    pMutex.reset();
    for (const char* pszApr :
         {"apr_initialize", "apr_pool_create_ex", "apr_pool_destroy", "apr_thread_mutex_destroy",
          "apr_proc_mutex_destroy", "apr_thread_rwlock_destroy", "apr_thread_cond_destroy", "apr_thread_cond_wait",
          "apr_thread_cond_timedwait", "apr_thread_cond_broadcast", "apr_thread_mutex_lock"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
    EXPECT_FALSE(CApr::InitOK());
}
