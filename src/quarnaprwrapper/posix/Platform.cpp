// The platform layer on POSIX systems, and the module entry for ELF shared
// objects.

#include <apr_portable.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "../Internal.h"
#include "../Platform.h"

// Defined by a program that switches the reuse of sub-pools off (see
// PoolObject.cpp); null otherwise.
extern "C" int QuarnAprPoolReuseOff() __attribute__((weak, visibility("default")));

namespace quarnapr_platform {

namespace {

// The key whose destructor runs the end-of-thread code: a key, not a
// thread_local object with a destructor, whose registration would hold the
// module loaded until every thread that used it has ended. The record itself
// is thread_local and trivial, so nothing is registered for it; a key's
// destructor runs while the thread's storage is still there.
pthread_once_t g_ThreadEndOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_ThreadEndKey;
bool g_bThreadEndKey = false;
std::atomic<void (*)(KeptPools&)> g_pfnAtThreadEnd{nullptr};
thread_local KeptPools t_kept;

void RunAtThreadEnd(void* pData) {
    void (*pfnAtEnd)(KeptPools&) = g_pfnAtThreadEnd.load();
    if (pfnAtEnd != nullptr) {
        pfnAtEnd(*static_cast<KeptPools*>(pData));
    }
}

void MakeThreadEndKey() {
    g_bThreadEndKey = pthread_key_create(&g_ThreadEndKey, &RunAtThreadEnd) == 0;
}

}  // namespace

KeptPools& ThreadKeep() {
    return t_kept;
}

bool ArmThreadEnd(void (*pfnAtEnd)(KeptPools&)) {
    pthread_once(&g_ThreadEndOnce, &MakeThreadEndKey);
    if (!g_bThreadEndKey) {
        return false;
    }
    g_pfnAtThreadEnd.store(pfnAtEnd);
    // The key's value is what its destructor is given.
    return pthread_setspecific(g_ThreadEndKey, &t_kept) == 0;
}

void ForgetThreadEnds() {
    if (g_bThreadEndKey) {
        g_bThreadEndKey = false;
        pthread_key_delete(g_ThreadEndKey);
    }
}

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

// ---- Named locks ----
//
// The lock of a name is flock on a file of the user's lock folder,
// <temporary folder>/quarnapr-<effective uid>, where the temporary folder is
// $TMPDIR when that is an absolute path and /tmp otherwise. The file's name
// is the SHA-256 digest of the name in 64 lower-case hexadecimal digits, so
// that any name maps to one plain file name and two processes that give the
// same name meet on the same file, whatever the library's version. Each
// opened lock is an open file description of its own: flock excludes every
// other description of the file, in this process and in others, and the
// system releases it when the last descriptor of the description is closed
// (above all when its process ends, however it ends).

struct NamedLock {
    int nFd;
    apr_pool_t* pPool;
};

namespace {

// SHA-256 (FIPS 180-4) of the nLength bytes at pData, into the 32 bytes at
// pDigest.
void Sha256(const unsigned char* pData, size_t nLength, unsigned char* pDigest) {
    static const std::uint32_t s_aRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t aState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    // The message, a 1 bit, zeros and the length in bits fill whole blocks
    // of 64 bytes.
    const size_t nBlocks = (nLength + 8) / 64 + 1;
    for (size_t nBlock = 0; nBlock < nBlocks; ++nBlock) {
        std::uint32_t aWords[64];
        for (int i = 0; i < 16; ++i) {
            std::uint32_t nWord = 0;
            for (int j = 0; j < 4; ++j) {
                const size_t nAt = nBlock * 64 + static_cast<size_t>(i * 4 + j);
                unsigned char cByte = 0;
                if (nAt < nLength) {
                    cByte = pData[nAt];
                } else if (nAt == nLength) {
                    cByte = 0x80;
                } else if (nBlock == nBlocks - 1 && i >= 14) {
                    const std::uint64_t nBits = static_cast<std::uint64_t>(nLength) * 8;
                    cByte = static_cast<unsigned char>(nBits >> (8 * (7 - ((i - 14) * 4 + j))));
                }
                nWord = (nWord << 8) | cByte;
            }
            aWords[i] = nWord;
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(aWords[i - 15], 7) ^ rotr(aWords[i - 15], 18) ^ (aWords[i - 15] >> 3);
            const std::uint32_t s1 = rotr(aWords[i - 2], 17) ^ rotr(aWords[i - 2], 19) ^ (aWords[i - 2] >> 10);
            aWords[i] = aWords[i - 16] + s0 + aWords[i - 7] + s1;
        }
        std::uint32_t a[8];
        std::memcpy(a, aState, sizeof a);
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(a[4], 6) ^ rotr(a[4], 11) ^ rotr(a[4], 25);
            const std::uint32_t nChoice = (a[4] & a[5]) ^ (~a[4] & a[6]);
            const std::uint32_t t1 = a[7] + s1 + nChoice + s_aRound[i] + aWords[i];
            const std::uint32_t s0 = rotr(a[0], 2) ^ rotr(a[0], 13) ^ rotr(a[0], 22);
            const std::uint32_t nMajority = (a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]);
            std::memmove(a + 1, a, 7 * sizeof a[0]);
            a[4] += t1;
            a[0] = t1 + s0 + nMajority;
        }
        for (int i = 0; i < 8; ++i) {
            aState[i] += a[i];
        }
    }
    for (int i = 0; i < 32; ++i) {
        pDigest[i] = static_cast<unsigned char>(aState[i / 4] >> (24 - 8 * (i % 4)));
    }
}

