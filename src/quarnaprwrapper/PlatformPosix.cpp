// The platform layer on POSIX systems, and the module entry for ELF shared
// objects.

#include <apr_portable.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <new>

#include "Internal.h"
#include "Platform.h"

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

std::uint32_t HostToNetworkLong(std::uint32_t ulValue) {
    return htonl(ulValue);
}

std::uint16_t HostToNetworkShort(std::uint16_t nValue) {
    return htons(nValue);
}

std::uint32_t NetworkToHostLong(std::uint32_t ulValue) {
    return ntohl(ulValue);
}

std::uint16_t NetworkToHostShort(std::uint16_t nValue) {
    return ntohs(nValue);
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

}  // namespace quarnapr_platform

#ifndef QUARNAPRWRAPPER_NO_MODULE_ENTRY

// The module's own CApr, held from load to unload. The loader runs the
// constructor and destructor functions below one at a time.
namespace {

CApr* g_pModuleApr = nullptr;

__attribute__((constructor)) void QuarnAprModuleAttach() {
    // A failing start-up must not disturb the loading process: the library
    // stays down and the start-up guard brings it up on first use.
    try {
        g_pModuleApr = new CApr;
    } catch (const CApr::CInitError&) {
        g_pModuleApr = nullptr;
    } catch (const std::bad_alloc&) {
        g_pModuleApr = nullptr;
    }
}

__attribute__((destructor)) void QuarnAprModuleDetach() {
    if (g_pModuleApr != nullptr) {
        delete g_pModuleApr;
        g_pModuleApr = nullptr;
    }
}

}  // namespace

#endif  // QUARNAPRWRAPPER_NO_MODULE_ENTRY
