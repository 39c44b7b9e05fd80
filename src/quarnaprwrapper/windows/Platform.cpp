// The platform layer on Windows, and the module entry of the DLL.

// APR's own header first: it includes <windows.h> with Winsock 2, which
// APR's network types (reached through apr_portable.h) need; <windows.h>
// included first would bring the old Winsock instead.
#include <apr.h>

#include <direct.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <csignal>
#include <cstring>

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

// A program switches the reuse of sub-pools off by exporting
// QuarnAprPoolReuseOff (there are no weak references between a DLL and its
// program): looked up in the program when the DLL is loaded.
const PoolReuseSwitch_t kPoolReuseSwitch = reinterpret_cast<PoolReuseSwitch_t>(
    reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(nullptr), "QuarnAprPoolReuseOff")));

// APR passes the caller's environment on for a null vector by itself.
const char* const* InheritedEnvironment() {
    return nullptr;
}

apr_status_t FolderOpenStatus() {
    return APR_FROM_OS_ERROR(ERROR_ACCESS_DENIED);
}

// CreateProcess itself fails for a program that cannot be started: nothing
// to prepare.
apr_status_t PrepareProcessAttributes(apr_procattr_t*) {
    return APR_SUCCESS;
}

// APR writes the command line from the program's path and the vector's
// entries after the first, which it reads from the second entry on: an empty
// vector (the null entry alone) would be read beyond its end, so it goes as
// none, which APR takes as no arguments.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, apr_procattr_t* pAttr, apr_pool_t* pPool) {
    if (ppszArgs != nullptr && ppszArgs[0] == nullptr) {
        ppszArgs = nullptr;
    }
    return apr_proc_create(&proc, pszProgram, ppszArgs, ppszEnv, pAttr, pPool);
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
