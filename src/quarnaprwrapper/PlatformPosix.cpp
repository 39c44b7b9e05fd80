// The platform layer on POSIX systems, and the module entry for ELF shared
// objects.

#include <apr_portable.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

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
