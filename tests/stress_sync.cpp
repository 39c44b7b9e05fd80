// Stress tests of the locks and the auto-reset event: exact counts under
// contention, and no SetEvent lost however it meets a waiter.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExecTestUtil.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

using synctest::CHelperThread;
using synctest::CSteps;

namespace {

// Runs nThreads bodies at once and waits for all of them, bounded.
void RunTogether(int nThreads, const std::function<void(int)>& body, const std::function<void()>& release = nullptr) {
    std::vector<std::unique_ptr<CHelperThread>> threads;
    for (int i = 0; i < nThreads; ++i) {
        threads.push_back(std::make_unique<CHelperThread>([&body, i] { body(i); }));
    }
    for (auto& pThread : threads) {
        EXPECT_TRUE(pThread->Join(release));
    }
}

}  // namespace

#if !defined(_WIN32)  // the probe program (exectest::CProbe) is POSIX only
// Four programs started apart, each on three threads (an object of the name,
// a copy of it and a second object of the name), add to one counter in a
// file under the process mutex of one name: every addition counts.
TEST(SyncStressTest, ProcessesCountingUnderANamedMutexLoseNoIncrement) {
    const int kProcesses = 4;
    const long kEach = 2000;
    TempDir dir;
    const std::string file = dir / "counter";
    WriteFile(file, std::string(sizeof(long), '\0'));
    // A name in the shape of a lock-file path, which makes nothing there.
    const std::string name = "/tmp/quarnapr-stress-counter.lock";
    {
        std::vector<std::unique_ptr<exectest::CProbe>> probes;
        for (int i = 0; i < kProcesses; ++i) {
            probes.push_back(std::make_unique<exectest::CProbe>(
                QUARNAPR_TEST_EXEC_PROBE, "count=" + std::to_string(kEach) + ":" + file + ":" + name));
        }
        for (auto& pProbe : probes) {
            EXPECT_EQ(0, pProbe->ExitCode());
        }
    }
    long nCounter = 0;
    const std::string content = ReadFile(file);
    ASSERT_EQ(sizeof nCounter, content.size());
    std::memcpy(&nCounter, content.data(), sizeof nCounter);
    EXPECT_EQ(kProcesses * 3 * kEach, nCounter);
}
#endif

// Several threads increment one plain counter, each through a copy of one
// mutex, bare or through the guard: no increment is lost.
TEST(SyncStressTest, IncrementsUnderTheMutexAndTheGuardAreExact) {
    const int kThreads = 4;
    const struct {
        const char* pszName;
        int nIncrements;
        bool bGuard;
    } aCases[] = {{"Lock/Unlock", 50000, false}, {"CAprMutexLock", 5000, true}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        CAprThreadMutex mutex;
        long nCounter = 0;
        RunTogether(kThreads, [&](int) {
            CAprThreadMutex copy(mutex);
            for (int i = 0; i < c.nIncrements; ++i) {
                if (c.bGuard) {
                    CAprMutexLock guard(copy);
                    ++nCounter;
                } else {
                    synctest::Acquire(copy);
                    ++nCounter;
                    synctest::Release(copy);
                }
            }
        });
        EXPECT_EQ(static_cast<long>(kThreads) * c.nIncrements, nCounter);
    }
}

// Two threads hand the turn to each other through two events. A lost
// SetEvent leaves both waiting; the deadline then fails the test and the
// release lets both threads out.
TEST(SyncStressTest, PingPongThroughTwoEventsLosesNoSet) {
    const int kRounds = 100000;
    CAutoResetEvent ping;
    CAutoResetEvent pong;
    std::atomic<bool> bAbort{false};
    std::atomic<int> nServed{0};
    std::atomic<int> nAnswered{0};
    const auto release = [&] {
        bAbort = true;
        ping.SetEvent();
        pong.SetEvent();
    };
    CHelperThread server([&] {
        for (int i = 0; i < kRounds && !bAbort; ++i) {
            ping.Wait();
            nServed.fetch_add(1);
            pong.SetEvent();
        }
    });
    CHelperThread client([&] {
        for (int i = 0; i < kRounds && !bAbort; ++i) {
            ping.SetEvent();
            pong.Wait();
            nAnswered.fetch_add(1);
        }
    });
    EXPECT_TRUE(client.Join(release));
    EXPECT_TRUE(server.Join(release));
    EXPECT_EQ(kRounds, nServed.load());
    EXPECT_EQ(kRounds, nAnswered.load());
}

