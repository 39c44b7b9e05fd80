// Fuzzes the two readers of UUID texts: the library's own form (12-8-4-4-4)
// and the standard one of RFC 4122 and RFC 9562 (8-4-4-4-12).
//
// Each input is read as one text: its bytes up to the first zero byte (all of
// them when there is none), copied into a heap block of exactly that length
// plus the terminator, so that AddressSanitizer reports any read past the
// terminator. Inputs with a zero byte inside thus give texts ended early, and
// every accepted text is also read again cut short by a zero byte at each of
// its 36 positions. A violation of any of these aborts:
//
// * each reader accepts exactly the texts that its reading rules allow
//   (checked against a plain restatement of the rules below);
// * the text constructor, the text assignment and the text comparisons agree,
//   and a rejected text throws CInitError(1) and leaves an assigned value as
//   it was; a text that FromStandardString rejects leaves the value too;
// * an accepted text reads back to itself, the own form in upper case with
//   "-" at its four hyphen positions (where a digit is accepted but
//   ignored), the standard form in lower case, through both forms of the
//   writers; the standard reader gives the bytes of the digit pairs in
//   order, and the value's own text shows the same 32 digits;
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
        std::fprintf(stderr, "fuzz_uuid_text: %s\n", pszWhat);
        std::abort();
    }
}

bool IsHyphenPos(size_t nPos) {
    return nPos == 12 || nPos == 21 || nPos == 26 || nPos == 31;
}

// The reading rules, restated: 36 characters, each a hexadecimal digit or a
// "-" at a hyphen position.
bool RulesAccept(const char* pText, size_t nLen) {
    if (nLen != kTextLen) {
        return false;
    }
    for (size_t nPos = 0; nPos < nLen; ++nPos) {
        const char c = pText[nPos];
        const bool bDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!bDigit && !(c == '-' && IsHyphenPos(nPos))) {
            return false;
        }
    }
    return true;
}

