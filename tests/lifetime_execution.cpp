// The start-up guard in the constructors of the execution classes, with the
// library going down right after an object's pool part was built. This
// executable links the library without its module entry: nothing holds the
// library up, and every test starts and ends with it down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "ExecTestUtil.h"
#include "FaultInjection.h"
#include "LifetimeTestUtil.h"

namespace {

using exectest::IdleThread;

const char* const g_apszArgs[] = {"/bin/sh", "-c", "exit 0", nullptr};

// Builds a TObject with the library up at first and down once the object's
// pool part is built, so that the constructor's own start-up guard has to
// bring it up again (with apr_initialize failing with nFailing unless that is
// APR_SUCCESS), and answers the status of the TError that leaves the
// constructor (exectest's "nothing thrown" marker otherwise).
template <class TObject, class TError, class... TArgs>
apr_status_t StatusAfterGoingDown(apr_status_t nFailing, TArgs&... args) {
    alignas(TObject) unsigned char aStorage[sizeof(TObject)];
    lifetimetest::GoDownAfterPoolPartOf(aStorage);
    if (nFailing != APR_SUCCESS) {
        fault::Arm("apr_initialize", nFailing);
    }
    const apr_status_t nStatus = lifetimetest::StatusOfBuildingAt<TObject, TError>(aStorage, args...);
    EXPECT_TRUE(lifetimetest::WentDownAfterPoolPart()) << "the pool part registered no clean-up";
    fault::Disarm("apr_initialize");
    return nStatus;
}

// APR failing to start again: the constructor's guard passes CApr::CInitError
// on unconverted, and the library stays down.
template <class TObject, class... TArgs>
void ExpectStartUpFailureUnconverted(TArgs&... args) {
    EXPECT_EQ(APR_ENOMEM, (StatusAfterGoingDown<TObject, CApr::CInitError>(APR_ENOMEM, args...)));
    EXPECT_FALSE(CApr::InitOK());
}

class ExecutionLifetimeTest : public lifetimetest::LibraryDownTest {};

}  // namespace

TEST_F(ExecutionLifetimeTest, StartUpFailureAfterThePoolPartPassesUnconverted) {
    const char* pszProgram = "/bin/sh";
    const char* const* ppszArgs = g_apszArgs;
    const char* const* ppszEnv = nullptr;
    ExpectStartUpFailureUnconverted<IdleThread>();
    ExpectStartUpFailureUnconverted<CAprProcess>(pszProgram, ppszArgs, ppszEnv);
}

TEST_F(ExecutionLifetimeTest, SubPoolLostAfterThePoolPartThrowsNoPool) {
    const char* pszProgram = "/bin/sh";
    const char* const* ppszArgs = g_apszArgs;
    const char* const* ppszEnv = nullptr;
    lifetimetest::ExpectNoPoolAfterRestart<IdleThread, CAprThread::CInitError>();
    lifetimetest::ExpectNoPoolAfterRestart<CAprProcess, CAprProcess::CInitError>(pszProgram, ppszArgs, ppszEnv);
}

// The library goes down while a pool of idle workers, one of them inside its
// Run, is alive. The shut-down ends and reaps the idle workers at once; the busy one
// ends when its Run returns, touching none of its APR objects. Afterwards the
// pool hands out nothing, Start answers false, and the pool's Exit and its
// destruction reap the threads without touching the APR objects that went
// and without bringing the library up again.
TEST_F(ExecutionLifetimeTest, ShutDownEndsLiveWorkersAndLeavesThemWithoutAprObjects) {
    lifetimetest::Holder() = new CApr;
    exectest::Turnstile gate;
    exectest::OpenAtEnd open(gate);
    auto pExitCond = std::make_unique<CAprCondition>();
    auto pTemplate = std::make_unique<exectest::GatedWorker>(*pExitCond, gate);
    auto pPool = std::make_unique<CAprThreadsPool>(3, *pExitCond, pTemplate.get());
    CAprPooledThread* pBusy = nullptr;
    ASSERT_TRUE(exectest::WaitUntil([&] { return (pBusy = pPool->GetIdleThread()) != nullptr; }));
    ASSERT_TRUE(pBusy->Start());
    ASSERT_TRUE(gate.WaitEntered(1));

    lifetimetest::TakeDown();
    ASSERT_FALSE(CApr::InitOK());
    EXPECT_EQ(nullptr, pPool->GetIdleThread());
    EXPECT_FALSE(pBusy->Start());
    fault::ResetCounts();
    gate.Open();
    pPool->Exit();
    pPool.reset();
    pTemplate.reset();
    pExitCond.reset();
    EXPECT_FALSE(CApr::InitOK());
    // The thread records live outside the global pool; nothing else of
    // APR's is touched.
    for (const char* pszApr : {"apr_initialize", "apr_thread_mutex_destroy", "apr_thread_cond_destroy",
                               "apr_thread_cond_wait", "apr_thread_cond_timedwait", "apr_thread_cond_signal"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
    // The idle workers were reaped by the shut-down; the busy one is reaped
    // by its destructor.
    EXPECT_EQ(1, fault::Calls("apr_thread_join"));
}
