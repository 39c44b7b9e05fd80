// Helpers for the execution tests: gates that the test opens, bounded waits
// for conditions that the test controls, what /proc says about threads, and
// the probe program started on pipes.
#ifndef QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "SyncTestUtil.h"

namespace exectest {

// The bound for anything that is to happen soon; generous for sanitizer
// builds on small, busy machines. A test that reaches it fails.
constexpr std::chrono::milliseconds kPatience{30000};

// Polls pred until it holds or the bound is reached; answers whether it held.
template <class TPred>
bool WaitUntil(TPred pred, std::chrono::milliseconds bound = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The status carried by the exception that a call throws.
using synctest::StatusThrownBy;

// A gated section for code under test: the n-th Pass waits until the test has
// released n passes (or opened the turnstile for good). Counts the passes.
class Turnstile {
public:
    // Answers false when the bound passed before the release came.
    bool Pass() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        const int nMine = ++m_nEntered;
        m_Cond.notify_all();
        return m_Cond.wait_for(lock, kPatience, [&] { return m_nReleased >= nMine; });
    }
    void Release(int nCount = 1) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_nReleased += nCount;
        m_Cond.notify_all();
    }
    void Open() { Release(INT_MAX / 2); }
    bool WaitEntered(int nCount) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cond.wait_for(lock, kPatience, [&] { return m_nEntered >= nCount; });
    }
    int Entered() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nEntered;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    int m_nEntered = 0;
    int m_nReleased = 0;
};

// Opens a turnstile when the scope ends, so that code under test never waits
// on it while the objects that run that code are destroyed after a failure.
class OpenAtEnd {
public:
    explicit OpenAtEnd(Turnstile& turnstile) : m_Turnstile(turnstile) {}
    ~OpenAtEnd() { m_Turnstile.Open(); }
    OpenAtEnd(const OpenAtEnd&) = delete;
    OpenAtEnd& operator=(const OpenAtEnd&) = delete;

private:
    Turnstile& m_Turnstile;
};

// While it exists, apr_thread_join calls on the creating thread run as usual
// and the exit status that each hands back is recorded.
class JoinedStatus {
public:
    JoinedStatus() : m_Recording("apr_thread_join", APR_SUCCESS, Recording()) { Status() = -1; }
    // The exit status of the last join; -1 before any.
    apr_status_t Last() const { return Status(); }

private:
    static std::atomic<apr_status_t>& Status() {
        static std::atomic<apr_status_t> s_nStatus{-1};
        return s_nStatus;
    }
    static void Record(void* pRetval) { Status() = *static_cast<apr_status_t*>(pRetval); }
    static fault::Options Recording() {
        fault::Options options;
        options.nTimes = -1;
        options.bCallThrough = true;
        options.pfnAfterCall = &Record;
        return options;
    }
    fault::Scoped m_Recording;
};

// A field of /proc/self/status ("Threads", "VmRSS" in kB, ...); -1 if absent.
inline long ProcStatus(const char* pszField) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(pszField) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

#if defined(_WIN32)
// The system's id of the calling thread.
inline long KernelThreadId() {
    return static_cast<long>(::GetCurrentThreadId());
}

// True once the thread with that id has ended (or its id names no thread).
inline bool WaitThreadGone(long nTid) {
    HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(nTid));
    if (hThread == nullptr) {
        return true;
    }
    const bool bGone = ::WaitForSingleObject(hThread, static_cast<DWORD>(kPatience.count())) == WAIT_OBJECT_0;
    ::CloseHandle(hThread);
    return bGone;
}
#else
// The kernel's id of the calling thread.
inline long KernelThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// True once the thread with that kernel id has left the process entirely.
inline bool WaitThreadGone(long nTid) {
    const std::string path = "/proc/self/task/" + std::to_string(nTid);
    return WaitUntil([&] { return ::access(path.c_str(), F_OK) != 0; });
}
#endif

// A thread whose run does nothing.
class IdleThread : public CAprThread {
protected:
    void Run() override {}
};

