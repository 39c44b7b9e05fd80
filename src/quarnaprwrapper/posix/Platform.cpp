// The platform layer on POSIX systems, and the module entry for ELF shared
// objects.

#include <apr_portable.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <cerrno>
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

apr_status_t FolderOpenStatus() {
    return EISDIR;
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
// saw of APR's null vector too (posix_spawn itself needs a vector).
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, apr_procattr_t* pAttr, apr_pool_t* pPool) {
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
    static const char* const s_apszNoArgs[] = {nullptr};
    pid_t nPid = 0;
    if (nError == 0) {
        nError = posix_spawn(&nPid, pszProgram, nullptr, &attr,
                             const_cast<char* const*>(ppszArgs != nullptr ? ppszArgs : s_apszNoArgs),
                             const_cast<char* const*>(ppszEnv));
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