// In each round one thread sets the event while the other starts to wait,
// both released at the same moment: the set meets the wait before its look,
// between look and sleep, or asleep. Rounds alternate Wait and a Timedwait
// far longer than the test; a lost set leaves the waiter blocked until the
// deadline fails the test. Every set is taken by its round's wait.
TEST(SyncStressTest, SetRacingTheStartOfAWaitIsNeverLost) {
    const int kRounds = 20000;
    CAutoResetEvent event;
    std::atomic<int> nRound{0};
    std::atomic<bool> bAbort{false};
    int nTimedOut = 0;
    CHelperThread waiter([&] {
        for (int i = 1; i <= kRounds && !bAbort; ++i) {
            nRound.store(i);
            if (i % 2 == 0) {
                event.Wait();
            } else if (!event.Timedwait(3600000)) {
                ++nTimedOut;
            }
        }
    });
    CHelperThread setter([&] {
        for (int i = 1; i <= kRounds && !bAbort; ++i) {
            while (nRound.load() < i && !bAbort) {
                std::this_thread::yield();
            }
            event.SetEvent();
        }
    });
    const auto release = [&] {
        bAbort = true;
        event.SetEvent();
    };
    EXPECT_TRUE(waiter.Join(release));
    EXPECT_TRUE(setter.Join(release));
    EXPECT_EQ(0, nTimedOut);
    EXPECT_FALSE(event.Timedwait(0));
}

// A waiter polls with time-outs of 0 and 1 ms while a setter sets the event
// and waits for an acknowledgement: sets race time-outs all the time. A set
// claimed by a waiter whose wait timed out must still answer true, or the
// setter waits for an acknowledgement that never comes.
TEST(SyncStressTest, SetRacingATimeOutIsNeverLost) {
    const int kRounds = 20000;
    CAutoResetEvent event;
    CAutoResetEvent acknowledged;
    std::atomic<bool> bAbort{false};
    int nReceived = 0;
    CHelperThread waiter([&] {
        for (unsigned long ul = 0; nReceived < kRounds && !bAbort; ul ^= 1) {
            if (event.Timedwait(ul)) {
                ++nReceived;
                acknowledged.SetEvent();
            }
        }
    });
    CHelperThread setter([&] {
        for (int i = 0; i < kRounds && !bAbort; ++i) {
            event.SetEvent();
            acknowledged.Wait();
        }
    });
    const auto release = [&] {
        bAbort = true;
        acknowledged.SetEvent();
    };
    EXPECT_TRUE(setter.Join(release));
    EXPECT_TRUE(waiter.Join(release));
    EXPECT_EQ(kRounds, nReceived);
    EXPECT_FALSE(event.Timedwait(0));
}

// In each round several setters call SetEvent at the same moment while the one
// waiter starts to wait: in Wait, in a Timedwait far longer than the test, or
// in Timedwait(1) again and again until one answers true. The setters race one
// another for the claim, and those that find the waiter claimed or gone
// (timed out) leave the event set. The waiter must get through every round (a
// lost set leaves it waiting until the deadline fails the test); once every
// setter of the round is done, a set left pending is taken, so that each round
// starts idle.
TEST(SyncStressTest, SeveralSettersAtOnceAgainstOneWaiter) {
    const int kSetters = 4;
    const int kRounds = 5000;
    CAutoResetEvent event;
    std::atomic<int> nRound{0};
    std::atomic<int> nSetsDone{0};
    std::atomic<bool> bAbort{false};
    int nTimedOut = 0;
    std::vector<std::unique_ptr<CHelperThread>> setters;
    for (int s = 0; s < kSetters; ++s) {
        setters.push_back(std::make_unique<CHelperThread>([&] {
            for (int i = 1; i <= kRounds && !bAbort; ++i) {
                while (nRound.load() < i && !bAbort) {
                    std::this_thread::yield();
                }
                event.SetEvent();
                nSetsDone.fetch_add(1);
            }
        }));
    }
    CHelperThread waiter([&] {
        for (int i = 1; i <= kRounds && !bAbort; ++i) {
            nRound.store(i);
            if (i % 3 == 0) {
                event.Wait();
            } else if (i % 3 == 1) {
                nTimedOut += event.Timedwait(3600000) ? 0 : 1;
            } else {
                while (!event.Timedwait(1) && !bAbort) {
                }
            }
            while (nSetsDone.load() < i * kSetters && !bAbort) {
                std::this_thread::yield();
            }
            event.Timedwait(0);
        }
    });
    const auto release = [&] {
        bAbort = true;
        event.SetEvent();
    };
    EXPECT_TRUE(waiter.Join(release));
    for (auto& pSetter : setters) {
        EXPECT_TRUE(pSetter->Join(release));
    }
    EXPECT_EQ(0, nTimedOut);
    EXPECT_EQ(kRounds * kSetters, nSetsDone.load());
    EXPECT_FALSE(event.Timedwait(0));
}

