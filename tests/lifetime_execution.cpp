// The start-up guard in the constructors of the execution classes, with the
// library going down right after an object's pool part was built. This
// executable links the library without its module entry: nothing holds the
// library up, and every test starts and ends with it down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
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
