// Helpers for the execution tests: gates that the test opens, bounded waits
// for conditions that the test controls, and what /proc says about threads.
#ifndef QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/syscall.h>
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

}  // namespace exectest

#endif  // QUARNAPRWRAPPER_TESTS_EXECTESTUTIL_H
