// Stress for the execution classes: thousands of jobs from several submitting
// threads through one pool, starts racing with the pool's exit, churn of
// threads and workers that must leave no thread, stack or memory behind,
// processes that exit while a detached thread of the library is ending, and
// children started with pipes from several threads at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ExecTestUtil.h"
#include "Sanitizers.h"

using exectest::WaitUntil;

namespace {

// Runs the job that the submitter put into it: counts the job's runs.
class JobWorker : public CAprPooledThread {
public:
    JobWorker(CAprCondition& exitCond, std::vector<std::atomic<int>>& runs)
        : CAprPooledThread(exitCond), m_Runs(runs) {}
    // Written by the submitter that reserved the worker, before its Start.
    int m_nJob = -1;

protected:
    void Run() override { ++m_Runs[static_cast<size_t>(m_nJob)]; }
    CAprPooledThread* Clone() override { return new JobWorker(GetExitCondition(), m_Runs); }

private:
    std::vector<std::atomic<int>>& m_Runs;
};

}  // namespace

TEST(ExecutionStressTest, ThousandsOfJobsFromSeveralSubmittersRunExactlyOnce) {
    const int kSubmitters = 4;
    const int kJobsEach = 1000;
    const int kJobs = kSubmitters * kJobsEach;
    std::vector<std::atomic<int>> runs(kJobs);
    CAprCondition exitCond;
    JobWorker worker(exitCond, runs);
    CAprThreadsPool pool(8, exitCond, &worker);

    std::atomic<bool> bStuck{false};
    std::vector<std::thread> submitters;
    for (int nSubmitter = 0; nSubmitter < kSubmitters; ++nSubmitter) {
        submitters.emplace_back([&, nSubmitter] {
            for (int i = 0; i < kJobsEach && !bStuck; ++i) {
                CAprPooledThread* pWorker = nullptr;
                // Every worker may be busy or reserved for a while.
                if (!WaitUntil([&] { return (pWorker = pool.GetIdleThread()) != nullptr; })) {
                    bStuck = true;
                    return;
                }
                static_cast<JobWorker*>(pWorker)->m_nJob = nSubmitter * kJobsEach + i;
                if (!pWorker->Start()) {
                    bStuck = true;
                }
            }
        });
    }
    for (std::thread& submitter : submitters) {
        submitter.join();
    }
    ASSERT_FALSE(bStuck);
    // A worker is free again only after its run, so all runs are done once
    // every worker can be reserved.
    std::vector<CAprPooledThread*> reserved;
    EXPECT_TRUE(WaitUntil([&] {
        for (CAprPooledThread* p = pool.GetIdleThread(); p != nullptr; p = pool.GetIdleThread()) {
            reserved.push_back(p);
        }
        return reserved.size() == 8;
    }));
    pool.Exit();

    int nWrong = 0;
    for (int nJob = 0; nJob < kJobs; ++nJob) {
        if (runs[static_cast<size_t>(nJob)] != 1) {
            ++nWrong;
            ADD_FAILURE() << "job " << nJob << " ran " << runs[static_cast<size_t>(nJob)] << " times";
            if (nWrong > 10) {
                break;
            }
        }
    }
}

// Starts raced with the pool's exit: 81 of 168,115 accepted jobs used to
// be dropped. Every Start that answered true must have its run, once.
TEST(ExecutionStressTest, EveryJobAcceptedWhileThePoolExitsRunsExactlyOnce) {
    const int kRounds = 20;
    const int kSubmitters = 3;
    const int kJobsBeforeExit = 200;
    const int kMaxJobs = 1 << 16;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        std::vector<std::atomic<int>> runs(kMaxJobs);
        std::vector<std::atomic<bool>> accepted(kMaxJobs);
        CAprCondition exitCond;
        JobWorker worker(exitCond, runs);
        CAprThreadsPool pool(4, exitCond, &worker);
        std::atomic<int> nNextJob{0};
        std::atomic<bool> bExited{false};
        std::vector<std::thread> submitters;
        for (int i = 0; i < kSubmitters; ++i) {
            submitters.emplace_back([&] {
                // Until the first refused start, which the exit brings.
                for (;;) {
                    CAprPooledThread* pWorker = pool.GetIdleThread();
                    if (pWorker == nullptr) {
                        if (bExited) {
                            return;
                        }
                        std::this_thread::yield();
                        continue;
                    }
                    const int nJob = nNextJob++;
                    if (nJob >= kMaxJobs) {
                        return;
                    }
                    static_cast<JobWorker*>(pWorker)->m_nJob = nJob;
                    if (!pWorker->Start()) {
                        return;
                    }
                    accepted[static_cast<size_t>(nJob)] = true;
                }
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return nNextJob >= kJobsBeforeExit; }));
        pool.Exit();
        bExited = true;
        for (std::thread& submitter : submitters) {
            submitter.join();
        }
        // Exit waited for every run in progress.
        int nWrong = 0;
        for (int nJob = 0; nJob < nNextJob && nJob < kMaxJobs && nWrong < 10; ++nJob) {
            const int nExpected = accepted[static_cast<size_t>(nJob)] ? 1 : 0;
            if (runs[static_cast<size_t>(nJob)] != nExpected) {
                ++nWrong;
                ADD_FAILURE() << "round " << nRound << ": job " << nJob << (nExpected ? " accepted" : " refused")
                              << ", ran " << runs[static_cast<size_t>(nJob)] << " times";
            }
        }
        ASSERT_EQ(0, nWrong);
    }
}

