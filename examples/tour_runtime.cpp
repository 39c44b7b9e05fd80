/*
 * Exercises the runtime calls in turn, from library start-up through a signal the process raises
 * at itself to a sleep and formatted output.
 */
#include <QuarnAprWrapper.h>

#include <csignal>
#include <cstdio>

#include "Tour.h"

namespace {

// A signal handler may portably write only a few kinds of object; this type is one.
volatile std::sig_atomic_t g_nCaught = 0;

void OnSignal(int nSigNo) {
    g_nCaught = nSigNo;
}

}  // namespace

void TourRuntime() {
    std::printf("== runtime core\n");
    std::printf("library up at start: %s\n", CApr::InitOK() ? "yes" : "no");
    {
        CApr apr;  // one more reference; the module's own keeps it up anyway
        CAprPoolObject object;
        std::printf("a pool object owns its own sub-pool: %s\n", object.GetPool() != nullptr ? "yes" : "no");
    }
    // The handler must be in place first: by default SIGUSR1 ends the process.
    CApr::SigInstall(SIGUSR1, &OnSignal);
    CApr::SigRaise(SIGUSR1);
    std::printf("SIGUSR1 raised and caught by the installed handler: %s\n", g_nCaught == SIGUSR1 ? "yes" : "no");
    CApr::Sleep(5);
    char szBuf[64];
    const int nLen = CApr::snprintf(szBuf, sizeof szBuf, "thread %u slept %d ms", CApr::GetCurrentThreadId(), 5);
    std::printf("formatted %d characters: %s\n", nLen, szBuf);
}
