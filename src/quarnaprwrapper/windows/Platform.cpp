// The platform layer on Windows, and the module entry of the DLL.

// The socket headers come before windows.h, as APR's own Windows headers
// have them: windows.h alone brings the old winsock.h, without the IPv6
// types that APR's network header needs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <direct.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <apr_portable.h>
#include <apr_proc_mutex.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <mutex>
#include <new>

#include "../Internal.h"
#include "../Platform.h"

namespace quarnapr_platform {

bool PathExists(const char* pszPath) {
    return _access(pszPath, 0) == 0;
}

bool MakeFolder(const char* pszPath) {
    return _mkdir(pszPath) == 0;
}

// A GUID keeps its first three fields as numbers, in the machine's (little-
// endian) order; the 16 bytes of a UUID hold them most significant byte
// first, so that the version and the variant stand where the standard text
// shows them.
void GenerateGuid(unsigned char* pOut) {
    GUID guid;
    std::memset(&guid, 0, sizeof guid);
    if (FAILED(CoCreateGuid(&guid))) {
        return;
    }
    for (int i = 0; i < 4; ++i) {
        pOut[i] = static_cast<unsigned char>(guid.Data1 >> (8 * (3 - i)));
    }
    pOut[4] = static_cast<unsigned char>(guid.Data2 >> 8);
    pOut[5] = static_cast<unsigned char>(guid.Data2);
    pOut[6] = static_cast<unsigned char>(guid.Data3 >> 8);
    pOut[7] = static_cast<unsigned char>(guid.Data3);
    std::memcpy(pOut + 8, guid.Data4, sizeof guid.Data4);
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
// A kernel mutex refuses to be released by a thread that does not hold it,
// where POSIX's flock gives back an unheld lock without complaint; bHeld
// (read and written only by the holder of the object's thread mutex) makes
// the release of a lock that is not held succeed here too, as it must when
// the user releases again after the release of the thread mutex failed.
struct NamedLock {
    apr_proc_mutex_t* pMutex;
    bool bHeld;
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
    const apr_status_t nStatus = bWait ? apr_proc_mutex_lock(lock.pMutex) : apr_proc_mutex_trylock(lock.pMutex);
    lock.bHeld = lock.bHeld || nStatus == APR_SUCCESS;
    return nStatus;
}

apr_status_t ReleaseNamedLock(NamedLock& lock) {
    if (!lock.bHeld) {
        return APR_SUCCESS;
    }
    const apr_status_t nStatus = apr_proc_mutex_unlock(lock.pMutex);
    lock.bHeld = nStatus != APR_SUCCESS;
    return nStatus;
}

void CloseNamedLock(NamedLock& lock) {
    (void)apr_proc_mutex_destroy(lock.pMutex);
}

// A program switches the reuse of sub-pools off by exporting
// QuarnAprPoolReuseOff (there are no weak references between a DLL and its
// program): looked up in the program when the DLL is loaded.
const PoolReuseSwitch_t kPoolReuseSwitch = reinterpret_cast<PoolReuseSwitch_t>(
    reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(nullptr), "QuarnAprPoolReuseOff")));

// APR passes the caller's environment on for a null vector by itself.
const char* const* InheritedEnvironment() {
    return nullptr;
}

namespace {

apr_status_t LastError() {
    return APR_FROM_OS_ERROR(::GetLastError());
}

}  // namespace

