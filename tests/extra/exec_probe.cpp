// A child program for the execution tests, linked against the library. What it
// does is chosen by the environment variable QUARNAPR_PROBE, so that it can be
// started with any argument vector, an empty one included:
//
//   args=<file>     writes its argument count and then each argument, one per
//                   line, into <file>, and exits with 0;
//   detached-exit   starts a detached thread whose object is kept for good and
//                   returns from main while that thread is still ending, so
//                   the process exits (and the library goes down) under it;
//                   exits with 0 unless something crashes;
//   sigchld         writes what SIGCHLD's disposition is ("default",
//                   "ignored" or "handled") to its stdout, then reads its
//                   stdin until its end and exits with 0;
//   fds             writes the number of every descriptor it has open above
//                   2 to its stdout, one per line, and exits with 0.

#include <QuarnAprWrapper.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_bRunBegun{false};

class EndingThread : public CAprThread {
protected:
    void Run() override { g_bRunBegun = true; }
};

int WriteArguments(const char* pszFile, int argc, char** argv) {
    std::FILE* pOut = std::fopen(pszFile, "w");
    if (pOut == nullptr) {
        return 2;
    }
    std::fprintf(pOut, "%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::fprintf(pOut, "%s\n", argv[i]);
    }
    return std::fclose(pOut) == 0 ? 0 : 2;
}

int EndUnderADetachedThread() {
    // Kept for good, as a detached thread's object must be.
    static EndingThread* const s_pThread = new EndingThread;
    if (!s_pThread->StartDetach()) {
        return 3;
    }
    // Run has begun: its thread is about to take its exit step while the
    // process exits.
    while (!g_bRunBegun) {
    }
    return 0;
}

int ReportSigchld() {
    struct sigaction action = {};
    if (sigaction(SIGCHLD, nullptr, &action) != 0) {
        return 2;
    }
    const char* pszSeen = action.sa_handler == SIG_DFL   ? "default"
                          : action.sa_handler == SIG_IGN ? "ignored"
                                                         : "handled";
    std::printf("%s", pszSeen);
    std::fflush(stdout);
    char aBuffer[256];
    while (read(0, aBuffer, sizeof aBuffer) > 0) {
    }
    return 0;
}

int ListDescriptors() {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return 2;
    }
    while (const dirent* pEntry = readdir(pDir)) {
        const int nFd = std::atoi(pEntry->d_name);
        if (pEntry->d_name[0] != '.' && nFd > 2 && nFd != dirfd(pDir)) {
            std::printf("%d\n", nFd);
        }
    }
    closedir(pDir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pszMode = std::getenv("QUARNAPR_PROBE");
    if (pszMode == nullptr) {
        return 1;
    }
    if (std::strncmp(pszMode, "args=", 5) == 0) {
        return WriteArguments(pszMode + 5, argc, argv);
    }
    if (std::strcmp(pszMode, "detached-exit") == 0) {
        return EndUnderADetachedThread();
    }
    if (std::strcmp(pszMode, "sigchld") == 0) {
        return ReportSigchld();
    }
    if (std::strcmp(pszMode, "fds") == 0) {
        return ListDescriptors();
    }
    return 1;
}
