#include <QuarnAprWrapper.h>

#include <csignal>
#include <cstdio>

#include "Tour.h"

namespace {

volatile std::sig_atomic_t g_nCaught = 0;

// A signal that nothing else sends: SIGUSR1 on POSIX; Windows has the
// standard C signals only, and raise() calls the installed handler there too.
#if defined(_WIN32)
const int kTourSignal = SIGTERM;
const char kTourSignalName[] = "SIGTERM";
#else
const int kTourSignal = SIGUSR1;
const char kTourSignalName[] = "SIGUSR1";
#endif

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
    CApr::SigInstall(kTourSignal, &OnSignal);
    CApr::SigRaise(kTourSignal);
    std::printf("%s raised and caught by the installed handler: %s\n", kTourSignalName,
                g_nCaught == kTourSignal ? "yes" : "no");
    CApr::Sleep(5);
    char szBuf[64];
    const int nLen = CApr::snprintf(szBuf, sizeof szBuf, "thread %u slept %d ms", CApr::GetCurrentThreadId(), 5);
    std::printf("formatted %d characters: %s\n", nLen, szBuf);
}
