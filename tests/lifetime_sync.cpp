// The start-up guard in the constructors of the synchronisation classes.
// This executable links the library without its module entry: nothing holds
// the library up, and every test starts and ends with it down.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
#include <new>

#include "FaultInjection.h"
#include "SyncTestUtil.h"

namespace {

// The object under construction whose pool part is about to register its
// clean-up, and the instance that holds the library up until then.
const void* g_pDownAfterPoolPartOf = nullptr;
CApr* g_pHolder = nullptr;

}  // namespace

// The pool part of every object registers a clean-up on its new sub-pool as
// its last step. For the object named in g_pDownAfterPoolPartOf, the library
// goes down right after that registration, before the derived constructor
// runs its own start-up guard.
extern "C" void apr_pool_cleanup_register(apr_pool_t* pPool, const void* pData, apr_status_t (*pfnPlain)(void*),
                                          apr_status_t (*pfnChild)(void*)) {
    using Fn = void (*)(apr_pool_t*, const void*, apr_status_t (*)(void*), apr_status_t (*)(void*));
    static const Fn s_pfnReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "apr_pool_cleanup_register"));
    s_pfnReal(pPool, pData, pfnPlain, pfnChild);
    if (pData != nullptr && pData == g_pDownAfterPoolPartOf) {
        g_pDownAfterPoolPartOf = nullptr;
        delete g_pHolder;
        g_pHolder = nullptr;
    }
}

namespace {

class SyncLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(CApr::InitOK()) << "an earlier test left the library up";
        fault::DisarmAll();
    }
    void TearDown() override { fault::DisarmAll(); }
};

// Builds a TObject with apr_initialize failing with nStatus and expects
// TError carrying that status. bDownAfterPoolPart: the library is up at
// first and goes down once the pool part is built, so that the constructor's
// own start-up guard meets the failure; otherwise the library is down from
// the start and the pool part meets it.
template <class TObject, class TError, class... TArgs>
void ExpectStartUpFailure(bool bDownAfterPoolPart, TArgs... args) {
    const apr_status_t nStatus = APR_EGENERAL;
    alignas(TObject) unsigned char aStorage[sizeof(TObject)];
    if (bDownAfterPoolPart) {
        g_pHolder = new CApr;
        g_pDownAfterPoolPartOf = aStorage;
    }
    fault::Scoped failing("apr_initialize", nStatus);
    EXPECT_EQ(nStatus, synctest::StatusThrownBy<TError>([&] {
                  TObject* pObject = new (aStorage) TObject(args...);
                  pObject->~TObject();
              }));
    EXPECT_EQ(nullptr, g_pDownAfterPoolPartOf) << "the pool part registered no clean-up";
    g_pDownAfterPoolPartOf = nullptr;
    delete g_pHolder;
    g_pHolder = nullptr;
    EXPECT_FALSE(CApr::InitOK());
}

}  // namespace

// The library down and APR failing to start: the pool part throws first.
TEST_F(SyncLifetimeTest, StartUpFailureLeavesThePoolPartAsCAprInitError) {
    ExpectStartUpFailure<CAprThreadMutex, CApr::CInitError>(false);
    ExpectStartUpFailure<CAprProcMutex, CApr::CInitError>(false, nullptr);
    ExpectStartUpFailure<CAprRwLock, CApr::CInitError>(false);
    ExpectStartUpFailure<CAprCondition, CApr::CInitError>(false);
    ExpectStartUpFailure<CAutoResetEvent, CApr::CInitError>(false);
}

// The library goes down after the pool part: the locks convert the failure
// into their own error with the same status; the condition and the event
// pass it on unchanged.
TEST_F(SyncLifetimeTest, StartUpFailureAfterThePoolPartIsConvertedByTheLocks) {
    ExpectStartUpFailure<CAprThreadMutex, CAprLock::CInitError>(true);
    ExpectStartUpFailure<CAprProcMutex, CAprLock::CInitError>(true, nullptr);
    ExpectStartUpFailure<CAprRwLock, CAprRwLock::CInitError>(true);
    ExpectStartUpFailure<CAprCondition, CApr::CInitError>(true);
    ExpectStartUpFailure<CAutoResetEvent, CApr::CInitError>(true);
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