// A pooled worker whose runs do nothing; its clones are the same.
class IdleWorker : public CAprPooledThread {
public:
    explicit IdleWorker(CAprCondition& exitCond) : CAprPooledThread(exitCond) {}

protected:
    void Run() override {}
    CAprPooledThread* Clone() override { return new IdleWorker(GetExitCondition()); }
};

// A thread whose run passes a turnstile of the test's.
class GatedThread : public CAprThread {
public:
    explicit GatedThread(Turnstile& gate) : m_Gate(gate) {}

protected:
    void Run() override { (void)m_Gate.Pass(); }

private:
    Turnstile& m_Gate;
};

// A pooled worker whose runs pass a turnstile of the test's; its clones pass
// the same one.
class GatedWorker : public CAprPooledThread {
public:
    GatedWorker(CAprCondition& exitCond, Turnstile& gate) : CAprPooledThread(exitCond), m_Gate(gate) {}

protected:
    void Run() override { (void)m_Gate.Pass(); }
    CAprPooledThread* Clone() override { return new GatedWorker(GetExitCondition(), m_Gate); }

private:
    Turnstile& m_Gate;
};

#if !defined(_WIN32)  // posix_spawn, pipes and waitpid: POSIX only
// The probe program (tests/extra/exec_probe.cpp, whose path the test is
// given) in the mode given, started with this process's environment and with
// its standard input and output on pipes of the test's. Killed and waited
// for when it goes, at the latest.
class CProbe {
public:
    CProbe(const char* pszProgram, const std::string& mode) {
        int aIn[2] = {-1, -1};
        int aOut[2] = {-1, -1};
        if (pipe2(aIn, O_CLOEXEC) != 0 || pipe2(aOut, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> strings{"QUARNAPR_PROBE=" + mode};
        for (char** ppszEntry = environ; *ppszEntry != nullptr; ++ppszEntry) {
            strings.emplace_back(*ppszEntry);
        }
        std::vector<char*> env;
        for (std::string& entry : strings) {
            env.push_back(&entry[0]);
        }
        env.push_back(nullptr);
        std::string program = pszProgram;
        char* apszArgs[] = {&program[0], nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, aIn[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, aOut[1], STDOUT_FILENO);
        if (posix_spawn(&m_pid, pszProgram, &actions, nullptr, apszArgs, env.data()) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(aIn[0]);
        close(aOut[1]);
        m_fdIn = aIn[1];
        m_fdOut = aOut[0];
    }
    ~CProbe() {
        Kill();
        (void)WaitStatus();
        EndInput();
        if (m_fdOut != -1) {
            close(m_fdOut);
        }
    }
    CProbe(const CProbe&) = delete;
    CProbe& operator=(const CProbe&) = delete;

    // Whether the probe wrote cByte next, within the deadline.
    bool Reads(char cByte) {
        char cRead = 0;
        pollfd entry = {m_fdOut, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(kPatience.count())) == 1 && read(m_fdOut, &cRead, 1) == 1 &&
               cRead == cByte;
    }
    void EndInput() {
        if (m_fdIn != -1) {
            close(m_fdIn);
            m_fdIn = -1;
        }
    }
    void Kill() {
        if (m_pid > 0 && !m_bEnded) {
            kill(m_pid, SIGKILL);
        }
    }
    // waitpid's status, the probe waited for at most the test's patience
    // (then killed); -1 for a probe that did not start.
    int WaitStatus() {
        if (m_pid <= 0) {
            return -1;
        }
        if (!m_bEnded) {
            m_bEnded = WaitUntil([this] { return waitpid(m_pid, &m_nStatus, WNOHANG) == m_pid; });
            if (!m_bEnded) {
                kill(m_pid, SIGKILL);
                m_bEnded = waitpid(m_pid, &m_nStatus, 0) == m_pid;
                m_nStatus = -1;
            }
        }
        return m_nStatus;
    }
    // The exit code; -1 for a probe that did not exit by itself.
    int ExitCode() {
        const int nStatus = WaitStatus();
        return nStatus != -1 && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_fdIn = -1;
    int m_fdOut = -1;
    bool m_bEnded = false;
    int m_nStatus = -1;
};
#endif

}  // namespace exectest

#endif  // QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H
