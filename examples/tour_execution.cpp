#include <QuarnAprWrapper.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "Tour.h"

namespace {

const int kJobs = 6;

// A thread whose job is one sum; Run leaves the result in the object.
class CSumThread : public CAprThread {
public:
    explicit CSumThread(int nUpTo) : m_nUpTo(nUpTo) {}
    int m_nSum = 0;

protected:
    void Run() override {
        for (int i = 1; i <= m_nUpTo; ++i) {
            m_nSum += i;
        }
    }

private:
    int m_nUpTo;
};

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

    {
        CSumThread sum(100);
        sum.Start();
        // After Run the thread still takes its exit step on the object, so the
        // object goes only after Join: Start, Join, then destroy. (Join
        // answers false when the thread had ended already; it has then.)
        sum.Join();
        std::printf("thread summed 1..100: %d\n", sum.m_nSum);
    }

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
        // Exit waits until every worker has taken its exit; only then do the
        // workers go (the clones with the pool, the first worker after it).
        pool.Exit();
    }
    std::printf("pool of 3 workers squared 1..%d:", kJobs);
    for (const std::atomic<int>& result : results) {
        std::printf(" %d", result.load());
    }
    std::printf("\n");

    // Ready-made workers take std::function jobs: no subclass, no cast.
    // Submit waits for a free worker (here up to 5 s) and answers whether the
    // job was accepted; a job refused is destroyed unrun.
    std::atomic<int> cubes[kJobs] = {};
    CAprCondition jobsExitCond;
    CAprFunctionThread jobWorker(jobsExitCond);
    {
        CAprThreadsPool jobs(3, jobsExitCond, &jobWorker);
        int nAccepted = 0;
        for (int nJob = 0; nJob < kJobs; ++nJob) {
            std::atomic<int>* pCube = &cubes[nJob];
            const int n = nJob + 1;
            nAccepted += jobs.Submit([pCube, n] { *pCube = n * n * n; }, 5000) ? 1 : 0;
        }
        // Every accepted job has run once WaitIdle returns.
        jobs.WaitIdle();
        jobs.Exit();
        // After the exit the pool takes no more jobs.
        const bool bAfterExit = jobs.Submit([] {});
        std::printf("pool of 3 function workers took %d jobs, cubed 1..%d:", nAccepted, kJobs);
        for (const std::atomic<int>& cube : cubes) {
            std::printf(" %d", cube.load());
        }
        std::printf("; after Exit Submit answers %s\n", bAfterExit ? "true" : "false");
    }

    // A child that exits with code 3, through the system's command shell.
#if defined(_WIN32)
    const char* const apszArgs[] = {"cmd.exe", "/c", "exit 3", nullptr};
    const char* const pszShell = "C:\\Windows\\System32\\cmd.exe";
#else
    const char* const apszArgs[] = {"/bin/sh", "-c", "exit 3", nullptr};
    const char* const pszShell = "/bin/sh";
#endif
    CAprProcess child(pszShell, apszArgs, nullptr);
    const bool bStarted = child.Start();
    const bool bJoined = child.Join();
    std::printf("child %s %s \"exit 3\": Start %s, Join %s, exit code %d\n", apszArgs[0], apszArgs[1],
                bStarted ? "true" : "false", bJoined ? "true" : "false", child.ExitCode());

#if !defined(_WIN32)
    // Process control, shown with a POSIX shell: the child's output through a
    // pipe, read before the Join (a child that writes more than a pipe holds
    // waits for the reader), its process id, and a Join with a time limit.
    const char* const apszList[] = {"/bin/sh", "-c", "echo pid $$; ls /", nullptr};
    CAprProcess lister("/bin/sh", apszList, nullptr);
    lister.SetStdout(CAprProcess::STREAM_PIPE);
    lister.SetStderr(CAprProcess::STREAM_NULL);
    lister.SetWorkingFolder("/");
    if (lister.Start()) {
        std::string output;
        lister.ReadOutput(output);
        const bool bEnded = lister.Join(5000);
        std::printf("child %ld wrote %zu bytes, the first line \"%s\"; joined within 5 s: %s\n",
                    static_cast<long>(lister.Pid()), output.size(), output.substr(0, output.find('\n')).c_str(),
                    bEnded ? "yes" : "no");
    }

    // A child that would run for a minute: the timed Join gives up, Kill ends
    // it, and the Join after it collects it.
    const char* const apszSleeper[] = {"/bin/sh", "-c", "exec sleep 60", nullptr};
    CAprProcess sleeper("/bin/sh", apszSleeper, nullptr);
    if (sleeper.Start() && !sleeper.Join(100)) {
        sleeper.Kill(SIGTERM);
        sleeper.Join();
        std::printf("a child still running after 100 ms was ended: signal %d (%s)\n", sleeper.ExitCode(),
                    sleeper.Signaled() ? "killed" : "exited");
    }
#endif

    const char* const apszMissing[] = {"/nonexistent/program", nullptr};
    CAprProcess missing(apszMissing[0], apszMissing, nullptr);
    try {
        missing.Start();
    } catch (const CAprProcess::CInitError& e) {
        std::printf("a missing program is not started: %s\n", e.what());
    }
}
