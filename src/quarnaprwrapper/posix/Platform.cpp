// The platform layer on POSIX systems, and the module entry for ELF shared
// objects.

#include <apr_portable.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#if __has_include(<sys/pidfd.h>)
// Process descriptors, through the C library (glibc 2.36 and later). The
// header of 2.36 leaves out C linkage for C++: it is given here.
extern "C" {
#include <sys/pidfd.h>
}
#define QUARNAPR_HAVE_PIDFD 1
#endif
#endif
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include "../Internal.h"
#include "../Platform.h"

// Defined by a program that switches the reuse of sub-pools off (see
// PoolCache.h); null otherwise.
extern "C" int QuarnAprPoolReuseOff() __attribute__((weak, visibility("default")));

namespace quarnapr_platform {

bool PathExists(const char* pszPath) {
    return access(pszPath, F_OK) == 0;
}

bool MakeFolder(const char* pszPath) {
    // The process's umask applies, as for any folder the process creates.
    return mkdir(pszPath, 0777) == 0;
}

void GenerateGuid(unsigned char* pOut) {
    unsigned char aGuid[16] = {};
    if (apr_os_uuid_get(aGuid) == APR_SUCCESS) {
        std::memcpy(pOut, aGuid, sizeof aGuid);
    }
}

unsigned int CurrentThreadId() {
#if defined(__linux__)
    // Not cached: a forked child's thread has an id of its own.
    return static_cast<unsigned int>(syscall(SYS_gettid));
#else
    // Elsewhere the thread handle, reduced to 32 bits.
    return static_cast<unsigned int>(reinterpret_cast<apr_uintptr_t>(apr_os_thread_current()));
#endif
}

namespace {

// The dispositions saved beside CApr's signal table, slot for slot. Written
// and read only by SigInstall and the shut-down, one thread at a time.
struct sigaction g_aSavedActions[kSignalSlots];
bool g_abSaved[kSignalSlots];

}  // namespace

SignalHandler_t InstallSignalHandler(int nSigNo, SignalHandler_t pfnHandler, int nSlot) {
    g_abSaved[nSlot] = sigaction(nSigNo, nullptr, &g_aSavedActions[nSlot]) == 0;
    const SignalHandler_t pfnOld = std::signal(nSigNo, pfnHandler);
    if (pfnOld == SIG_ERR) {
        g_abSaved[nSlot] = false;
    }
    return pfnOld;
}

void RestoreSignalDisposition(int nSigNo, SignalHandler_t pfnOldHandler, int nSlot) {
    if (g_abSaved[nSlot]) {
        sigaction(nSigNo, &g_aSavedActions[nSlot], nullptr);
    } else {
        std::signal(nSigNo, pfnOldHandler);
    }
}

const PoolReuseSwitch_t kPoolReuseSwitch = &QuarnAprPoolReuseOff;

const char* const* InheritedEnvironment() {
    return environ;
}

namespace {

// The system's error of the last call, as APR's status.
apr_status_t LastError() {
    return APR_FROM_OS_ERROR(errno);
}

// Moves a descriptor that the library opened above the standard streams'
// numbers (2), close-on-exec as before: the child's dup2 onto 0, 1 and 2 then
// never overwrites another of its handles, and the caller's closed standard
// streams are not taken by the library's files.
apr_status_t KeepAboveStandardStreams(int& nFd) {
    if (nFd > 2) {
        return APR_SUCCESS;
    }
    const int nMoved = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
    const apr_status_t nStatus = nMoved >= 0 ? APR_SUCCESS : LastError();
    close(nFd);
    nFd = nMoved;
    return nStatus;
}

// A pipe whose two ends are close-on-exec from the start, above the standard
// streams' numbers.
apr_status_t OpenPipe(int (&anFd)[2]) {
#if defined(__APPLE__)
    // No pipe2 here: close-on-exec right after the pipe is made.
    if (pipe(anFd) != 0) {
        return LastError();
    }
    fcntl(anFd[0], F_SETFD, FD_CLOEXEC);
    fcntl(anFd[1], F_SETFD, FD_CLOEXEC);
#else
    if (pipe2(anFd, O_CLOEXEC) != 0) {
        return LastError();
    }
#endif
    apr_status_t nStatus = KeepAboveStandardStreams(anFd[0]);
    const apr_status_t nSecond = KeepAboveStandardStreams(anFd[1]);
    if (nStatus == APR_SUCCESS) {
        nStatus = nSecond;
    }
    if (nStatus != APR_SUCCESS) {
        for (int& nFd : anFd) {
            if (nFd >= 0) {
                close(nFd);
            }
            nFd = -1;
        }
    }
    return nStatus;
}

apr_status_t OpenDescriptor(const char* pszPath, int nFlags, int& nFd) {
    do {
        nFd = open(pszPath, nFlags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (nFd < 0 && errno == EINTR);
    return nFd >= 0 ? KeepAboveStandardStreams(nFd) : LastError();
}

}  // namespace

apr_status_t OpenChildStream(ChildSetup& setup, int nStream, CAprProcess::StreamMode eMode, const char* pszPath) {
    const bool bInput = nStream == 0;
    int nFlags = bInput ? O_RDONLY : O_WRONLY;
    switch (eMode) {
        case CAprProcess::STREAM_INHERIT:
            return APR_SUCCESS;
        case CAprProcess::STREAM_PIPE: {
            int anFd[2] = {-1, -1};
            const apr_status_t nStatus = OpenPipe(anFd);
            if (nStatus == APR_SUCCESS) {
                // The child reads its input from the read end (0) and writes
                // its output into the write end (1).
                setup.anChild[nStream] = bInput ? anFd[0] : anFd[1];
                setup.anParent[nStream] = bInput ? anFd[1] : anFd[0];
            }
            return nStatus;
        }
        case CAprProcess::STREAM_NULL:
            pszPath = "/dev/null";
            break;
        case CAprProcess::STREAM_FILE:
            nFlags |= bInput ? 0 : O_CREAT | O_TRUNC;
            break;
        case CAprProcess::STREAM_APPEND:
            nFlags |= O_CREAT | O_APPEND;
            break;
    }
    int nFd = -1;
    const apr_status_t nStatus = OpenDescriptor(pszPath, nFlags, nFd);
    if (nStatus == APR_SUCCESS) {
        setup.anChild[nStream] = nFd;
    }
    return nStatus;
}

apr_status_t OpenChildFolder(ChildSetup& setup, const char* pszFolder) {
#if defined(O_PATH)
    // Enough to change into: a folder that may be searched but not read
    // serves, as it does for chdir.
    const int nFlags = O_PATH | O_DIRECTORY;
#else
    const int nFlags = O_RDONLY | O_DIRECTORY;
#endif
    int nFd = -1;
    const apr_status_t nStatus = OpenDescriptor(pszFolder, nFlags, nFd);
    if (nStatus == APR_SUCCESS) {
        setup.nFolder = nFd;
    }
    return nStatus;
}

void CloseStreamHandle(Handle_t& nHandle) {
    if (nHandle != kNoHandle) {
        close(static_cast<int>(nHandle));
        nHandle = kNoHandle;
    }
}

apr_status_t ReadToEnd(Handle_t nHandle, std::string& strOut) {
    char aBuffer[16384];
    for (;;) {
        const ssize_t nRead = read(static_cast<int>(nHandle), aBuffer, sizeof aBuffer);
        if (nRead > 0) {
            strOut.append(aBuffer, static_cast<size_t>(nRead));
        } else if (nRead == 0) {
            return APR_SUCCESS;
        } else if (errno != EINTR) {
            return LastError();
        }
    }
}

apr_status_t WriteAll(Handle_t nHandle, const void* pData, size_t nSize) {
    // SIGPIPE is held back on this thread while it writes, and one that the
    // write raised is taken again before it is let through: a reader that has
    // gone answers EPIPE and does not end the caller's process.
    sigset_t pipeOnly;
    sigset_t oldMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &oldMask);
    sigset_t pending;
    sigpending(&pending);
    const bool bWasPending = sigismember(&pending, SIGPIPE) == 1;

    apr_status_t nStatus = APR_SUCCESS;
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        const ssize_t nWritten = write(static_cast<int>(nHandle), pNext, nSize);
        if (nWritten >= 0) {
            pNext += nWritten;
            nSize -= static_cast<size_t>(nWritten);
        } else if (errno != EINTR) {
            nStatus = LastError();
            break;
        }
    }
    if (nStatus == APR_FROM_OS_ERROR(EPIPE) && !bWasPending) {
        const timespec zero = {0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    return nStatus;
}

namespace {

// Waits on the child's process descriptor, where the system has them (Linux
// 5.3 and later): it becomes readable when the child ends. Answers false when
// no such descriptor can be made.
bool AwaitOnProcessDescriptor(pid_t nPid, unsigned long ulMilliseconds) {
#if defined(QUARNAPR_HAVE_PIDFD)
    // Close-on-exec by itself.
    const int nFd = pidfd_open(nPid, 0);
    if (nFd < 0) {
        return false;
    }
    pollfd entry = {nFd, POLLIN, 0};
    const unsigned long ulMaxPoll = 0x7FFFFFFFUL;
    (void)poll(&entry, 1, static_cast<int>(std::min(ulMilliseconds, ulMaxPoll)));
    close(nFd);
    return true;
#else
    (void)nPid;
    (void)ulMilliseconds;
    return false;
#endif
}

// The file actions that hand setup's handles to the child, made in actions
// (pActions then points at them); none when setup holds nothing. Answers an
// errno value.
int FileActions(const ChildSetup& setup, posix_spawn_file_actions_t& actions, posix_spawn_file_actions_t*& pActions) {
    const bool bAny = setup.nFolder != kNoHandle || std::any_of(setup.anChild, setup.anChild + 3,
                                                                [](Handle_t nHandle) { return nHandle != kNoHandle; });
    if (!bAny) {
        return 0;
    }
    int nError = posix_spawn_file_actions_init(&actions);
    if (nError != 0) {
        return nError;
    }
    pActions = &actions;
    for (int i = 0; i < 3 && nError == 0; ++i) {
        if (setup.anChild[i] != kNoHandle) {
            nError = posix_spawn_file_actions_adddup2(&actions, static_cast<int>(setup.anChild[i]), i);
        }
    }
    if (nError == 0 && setup.nFolder != kNoHandle) {
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 29)) || defined(__APPLE__)
        nError = posix_spawn_file_actions_addfchdir_np(&actions, static_cast<int>(setup.nFolder));
#else
        nError = ENOTSUP;
#endif
    }
    return nError;
}

}  // namespace

void AwaitChildEnd(const apr_proc_t& proc, unsigned long ulMilliseconds) {
    if (ulMilliseconds == 0 || AwaitOnProcessDescriptor(proc.pid, ulMilliseconds)) {
        return;
    }
    // Without a process descriptor the child is looked at, without reaping
    // it, in pauses that grow from 1 ms to 16 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulMilliseconds);
    long nStepMs = 1;
    for (;;) {
        siginfo_t info;
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(proc.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return;
        }
        const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(nStepMs));
        const auto nStepNs = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        const timespec pause = {static_cast<time_t>(nStepNs / 1000000000), static_cast<long>(nStepNs % 1000000000)};
        nanosleep(&pause, nullptr);
        nStepMs = std::min(nStepMs * 2, 16L);
    }
}

