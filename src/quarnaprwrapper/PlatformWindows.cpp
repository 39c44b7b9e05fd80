// The platform layer on Windows, and the module entry of the DLL.

// Winsock 2 (for the byte-order functions) before anything that pulls in
// windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>

#include <direct.h>
#include <io.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <new>

#include "Internal.h"
#include "Platform.h"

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

// The byte-order functions live in ws2_32.
#if defined(_MSC_VER)
#pragma comment(lib, "ws2_32.lib")
#endif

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

namespace {

CApr* g_pModuleApr = nullptr;

}  // namespace

BOOL APIENTRY DllMain(HMODULE, DWORD dwReason, LPVOID) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            try {
                g_pModuleApr = new CApr;
            } catch (const CApr::CInitError&) {
                return FALSE;
            } catch (const std::bad_alloc&) {
                return FALSE;
            }
            return TRUE;
        case DLL_PROCESS_DETACH:
            if (g_pModuleApr != nullptr) {
                delete g_pModuleApr;
                g_pModuleApr = nullptr;
            }
            return TRUE;
        default:
            return TRUE;
    }
}