// Handles made here are not inheritable: only the copies that
// apr_proc_create makes for the child's standard streams are.
apr_status_t OpenChildStream(ChildSetup& setup, int nStream, CAprProcess::StreamMode eMode, const char* pszPath) {
    const bool bInput = nStream == 0;
    DWORD dwAccess = bInput ? GENERIC_READ : GENERIC_WRITE;
    DWORD dwCreation = bInput ? OPEN_EXISTING : CREATE_ALWAYS;
    switch (eMode) {
        case CAprProcess::STREAM_INHERIT:
            return APR_SUCCESS;
        case CAprProcess::STREAM_PIPE: {
            HANDLE hRead = nullptr;
            HANDLE hWrite = nullptr;
            if (!::CreatePipe(&hRead, &hWrite, nullptr, 0)) {
                return LastError();
            }
            setup.anChild[nStream] = reinterpret_cast<Handle_t>(bInput ? hRead : hWrite);
            setup.anParent[nStream] = reinterpret_cast<Handle_t>(bInput ? hWrite : hRead);
            return APR_SUCCESS;
        }
        case CAprProcess::STREAM_NULL:
            pszPath = "NUL";
            dwCreation = OPEN_EXISTING;
            break;
        case CAprProcess::STREAM_FILE:
            break;
        case CAprProcess::STREAM_APPEND:
            dwAccess = FILE_APPEND_DATA;
            dwCreation = OPEN_ALWAYS;
            break;
    }
    const HANDLE hFile = ::CreateFileA(pszPath, dwAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, dwCreation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return LastError();
    }
    setup.anChild[nStream] = reinterpret_cast<Handle_t>(hFile);
    return APR_SUCCESS;
}

// The folder is handed to apr_procattr_dir_set by name; its existence is
// tested here so that a missing one is reported as the folder's.
apr_status_t OpenChildFolder(ChildSetup& setup, const char* pszFolder) {
    const DWORD dwAttributes = ::GetFileAttributesA(pszFolder);
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        return LastError();
    }
    if ((dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return APR_FROM_OS_ERROR(ERROR_DIRECTORY);
    }
    setup.pszFolder = pszFolder;
    return APR_SUCCESS;
}

void CloseStreamHandle(Handle_t& nHandle) {
    if (nHandle != kNoHandle) {
        ::CloseHandle(reinterpret_cast<HANDLE>(nHandle));
        nHandle = kNoHandle;
    }
}

apr_status_t ReadToEnd(Handle_t nHandle, std::string& strOut) {
    char aBuffer[16384];
    for (;;) {
        DWORD dwRead = 0;
        if (!::ReadFile(reinterpret_cast<HANDLE>(nHandle), aBuffer, sizeof aBuffer, &dwRead, nullptr)) {
            const DWORD dwError = ::GetLastError();
            // A pipe whose writers have all gone ends so.
            return dwError == ERROR_BROKEN_PIPE ? APR_SUCCESS : APR_FROM_OS_ERROR(dwError);
        }
        if (dwRead == 0) {
            return APR_SUCCESS;
        }
        strOut.append(aBuffer, dwRead);
    }
}

// No signal is raised here for a reader that has gone.
apr_status_t WriteAll(Handle_t nHandle, const void* pData, size_t nSize) {
    const char* pNext = static_cast<const char*>(pData);
    while (nSize > 0) {
        const DWORD dwChunk = nSize < 0x40000000 ? static_cast<DWORD>(nSize) : 0x40000000;
        DWORD dwWritten = 0;
        if (!::WriteFile(reinterpret_cast<HANDLE>(nHandle), pNext, dwChunk, &dwWritten, nullptr)) {
            return LastError();
        }
        pNext += dwWritten;
        nSize -= dwWritten;
    }
    return APR_SUCCESS;
}

void AwaitChildEnd(const apr_proc_t& proc, unsigned long ulMilliseconds) {
    // INFINITE is 0xFFFFFFFF: a longer wait is made of shorter ones.
    const DWORD dwWait = ulMilliseconds < INFINITE ? static_cast<DWORD>(ulMilliseconds) : INFINITE - 1;
    (void)::WaitForSingleObject(proc.hproc, dwWait);
}

