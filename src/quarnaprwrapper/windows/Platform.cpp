// The platform layer on Windows, and the module entry of the DLL.

#include <direct.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <apr_proc_mutex.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <mutex>

#include "../Internal.h"
#include "../Platform.h"

namespace quarnapr_platform {

bool PathExists(const char* pszPath) {
    return _access(pszPath, 0) == 0;
}

bool MakeFolder(const char* pszPath) {
    return _mkdir(pszPath) == 0;
}

void GenerateGuid(unsigned char* pOut) {
    GUID guid;
    std::memset(&guid, 0, sizeof guid);
    if (SUCCEEDED(CoCreateGuid(&guid))) {
        std::memcpy(pOut, &guid, sizeof guid);
    }
}

unsigned int CurrentThreadId() {
    return static_cast<unsigned int>(::GetCurrentThreadId());
}

// signal() is the whole disposition here: there are no flags or masks.
SignalHandler_t InstallSignalHandler(int nSigNo, SignalHandler_t pfnHandler, int) {
    return std::signal(nSigNo, pfnHandler);
}

void RestoreSignalDisposition(int nSigNo, SignalHandler_t pfnOldHandler, int) {
    std::signal(nSigNo, pfnOldHandler);
}

// A named lock is APR's process mutex of that name: on Windows APR makes it a
// kernel mutex that every process naming it opens.
struct NamedLock {
    apr_proc_mutex_t* pMutex;
};

apr_status_t OpenNamedLock(NamedLock*& pLock, const char* pszName, apr_pool_t* pPool) {
    NamedLock* pNew = static_cast<NamedLock*>(apr_pcalloc(pPool, sizeof(NamedLock)));
    const apr_status_t nStatus = apr_proc_mutex_create(&pNew->pMutex, pszName, APR_LOCK_DEFAULT, pPool);
    if (nStatus == APR_SUCCESS) {
        pLock = pNew;
    }
    return nStatus;
}

apr_status_t TakeNamedLock(NamedLock& lock, bool bWait) {
    return bWait ? apr_proc_mutex_lock(lock.pMutex) : apr_proc_mutex_trylock(lock.pMutex);
}

apr_status_t ReleaseNamedLock(NamedLock& lock) {
    return apr_proc_mutex_unlock(lock.pMutex);
}

void CloseNamedLock(NamedLock& lock) {
    (void)apr_proc_mutex_destroy(lock.pMutex);
}

// No program switches the reuse of sub-pools off here.
const PoolReuseSwitch_t kPoolReuseSwitch = nullptr;

// APR passes the caller's environment on for a null vector by itself.
const char* const* InheritedEnvironment() {
    return nullptr;
}

apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, apr_procattr_t* pAttr, apr_pool_t* pPool) {
    return apr_proc_create(&proc, pszProgram, ppszArgs, ppszEnv, pAttr, pPool);
}

namespace {

// The fiber-local slot whose callback runs the end-of-thread code.
std::once_flag g_ThreadEndOnce;
DWORD g_dwThreadEndSlot = FLS_OUT_OF_INDEXES;
std::atomic<void (*)()> g_pfnAtThreadEnd{nullptr};

void WINAPI RunAtThreadEnd(PVOID) {
    void (*pfnAtEnd)() = g_pfnAtThreadEnd.load();
    if (pfnAtEnd != nullptr) {
        pfnAtEnd();
    }
}

}  // namespace

bool ArmThreadEnd(void (*pfnAtEnd)()) {
    std::call_once(g_ThreadEndOnce, [] { g_dwThreadEndSlot = FlsAlloc(&RunAtThreadEnd); });
    if (g_dwThreadEndSlot == FLS_OUT_OF_INDEXES) {
        return false;
    }
    g_pfnAtThreadEnd.store(pfnAtEnd);
    // Any value but null makes the callback run.
    return FlsSetValue(g_dwThreadEndSlot, &g_dwThreadEndSlot) != FALSE;
}

void ForgetThreadEnds() {
    // FlsFree runs the callback for every thread that set the slot: it must
    // find nothing to do.
    g_pfnAtThreadEnd.store(nullptr);
    if (g_dwThreadEndSlot != FLS_OUT_OF_INDEXES) {
        FlsFree(g_dwThreadEndSlot);
        g_dwThreadEndSlot = FLS_OUT_OF_INDEXES;
    }
}

// No unnamed files here: every new file is made under a temporary name.
apr_status_t OpenUnnamedFile(apr_file_t*& pFile, const char*, apr_fileperms_t, apr_pool_t*) {
    pFile = nullptr;
    return APR_ENOTIMPL;
}

apr_status_t LinkUnnamedFile(apr_file_t*, const char*) {
    return APR_ENOTIMPL;
}

// APR opens files so that others may delete them while they are open, so no
// open file can mark itself as in the making: nothing is marked, and nothing
// is removed as abandoned (a dead maker's temporary stays).
bool ClaimTemporary(apr_file_t*, const char*) {
    return true;
}

void RemoveAbandonedTemporaries(const char*, const char*) {}

// Windows has only the read-only attribute, which a new file has not.
apr_status_t SetPermissions(apr_file_t*, apr_fileperms_t) {
    return APR_SUCCESS;
}

apr_status_t CheckNewFileLength(const char* pszFolder, apr_uint64_t nSize) {
    if (nSize > static_cast<apr_uint64_t>(static_cast<SIZE_T>(-1))) {
        return APR_ENOMEM;
    }
    // A reservation of the whole length, without memory behind it.
    void* pRange = VirtualAlloc(nullptr, static_cast<SIZE_T>(nSize), MEM_RESERVE, PAGE_NOACCESS);
    if (pRange == nullptr) {
        return APR_ENOMEM;
    }
    VirtualFree(pRange, 0, MEM_RELEASE);
    ULARGE_INTEGER available;
    if (GetDiskFreeSpaceExA(pszFolder, &available, nullptr, nullptr) && nSize > available.QuadPart) {
        return APR_ENOSPC;
    }
    return APR_SUCCESS;
}

}  // namespace quarnapr_platform

#ifndef QUARNAPRWRAPPER_NO_MODULE_ENTRY

// The loader hook of the DLL. A failing start-up does not fail the load: the
// library stays down and the start-up guard brings it up on first use.
BOOL APIENTRY DllMain(HMODULE, DWORD dwReason, LPVOID) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            quarnapr_detail::ModuleAttach();
            return TRUE;
        case DLL_PROCESS_DETACH:
            quarnapr_detail::ModuleDetach();
            return TRUE;
        default:
            return TRUE;
    }
}

#endif  // QUARNAPRWRAPPER_NO_MODULE_ENTRY