// The user's lock folder, opened (close-on-exec). Made with mode 0700 when it
// is missing; refused unless it is a folder - not a symbolic link - that
// belongs to the process's effective user and that nobody else may use:
// ENOTDIR for a link or another kind of file, EACCES for another owner or a
// mode that lets others in.
apr_status_t OpenLockFolder(int& nFolder) {
    const char* pszBase = std::getenv("TMPDIR");
    if (pszBase == nullptr || pszBase[0] != '/') {
        pszBase = "/tmp";
    }
    char szPath[PATH_MAX];
    const int nLength =
        std::snprintf(szPath, sizeof szPath, "%s/quarnapr-%lu", pszBase, static_cast<unsigned long>(geteuid()));
    if (nLength < 0 || static_cast<size_t>(nLength) >= sizeof szPath) {
        return APR_FROM_OS_ERROR(ENAMETOOLONG);
    }
    if (mkdir(szPath, 0700) != 0 && errno != EEXIST) {
        return APR_FROM_OS_ERROR(errno);
    }
    const int nFd = open(szPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0) {
        return APR_FROM_OS_ERROR(errno);
    }
    struct stat info;
    apr_status_t nStatus = APR_SUCCESS;
    if (fstat(nFd, &info) != 0) {
        nStatus = APR_FROM_OS_ERROR(errno);
    } else if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        nStatus = APR_FROM_OS_ERROR(EACCES);
    }
    if (nStatus != APR_SUCCESS) {
        close(nFd);
        return nStatus;
    }
    nFolder = nFd;
    return APR_SUCCESS;
}

apr_status_t CloseLockFile(void* pData) {
    NamedLock* pLock = static_cast<NamedLock*>(pData);
    close(pLock->nFd);
    return APR_SUCCESS;
}

}  // namespace

