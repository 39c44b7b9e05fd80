// Soak of the synchronisation classes: a million rounds of ping-pong through
// two auto-reset events with nothing lost, and one counter in shared memory
// incremented by several processes under a process mutex with nothing lost.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "ChildTestUtil.h"
#include "SoakTestUtil.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

// Two threads hand the turn to each other through two events; the answering
// side alternates Wait and a Timedwait far longer than the test, which must
// answer true. A lost set leaves both sides waiting until the bound fails
// the test.
TEST(SyncSoakTest, EventPingPongLosesNoSet) {
    const long nRounds = soaktest::Scaled(1000000, 1000);
    CAutoResetEvent ping;
    CAutoResetEvent pong;
    std::atomic<bool> bAbort{false};
    std::atomic<long> nServed{0};
    std::atomic<long> nAnswered{0};
    std::atomic<long> nTimedOut{0};
    const auto start = std::chrono::steady_clock::now();
    soaktest::RunTogether({[&] {
                               for (long i = 0; i < nRounds && !bAbort; ++i) {
                                   ping.Wait();
                                   ++nServed;
                                   pong.SetEvent();
                               }
                           },
                           [&] {
                               for (long i = 0; i < nRounds && !bAbort; ++i) {
                                   ping.SetEvent();
                                   if (i % 2 == 0) {
                                       pong.Wait();
                                   } else if (!pong.Timedwait(3600000)) {
                                       ++nTimedOut;
                                   }
                                   ++nAnswered;
                               }
                           }},
                          [&] {
                              bAbort = true;
                              ping.SetEvent();
                              pong.SetEvent();
                          });
    const double dSeconds = soaktest::SecondsSince(start);
    EXPECT_EQ(nRounds, nServed.load());
    EXPECT_EQ(nRounds, nAnswered.load());
    EXPECT_EQ(0, nTimedOut.load());
    EXPECT_FALSE(ping.Timedwait(0));
    EXPECT_FALSE(pong.Timedwait(0));
    soaktest::Figure("EventRoundsPerSecond", static_cast<double>(nRounds) / dSeconds, "rounds/s");
}

// Four children and the parent increment one plain counter in a shared map,
// each under the process mutex that the children inherited: every increment
// counts.
TEST(SyncSoakTest, CounterSharedByProcessesUnderTheProcessMutexIsExact) {
    const int kChildren = 4;
    const long nEach = soaktest::Scaled(200000, 1000);
    TempDir dir;
    CAprMmap shared((dir / "counter").c_str(), sizeof(long));
    long* pCounter = static_cast<long*>(shared.GetData());
    CAprProcMutex mutex(nullptr);
    // Answers whether every lock and unlock succeeded.
    const auto count = [&] {
        bool bLocked = true;
        for (long i = 0; i < nEach && bLocked; ++i) {
            bLocked = synctest::Acquire(mutex);
            ++*pCounter;
            bLocked = synctest::Release(mutex) && bLocked;
        }
        return bLocked;
    };

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<childtest::CChild>> children;
    for (int i = 0; i < kChildren; ++i) {
        children.push_back(std::make_unique<childtest::CChild>(
            [&](childtest::CReport& report) { report.Expect(count(), "every lock and unlock succeeded"); }));
    }
    EXPECT_TRUE(count());
    const auto deadline = std::chrono::steady_clock::now() + soaktest::Bound();
    bool bAllPassed = true;
    for (const auto& pChild : children) {
        const childtest::COutcome& outcome = pChild->Collect(deadline);
        EXPECT_TRUE(outcome.Passed()) << outcome.Describe();
        bAllPassed = bAllPassed && outcome.Passed();
    }
    const double dSeconds = soaktest::SecondsSince(start);
    if (bAllPassed) {
        EXPECT_EQ((kChildren + 1) * nEach, *pCounter);
    }
    soaktest::Figure("ProcessMutexIncrementsPerSecond", static_cast<double>((kChildren + 1) * nEach) / dSeconds,
                     "increments/s");
}