// APR ends the child with TerminateProcess for every signal, 0 included,
// and that is refused for a child that has ended already.
apr_status_t SignalChild(apr_proc_t& proc, int nSignal) {
    const auto ended = [&proc] { return ::WaitForSingleObject(proc.hproc, 0) == WAIT_OBJECT_0; };
    if (nSignal == 0 || ended()) {
        return APR_SUCCESS;
    }
    const apr_status_t nStatus = apr_proc_kill(&proc, nSignal);
    // The child may have ended meanwhile.
    return nStatus != APR_SUCCESS && ended() ? APR_SUCCESS : nStatus;
}

apr_status_t FolderOpenStatus() {
    return APR_FROM_OS_ERROR(ERROR_ACCESS_DENIED);
}

apr_status_t ListingOpenStatus(apr_status_t nStatus, const char* pszFolder) {
    if (nStatus == APR_SUCCESS) {
        return nStatus;
    }
    const DWORD dwAttributes = ::GetFileAttributesA(pszFolder);
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return APR_ENOTDIR;
    }
    return nStatus;
}

// CreateProcess itself fails for a program that cannot be started: nothing
// to prepare.
apr_status_t PrepareProcessAttributes(apr_procattr_t*) {
    return APR_SUCCESS;
}

namespace {

// Starts the child with pAttr, made for this start in pPool; see SpawnProcess.
apr_status_t SpawnWith(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                       const char* const* ppszEnv, const ChildSetup& setup, apr_procattr_t* pAttr, apr_pool_t* pPool) {
    typedef apr_status_t (*SetStream_t)(apr_procattr_t*, apr_file_t*, apr_file_t*);
    static const SetStream_t s_apfnSet[3] = {&apr_procattr_child_in_set, &apr_procattr_child_out_set,
                                             &apr_procattr_child_err_set};
    for (int i = 0; i < 3; ++i) {
        if (setup.anChild[i] == kNoHandle) {
            continue;
        }
        apr_os_file_t hChild = reinterpret_cast<HANDLE>(setup.anChild[i]);
        apr_file_t* pChild = nullptr;
        apr_status_t nStatus = apr_os_file_put(&pChild, &hChild, i == 0 ? APR_FOPEN_READ : APR_FOPEN_WRITE, pPool);
        if (nStatus == APR_SUCCESS) {
            nStatus = s_apfnSet[i](pAttr, pChild, nullptr);
        }
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
    }
    if (setup.pszFolder != nullptr) {
        const apr_status_t nStatus = apr_procattr_dir_set(pAttr, setup.pszFolder);
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
    }
    return apr_proc_create(&proc, pszProgram, ppszArgs, ppszEnv, pAttr, pPool);
}

}  // namespace

// The child is started by apr_proc_create with attributes made for this
// start, in a pool of its own: APR copies the handles of setup into them as
// inheritable handles, which it closes only once the child has started, so
// the end of the pool closes them after a failed start; the object's
// attributes (pAttr) are only kept. APR writes the command line from the program's path
// and the vector's entries after the first, which it reads from the second
// entry on: an empty vector (the null entry alone) would be read beyond its
// end, so it goes as none, which APR takes as no arguments.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, const ChildSetup& setup, apr_procattr_t*, apr_pool_t* pPool) {
    if (ppszArgs != nullptr && ppszArgs[0] == nullptr) {
        ppszArgs = nullptr;
    }
    apr_pool_t* pStartPool = nullptr;
    apr_status_t nStatus = apr_pool_create(&pStartPool, pPool);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    apr_procattr_t* pStartAttr = nullptr;
    nStatus = apr_procattr_create(&pStartAttr, pStartPool);
    if (nStatus == APR_SUCCESS) {
        nStatus = SpawnWith(proc, pszProgram, ppszArgs, ppszEnv, setup, pStartAttr, pStartPool);
    }
    apr_pool_destroy(pStartPool);
    return nStatus;
}

