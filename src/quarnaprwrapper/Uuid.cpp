// CAprUuid: generation, the 12-8-4-4-4 text form, comparison and byte-order
// marshalling of the record.

#include <cstdio>
#include <cstring>

#include "Internal.h"
#include "Platform.h"

namespace {

const size_t kUuidBytes = sizeof(CAprUuid::UUID);
// 36 characters and the terminator.
const size_t kTextSize = 37;

// The position of the first (high-nibble) digit of each byte in the text.
const int kDigitPos[kUuidBytes] = {0, 2, 4, 6, 8, 10, 13, 15, 17, 19, 22, 24, 27, 29, 32, 34};

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHyphenPos(int nPos) {
    return nPos == 12 || nPos == 21 || nPos == 26 || nPos == 31;
}

// The value of one hexadecimal digit that IsHexDigit accepted.
unsigned char DigitValue(char c) {
    int nValue = c - '0';
    if (nValue > 48) {
        nValue -= 39;  // a-f
    } else if (nValue > 16) {
        nValue -= 7;  // A-F
    }
    return static_cast<unsigned char>(nValue);
}

// Reads the text form into *pOut. The text is checked as a whole before
// anything is written, so a rejected text leaves *pOut untouched. The checks
// stop at the first character that fails, and a zero byte always fails before
// position 36, so nothing beyond the terminator is read.
bool ReadText(const char* pszUuid, CAprUuid::UUID* pOut) {
    if (pszUuid == nullptr) {
        return false;
    }
    for (int nPos = 0; nPos < 36; ++nPos) {
        const char c = pszUuid[nPos];
        if (!IsHexDigit(c) && !(c == '-' && IsHyphenPos(nPos))) {
            return false;
        }
    }
    if (pszUuid[36] != '\0') {
        return false;
    }
    unsigned char aBytes[kUuidBytes];
    for (size_t k = 0; k < kUuidBytes; ++k) {
        const char* pDigits = pszUuid + kDigitPos[k];
        aBytes[k] = static_cast<unsigned char>(DigitValue(pDigits[0]) << 4 | DigitValue(pDigits[1]));
    }
    std::memcpy(pOut, aBytes, kUuidBytes);
    return true;
}

// Writes the text form and its terminator into aText.
void WriteText(const CAprUuid::UUID& uuid, char (&aText)[kTextSize]) {
    unsigned char b[kUuidBytes];
    std::memcpy(b, &uuid, kUuidBytes);
    std::snprintf(aText, kTextSize, "%02X%02X%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

bool SameBytes(const CAprUuid::UUID& first, const CAprUuid::UUID& second) {
    return std::memcmp(&first, &second, kUuidBytes) == 0;
}

}  // namespace

// ---- CAprUuid::UUID ----

void CAprUuid::UUID::MarshallToNetwork(UUID& uuid) {
    uuid.Data1 = quarnapr_platform::HostToNetworkLong(uuid.Data1);
    uuid.Data2 = quarnapr_platform::HostToNetworkShort(uuid.Data2);
    uuid.Data3 = quarnapr_platform::HostToNetworkShort(uuid.Data3);
}

void CAprUuid::UUID::MarshallToHost(UUID& uuid) {
    uuid.Data1 = quarnapr_platform::NetworkToHostLong(uuid.Data1);
    uuid.Data2 = quarnapr_platform::NetworkToHostShort(uuid.Data2);
    uuid.Data3 = quarnapr_platform::NetworkToHostShort(uuid.Data3);
}

// ---- CAprUuid ----

CAprUuid::CAprUuid() {
    // m_uuid starts as the nil UUID; a failing generator leaves it so.
    unsigned char aGuid[kUuidBytes] = {};
    quarnapr_platform::GenerateGuid(aGuid);
    std::memcpy(&m_uuid, aGuid, kUuidBytes);
}

CAprUuid::CAprUuid(const char* pszUuid) {
    if (!ReadText(pszUuid, &m_uuid)) {
        throw CInitError(1);
    }
}

CAprUuid::CAprUuid(const UUID& uuid) : m_uuid(uuid) {}

CAprUuid& CAprUuid::operator=(const char* pszUuid) {
    if (!ReadText(pszUuid, &m_uuid)) {
        throw CInitError(1);
    }
    return *this;
}

CAprUuid& CAprUuid::operator=(const UUID& uuid) {
    m_uuid = uuid;
    return *this;
}

bool CAprUuid::operator==(const CAprUuid& other) const {
    return SameBytes(m_uuid, other.m_uuid);
}

bool CAprUuid::operator==(const UUID& uuid) const {
    return SameBytes(m_uuid, uuid);
}

bool CAprUuid::operator==(const char* pszUuid) const {
    UUID uuid;
    return ReadText(pszUuid, &uuid) && SameBytes(m_uuid, uuid);
}

bool CAprUuid::operator!=(const CAprUuid& other) const {
    return !(*this == other);
}

bool CAprUuid::operator!=(const UUID& uuid) const {
    return !(*this == uuid);
}

bool CAprUuid::operator!=(const char* pszUuid) const {
    return !(*this == pszUuid);
}

std::string CAprUuid::GetString() const {
    char aText[kTextSize];
    WriteText(m_uuid, aText);
    return std::string(aText, kTextSize - 1);
}

bool CAprUuid::GetString(char* pBuf, apr_uint64_t nBufSize) const {
    if (pBuf == nullptr || nBufSize < kTextSize) {
        return false;
    }
    char aText[kTextSize];
    WriteText(m_uuid, aText);
    std::memcpy(pBuf, aText, kTextSize);
    return true;
}

CAprUuid::operator std::string() const {
    return GetString();
}

CAprUuid::UUID CAprUuid::GetUuid() const {
    return m_uuid;
}
