// Fuzzes the reader of the standard UUID text (RFC 4122 and RFC 9562,
// 8-4-4-4-12).
//
// Each input is read as one text: its bytes up to the first zero byte (all of
// them when there is none), copied into a heap block of exactly that length
// plus the terminator, so that AddressSanitizer reports any read past the
// terminator. Every accepted text is also read again cut short by a zero
// byte at each of its 36 positions. A violation of any of these aborts:
//
// * the reader accepts exactly the texts that the reading rules allow
//   (checked against a plain restatement of the rules below), with the bytes
//   that the rules give;
// * a rejected text leaves the value as it was;
// * an accepted text reads back to itself in lower case, through both forms
//   of GetStandardString, and the library's own text of the value shows the
//   same 32 digits in the same order;
// * a text ended by a zero byte before its 37th byte is rejected.

#include <QuarnAprWrapper.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const size_t kTextLen = 36;

void Check(bool bHolds, const char* pszWhat) {
    if (!bHolds) {
        std::fprintf(stderr, "fuzz_uuid_standard_text: %s\n", pszWhat);
        std::abort();
    }
}

bool IsHyphenPos(size_t nPos) {
    return nPos == 8 || nPos == 13 || nPos == 18 || nPos == 23;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The reading rules, restated: 36 characters, "-" at exactly the four hyphen
// positions and a hexadecimal digit everywhere else; the bytes from the digit
// pairs in order.
bool RulesRead(const char* pText, size_t nLen, unsigned char* pBytes) {
    if (nLen != kTextLen) {
        return false;
    }
    size_t nDigits = 0;
    for (size_t nPos = 0; nPos < nLen; ++nPos) {
        const char c = pText[nPos];
        if (IsHyphenPos(nPos)) {
            if (c != '-') {
                return false;
            }
            continue;
        }
        const int nValue = DigitValue(c);
        if (nValue < 0) {
            return false;
        }
        pBytes[nDigits / 2] = static_cast<unsigned char>(nDigits % 2 == 0 ? nValue << 4 : pBytes[nDigits / 2] | nValue);
        ++nDigits;
    }
    return true;
}

// nLen bytes and a terminator, in a heap block of exactly that size.
std::unique_ptr<char[]> ExactText(const char* pText, size_t nLen) {
    std::unique_ptr<char[]> p(new char[nLen + 1]);
    std::memcpy(p.get(), pText, nLen);
    p[nLen] = '\0';
    return p;
}

// Reads pszText into a value that holds a marker; answers whether it was
// accepted, its bytes in *pOut, and checks that a rejection changes nothing.
bool Read(const char* pszText, CAprUuid::UUID* pOut) {
    CAprUuid::UUID marker;
    std::memset(&marker, 0xA5, sizeof marker);
    CAprUuid uuid(marker);
    const bool bAccepted = uuid.FromStandardString(pszText);
    *pOut = uuid.GetUuid();
    if (!bAccepted) {
        Check(std::memcmp(pOut, &marker, sizeof marker) == 0, "a rejected text changed the value");
    }
    return bAccepted;
}

std::string WithoutHyphens(const std::string& text, bool bUpper) {
    std::string digits;
    for (char c : text) {
        if (c != '-') {
            digits += bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        }
    }
    return digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, size_t nSize) {
    const char* pInput = reinterpret_cast<const char*>(pData);
    const void* pZero = std::memchr(pInput, '\0', nSize);
    const size_t nLen = pZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pZero) - pInput) : nSize;
    const std::unique_ptr<char[]> pText = ExactText(pInput, nLen);

    CAprUuid::UUID uuid;
    const bool bAccepted = Read(pText.get(), &uuid);
    unsigned char aExpected[16];
    Check(bAccepted == RulesRead(pText.get(), nLen, aExpected), "the reader disagrees with the reading rules");
    if (!bAccepted) {
        return 0;
    }
    Check(std::memcmp(&uuid, aExpected, sizeof aExpected) == 0, "the reader's bytes differ from the rules'");

    std::string expected(pText.get(), kTextLen);
    for (char& c : expected) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const CAprUuid value(uuid);
    Check(value.GetStandardString() == expected, "an accepted text does not read back to itself in lower case");
    char aBuf[kTextLen + 1];
    Check(value.GetStandardString(aBuf, sizeof aBuf) && std::strcmp(aBuf, expected.c_str()) == 0,
          "the buffer form of GetStandardString differs from the string form");
    Check(WithoutHyphens(value.GetString(), false) == WithoutHyphens(expected, true),
          "the library's own text shows other digits");

    for (size_t nCut = 0; nCut < kTextLen; ++nCut) {
        const std::unique_ptr<char[]> pShort = ExactText(pText.get(), nCut);
        CAprUuid::UUID ignored;
        Check(!Read(pShort.get(), &ignored), "a text ended early by a zero byte was accepted");
    }
    return 0;
}
