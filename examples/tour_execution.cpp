#include <QuarnAprWrapper.h>

#include <atomic>
#include <cstdio>

#include "Tour.h"

namespace {

const int kJobs = 6;

// A worker whose job is one number to square. The caller puts the number in
// before it starts the worker; Run stores the square.
class CSquareWorker : public CAprPooledThread {
public:
    CSquareWorker(CAprCondition& exitCond, std::atomic<int>* pResults)
        : CAprPooledThread(exitCond), m_pResults(pResults) {}
    int m_nJob = 0;

protected:
    void Run() override { m_pResults[m_nJob] = (m_nJob + 1) * (m_nJob + 1); }
    CAprPooledThread* Clone() override { return new CSquareWorker(GetExitCondition(), m_pResults); }

private:
    std::atomic<int>* m_pResults;
};

// Waits until the pool has a free worker, and reserves it.
CAprPooledThread* ReserveWorker(CAprThreadsPool& pool) {
    CAprPooledThread* pWorker = pool.GetIdleThread();
    while (pWorker == nullptr) {
        CApr::Sleep(1);
        pWorker = pool.GetIdleThread();
    }
    return pWorker;
}

}  // namespace

void TourExecution() {
    std::printf("== execution\n");

    std::atomic<int> results[kJobs] = {};
    CAprCondition exitCond;
    CSquareWorker firstWorker(exitCond, results);
    {
        CAprThreadsPool pool(3, exitCond, &firstWorker);
        for (int nJob = 0; nJob < kJobs; ++nJob) {
            CAprPooledThread* pWorker = ReserveWorker(pool);
            static_cast<CSquareWorker*>(pWorker)->m_nJob = nJob;
            pWorker->Start();
        }
        // A worker is free again once its run is over: when all of them can
        // be reserved, every job is done.
        for (int i = 0; i < pool.GetCapacity(); ++i) {
            ReserveWorker(pool);
        }
        pool.Exit();
    }
    std::printf("pool of 3 workers squared 1..%d:", kJobs);
    for (const std::atomic<int>& result : results) {
        std::printf(" %d", result.load());
    }
    std::printf("\n");

    const char* const apszArgs[] = {"/bin/sh", "-c", "exit 3", nullptr};
    CAprProcess child("/bin/sh", apszArgs, nullptr);
    const bool bStarted = child.Start();
    const bool bJoined = child.Join();
    std::printf("child /bin/sh -c \"exit 3\": Start %s, Join %s, exit code %d\n", bStarted ? "true" : "false",
                bJoined ? "true" : "false", child.ExitCode());

    const char* const apszMissing[] = {"/nonexistent/program", nullptr};
    CAprProcess missing(apszMissing[0], apszMissing, nullptr);
    try {
        missing.Start();
    } catch (const CAprProcess::CInitError& e) {
        std::printf("a missing program is not started: status %d\n", e.m_nStatus);
    }
}
