// The library's unload. In a child process, a module that uses the library is
// loaded with dlopen, which loads the library and with it the library's own
// instance; the module makes objects, destroys them and installs a signal
// handler through the library; closing the module unloads the library, whose
// shut-down must put the signal's whole disposition back and terminate APR.
// This executable does not link the library itself, so that it can go.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "FaultInjection.h"

namespace {

void InfoHandler(int, siginfo_t*, void*) {}
void PlainHandler(int) {}

using ModuleUse_t = int (*)(int, void (*)(int));

// Loads the module, uses the library through it, closes it; answers whether
// the library was unloaded with its signal handler and APR put back.
bool LoadUseAndUnload() {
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
    bool bOk = pfnUse != nullptr && fault::Calls("apr_initialize") == 1 && pfnUse(SIGUSR1, &PlainHandler) == 1;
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

TEST(ModuleUnloadTest, UnloadPutsSignalsBackAndTerminatesApr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(LoadUseAndUnload() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
