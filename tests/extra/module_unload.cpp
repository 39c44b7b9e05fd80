// The library's unload. In a child process, a module that uses the library is
// loaded with dlopen, which loads the library and with it the library's own
// instance; the module makes objects on two threads, destroys them and
// installs a signal handler through the library; closing the module unloads
// the library, whose shut-down must put the signal's whole disposition back
// and terminate APR.
// This executable does not link the library itself, so that it can go.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "FaultInjection.h"

namespace {

void InfoHandler(int, siginfo_t*, void*) {}
void PlainHandler(int) {}

using ModuleUse_t = int (*)(int, void (*)(int));

// A thread of the test's own that runs the module's code when asked and
// otherwise waits; it keeps what the library kept for it (the sub-pools its
// objects gave back) while the module is closed, and ends after the unload.
class Helper {
public:
    Helper() : m_Thread([this] { _Loop(); }) {}
    ~Helper() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bEnd = true;
        }
        m_Cond.notify_all();
        m_Thread.join();
    }
    // Runs pfnUse(0, nullptr) on the thread; answers what it answered.
    int Use(int (*pfnUse)(int, void (*)(int))) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_pfnUse = pfnUse;
        m_nAnswer = -1;
        m_Cond.notify_all();
        m_Cond.wait(lock, [this] { return m_nAnswer >= 0; });
        return m_nAnswer;
    }

private:
    void _Loop() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Cond.wait(lock, [this] { return m_bEnd || m_pfnUse != nullptr; });
            if (m_pfnUse == nullptr) {
                return;
            }
            m_nAnswer = m_pfnUse(0, nullptr);
            m_pfnUse = nullptr;
            m_Cond.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cond;
    int (*m_pfnUse)(int, void (*)(int)) = nullptr;
    int m_nAnswer = 0;
    bool m_bEnd = false;
    std::thread m_Thread;
};

// Loads the module, uses the library through it on this thread and on other
// (a thread of the test's that stays alive), closes it; answers whether the
// library was unloaded with its signal handler and APR put back.
bool LoadUseAndUnload(Helper& other) {
    struct sigaction before = {};
    before.sa_sigaction = &InfoHandler;
    before.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    if (sigaction(SIGUSR1, &before, nullptr) != 0) {
        return false;
    }
    fault::ResetCounts();
    void* pModule = dlopen(QUARNAPR_TEST_MODULE_USER_PATH, RTLD_NOW | RTLD_LOCAL);
    if (pModule == nullptr) {
        return false;
    }
    const ModuleUse_t pfnUse = reinterpret_cast<ModuleUse_t>(dlsym(pModule, "quarnapr_module_use"));
    bool bOk = pfnUse != nullptr && fault::Calls("apr_initialize") == 1 && pfnUse(SIGUSR1, &PlainHandler) == 1 &&
               other.Use(pfnUse) == 1;
    struct sigaction during = {};
    sigaction(SIGUSR1, nullptr, &during);
    bOk = bOk && during.sa_handler == &PlainHandler && fault::Calls("apr_terminate") == 0;
    dlclose(pModule);

    // The library is gone, APR was terminated as often as it was brought up,
    // and the signal has its whole disposition back.
    void* pStill = dlopen(QUARNAPR_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    bOk = bOk && pStill == nullptr && fault::Calls("apr_initialize") == 1 && fault::Calls("apr_terminate") == 1;
    struct sigaction after = {};
    sigaction(SIGUSR1, nullptr, &after);
    return bOk && after.sa_sigaction == &InfoHandler &&
           (after.sa_flags & (SA_SIGINFO | SA_ONSTACK)) == (SA_SIGINFO | SA_ONSTACK) &&
           sigismember(&after.sa_mask, SIGUSR2) == 1;
}

}  // namespace

// Three times in one process, with this thread and another that lives on
// having used pool objects each time: the threads' kept pools must not hold
// the library loaded, and the other thread's end after the unloads runs
// nothing of the library's.
TEST(ModuleUnloadTest, UnloadPutsSignalsBackAndTerminatesApr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool bOk = true;
            {
                Helper other;
                for (int i = 0; i < 3; ++i) {
                    bOk = LoadUseAndUnload(other) && bOk;
                }
            }
            std::exit(bOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
