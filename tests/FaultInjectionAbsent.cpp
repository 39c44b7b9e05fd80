// The fault seam where it cannot be built: on Windows. The seam of
// FaultInjection.cpp replaces APR's functions by defining them in the test
// executable, which the ELF dynamic linker binds the library's calls to; a
// Windows DLL binds its imports to the DLL that exports them, so there is no
// seam. Here every use of the seam that needs it (arming a failure, reading
// a call count or a recorded interval, capping writes, an action after a
// clean-up registration) ends the test's process with exit code 77 after
// printing GoogleTest's skip marker with the reason on both streams, so CTest
// (which runs each test in a process of its own, and takes a test whose
// output shows the marker as skipped, the SKIP_REGULAR_EXPRESSION that
// gtest_discover_tests sets) reports the test as skipped; from a death
// test's child the marker reaches the parent's output too. Ending the
// process serves on every thread and inside a death test alike, where a
// throw would not. Uses that need nothing of the seam (disarming, resetting
// the counts, lifting the cap) do nothing, so that a fixture's SetUp and
// TearDown still run. See tests/CMakeLists.txt for what else is left out of
// the Windows run.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "FaultInjection.h"

namespace fault {

namespace {

[[noreturn]] void SkipWithoutSeam(const char* pszUse) {
    std::fflush(nullptr);
    for (std::FILE* pStream : {stdout, stderr}) {
        std::fprintf(pStream,
                     "\n[  SKIPPED ] the fault seam (ELF interposition of APR) is absent on this platform: %s\n",
                     pszUse);
        std::fflush(pStream);
    }
    std::_Exit(77);
}

}  // namespace

void Arm(const char* pszFunction, apr_status_t, const Options&) {
    SkipWithoutSeam(pszFunction);
}

void Disarm(const char*) {}

void DisarmAll() {}

long Calls(const char* pszFunction) {
    SkipWithoutSeam(pszFunction);
}

void ResetCounts() {}

apr_interval_time_t LastSleepInterval() {
    SkipWithoutSeam("apr_sleep");
}

apr_interval_time_t LastTimedWaitInterval() {
    SkipWithoutSeam("apr_thread_cond_timedwait");
}

void AfterCleanupRegistration(const void*, void (*)()) {
    SkipWithoutSeam("apr_pool_cleanup_register");
}

bool CleanupActionPending() {
    return false;
}

void CancelCleanupAction() {}

void CapWrites(apr_size_t nMax) {
    if (nMax != 0) {
        SkipWithoutSeam("apr_file_write");
    }
}

}  // namespace fault