namespace {

class ChurnThread : public CAprThread {
public:
    ChurnThread() : CAprThread(0) {}
    int State() const { return m_nState; }
    std::atomic<int> m_nRuns{0};

protected:
    void Run() override { ++m_nRuns; }
};

using exectest::IdleWorker;

enum class Churn { Joined, EndedUnjoined, Worker };

void ChurnOnce(Churn eMode, CAprCondition& exitCond) {
    switch (eMode) {
        case Churn::Joined: {
            ChurnThread thread;
            ASSERT_TRUE(thread.Start());
            // The answer depends on whether the thread ended first; either
            // way the thread is reaped.
            thread.Join();
            break;
        }
        case Churn::EndedUnjoined: {
            ChurnThread thread;
            ASSERT_TRUE(thread.Start());
            ASSERT_TRUE(WaitUntil([&] { return thread.State() == 2; }));
            break;
        }
        case Churn::Worker: {
            IdleWorker worker(exitCond);
            break;
        }
    }
}

class ExecutionChurnTest : public ::testing::TestWithParam<Churn> {};

}  // namespace

// An unreaped thread keeps its stack mapped (megabytes of address space) and
// its memory; a thread left running shows in the thread count.
TEST_P(ExecutionChurnTest, ManyThreadsLeaveNoThreadOrMemoryBehind) {
    const int kRounds = 400;
    CAprCondition exitCond;
    // Warm up the allocators and the stack cache first.
    for (int i = 0; i < 20; ++i) {
        ChurnOnce(GetParam(), exitCond);
    }
    const long nThreads = exectest::ProcStatus("Threads");
    const long nRssKb = exectest::ProcStatus("VmRSS");
    const long nSizeKb = exectest::ProcStatus("VmSize");
    ASSERT_GT(nThreads, 0);

    for (int i = 0; i < kRounds; ++i) {
        ChurnOnce(GetParam(), exitCond);
        if (HasFatalFailure()) {
            return;
        }
    }
    // A joined thread may still be leaving the kernel for a moment.
    EXPECT_TRUE(WaitUntil([&] { return exectest::ProcStatus("Threads") == nThreads; }))
        << exectest::ProcStatus("Threads") << " threads, " << nThreads << " before";
    const long nRssGrowthKb = exectest::ProcStatus("VmRSS") - nRssKb;
    const long nSizeGrowthKb = exectest::ProcStatus("VmSize") - nSizeKb;
    RecordProperty("VmRSSGrowthKb", static_cast<int>(nRssGrowthKb));
    RecordProperty("VmSizeGrowthKb", static_cast<int>(nSizeGrowthKb));
    // Generous: kRounds unreaped stacks would take gigabytes of address space.
    EXPECT_LT(nSizeGrowthKb, 512 * 1024);
    EXPECT_LT(nRssGrowthKb, 64 * 1024);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExecutionChurnTest,
                         ::testing::Values(Churn::Joined, Churn::EndedUnjoined, Churn::Worker),
                         [](const ::testing::TestParamInfo<Churn>& info) {
                             switch (info.param) {
                                 case Churn::Joined:
                                     return "Joined";
                                 case Churn::EndedUnjoined:
                                     return "EndedUnjoined";
                                 case Churn::Worker:
                                     return "Worker";
                             }
                             return "Unknown";
                         });

