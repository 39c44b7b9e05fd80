// Helpers for the synchronisation tests: work on another thread under a
// bounded wait, and lock calls kept out of the compile-time lock analysis.
#ifndef QUARNAPRWRAPPER_TESTS_SYNCTESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_SYNCTESTUTIL_H

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace synctest {

// How long a test waits for another thread before it fails: generous, for
// sanitizer builds on a busy machine with few cores.
constexpr std::chrono::seconds kDeadline(60);

// Runs a body on a thread of its own. Join waits at most kDeadline; on
// time-out the test fails, release() runs to free whatever the body waits on,
// and the thread gets one more deadline. A body that still does not end
// aborts the run, so that a hang fails instead of blocking.
class CHelperThread {
public:
    explicit CHelperThread(std::function<void()> body)
        : m_done(m_finished.get_future()), m_thread([this, body = std::move(body)] {
              body();
              m_finished.set_value();
          }) {}
    ~CHelperThread() { Join(); }
    CHelperThread(const CHelperThread&) = delete;
    CHelperThread& operator=(const CHelperThread&) = delete;

    // Whether the body has ended, waiting for it at most timeout.
    bool EndsWithin(std::chrono::milliseconds timeout) const {
        return m_done.wait_for(timeout) == std::future_status::ready;
    }

    // Answers whether the body ended within the deadline.
    bool Join(const std::function<void()>& release = nullptr) {
        if (!m_thread.joinable()) {
            return true;
        }
        const bool bInTime = EndsWithin(kDeadline);
        if (!bInTime) {
            ADD_FAILURE() << "helper thread did not end within " << kDeadline.count() << " s";
            if (release) {
                release();
            }
            if (!EndsWithin(kDeadline)) {
                std::fprintf(stderr, "helper thread still blocked after release; aborting\n");
                std::abort();
            }
        }
        m_thread.join();
        return bInTime;
    }

private:
    std::promise<void> m_finished;
    std::future<void> m_done;
    std::thread m_thread;
};

// Leads a number of worker threads through numbered steps together with the
// test's thread: Open(n) lets every worker past Await(n), and AllDone(n) waits
// until the workers have called Done() n times each. The waits are bounded by
// kDeadline and answer false on time-out; Open(kReleaseAll) then lets every
// worker out.
class CSteps {
public:
    static constexpr int kReleaseAll = 1 << 30;

    explicit CSteps(int nWorkers) : m_nWorkers(nWorkers) {}

    void Open(int nStep) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_nOpen = nStep;
        }
        m_Changed.notify_all();
    }
    bool Await(int nStep) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kDeadline, [&] { return m_nOpen >= nStep; }) && m_nOpen != kReleaseAll;
    }
    void Done() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_nDone;
        }
        m_Changed.notify_all();
    }
    bool AllDone(int nSteps) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, kDeadline, [&] { return m_nDone >= nSteps * m_nWorkers; });
    }

private:
    const int m_nWorkers;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_nOpen = 0;
    int m_nDone = 0;
};

// Runs fn on another thread and answers its result; fn must not block.
template <class F>
auto OnOtherThread(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    CHelperThread helper([&task] { task(); });
    helper.Join();
    return result.get();
}

// The tests take and release locks across helper calls and threads, in ways
// that the compile-time analysis does not follow; these calls keep it out.
inline bool Acquire(const CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return lock.Lock();
}

inline bool Release(const CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return lock.Unlock();
}

// Calls a Try operation of lock (&CAprLock::TryLock, ...) and, when it took
// the lock, releases it again at once; answers whether it took it.
inline bool TryAndRelease(const CAprLock& lock, bool (CAprLock::*pfnTry)() const) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    const bool bTaken = (lock.*pfnTry)();
    if (bTaken) {
        lock.Unlock();
    }
    return bTaken;
}

// TryAndRelease from another thread: whether another thread could have the
// lock now.
inline bool FreeForOthers(const CAprLock& lock, bool (CAprLock::*pfnTry)() const = &CAprLock::TryLock) {
    return OnOtherThread([&lock, pfnTry] { return TryAndRelease(lock, pfnTry); });
}

// Marks "nothing was thrown" in StatusThrownBy; no APR status has this value.
constexpr apr_status_t kNothingThrown = -1;

// Runs fn and answers the m_nStatus of the TError that it throws, or
// kNothingThrown; other exceptions pass on to the test.
template <class TError, class F>
apr_status_t StatusThrownBy(F fn) {
    try {
        fn();
    } catch (const TError& e) {
        return e.m_nStatus;
    }
    return kNothingThrown;
}

// Milliseconds since start.
inline long long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace synctest

#endif  // QUARNAPRWRAPPER_TESTS_SYNCTESTUTIL_H
