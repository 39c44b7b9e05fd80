// CAprUuid: generation, the 12-8-4-4-4 text form and the standard 8-4-4-4-12
// one, comparison and byte-order marshalling of the record.

#include <cstring>
#include <string>

#include "Internal.h"
#include "Platform.h"

namespace {

const size_t kUuidBytes = sizeof(CAprUuid::UUID);
// 36 characters and the terminator.
const size_t kTextSize = 37;

// Where the bytes stand in a text form: the position of the first
// (high-nibble) digit of each byte. Where two bytes are three positions
// apart, a hyphen stands between them.
struct TextLayout {
    size_t aDigitPos[kUuidBytes];
    // The library's own form also takes a digit at a hyphen position (and
    // ignores it); the standard form takes only "-" there.
    bool bDigitAtHyphen;
};

// The library's own form, 12-8-4-4-4.
constexpr TextLayout kOwnLayout = {{0, 2, 4, 6, 8, 10, 13, 15, 17, 19, 22, 24, 27, 29, 32, 34}, true};
// The standard form of RFC 4122 and RFC 9562, 8-4-4-4-12.
constexpr TextLayout kStandardLayout = {{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34}, false};

bool HyphenBefore(const TextLayout& layout, size_t nByte) {
    return nByte > 0 && layout.aDigitPos[nByte] - layout.aDigitPos[nByte - 1] == 3;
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

// The two digits of every byte value, high nibble first, in one case.
struct HexPairs {
    char aPair[256][2];
};

constexpr HexPairs MakeHexPairs(const char (&aDigits)[17]) {
    HexPairs pairs{};
    for (int nByte = 0; nByte < 256; ++nByte) {
        pairs.aPair[nByte][0] = aDigits[nByte >> 4];
        pairs.aPair[nByte][1] = aDigits[nByte & 0x0F];
    }
    return pairs;
}

constexpr HexPairs kUpperHexPairs = MakeHexPairs("0123456789ABCDEF");
constexpr HexPairs kLowerHexPairs = MakeHexPairs("0123456789abcdef");

unsigned char ClassOf(const char* pChar) {
    return kCharTable.aClass[static_cast<unsigned char>(*pChar)];
}

// Reads a text form into *pOut. The text is checked as a whole before
// anything is written, so a rejected text leaves *pOut untouched. Each
// character is looked at only once the one before it has passed, and a zero
// byte always fails before position 36, so nothing beyond the terminator is
// read.
// The layout is a template argument, so that each form's reader and writer
// are unrolled with their positions as constants (the rows of the UUID
// text written and read).
template <const TextLayout& layout>
bool ReadText(const char* pszUuid, CAprUuid::UUID* pOut) {
    if (pszUuid == nullptr) {
        return false;
    }
    unsigned char aBytes[kUuidBytes];
    for (size_t k = 0; k < kUuidBytes; ++k) {
        const char* pDigits = pszUuid + layout.aDigitPos[k];
        if (HyphenBefore(layout, k)) {
            const unsigned char nClass = ClassOf(pDigits - 1);
            if (nClass > kHyphen || (nClass < kHyphen && !layout.bDigitAtHyphen)) {
                return false;
            }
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

// Writes the 36 characters of a text form, without a terminator, to pText.
template <const TextLayout& layout, const HexPairs& pairs>
void WriteText(const CAprUuid::UUID& uuid, char* pText) {
    unsigned char aBytes[kUuidBytes];
    std::memcpy(aBytes, &uuid, kUuidBytes);
    for (size_t k = 0; k < kUuidBytes; ++k) {
        if (HyphenBefore(layout, k)) {
            pText[layout.aDigitPos[k] - 1] = '-';
        }
        std::memcpy(pText + layout.aDigitPos[k], pairs.aPair[aBytes[k]], 2);
    }
}

// A text form as a string.
template <const TextLayout& layout, const HexPairs& pairs>
std::string TextOf(const CAprUuid::UUID& uuid) {
    std::string text(kTextSize - 1, '-');
    WriteText<layout, pairs>(uuid, &text[0]);
    return text;
}

// A text form and its terminator into a buffer of nBufSize bytes; false,
// writing nothing, when it does not fit.
template <const TextLayout& layout, const HexPairs& pairs>
bool TextInto(const CAprUuid::UUID& uuid, char* pBuf, apr_uint64_t nBufSize) {
    if (pBuf == nullptr || nBufSize < kTextSize) {
        return false;
    }
    WriteText<layout, pairs>(uuid, pBuf);
    pBuf[kTextSize - 1] = '\0';
    return true;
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
    if (!ReadText<kOwnLayout>(pszUuid, &m_uuid)) {
        throw CInitError(1);
    }
}

CAprUuid::CAprUuid(const UUID& uuid) : m_uuid(uuid) {}

CAprUuid& CAprUuid::operator=(const char* pszUuid) {
    if (!ReadText<kOwnLayout>(pszUuid, &m_uuid)) {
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
    return ReadText<kOwnLayout>(pszUuid, &uuid) && SameBytes(m_uuid, uuid);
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
    return TextOf<kOwnLayout, kUpperHexPairs>(m_uuid);
}

bool CAprUuid::GetString(char* pBuf, apr_uint64_t nBufSize) const {
    return TextInto<kOwnLayout, kUpperHexPairs>(m_uuid, pBuf, nBufSize);
}

CAprUuid::operator std::string() const {
    return GetString();
}

CAprUuid::UUID CAprUuid::GetUuid() const {
    return m_uuid;
}

std::string CAprUuid::GetStandardString() const {
    return TextOf<kStandardLayout, kLowerHexPairs>(m_uuid);
}

bool CAprUuid::GetStandardString(char* pBuf, apr_uint64_t nBufSize) const {
    return TextInto<kStandardLayout, kLowerHexPairs>(m_uuid, pBuf, nBufSize);
}

bool CAprUuid::FromStandardString(const char* pszUuid) {
    return ReadText<kStandardLayout>(pszUuid, &m_uuid);
}
