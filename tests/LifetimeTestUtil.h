// Helpers of the lifetime tests, which link the library without its module
// entry: taking the library down in the middle of a constructor.
#ifndef QUARNAPRWRAPPER_TESTS_LIFETIMETESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_LIFETIMETESTUTIL_H

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
#include <new>

#include "FaultInjection.h"
#include "SyncTestUtil.h"

namespace lifetimetest {

// Every lifetime test starts and ends with the library down and no fault
// armed; the call counts start from zero.
class LibraryDownTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(CApr::InitOK()) << "an earlier test left the library up";
        fault::DisarmAll();
        fault::ResetCounts();
    }
    void TearDown() override { fault::DisarmAll(); }
};

// The instance that holds the library up until the chosen moment.
inline CApr*& Holder() {
    static CApr* s_pHolder = nullptr;
    return s_pHolder;
}

inline void TakeDown() {
    delete Holder();
    Holder() = nullptr;
}

// Brings the library up now and takes it down right after the pool part of
// the object being built at pObject has registered its clean-up (the pool
// part's last step), before the derived constructor runs its own start-up
// guard.
inline void GoDownAfterPoolPartOf(void* pObject) {
    Holder() = new CApr;
    fault::AfterCleanupRegistration(pObject, &TakeDown);
}

// True when the library went down at that moment. Either way nothing is
// pending afterwards and the holding instance is gone.
inline bool WentDownAfterPoolPart() {
    const bool bWentDown = !fault::CleanupActionPending();
    fault::CancelCleanupAction();
    TakeDown();
    return bWentDown;
}

// Builds a TObject at pStorage and destroys it again; answers the status of
// the TError that leaves the constructor (synctest::kNothingThrown when none
// does).
template <class TObject, class TError, class... TArgs>
apr_status_t StatusOfBuildingAt(void* pStorage, TArgs&... args) {
    return synctest::StatusThrownBy<TError>([&] {
        TObject* pObject = new (pStorage) TObject(args...);
        pObject->~TObject();
    });
}

// Runs check in a child on the storage for a TObject, with the library
// brought up now and taken down right after the pool part of the object that
// check builds there; the call counts start from zero at that point. check
// answers whether the object behaved; the child's exit code says whether it
// did and whether the library went down at that moment. A child, because the
// instance that a constructor's start-up guard creates stays for good.
template <class TObject, class TCheck>
void ExpectInChildGoingDownAfterPoolPart(TCheck check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alignas(TObject) unsigned char aStorage[sizeof(TObject)];
            GoDownAfterPoolPartOf(aStorage);
            fault::ResetCounts();
            const bool bBehaved = check(static_cast<void*>(aStorage));
            std::exit(WentDownAfterPoolPart() && bBehaved ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The library goes down right after the pool part of a TObject and its own
// start-up guard brings it up again. The object's sub-pool went with the old
// global pool, so TError with APR_ENOPOOL must leave the constructor rather
// than APR being handed a null pool.
template <class TObject, class TError, class... TArgs>
void ExpectNoPoolAfterRestart(TArgs... args) {
    ExpectInChildGoingDownAfterPoolPart<TObject>([&](void* pStorage) {
        return StatusOfBuildingAt<TObject, TError>(pStorage, args...) == APR_ENOPOOL && CApr::InitOK();
    });
}

// Builds a TObject with apr_initialize failing and expects TError carrying
// that status. bDownAfterPoolPart: the library is up at first and goes down
// once the pool part is built, so that what the constructor runs after its
// pool part (its own start-up guard, a member's pool part) meets the failure;
// otherwise the library is down from the start and the pool part meets it.
// The library is down afterwards either way.
template <class TObject, class TError, class... TArgs>
void ExpectStartUpFailure(bool bDownAfterPoolPart, TArgs... args) {
    const apr_status_t nStatus = APR_EGENERAL;
    alignas(TObject) unsigned char aStorage[sizeof(TObject)];
    if (bDownAfterPoolPart) {
        GoDownAfterPoolPartOf(aStorage);
    }
    fault::Scoped failing("apr_initialize", nStatus);
    try {
        TObject* pObject = new (aStorage) TObject(args...);
        pObject->~TObject();
        ADD_FAILURE() << "nothing thrown";
    } catch (const TError& e) {
        EXPECT_EQ(nStatus, e.m_nStatus);
    }
    if (bDownAfterPoolPart) {
        EXPECT_TRUE(WentDownAfterPoolPart()) << "the pool part registered no clean-up";
    }
    EXPECT_FALSE(CApr::InitOK());
}

}  // namespace lifetimetest

#endif  // QUARNAPRWRAPPER_TESTS_LIFETIMETESTUTIL_H
