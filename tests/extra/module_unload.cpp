// The library's unload. In a child process, a module that uses the library is
// loaded (dlopen; LoadLibrary on Windows), which loads the library and with it
// the library's own instance; the module makes objects on two threads,
// destroys them and installs a signal handler through the library; closing
// the module unloads the library, whose shut-down must put the signal's whole
// disposition back and terminate APR.
// This executable does not link the library itself, so that it can go.

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "FaultInjection.h"

namespace {

void PlainHandler(int) {}

using ModuleUse_t = int (*)(int, void (*)(int));

#if defined(_WIN32)
// Windows: signal() is the whole disposition; the module is a DLL found by
// its file name among the loaded ones.

const int kSignal = SIGTERM;

void BeforeHandler(int) {}

bool SetDispositionBefore() {
    return std::signal(kSignal, &BeforeHandler) != SIG_ERR;
}

// signal() answers the handler only by replacing it: it is put back at once.
void (*CurrentHandler())(int) {
    void (*pfnCurrent)(int) = std::signal(kSignal, SIG_DFL);
    std::signal(kSignal, pfnCurrent);
    return pfnCurrent;
}

bool HasDispositionBefore() {
    return CurrentHandler() == &BeforeHandler;
}

using Module_t = HMODULE;

Module_t OpenModule() {
    return ::LoadLibraryA(QUARNAPR_TEST_MODULE_USER_PATH);
}

ModuleUse_t FindModuleUse(Module_t hModule) {
    return reinterpret_cast<ModuleUse_t>(reinterpret_cast<void*>(::GetProcAddress(hModule, "quarnapr_module_use")));
}

void CloseModule(Module_t hModule) {
    ::FreeLibrary(hModule);
}

// Still mapped, by anything that holds it.
bool LibraryLoaded() {
    return ::GetModuleHandleA(QUARNAPR_TEST_LIBRARY_PATH) != nullptr;
}

// The library's start-up runs in its DLL entry, before its imports can be
// pointed at the seam: the seam does not see its apr_initialize.
const long kInitializeCallsSeen = 0;

// The seam's forwarders hold the real functions' addresses, so APR stays
// loaded for the whole process, as the executable's own import of it keeps
// it under ELF.
const HMODULE g_hApr = ::LoadLibraryA("libapr-1.dll");

#else
// POSIX: the whole disposition is the sigaction (handler, flags and mask).

const int kSignal = SIGUSR1;

void InfoHandler(int, siginfo_t*, void*) {}

bool SetDispositionBefore() {
    struct sigaction before = {};
    before.sa_sigaction = &InfoHandler;
    before.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&before.sa_mask);
    sigaddset(&before.sa_mask, SIGUSR2);
    return sigaction(kSignal, &before, nullptr) == 0;
}

void (*CurrentHandler())(int) {
    struct sigaction current = {};
    sigaction(kSignal, nullptr, &current);
    return current.sa_handler;
}

bool HasDispositionBefore() {
    struct sigaction after = {};
    sigaction(kSignal, nullptr, &after);
    return after.sa_sigaction == &InfoHandler &&
           (after.sa_flags & (SA_SIGINFO | SA_ONSTACK)) == (SA_SIGINFO | SA_ONSTACK) &&
           sigismember(&after.sa_mask, SIGUSR2) == 1;
}

using Module_t = void*;

Module_t OpenModule() {
    return dlopen(QUARNAPR_TEST_MODULE_USER_PATH, RTLD_NOW | RTLD_LOCAL);
}

ModuleUse_t FindModuleUse(Module_t pModule) {
    return reinterpret_cast<ModuleUse_t>(dlsym(pModule, "quarnapr_module_use"));
}

void CloseModule(Module_t pModule) {
    dlclose(pModule);
}

// Still loaded, by anything that holds it.
bool LibraryLoaded() {
    void* pStill = dlopen(QUARNAPR_TEST_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (pStill != nullptr) {
        dlclose(pStill);
    }
    return pStill != nullptr;
}

// The library's start-up at load calls the seam's apr_initialize.
const long kInitializeCallsSeen = 1;

#endif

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

// The pools created less those destroyed, as the seam saw them.
long LivePools() {
    return fault::Calls("apr_pool_create_ex") - fault::Calls("apr_pool_destroy");
}

// Runs use (the module's code on one thread) twice; answers whether both
// answered 1, the first left pools kept for the thread (more created than
// destroyed) and the second took them again (as many destroyed as created):
// the thread's record of kept pools holds them between its uses.
template <class TUse>
bool KeepsThenReuses(TUse use) {
    const long nBefore = LivePools();
    if (use() != 1) {
        return false;
    }
    const long nKept = LivePools() - nBefore;
    return use() == 1 && nKept > 0 && LivePools() - nBefore == nKept;
}

// Answers bHolds; says on stderr what did not hold (the death test shows it).
bool Holds(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        std::fprintf(stderr, "did not hold: %s\n", pszWhat);
    }
    return bHolds;
}

// Loads the module, uses the library through it on this thread and on other
// (a thread of the test's that stays alive), closes it; answers whether the
// library was unloaded with its signal handler and APR put back.
bool LoadUseAndUnload(Helper& other) {
    if (!Holds(SetDispositionBefore(), "the disposition before is set")) {
        return false;
    }
    fault::ResetCounts();
    const Module_t hModule = OpenModule();
    if (!Holds(hModule != nullptr, "the module is loaded")) {
        return false;
    }
    fault::InterposeLoadedLibrary();
    const ModuleUse_t pfnUse = FindModuleUse(hModule);
    bool bOk = Holds(pfnUse != nullptr, "the module's function is found") &&
               Holds(fault::Calls("apr_initialize") == kInitializeCallsSeen, "the load brings APR up") &&
               Holds(KeepsThenReuses([pfnUse] { return pfnUse(0, nullptr); }), "this thread keeps and reuses") &&
               Holds(KeepsThenReuses([pfnUse, &other] { return other.Use(pfnUse); }), "the other keeps and reuses") &&
               Holds(pfnUse(kSignal, &PlainHandler) == 1, "the handler's installation");
    bOk = bOk && Holds(CurrentHandler() == &PlainHandler, "the handler is installed") &&
          Holds(fault::Calls("apr_terminate") == 0, "APR stays up while loaded");
    CloseModule(hModule);

    // The library is gone, APR was terminated as often as it was brought up,
    // and the signal has its whole disposition back.
    return bOk && Holds(!LibraryLoaded(), "the library is unloaded") &&
           Holds(fault::Calls("apr_initialize") == kInitializeCallsSeen, "no start-up at the unload") &&
           Holds(fault::Calls("apr_terminate") == 1, "APR is terminated") &&
           Holds(HasDispositionBefore(), "the disposition is put back");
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
