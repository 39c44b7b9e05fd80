// A child program for the execution tests, linked against the library. What it
// does is chosen by the environment variable QUARNAPR_PROBE, so that it can be
// started with any argument vector, an empty one included:
//
//   detached-exit   starts a detached thread whose object is kept for good and
//                   returns from main while that thread is still ending, so
//                   the process exits (and the library goes down) under it;
//                   exits with 0 unless something crashes;
//   hold=<name>     locks the process mutex of that name, writes 'L' on its
//                   standard output, then waits until its standard input
//                   ends, unlocks and exits with 0;
//   trylock=<name>  exits with 0 when TryLock on the process mutex of that
//                   name answers true (and unlocks), with 4 when it answers
//                   false;
//   count=<n>:<file>:<name>
//                   three threads - one on a process mutex of that name, one
//                   on a copy of it, one on a second mutex of the name - each
//                   add 1 n times to the number in the first 8 bytes of
//                   <file>, read and written back under the lock; exits
//                   with 0 when every lock and unlock succeeded;
//   fds=<file>      writes each descriptor open in it, a line each: its
//                   number, a space and what it refers to; exits with 0;
//   sigchld         writes what SIGCHLD's disposition is ("default",
//                   "ignored" or "handled") to its stdout, then reads its
//                   stdin until its end and exits with 0;
//   fds             writes the same lines as fds=<file> to its stdout and
//                   exits with 0.
//
// A mode that fails otherwise exits with 2 (3 for an exception).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_bRunBegun{false};

class EndingThread : public CAprThread {
protected:
    void Run() override { g_bRunBegun = true; }
};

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

// The lock's hold is not tied to a scope here; the analysis of lock use has
// nothing to check in these probes.
int HoldUntilInputEnds(const char* pszName) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    CAprProcMutex mutex(pszName);
    if (!mutex.Lock()) {
        return 2;
    }
    if (write(STDOUT_FILENO, "L", 1) != 1) {
        return 2;
    }
    char cByte = 0;
    while (read(STDIN_FILENO, &cByte, 1) > 0) {
    }
    return mutex.Unlock() ? 0 : 2;
}

int TryLock(const char* pszName) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    CAprProcMutex mutex(pszName);
    if (!mutex.TryLock()) {
        return 4;
    }
    return mutex.Unlock() ? 0 : 2;
}

int CountUnderTheLock(const char* pszArgs) {
    char* pszEnd = nullptr;
    const long nTimes = std::strtol(pszArgs, &pszEnd, 10);
    const char* pszFile = pszEnd + 1;
    const char* pszName = std::strchr(pszFile, ':');
    if (*pszEnd != ':' || pszName == nullptr) {
        return 2;
    }
    const std::string file(pszFile, pszName);
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return 2;
    }
    CAprProcMutex mutex(pszName + 1);
    CAprProcMutex copy(mutex);
    CAprProcMutex second(pszName + 1);
    std::atomic<bool> bFailed{false};
    const auto count = [&](const CAprProcMutex* pMutex) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        for (long i = 0; i < nTimes; ++i) {
            if (!pMutex->Lock()) {
                bFailed = true;
                return;
            }
            long nValue = 0;
            const bool bDone = pread(fd, &nValue, sizeof nValue, 0) == static_cast<ssize_t>(sizeof nValue) &&
                               (++nValue, pwrite(fd, &nValue, sizeof nValue, 0)) == static_cast<ssize_t>(sizeof nValue);
            if (!pMutex->Unlock() || !bDone) {
                bFailed = true;
                return;
            }
        }
    };
    std::thread first(count, &mutex);
    std::thread other(count, &copy);
    count(&second);
    first.join();
    other.join();
    close(fd);
    return bFailed ? 2 : 0;
}

// Each descriptor open in the probe, a line each: its number, a space and
// what it refers to (the directory read for the list is left out).
std::string Descriptors() {
    std::string list;
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return list;
    }
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.' || std::atoi(pEntry->d_name) == dirfd(pDir)) {
            continue;
        }
        char szTarget[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + pEntry->d_name;
        const ssize_t nLength = readlink(link.c_str(), szTarget, sizeof szTarget - 1);
        list += std::string(pEntry->d_name) + " " + (nLength > 0 ? szTarget : "?") + "\n";
    }
    closedir(pDir);
    return list;
}

// Lists the descriptors before it opens the file it writes.
int WriteDescriptors(const char* pszFile) {
    const std::string list = Descriptors();
    std::FILE* pOut = std::fopen(pszFile, "w");
    if (list.empty() || pOut == nullptr) {
        return 2;
    }
    std::fputs(list.c_str(), pOut);
    return std::fclose(pOut) == 0 ? 0 : 2;
}

int ListDescriptors() {
    const std::string list = Descriptors();
    return !list.empty() && std::fputs(list.c_str(), stdout) >= 0 ? 0 : 2;
}

int Run(const char* pszMode) {
    if (std::strcmp(pszMode, "detached-exit") == 0) {
        return EndUnderADetachedThread();
    }
    if (std::strncmp(pszMode, "hold=", 5) == 0) {
        return HoldUntilInputEnds(pszMode + 5);
    }
    if (std::strncmp(pszMode, "trylock=", 8) == 0) {
        return TryLock(pszMode + 8);
    }
    if (std::strncmp(pszMode, "count=", 6) == 0) {
        return CountUnderTheLock(pszMode + 6);
    }
    if (std::strncmp(pszMode, "fds=", 4) == 0) {
        return WriteDescriptors(pszMode + 4);
    }
    if (std::strcmp(pszMode, "sigchld") == 0) {
        return ReportSigchld();
    }
    if (std::strcmp(pszMode, "fds") == 0) {
        return ListDescriptors();
    }
    return 1;
}

}  // namespace

int main() {
    const char* pszMode = std::getenv("QUARNAPR_PROBE");
    if (pszMode == nullptr) {
        return 1;
    }
    try {
        return Run(pszMode);
    } catch (const CAprError&) {
        return 3;
    }
}
