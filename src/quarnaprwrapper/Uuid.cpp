// CAprUuid: generation, the 12-8-4-4-4 text form, comparison and byte-order
// marshalling of the record.

#include <cstring>

#include "Internal.h"
#include "Platform.h"

namespace {

const size_t kUuidBytes = sizeof(CAprUuid::UUID);
// 36 characters and the terminator.
const size_t kTextSize = 37;

// The position of the first (high-nibble) digit of each byte in the text.
// Where two bytes are three positions apart, a hyphen stands between them.
const size_t kDigitPos[kUuidBytes] = {0, 2, 4, 6, 8, 10, 13, 15, 17, 19, 22, 24, 27, 29, 32, 34};

bool HyphenBefore(size_t nByte) {
    return nByte > 0 && kDigitPos[nByte] - kDigitPos[nByte - 1] == 3;
}

// What each character code is to the reader: the value of a hexadecimal digit
// (either case), kHyphen for "-", kOther for everything else (the zero byte
// included).
const unsigned char kHyphen = 0x10;
const unsigned char kOther = 0x20;

struct CharTable {
    unsigned char aClass[256];
};

constexpr CharTable MakeCharTable() {
    CharTable table{};
    for (int c = 0; c < 256; ++c) {
        table.aClass[c] = kOther;
    }
    for (int nValue = 0; nValue < 10; ++nValue) {
        table.aClass['0' + nValue] = static_cast<unsigned char>(nValue);
    }
    for (int nValue = 10; nValue < 16; ++nValue) {
        table.aClass['a' + nValue - 10] = static_cast<unsigned char>(nValue);
        table.aClass['A' + nValue - 10] = static_cast<unsigned char>(nValue);
    }
    table.aClass[static_cast<unsigned char>('-')] = kHyphen;
    return table;
}

constexpr CharTable kCharTable = MakeCharTable();

// The two upper-case digits of every byte value, high nibble first.
struct HexPairs {
    char aPair[256][2];
};

constexpr HexPairs MakeHexPairs() {
    const char aDigits[] = "0123456789ABCDEF";
    HexPairs pairs{};
    for (int nByte = 0; nByte < 256; ++nByte) {
        pairs.aPair[nByte][0] = aDigits[nByte >> 4];
        pairs.aPair[nByte][1] = aDigits[nByte & 0x0F];
    }
    return pairs;
}

constexpr HexPairs kHexPairs = MakeHexPairs();

unsigned char ClassOf(const char* pChar) {
    return kCharTable.aClass[static_cast<unsigned char>(*pChar)];
}

// Reads the text form into *pOut. The text is checked as a whole before
// anything is written, so a rejected text leaves *pOut untouched. Each
// character is looked at only once the one before it has passed, and a zero
// byte always fails before position 36, so nothing beyond the terminator is
// read.
bool ReadText(const char* pszUuid, CAprUuid::UUID* pOut) {
    if (pszUuid == nullptr) {
        return false;
    }
    unsigned char aBytes[kUuidBytes];
    for (size_t k = 0; k < kUuidBytes; ++k) {
        const char* pDigits = pszUuid + kDigitPos[k];
        // A hyphen position takes "-" or a digit, which is then ignored.
        if (HyphenBefore(k) && ClassOf(pDigits - 1) > kHyphen) {
            return false;
        }
        const unsigned char nHigh = ClassOf(pDigits);
        if (nHigh >= kHyphen) {
            return false;
        }
        const unsigned char nLow = ClassOf(pDigits + 1);
        if (nLow >= kHyphen) {
            return false;
        }
        aBytes[k] = static_cast<unsigned char>(nHigh << 4 | nLow);
    }
    if (pszUuid[kTextSize - 1] != '\0') {
        return false;
    }
    std::memcpy(pOut, aBytes, kUuidBytes);
    return true;
}

// Writes the 36 characters of the text form, without a terminator, to pText.
void WriteText(const CAprUuid::UUID& uuid, char* pText) {
    unsigned char aBytes[kUuidBytes];
    std::memcpy(aBytes, &uuid, kUuidBytes);
    for (size_t k = 0; k < kUuidBytes; ++k) {
        if (HyphenBefore(k)) {
            pText[kDigitPos[k] - 1] = '-';
        }
        std::memcpy(pText + kDigitPos[k], kHexPairs.aPair[aBytes[k]], 2);
    }
}

// Network byte order without the platform: the value's bytes laid out most
// significant first, whatever the host's own order.
template <class T>
T ToNetworkOrder(T value) {
    unsigned char aBytes[sizeof(T)];
    for (size_t k = 0; k < sizeof(T); ++k) {
        aBytes[k] = static_cast<unsigned char>(value >> (8 * (sizeof(T) - 1 - k)));
    }
    T result;
    std::memcpy(&result, aBytes, sizeof(T));
    return result;
}

// The value whose bytes, most significant first, lie in value's memory.
template <class T>
T ToHostOrder(T value) {
    unsigned char aBytes[sizeof(T)];
    std::memcpy(aBytes, &value, sizeof(T));
    T result = 0;
    for (size_t k = 0; k < sizeof(T); ++k) {
        result = static_cast<T>((result << 8) | aBytes[k]);
    }
    return result;
}

bool SameBytes(const CAprUuid::UUID& first, const CAprUuid::UUID& second) {
    return std::memcmp(&first, &second, kUuidBytes) == 0;
}

}  // namespace

// ---- CAprUuid::UUID ----

void CAprUuid::UUID::MarshallToNetwork(UUID& uuid) {
    uuid.Data1 = ToNetworkOrder(uuid.Data1);
    uuid.Data2 = ToNetworkOrder(uuid.Data2);
    uuid.Data3 = ToNetworkOrder(uuid.Data3);
}

void CAprUuid::UUID::MarshallToHost(UUID& uuid) {
    uuid.Data1 = ToHostOrder(uuid.Data1);
    uuid.Data2 = ToHostOrder(uuid.Data2);
    uuid.Data3 = ToHostOrder(uuid.Data3);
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
    std::string text(kTextSize - 1, '-');
    WriteText(m_uuid, &text[0]);
    return text;
}

bool CAprUuid::GetString(char* pBuf, apr_uint64_t nBufSize) const {
    if (pBuf == nullptr || nBufSize < kTextSize) {
        return false;
    }
    WriteText(m_uuid, pBuf);
    pBuf[kTextSize - 1] = '\0';
    return true;
}

CAprUuid::operator std::string() const {
    return GetString();
}

CAprUuid::UUID CAprUuid::GetUuid() const {
    return m_uuid;
}