// With posix_spawn the child shares the caller's memory until its exec, so
// nothing of the caller is copied or walked (APR's own start forks, and the
// child then runs the exec clean-ups of every pool), and posix_spawn answers
// the exec's failure itself. SIGCHLD goes back to its default in the child,
// as with APR's start; descriptors and the signal mask are inherited. A null
// argument vector reaches the exec as an empty one, which is what the program
// saw of APR's null vector too (posix_spawn itself needs a vector). The
// handles of setup reach the child by file actions: each stream's handle is
// duplicated onto its number (which clears close-on-exec on the copy alone)
// and the folder is changed into; without them the child is started with no
// file actions at all.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, const ChildSetup& setup, apr_procattr_t* pAttr,
                          apr_pool_t* pPool) {
    (void)pAttr;
    (void)pPool;
    posix_spawnattr_t attr;
    int nError = posix_spawnattr_init(&attr);
    if (nError != 0) {
        return APR_FROM_OS_ERROR(nError);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    nError = posix_spawnattr_setsigdefault(&attr, &defaults);
    if (nError == 0) {
        nError = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* pActions = nullptr;
    if (nError == 0) {
        nError = FileActions(setup, actions, pActions);
    }
    static const char* const s_apszNoArgs[] = {nullptr};
    pid_t nPid = 0;
    if (nError == 0) {
        nError = posix_spawn(&nPid, pszProgram, pActions, &attr,
                             const_cast<char* const*>(ppszArgs != nullptr ? ppszArgs : s_apszNoArgs),
                             const_cast<char* const*>(ppszEnv));
    }
    if (pActions != nullptr) {
        posix_spawn_file_actions_destroy(pActions);
    }
    posix_spawnattr_destroy(&attr);
    if (nError != 0) {
        return APR_FROM_OS_ERROR(nError);
    }
    proc = apr_proc_t();
    proc.pid = nPid;
    return APR_SUCCESS;
}

}  // namespace quarnapr_platform

#ifndef QUARNAPRWRAPPER_NO_MODULE_ENTRY

// The loader hooks of the ELF shared object; the loader runs them one at a
// time.
namespace {

__attribute__((constructor)) void QuarnAprModuleAttach() {
    quarnapr_detail::ModuleAttach();
}

__attribute__((destructor)) void QuarnAprModuleDetach() {
    quarnapr_detail::ModuleDetach();
}

}  // namespace

#endif  // QUARNAPRWRAPPER_NO_MODULE_ENTRY
