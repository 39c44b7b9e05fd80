// Soak of the pool: a hundred thousand jobs from 64 submitting threads
// through eight workers, each job run exactly once.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "SoakTestUtil.h"

namespace {

// Runs the job that its submitter put into it, counts the job's runs and
// sets the event once the last job has run.
class CJobWorker : public CAprPooledThread {
public:
    CJobWorker(CAprCondition& exitCond, std::vector<std::atomic<int>>& runs, std::atomic<long>& nDone,
               CAutoResetEvent& allDone)
        : CAprPooledThread(exitCond), m_Runs(runs), m_nDone(nDone), m_AllDone(allDone) {}
    // Written by the submitter that reserved the worker, before its Start.
    long m_nJob = -1;

protected:
    void Run() override {
        ++m_Runs[static_cast<size_t>(m_nJob)];
        if (++m_nDone == static_cast<long>(m_Runs.size())) {
            m_AllDone.SetEvent();
        }
    }
    CAprPooledThread* Clone() override { return new CJobWorker(GetExitCondition(), m_Runs, m_nDone, m_AllDone); }

private:
    std::vector<std::atomic<int>>& m_Runs;
    std::atomic<long>& m_nDone;
    CAutoResetEvent& m_AllDone;
};

}  // namespace

TEST(ExecutionSoakTest, JobsFromManySubmittersRunExactlyOnce) {
    const int kSubmitters = 64;
    const int kWorkers = 8;
    const long nJobs = soaktest::Scaled(100000, 1000);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(nJobs));
    std::atomic<long> nDone{0};
    CAutoResetEvent allDone;
    CAprCondition exitCond;
    CJobWorker worker(exitCond, runs, nDone, allDone);
    CAprThreadsPool pool(kWorkers, exitCond, &worker);

    std::atomic<long> nNext{0};
    std::atomic<bool> bAbort{false};
    std::atomic<long> nRefused{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> submitters;
    for (int i = 0; i < kSubmitters; ++i) {
        submitters.push_back([&] {
            for (long nJob = nNext++; nJob < nJobs && !bAbort; nJob = nNext++) {
                CAprPooledThread* pWorker = nullptr;
                // Every worker may be busy or reserved: back off a little
                // and ask again.
                while ((pWorker = pool.GetIdleThread()) == nullptr) {
                    if (bAbort) {
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                static_cast<CJobWorker*>(pWorker)->m_nJob = nJob;
                if (!pWorker->Start()) {
                    ++nRefused;
                }
            }
        });
    }
    soaktest::RunTogether(submitters, [&] { bAbort = true; });
    const bool bAllRan = allDone.Timedwait(static_cast<unsigned long>(soaktest::Bound().count()) * 1000);
    const double dSeconds = soaktest::SecondsSince(start);
    pool.Exit();

    EXPECT_TRUE(bAllRan) << nDone << " of " << nJobs << " jobs ran";
    EXPECT_EQ(0, nRefused.load());
    long nWrong = 0;
    for (long nJob = 0; nJob < nJobs; ++nJob) {
        const int nRuns = runs[static_cast<size_t>(nJob)];
        if (nRuns != 1 && ++nWrong <= 10) {
            ADD_FAILURE() << "job " << nJob << " ran " << nRuns << " times";
        }
    }
    EXPECT_EQ(0, nWrong);
    soaktest::Figure("PoolJobsPerSecond", static_cast<double>(nJobs) / dSeconds, "jobs/s");
}