namespace {

// The fiber-local slot that holds each thread's record, on the heap; its
// callback runs the end-of-thread code and frees the record. Not a
// thread_local record: MinGW's thread_local storage may be gone by the time
// the callback runs (a thread of winpthreads takes it down first).
std::once_flag g_ThreadEndOnce;
DWORD g_dwThreadEndSlot = FLS_OUT_OF_INDEXES;
std::atomic<void (*)(KeptPools&)> g_pfnAtThreadEnd{nullptr};

// The record of a thread that has none: it keeps nothing.
KeptPools g_NoKeep = {{}, 0, 0, false, true};

void WINAPI RunAtThreadEnd(PVOID pData) {
    KeptPools* pKept = static_cast<KeptPools*>(pData);
    if (pKept == &g_NoKeep) {
        return;
    }
    void (*pfnAtEnd)(KeptPools&) = g_pfnAtThreadEnd.load();
    if (pfnAtEnd != nullptr) {
        // What the thread's end runs after this finds a record that keeps
        // nothing. (The callback without pfnAtEnd is FlsFree's, which runs
        // for every thread on the unloading one.)
        FlsSetValue(g_dwThreadEndSlot, &g_NoKeep);
        pfnAtEnd(*pKept);
    }
    delete pKept;
}

bool HaveThreadEndSlot() {
    std::call_once(g_ThreadEndOnce, [] { g_dwThreadEndSlot = FlsAlloc(&RunAtThreadEnd); });
    return g_dwThreadEndSlot != FLS_OUT_OF_INDEXES;
}

}  // namespace

KeptPools& ThreadKeep() {
    if (!HaveThreadEndSlot()) {
        return g_NoKeep;
    }
    if (void* pData = FlsGetValue(g_dwThreadEndSlot)) {
        return *static_cast<KeptPools*>(pData);
    }
    KeptPools* pKept = new (std::nothrow) KeptPools();
    if (pKept == nullptr) {
        return g_NoKeep;
    }
    if (FlsSetValue(g_dwThreadEndSlot, pKept) == FALSE) {
        delete pKept;
        return g_NoKeep;
    }
    return *pKept;
}

bool ArmThreadEnd(void (*pfnAtEnd)(KeptPools&)) {
    if (!HaveThreadEndSlot()) {
        return false;
    }
    // The record is the slot's value: the callback runs for it anyway.
    g_pfnAtThreadEnd.store(pfnAtEnd);
    return true;
}

void ForgetThreadEnds() {
    // FlsFree runs the callback for every thread that has a record: each is
    // freed, and nothing else is done.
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

// APR answers a file's permissions only in part here (APR_INCOMPLETE), and
// Windows keeps only the read-only attribute, which is not carried over: the
// copy is a writable new file.
apr_status_t CopyPermissions(apr_file_t*, apr_file_t*) {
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
// library stays down and the start-up guard brings it up on first use. At
// the end of the process (pReserved not null) the system has ended every
// other thread already, the library's workers among them, so nothing is shut
// down there: the shut-down would wait for workers that are gone. An unload
// with FreeLibrary shuts the library down.
// The hook runs under the loader lock, which a thread's start and end take
// too: it starts no thread and waits for no thread's end. The shut-down asks
// the pooled workers to exit and waits only until each one outside its Run
// has taken its exit (it joins only those whose threads have ended already),
// puts the saved signal dispositions back, destroys the global pool and with
// it every thread's kept pools, and terminates APR; then FlsFree frees the
// fiber-local slot, which frees every thread's record here, on the unloading
// thread, and leaves no callback of the DLL's behind for a thread that ends
// after the unload.
BOOL APIENTRY DllMain(HMODULE, DWORD dwReason, LPVOID pReserved) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            quarnapr_detail::ModuleAttach();
            return TRUE;
        case DLL_PROCESS_DETACH:
            if (pReserved == nullptr) {
                quarnapr_detail::ModuleDetach();
            }
            return TRUE;
        default:
            return TRUE;
    }
}

#endif  // QUARNAPRWRAPPER_NO_MODULE_ENTRY