apr_status_t OpenNamedLock(NamedLock*& pLock, const char* pszName, apr_pool_t* pPool) {
    unsigned char aDigest[32];
    Sha256(reinterpret_cast<const unsigned char*>(pszName), std::strlen(pszName), aDigest);
    char szFile[2 * sizeof aDigest + 1];
    for (size_t i = 0; i < sizeof aDigest; ++i) {
        std::snprintf(szFile + 2 * i, 3, "%02x", aDigest[i]);
    }
    int nFolder = -1;
    const apr_status_t nStatus = OpenLockFolder(nFolder);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    // Not followed through a link: only this user can have put one there.
    const int nFd = openat(nFolder, szFile, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int nError = errno;
    close(nFolder);
    if (nFd < 0) {
        return APR_FROM_OS_ERROR(nError);
    }
    NamedLock* pNew = static_cast<NamedLock*>(apr_palloc(pPool, sizeof(NamedLock)));
    pNew->nFd = nFd;
    pNew->pPool = pPool;
    apr_pool_cleanup_register(pPool, pNew, &CloseLockFile, apr_pool_cleanup_null);
    pLock = pNew;
    return APR_SUCCESS;
}

apr_status_t TakeNamedLock(NamedLock& lock, bool bWait) {
    int nResult = 0;
    do {
        nResult = flock(lock.nFd, bWait ? LOCK_EX : LOCK_EX | LOCK_NB);
    } while (nResult != 0 && errno == EINTR);
    if (nResult == 0) {
        return APR_SUCCESS;
    }
    return errno == EWOULDBLOCK ? APR_EBUSY : APR_FROM_OS_ERROR(errno);
}

apr_status_t ReleaseNamedLock(NamedLock& lock) {
    return flock(lock.nFd, LOCK_UN) == 0 ? APR_SUCCESS : APR_FROM_OS_ERROR(errno);
}

void CloseNamedLock(NamedLock& lock) {
    (void)apr_pool_cleanup_run(lock.pPool, &lock, &CloseLockFile);
}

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

apr_status_t SignalChild(apr_proc_t& proc, int nSignal) {
    return apr_proc_kill(&proc, nSignal);
}

apr_status_t FolderOpenStatus() {
    return EISDIR;
}

apr_status_t ListingOpenStatus(apr_status_t nStatus, const char*) {
    return nStatus;
}

// posix_spawn answers a failed exec by itself; the check is set all the same,
// for a start through apr_proc_create.
apr_status_t PrepareProcessAttributes(apr_procattr_t* pAttr) {
    return apr_procattr_error_check_set(pAttr, 1);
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

namespace {

// The mode of APR's permission bits; APR_FPROT_OS_DEFAULT is a new file's
// 0666, which the umask reduces.
mode_t ModeOf(apr_fileperms_t nPerms) {
    if (nPerms == APR_FPROT_OS_DEFAULT) {
        return 0666;
    }
    struct Bit {
        apr_fileperms_t nPerm;
        mode_t nMode;
    };
    static const Bit s_aBits[] = {
        {APR_FPROT_USETID, S_ISUID},   {APR_FPROT_UREAD, S_IRUSR},    {APR_FPROT_UWRITE, S_IWUSR},
        {APR_FPROT_UEXECUTE, S_IXUSR}, {APR_FPROT_GSETID, S_ISGID},   {APR_FPROT_GREAD, S_IRGRP},
        {APR_FPROT_GWRITE, S_IWGRP},   {APR_FPROT_GEXECUTE, S_IXGRP}, {APR_FPROT_WSTICKY, S_ISVTX},
        {APR_FPROT_WREAD, S_IROTH},    {APR_FPROT_WWRITE, S_IWOTH},   {APR_FPROT_WEXECUTE, S_IXOTH},
    };
    mode_t nMode = 0;
    for (const Bit& bit : s_aBits) {
        if ((nPerms & bit.nPerm) != 0) {
            nMode |= bit.nMode;
        }
    }
    return nMode;
}

int DescriptorOf(apr_file_t* pFile) {
    apr_os_file_t fd = -1;
    apr_os_file_get(&fd, pFile);
    return fd;
}

bool SameFile(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// True when pszName is pszTag followed by exactly 8 hexadecimal digits.
bool IsTemporaryName(const char* pszName, const char* pszTag) {
    const size_t nTag = std::strlen(pszTag);
    if (std::strncmp(pszName, pszTag, nTag) != 0 || std::strlen(pszName) != nTag + 8) {
        return false;
    }
    for (const char* p = pszName + nTag; *p != '\0'; ++p) {
        if (std::strchr("0123456789abcdefABCDEF", *p) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

apr_status_t OpenUnnamedFile(apr_file_t*& pFile, const char* pszFolder, apr_fileperms_t nPerms, apr_pool_t* pPool) {
#if defined(O_TMPFILE)
    // Such a file is named through /proc, or without it through its
    // descriptor, which needs privilege (see LinkUnnamedFile).
    if (access("/proc/self/fd", X_OK) != 0 && geteuid() != 0) {
        return APR_ENOTIMPL;
    }
    const int fd = openat(AT_FDCWD, pszFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, ModeOf(nPerms));
    if (fd < 0) {
        const int nError = errno;
        // A file system without unnamed files refuses with EOPNOTSUPP, a
        // kernel that does not know the flag opens the folder and refuses it
        // for writing (EISDIR), or refuses the flag (EINVAL).
        return nError == EOPNOTSUPP || nError == EISDIR || nError == EINVAL ? APR_ENOTIMPL : APR_FROM_OS_ERROR(nError);
    }
    apr_os_file_t osFile = fd;
    const apr_status_t nStatus = apr_os_file_put(&pFile, &osFile, APR_FOPEN_READ | APR_FOPEN_WRITE, pPool);
    if (nStatus != APR_SUCCESS) {
        close(fd);
        pFile = nullptr;
    }
    return nStatus;
#else
    (void)pFile;
    (void)pszFolder;
    (void)nPerms;
    (void)pPool;
    return APR_ENOTIMPL;
#endif
}

apr_status_t LinkUnnamedFile(apr_file_t* pFile, const char* pszName) {
#if defined(__linux__)
    const int fd = DescriptorOf(pFile);
    char szPath[40];
    std::snprintf(szPath, sizeof szPath, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, szPath, AT_FDCWD, pszName, AT_SYMLINK_FOLLOW) == 0) {
        return APR_SUCCESS;
    }
    int nError = errno;
    // Without /proc the descriptor itself is linked, which needs privilege.
    if (nError == ENOENT) {
        if (linkat(fd, "", AT_FDCWD, pszName, AT_EMPTY_PATH) == 0) {
            return APR_SUCCESS;
        }
        nError = errno;
        if (nError == ENOENT || nError == EPERM) {
            return APR_ENOTIMPL;
        }
    }
    return APR_FROM_OS_ERROR(nError);
#else
    (void)pFile;
    (void)pszName;
    return APR_ENOTIMPL;
#endif
}

bool ClaimTemporary(apr_file_t* pFile, const char* pszName) {
    const int fd = DescriptorOf(pFile);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Held by someone else: a clean-up that is about to remove the name.
        return errno != EWOULDBLOCK;
    }
    struct stat own;
    struct stat named;
    return pszName == nullptr || (fstat(fd, &own) == 0 && lstat(pszName, &named) == 0 && SameFile(own, named));
}

void RemoveAbandonedTemporaries(const char* pszFolder, const char* pszTag) {
    DIR* pDir = opendir(pszFolder);
    if (pDir == nullptr) {
        return;
    }
    const std::string prefix = std::string(pszFolder) + "/";
    while (const dirent* pEntry = readdir(pDir)) {
        if (!IsTemporaryName(pEntry->d_name, pszTag)) {
            continue;
        }
        const std::string path = prefix + pEntry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Only a file that nobody holds claimed, and that the name still
        // refers to, is removed; its maker's claim went with its process.
        struct stat own;
        struct stat named;
        if (fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && lstat(path.c_str(), &named) == 0 && SameFile(own, named)) {
            unlink(path.c_str());
        }
        close(fd);
    }
    closedir(pDir);
}

apr_status_t CopyPermissions(apr_file_t* pFrom, apr_file_t* pTo) {
    apr_finfo_t perms;
    const apr_status_t nStatus = apr_file_info_get(&perms, APR_FINFO_PROT, pFrom);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    return fchmod(DescriptorOf(pTo), ModeOf(perms.protection)) == 0 ? APR_SUCCESS : APR_FROM_OS_ERROR(errno);
}

apr_status_t CheckNewFileLength(const char* pszFolder, apr_uint64_t nSize) {
    // The address space: a reservation of that length, without access and
    // without memory behind it, is made and given back at once. It fails past
    // the address space and the process's limit of it (RLIMIT_AS).
    if (nSize > std::numeric_limits<size_t>::max()) {
        return APR_ENOMEM;
    }
    void* pRange =
        mmap(nullptr, static_cast<size_t>(nSize), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pRange == MAP_FAILED) {
        return APR_ENOMEM;
    }
    munmap(pRange, static_cast<size_t>(nSize));
    // The largest file: of an offset, of the process's limit (a write past
    // it would raise SIGXFSZ), of the file system.
    if (nSize > static_cast<apr_uint64_t>(std::numeric_limits<off_t>::max())) {
        return APR_FROM_OS_ERROR(EFBIG);
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && nSize > limit.rlim_cur) {
        return APR_FROM_OS_ERROR(EFBIG);
    }
    const long nBits = pathconf(pszFolder, _PC_FILESIZEBITS);
    if (nBits > 0 && nBits < 64 && nSize > (apr_uint64_t{1} << (nBits - 1)) - 1) {
        return APR_FROM_OS_ERROR(EFBIG);
    }
    // The free space; root may also use the blocks kept back for it.
    struct statvfs fs;
    if (statvfs(pszFolder, &fs) == 0) {
        const apr_uint64_t nBlocks = geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
        const apr_uint64_t nBlockSize = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
        if (nBlockSize != 0 && nSize / nBlockSize + (nSize % nBlockSize != 0 ? 1 : 0) > nBlocks) {
            return APR_ENOSPC;
        }
    }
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
