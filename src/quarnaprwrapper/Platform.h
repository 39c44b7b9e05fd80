// The platform layer: the few services that differ between Windows and POSIX.
// PlatformPosix.cpp is built on POSIX systems, PlatformWindows.cpp on Windows.
// Not installed.
#ifndef QUARNAPRWRAPPER_PLATFORM_H
#define QUARNAPRWRAPPER_PLATFORM_H

#include <cstdint>

namespace quarnapr_platform {

// True when pszPath exists, of any kind (an existence-only access test).
bool PathExists(const char* pszPath);

// Creates the one folder pszPath names (its parent must exist); true on
// success. An existing entry or a missing parent answers false.
bool MakeFolder(const char* pszPath);

// Fills the 16 bytes at pOut with a newly generated unique identifier, as the
// platform delivers it. On failure the bytes are left as they were.
void GenerateGuid(unsigned char* pOut);

// Host and network byte order: the platform's htonl, htons, ntohl and ntohs.
std::uint32_t HostToNetworkLong(std::uint32_t ulValue);
std::uint16_t HostToNetworkShort(std::uint16_t nValue);
std::uint32_t NetworkToHostLong(std::uint32_t ulValue);
std::uint16_t NetworkToHostShort(std::uint16_t nValue);

}  // namespace quarnapr_platform

#endif  // QUARNAPRWRAPPER_PLATFORM_H