#if !defined(_WIN32)  // the probe program and descriptor flags are POSIX only
// A detached thread's object kept alive for good, its thread still ending
// while main returns: 18 of 300 such processes used to die with SIGSEGV (the
// library's shut-down destroyed the global pool while the thread's exit step
// destroyed its own pool inside it).
TEST(ExecutionStressTest, ProcessExitsCleanlyWhileADetachedThreadIsEnding) {
    const int kRuns = 200;
    // The probe gets the caller's environment (the sanitizers' options
    // included) and its mode. ThreadSanitizer would wait a second at exit
    // for other threads, which would let the detached thread finish first.
    const std::string tsanOptions = "TSAN_OPTIONS=";
    std::vector<std::string> strings{"QUARNAPR_PROBE=detached-exit", tsanOptions + "atexit_sleep_ms=0"};
    for (char** ppszEntry = environ; *ppszEntry != nullptr; ++ppszEntry) {
        if (tsanOptions.compare(0, tsanOptions.size(), *ppszEntry, tsanOptions.size()) == 0) {
            strings[1] = std::string(*ppszEntry) + ":atexit_sleep_ms=0";
        } else {
            strings.emplace_back(*ppszEntry);
        }
    }
    std::vector<const char*> env;
    for (const std::string& entry : strings) {
        env.push_back(entry.c_str());
    }
    env.push_back(nullptr);
    const char* const apszArgs[] = {QUARNAPR_TEST_EXEC_PROBE, nullptr};
    int nBad = 0;
    for (int i = 0; i < kRuns && nBad < 3; ++i) {
        CAprProcess probe(QUARNAPR_TEST_EXEC_PROBE, apszArgs, env.data());
        ASSERT_TRUE(probe.Start());
        ASSERT_TRUE(probe.Join());
        if (probe.ExitCode() != 0) {
            ++nBad;
            ADD_FAILURE() << "run " << i << " ended with " << probe.ExitCode()
                          << " (an exit code, or the number of the signal that ended it)";
        }
    }
}

namespace {

// The lines of the probe's "fds" mode, by descriptor: what each refers to.
std::map<int, std::string> ParseDescriptors(const std::string& listed) {
    std::map<int, std::string> descriptors;
    std::istringstream lines(listed);
    int nFd = -1;
    std::string target;
    while (lines >> nFd >> target) {
        descriptors[nFd] = target;
    }
    return descriptors;
}

}  // namespace

// Children started from several threads at once, each with a stdin and a
// stdout pipe: every end the library opens is close-on-exec from its
// creation, so a child holds no other child's pipe end. Each child lists the
// descriptors it has: above its standard streams, only those that the test
// process itself lets every child inherit. In a build with the sanitizers'
// type check a child may also hold one of the pipes that the check opens for
// a moment in any thread; never one of another child's pipes.
TEST(ExecutionStressTest, ChildrenStartedAtOnceWithPipesEachHoldOnlyTheirOwn) {
    const int kThreads = 4;
    const int kChildren = 50;
    std::set<int> inherited;
    for (int nFd = 3; nFd < 1024; ++nFd) {
        const int nFlags = ::fcntl(nFd, F_GETFD);
        if (nFlags >= 0 && (nFlags & FD_CLOEXEC) == 0) {
            inherited.insert(nFd);
        }
    }
    const char* const apszEnv[] = {"QUARNAPR_PROBE=fds", nullptr};
    std::mutex resultsMutex;
    std::vector<std::string> failures;
    std::set<std::string> childPipes;  // every child's stdin and stdout
    std::vector<std::string> unasked;  // what a child held beyond those inherited
    std::vector<std::unique_ptr<synctest::CHelperThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<synctest::CHelperThread>([&] {
            for (int i = 0; i < kChildren; ++i) {
                CAprProcess child(QUARNAPR_TEST_EXEC_PROBE, nullptr, apszEnv);
                child.SetStdin(CAprProcess::STREAM_PIPE);
                child.SetStdout(CAprProcess::STREAM_PIPE);
                std::string listed;
                const bool bRan = child.Start() && child.ReadOutput(listed) && child.Join();
                const std::map<int, std::string> descriptors = ParseDescriptors(listed);
                std::lock_guard<std::mutex> hold(resultsMutex);
                if (!bRan || child.ExitCode() != 0 || descriptors.count(0) == 0 || descriptors.count(1) == 0) {
                    failures.push_back("ran " + std::to_string(bRan) + ", exit code " +
                                       std::to_string(child.ExitCode()) + ", listed:\n" + listed);
                    continue;
                }
                childPipes.insert(descriptors.at(0));
                childPipes.insert(descriptors.at(1));
                for (const auto& entry : descriptors) {
                    if (entry.first > 2 && inherited.count(entry.first) == 0) {
                        unasked.push_back(std::to_string(entry.first) + " " + entry.second);
                    }
                }
            }
        }));
    }
    for (const auto& pThread : threads) {
        EXPECT_TRUE(pThread->Join());
    }
    EXPECT_EQ(std::vector<std::string>{}, failures);
    for (const std::string& descriptor : unasked) {
        const std::string target = descriptor.substr(descriptor.find(' ') + 1);
        EXPECT_EQ(0U, childPipes.count(target)) << "a child held another child's pipe: " << descriptor;
        if (!UndefinedBehaviorSanitizerChecksTypes()) {
            ADD_FAILURE() << "a child held a descriptor it was not given: " << descriptor;
        }
    }
}
#endif