bool IsStandardHyphenPos(size_t nPos) {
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

// The standard reading rules, restated: 36 characters, "-" at exactly the
// four hyphen positions and a hexadecimal digit everywhere else; the bytes
// from the digit pairs in order.
bool StandardRulesRead(const char* pText, size_t nLen, unsigned char* pBytes) {
    if (nLen != kTextLen) {
        return false;
    }
    size_t nDigits = 0;
    for (size_t nPos = 0; nPos < nLen; ++nPos) {
        const char c = pText[nPos];
        if (IsStandardHyphenPos(nPos)) {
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

bool SameBytes(const CAprUuid::UUID& first, const CAprUuid::UUID& second) {
    return std::memcmp(&first, &second, sizeof first) == 0;
}

// Reads pszText through every entry point that takes a text and checks that
// they agree. Answers whether the text was accepted, and its value in *pOut.
bool ReadEveryWay(const char* pszText, CAprUuid::UUID* pOut) {
    bool bConstructed = false;
    try {
        const CAprUuid uuid(pszText);
        *pOut = uuid.GetUuid();
        bConstructed = true;
    } catch (const CAprUuid::CInitError& e) {
        Check(e.m_nStatus == 1, "the text constructor threw a status other than 1");
    }

    CAprUuid::UUID marker;
    std::memset(&marker, 0xA5, sizeof marker);
    CAprUuid assigned(marker);
    bool bAssigned = false;
    try {
        assigned = pszText;
        bAssigned = true;
    } catch (const CAprUuid::CInitError& e) {
        Check(e.m_nStatus == 1, "the text assignment threw a status other than 1");
        Check(SameBytes(assigned.GetUuid(), marker), "a rejected assignment changed the value");
    }
    Check(bConstructed == bAssigned, "the text constructor and the text assignment disagree");
    if (bConstructed) {
        Check(SameBytes(assigned.GetUuid(), *pOut), "the text constructor and the text assignment read differently");
    }

    const CAprUuid probe(bConstructed ? *pOut : marker);
    Check((probe == pszText) == bConstructed, "operator== with the text disagrees with the reader");
    Check((probe != pszText) == !bConstructed, "operator!= with the text disagrees with the reader");
    return bConstructed;
}

// Reads pszText as the standard text into a value that holds a marker;
// answers whether it was accepted, its bytes in *pOut, and checks that a
// rejection changes nothing.
bool ReadStandard(const char* pszText, CAprUuid::UUID* pOut) {
    CAprUuid::UUID marker;
    std::memset(&marker, 0xA5, sizeof marker);
    CAprUuid uuid(marker);
    const bool bAccepted = uuid.FromStandardString(pszText);
    *pOut = uuid.GetUuid();
    if (!bAccepted) {
        Check(SameBytes(*pOut, marker), "a rejected standard text changed the value");
    }
    return bAccepted;
}

std::string DigitsOf(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != '-') {
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return digits;
}

// The standard reader on one text: as its rules say, and an accepted text
// written back as it was, in lower case.
void CheckStandard(const char* pszText, size_t nLen) {
    CAprUuid::UUID uuid;
    const bool bAccepted = ReadStandard(pszText, &uuid);
    unsigned char aExpected[16];
    Check(bAccepted == StandardRulesRead(pszText, nLen, aExpected),
          "the standard reader disagrees with its reading rules");
    if (!bAccepted) {
        return;
    }
    Check(std::memcmp(&uuid, aExpected, sizeof aExpected) == 0, "the standard reader's bytes differ from the rules'");
    std::string expected(pszText, kTextLen);
    for (char& c : expected) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const CAprUuid value(uuid);
    Check(value.GetStandardString() == expected, "an accepted standard text does not read back in lower case");
    char aBuf[kTextLen + 1];
    Check(value.GetStandardString(aBuf, sizeof aBuf) && std::strcmp(aBuf, expected.c_str()) == 0,
          "the buffer form of GetStandardString differs from the string form");
    Check(DigitsOf(value.GetString()) == DigitsOf(expected), "the own text shows other digits than the standard one");
    for (size_t nCut = 0; nCut < kTextLen; ++nCut) {
        const std::unique_ptr<char[]> pShort = ExactText(pszText, nCut);
        CAprUuid::UUID ignored;
        Check(!ReadStandard(pShort.get(), &ignored), "a standard text ended early by a zero byte was accepted");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, size_t nSize) {
    const char* pInput = reinterpret_cast<const char*>(pData);
    const void* pZero = std::memchr(pInput, '\0', nSize);
    const size_t nLen = pZero != nullptr ? static_cast<size_t>(static_cast<const char*>(pZero) - pInput) : nSize;
    const std::unique_ptr<char[]> pText = ExactText(pInput, nLen);

    CheckStandard(pText.get(), nLen);

    CAprUuid::UUID uuid;
    const bool bAccepted = ReadEveryWay(pText.get(), &uuid);
    Check(bAccepted == RulesAccept(pText.get(), nLen), "the reader disagrees with the reading rules");
    if (!bAccepted) {
        return 0;
    }

    std::string expected(pText.get(), kTextLen);
    for (size_t nPos = 0; nPos < kTextLen; ++nPos) {
        expected[nPos] =
            IsHyphenPos(nPos) ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(expected[nPos])));
    }
    const CAprUuid value(uuid);
    Check(value.GetString() == expected, "an accepted text does not read back to itself in upper case");
    char aBuf[kTextLen + 1];
    Check(value.GetString(aBuf, sizeof aBuf) && std::strcmp(aBuf, expected.c_str()) == 0,
          "the buffer form of GetString differs from the string form");

    for (size_t nCut = 0; nCut < kTextLen; ++nCut) {
        const std::unique_ptr<char[]> pShort = ExactText(pText.get(), nCut);
        CAprUuid::UUID ignored;
        Check(!ReadEveryWay(pShort.get(), &ignored), "a text ended early by a zero byte was accepted");
    }
    return 0;
}