// Pool objects on eight threads reuse the sub-pools that their thread gave
// back. A million guards: each thread guards a mutex of its own, every 16th
// time one shared by all inside it, and now and then makes its guard's pool
// grow beyond its first block. The resident memory after them stays within a
// small bound of the memory before them, measured with every thread started
// and warmed up.
TEST(SyncStressTest, MillionGuardsOnEightThreadsKeepMemoryBounded) {
    const int kThreads = 8;
    const int kGuardsEach = 125000;
    CAprThreadMutex shared;
    long nShared = 0;
    CSteps steps(kThreads);
    const auto guardTimes = [&shared, &nShared](CAprThreadMutex& own, int nGuards) {
        for (int i = 1; i <= nGuards; ++i) {
            CAprMutexLock guard(own);
            if (i % 16 == 0) {
                CAprMutexLock sharedGuard(shared);
                ++nShared;
            }
            if (i % 1024 == 0) {
                ASSERT_NE(nullptr, apr_palloc(guard.GetPool(), 64 * 1024));
            }
        }
    };
    std::vector<std::unique_ptr<CHelperThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<CHelperThread>([&] {
            CAprThreadMutex own;
            guardTimes(own, 4096);
            steps.Done();
            if (steps.Await(1)) {
                guardTimes(own, kGuardsEach);
            }
            steps.Done();
            steps.Await(2);
        }));
    }
    const auto release = [&steps] { steps.Open(CSteps::kReleaseAll); };
    const bool bWarm = steps.AllDone(1);
    const long nRssKb = exectest::ProcStatus("VmRSS");
    steps.Open(bWarm ? 1 : CSteps::kReleaseAll);
    const bool bInTime = bWarm && steps.AllDone(2);
    const long nRssGrowthKb = exectest::ProcStatus("VmRSS") - nRssKb;
    steps.Open(bInTime ? 2 : CSteps::kReleaseAll);
    for (auto& pThread : threads) {
        EXPECT_TRUE(pThread->Join(release));
    }
    ASSERT_TRUE(bInTime) << "guards did not finish";
    RecordProperty("VmRSSGrowthKb", static_cast<int>(nRssGrowthKb));
    EXPECT_EQ(kThreads * (4096 / 16 + kGuardsEach / 16), nShared);
    EXPECT_LT(nRssGrowthKb, 32 * 1024) << nRssGrowthKb << " kB more";
}

// Eight threads at once: guards on one shared mutex around a plain counter,
// a ring of events (each thread sets the next thread's and takes its own
// without waiting), and events made on one thread and destroyed on another,
// so that sub-pools move from thread to thread. No increment is lost.
TEST(SyncStressTest, GuardsAndEventsOnEightThreads) {
    const int kThreads = 8;
    const int kRounds = 4000;
    CAprThreadMutex mutex;
    long nCounter = 0;
    std::vector<std::unique_ptr<CAutoResetEvent>> ring;
    std::vector<std::atomic<CAutoResetEvent*>> inboxes(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        ring.push_back(std::make_unique<CAutoResetEvent>());
        inboxes[t] = nullptr;
    }
    RunTogether(kThreads, [&](int t) {
        CAutoResetEvent& mine = *ring[t];
        CAutoResetEvent& nextOne = *ring[(t + 1) % kThreads];
        for (int i = 0; i < kRounds; ++i) {
            {
                CAprMutexLock guard(mutex);
                ++nCounter;
            }
            nextOne.SetEvent();
            (void)mine.Timedwait(0);
            if (i % 8 == 0) {
                delete inboxes[(t + 1) % kThreads].exchange(new CAutoResetEvent);
            }
        }
    });
    for (auto& inbox : inboxes) {
        delete inbox.exchange(nullptr);
    }
    EXPECT_EQ(static_cast<long>(kThreads) * kRounds, nCounter);
}
