// CAprUuid: generation, the text form, comparisons and marshalling.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "FaultInjection.h"

namespace {

// The helpers below move records in and out with memcpy and byte pointers, which is defined only
// for a trivially copyable type. Giving the record its own copy constructor or a virtual method
// would stop the build here.
static_assert(std::is_trivially_copyable<CAprUuid::UUID>::value, "the record is copied as plain bytes");

// The groups hold 6, 4, 2, 2 and 2 bytes, so 32 digits and 4 hyphens make 36 characters. This is
// not the common 8-4-4-4-12 layout, which the class rejects.
const char kSequenceText[] = "000102030405-06070809-0A0B-0C0D-0E0F";

// The record whose bytes are 0x00, 0x01, ... 0x0F in storage order.
CAprUuid::UUID SequenceRecord() {
    CAprUuid::UUID uuid;
    unsigned char aBytes[16];
    for (int i = 0; i < 16; ++i) {
        aBytes[i] = static_cast<unsigned char>(i);
    }
    // The copy takes its length from the record, so the record must be no larger than the 16 bytes
    // filled above. The test of the default record checks that it is exactly 16.
    std::memcpy(&uuid, aBytes, sizeof uuid);
    return uuid;
}

// Gives the record as it lies in memory, without regard to its fields, so the multi-byte fields
// appear in the host's byte order. Any padding would show up here as extra bytes.
std::vector<unsigned char> BytesOf(const CAprUuid::UUID& uuid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&uuid);
    return std::vector<unsigned char>(p, p + sizeof uuid);
}

// Relies on a default record being all zero bytes, which DefaultRecordIsNilAndCopiesAsAWhole
// checks separately.
bool IsNil(const CAprUuid& uuid) {
    return uuid == CAprUuid::UUID();
}

// A copy of the text in a heap block of exactly its length plus the
// terminator, so that AddressSanitizer reports any read past the terminator.
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
    // The length is taken up to the first zero byte, not from text.size(). A 36-character string
    // with a zero at position 20 therefore becomes a block of 21 bytes, and reading on to position
    // 21 would leave the block.
    const size_t nLen = std::strlen(text.c_str());
    std::unique_ptr<char[]> p(new char[nLen + 1]);
    std::memcpy(p.get(), text.c_str(), nLen + 1);
    return p;
}

// The text is a std::string so that a row can carry a zero byte inside it; pszName labels the row
// in failure messages, where such a text would not print usefully.
struct RejectedText {
    const char* pszName;
    std::string text;
};

// The vector must hold at least 16 bytes, since the copy length comes from the record and not from
// the vector.
CAprUuid::UUID RecordOf(const std::vector<unsigned char>& bytes) {
    CAprUuid::UUID uuid;
    std::memcpy(&uuid, bytes.data(), sizeof uuid);
    return uuid;
}

// The text form as the format string gives it, byte by byte in storage order.
std::string FormattedText(const CAprUuid::UUID& uuid) {
    // Builds the expected text without using GetString, so that the tests compare the class with a
    // separate result. The text needs 37 bytes with its terminator, well within the buffer.
    const std::vector<unsigned char> b = BytesOf(uuid);
    char aText[64];
    std::snprintf(aText, sizeof aText, "%02X%02X%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return aText;
}

bool IsHyphenPos(size_t nPos) {
    // The positions follow from digit groups of 12, 8, 4, 4 and 4, each earlier hyphen taking one
    // place: 12, then 12+1+8 = 21, then 26 and 31.
    return nPos == 12 || nPos == 21 || nPos == 26 || nPos == 31;
}

// The reading rules, restated: 36 characters, each a hexadecimal digit or a
// "-" at a hyphen position; the bytes from the digit pairs that skip those.
bool RulesRead(const std::string& text, std::vector<unsigned char>* pBytes) {
    // strlen stops at a zero byte, so a zero at any of the 36 positions makes the text too short
    // and it is refused here. Past this check, indexes 0 to 35 are all valid.
    if (std::strlen(text.c_str()) != 36) {
        return false;
    }
    std::vector<unsigned char> bytes;
    std::string digits;
    for (size_t nPos = 0; nPos < 36; ++nPos) {
        const char c = text[nPos];
        const bool bDigit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        // The test is lopsided: a digit may stand at a hyphen position, but a hyphen may not stand
        // at a digit position.
        if (!bDigit && !(c == '-' && IsHyphenPos(nPos))) {
            return false;
        }
        if (!IsHyphenPos(nPos)) {
            digits += c;
        }
    }
    // The loop above leaves exactly 32 digits, so every pair exists. Pair k starts at digit 2k: in
    // the sequence text, k = 10 takes digits 20 and 21, which are \"0A\". The result is handed
    // over only after this, so a refused text leaves pBytes as it was.
    for (size_t k = 0; k < 16; ++k) {
        bytes.push_back(static_cast<unsigned char>(std::strtoul(digits.substr(2 * k, 2).c_str(), nullptr, 16)));
    }
    *pBytes = bytes;
    return true;
}

// Reads the text through the constructor; answers whether it was accepted.
bool ReadsAs(const std::string& text, std::vector<unsigned char>* pBytes) {
    std::unique_ptr<char[]> pText = ExactCopy(text);
    try {
        *pBytes = BytesOf(CAprUuid(pText.get()).GetUuid());
        // Reached only if the constructor did not throw, so pBytes changes only for an accepted
        // text. Only CInitError counts as a refusal; another exception type would escape and fail
        // the calling test.
        return true;
    } catch (const CAprUuid::CInitError&) {
        return false;
    }
}

// A reader of a text form, or a restatement of its rules: answers whether
// the text is accepted, and its bytes.
typedef bool (*TextReader_t)(const std::string& text, std::vector<unsigned char>* pBytes);

// Every character code (the zero byte too) at every one of the 36 positions
// of the valid text base: read accepts exactly what rules allow, with the
// bytes that the rules give.
void ExpectEveryCharacterAtEveryPositionRead(const std::string& base, TextReader_t rules, TextReader_t read) {
    for (size_t nPos = 0; nPos < 36; ++nPos) {
        for (int nCode = 0; nCode < 256; ++nCode) {
            std::string text = base;
            text[nPos] = static_cast<char>(nCode);
            std::vector<unsigned char> expected;
            std::vector<unsigned char> actual;
            const bool bAllowed = rules(text, &expected);
            ASSERT_EQ(bAllowed, read(text, &actual)) << "character " << nCode << " at " << nPos;
            if (bAllowed) {
                ASSERT_EQ(expected, actual) << "character " << nCode << " at " << nPos;
            }
        }
    }
}

}  // namespace

// ---- The record ----

TEST(CAprUuidTest, DefaultRecordIsNilAndCopiesAsAWhole) {
    // Comparing with a vector of 16 zeros checks the size of the record along with its content,
    // which the memcpy helpers depend on.
    const CAprUuid::UUID nil;
    EXPECT_EQ(std::vector<unsigned char>(16, 0), BytesOf(nil));

    const CAprUuid::UUID source = SequenceRecord();
    CAprUuid::UUID copy(source);
    EXPECT_EQ(BytesOf(source), BytesOf(copy));
    CAprUuid::UUID assigned;
    assigned = source;
    EXPECT_EQ(BytesOf(source), BytesOf(assigned));
}

// ---- Generation ----

TEST(CAprUuidTest, DefaultConstructionGeneratesDistinctNonNilValues) {
    fault::ResetCounts();
    const CAprUuid first;
    const CAprUuid second;
#if !defined(_WIN32)
    // Windows' GUID source is CoCreateGuid, not APR's.
    EXPECT_EQ(2, fault::Calls("apr_os_uuid_get"));
#endif
    EXPECT_FALSE(IsNil(first));
    EXPECT_FALSE(IsNil(second));
    EXPECT_TRUE(first != second);
    EXPECT_FALSE(first == second);
}

// APR's generator is the GUID source on POSIX only; Windows' (CoCreateGuid)
// is no APR function, so the seam cannot fail it.
#if !defined(_WIN32)
TEST(CAprUuidTest, FailingGeneratorLeavesTheNilUuid) {
    fault::Scoped failure("apr_os_uuid_get", APR_ENOTIMPL);
    const CAprUuid uuid;
    EXPECT_TRUE(IsNil(uuid));
    EXPECT_EQ("000000000000-00000000-0000-0000-0000", uuid.GetString());
}
#endif

TEST(CAprUuidTest, GenerationOnSeveralThreadsAtOnceGivesDistinctValues) {
    const int kThreads = 4;
    const int kPerThread = 200;
    // The outer vector gets its full size before any thread starts, and each thread appends only
    // to its own list, so no lock is needed. The lists are read only after every thread has been
    // joined.
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kPerThread; ++i) {
                results[t].push_back(CAprUuid().GetString());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (const std::vector<std::string>& list : results) {
        distinct.insert(list.begin(), list.end());
    }
    // The set drops repeated texts, so its size reaches 4 * 200 = 800 only if no two threads, and
    // no two calls on one thread, produced the same value.
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), distinct.size());
}

// ---- Text form ----

TEST(CAprUuidTest, WritesTheSequenceRecordInUpperCase) {
    const CAprUuid uuid(SequenceRecord());
    EXPECT_EQ(kSequenceText, uuid.GetString());
    EXPECT_EQ(kSequenceText, static_cast<std::string>(uuid));

    // Every byte value as both a high and a low nibble, in upper case.
    CAprUuid::UUID record;
    const unsigned char aBytes[16] = {0xAB, 0xCD, 0xEF, 0xFF, 0x9A, 0x0F, 0xF0, 0x12,
                                      0x34, 0x56, 0x78, 0x89, 0xBC, 0xDE, 0xFA, 0xCE};
    std::memcpy(&record, aBytes, sizeof record);
    EXPECT_EQ("ABCDEFFF9A0F-F0123456-7889-BCDE-FACE", CAprUuid(record).GetString());
}

// Each text goes through construction, assignment and comparison, so the three must follow the
// same reading rules. Writing the value afterwards gives the upper-case text with hyphens,
// whatever the case or the characters at the hyphen positions were on input.
TEST(CAprUuidTest, AcceptedTextsReadAsTheSequenceRecord) {
    const std::vector<std::string> texts = {
        kSequenceText,
        "000102030405-06070809-0a0b-0c0d-0e0f",
        "000102030405-06070809-0A0b-0c0D-0E0f",
        // Hexadecimal digits at the four hyphen positions are accepted and ignored.
        "00010203040500607080900A0B00C0D00E0F",
        "000102030405F06070809a0A0B-0C0D90E0F",
    };
    const std::vector<unsigned char> expected = BytesOf(SequenceRecord());
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::unique_ptr<char[]> pText = ExactCopy(text);

        const CAprUuid constructed(pText.get());
        EXPECT_EQ(expected, BytesOf(constructed.GetUuid()));

        CAprUuid assigned;
        assigned = pText.get();
        EXPECT_EQ(expected, BytesOf(assigned.GetUuid()));

        const CAprUuid record(SequenceRecord());
        EXPECT_TRUE(record == pText.get());
        EXPECT_FALSE(record != pText.get());
        EXPECT_EQ(kSequenceText, constructed.GetString());
    }
}

TEST(CAprUuidTest, ReadsEveryDigitValueInEitherCase) {
    // The first 16 digits run through all hexadecimal values in order and the rest repeat them, so
    // each value is read as both a high and a low nibble across the pairs only where its place
    // allows, once per letter case.
    const char* const apszTexts[] = {"0123456789AB-CDEF0123-4567-89AB-CDEF", "0123456789ab-cdef0123-4567-89ab-cdef"};
    const unsigned char aExpected[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (const char* pszText : apszTexts) {
        SCOPED_TRACE(pszText);
        EXPECT_EQ(std::vector<unsigned char>(aExpected, aExpected + 16), BytesOf(CAprUuid(pszText).GetUuid()));
    }
}

// Several rows use the direct neighbours of the accepted ranges: '/' before '0', ':' after '9',
// 'G' after 'F' and '`' before 'a'. The common form also has 36 characters, so it is refused for
// its hyphens, not for its length.
TEST(CAprUuidTest, RejectedTextsThrowLeaveTheValueAndCompareUnequal) {
    std::string earlyZero = kSequenceText;
    // The std::string keeps its size of 36, but ExactCopy cuts the block after this zero, so the
    // reader gets 20 characters and must not look beyond them.
    earlyZero[20] = '\0';
    std::string zeroAtEnd = kSequenceText;
    zeroAtEnd[35] = '\0';
    const std::vector<RejectedText> rejected = {
        {"common 8-4-4-4-12 form", "00010203-0405-0607-0809-0A0B0C0D0E0F"},
        {"32 digits", "000102030405060708090A0B0C0D0E0F"},
        {"35 characters", "000102030405-06070809-0A0B-0C0D-0E0"},
        {"37 characters", std::string(kSequenceText) + "0"},
        {"36 characters and a space", std::string(kSequenceText) + " "},
        {"letter after f", "000102030405-06070809-0A0B-0C0D-0E0G"},
        {"letter after F in the first group", "00010203040G-06070809-0A0B-0C0D-0E0F"},
        {"character between 9 and A", "000102030405-06070809-0A0B-0C0D-0E0:"},
        {"character between F and a", "000102030405-06070809-0A0B-0C0D-0E0`"},
        {"character just before 0", "/00102030405-06070809-0A0B-0C0D-0E0F"},
        {"hyphen in a digit position", "000102030405-06070809-0A0B-0C0D-0E-F"},
        {"space at a hyphen position", "000102030405 06070809-0A0B-0C0D-0E0F"},
        {"zero byte at position 20", earlyZero},
        {"zero byte at position 35", zeroAtEnd},
        {"empty text", ""},
    };
    const CAprUuid::UUID previous = SequenceRecord();
    for (const RejectedText& row : rejected) {
        SCOPED_TRACE(row.pszName);
        std::unique_ptr<char[]> pText = ExactCopy(row.text);

        try {
            CAprUuid uuid(pText.get());
            ADD_FAILURE() << "the text constructor accepted the text";
        } catch (const CAprUuid::CInitError& e) {
            EXPECT_EQ(1, e.m_nStatus);
        }

        // The object starts with a value other than nil, so the check after the throw can tell an
        // untouched object from one that was cleared or half overwritten.
        CAprUuid assigned(previous);
        try {
            assigned = pText.get();
            ADD_FAILURE() << "the text assignment accepted the text";
        } catch (const CAprUuid::CInitError& e) {
            EXPECT_EQ(1, e.m_nStatus);
        }
        EXPECT_EQ(BytesOf(previous), BytesOf(assigned.GetUuid()));

        // A rejected text is equal to nothing, the nil UUID included.
        for (const CAprUuid& value : {CAprUuid(previous), CAprUuid(CAprUuid::UUID())}) {
            // Comparison answers where construction and assignment throw: an unreadable text gives
            // false for == and true for !=. The nil value is tried too, because a failed read that
            // left a zero record behind would otherwise match it.
            EXPECT_FALSE(value == pText.get());
            EXPECT_TRUE(value != pText.get());
        }
    }
}

TEST(CAprUuidTest, NullTextIsRejected) {
    const char* pszNull = nullptr;
    try {
        CAprUuid uuid(pszNull);
        ADD_FAILURE() << "the text constructor accepted a null text";
    } catch (const CAprUuid::CInitError& e) {
        EXPECT_EQ(1, e.m_nStatus);
    }
    // The braces are needed: with parentheses this line would declare a function instead of an
    // object. Nil is used to show that a null text does not count as the nil value.
    const CAprUuid nil{CAprUuid::UUID()};
    EXPECT_FALSE(nil == pszNull);
    EXPECT_TRUE(nil != pszNull);
}

TEST(CAprUuidTest, GeneratedValueEqualsItsOwnText) {
    for (int i = 0; i < 20; ++i) {
        const CAprUuid uuid;
        const std::string text = uuid.GetString();
        SCOPED_TRACE(text);
        EXPECT_TRUE(uuid == text.c_str());
        EXPECT_FALSE(uuid != text.c_str());
        EXPECT_TRUE(CAprUuid(text.c_str()) == uuid);
    }
}

// The text takes 36 characters and a terminator, so 37 is the smallest size that succeeds. A
// smaller size or a null buffer answers false, and the 'x' filling shows that not even a partial
// text was written.
TEST(CAprUuidTest, BufferFormWritesExactlyThirtySevenBytesOrNothing) {
    const CAprUuid uuid(SequenceRecord());
    char aBuf[64];

    std::memset(aBuf, 'x', sizeof aBuf);
    EXPECT_FALSE(uuid.GetString(aBuf, 36));
    EXPECT_EQ(std::string(sizeof aBuf, 'x'), std::string(aBuf, sizeof aBuf));
    EXPECT_FALSE(uuid.GetString(aBuf, 0));
    EXPECT_EQ(std::string(sizeof aBuf, 'x'), std::string(aBuf, sizeof aBuf));
    EXPECT_FALSE(uuid.GetString(nullptr, sizeof aBuf));

    for (apr_uint64_t nSize : {apr_uint64_t(37), apr_uint64_t(sizeof aBuf)}) {
        SCOPED_TRACE(nSize);
        std::memset(aBuf, 'x', sizeof aBuf);
        EXPECT_TRUE(uuid.GetString(aBuf, nSize));
        // The expected block is the text, one zero byte and then the untouched filling, so a
        // larger buffer must not be padded or cleared beyond byte 37.
        EXPECT_EQ(std::string(kSequenceText) + '\0' + std::string(sizeof aBuf - 37, 'x'),
                  std::string(aBuf, sizeof aBuf));
    }

    // Exactly 37 bytes on the heap: any write beyond is reported.
    std::unique_ptr<char[]> pExact(new char[37]);
    EXPECT_TRUE(uuid.GetString(pExact.get(), 37));
    EXPECT_STREQ(kSequenceText, pExact.get());
}

TEST(CAprUuidTest, WritesATableOfValues) {
    struct Row {
        std::vector<unsigned char> bytes;
        const char* pszText;
    };
    const std::vector<Row> rows = {
        {std::vector<unsigned char>(16, 0x00), "000000000000-00000000-0000-0000-0000"},
        {std::vector<unsigned char>(16, 0xFF), "FFFFFFFFFFFF-FFFFFFFF-FFFF-FFFF-FFFF"},
        {std::vector<unsigned char>(16, 0x5A), "5A5A5A5A5A5A-5A5A5A5A-5A5A-5A5A-5A5A"},
        {{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         "1032547698BA-DCFE0123-4567-89AB-CDEF"},
        {{0xF0, 0x0F, 0xE1, 0x1E, 0xD2, 0x2D, 0xC3, 0x3C, 0xB4, 0x4B, 0xA5, 0x5A, 0x96, 0x69, 0x87, 0x78},
         "F00FE11ED22D-C33CB44B-A55A-9669-8778"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszText);
        const CAprUuid uuid(RecordOf(row.bytes));
        EXPECT_EQ(row.pszText, uuid.GetString());
        char aBuf[37];
        // ASSERT stops the test on failure, since the comparison below would otherwise read a
        // buffer that was never filled.
        ASSERT_TRUE(uuid.GetString(aBuf, sizeof aBuf));
        EXPECT_STREQ(row.pszText, aBuf);
        EXPECT_EQ(row.bytes, BytesOf(CAprUuid(row.pszText).GetUuid()));
    }
}

// Every byte value at every one of the 16 places, over a background of other
// values, is written exactly as the format string writes it.
TEST(CAprUuidTest, WritesEveryByteValueAtEveryPlaceAsTheFormatDoes) {
    std::vector<unsigned char> background(16);
    for (size_t k = 0; k < 16; ++k) {
        // The step is odd, so the 16 values differ modulo 256 and a byte written at the wrong
        // place changes the text. The cast wraps large sums: k = 6 gives 60 + 222 = 282, stored as
        // 26.
        background[k] = static_cast<unsigned char>(0x3C + 37 * k);
    }
    for (size_t nPlace = 0; nPlace < 16; ++nPlace) {
        for (int nValue = 0; nValue < 256; ++nValue) {
            std::vector<unsigned char> bytes = background;
            bytes[nPlace] = static_cast<unsigned char>(nValue);
            const CAprUuid uuid(RecordOf(bytes));
            const std::string expected = FormattedText(uuid.GetUuid());
            char aBuf[37];
            ASSERT_TRUE(uuid.GetString(aBuf, sizeof aBuf));
            ASSERT_EQ(expected, aBuf) << "byte " << nPlace << " = " << nValue;
            ASSERT_EQ(expected, uuid.GetString()) << "byte " << nPlace << " = " << nValue;
        }
    }
}

// Every character code (the zero byte too) at every one of the 36 positions
// of a valid text: the reader accepts exactly what the rules allow, with the
// bytes that the rules give.
TEST(CAprUuidTest, ReadsEveryCharacterAtEveryPositionAsTheRulesSay) {
    ASSERT_NO_FATAL_FAILURE(
        ExpectEveryCharacterAtEveryPositionRead("0123456789AB-CDEFfedc-ba98-7654-3210", &RulesRead, &ReadsAs));
}

// Random values written and read back, the text also in mixed case and with
// digits at the hyphen positions; random texts read as the rules say.
TEST(CAprUuidTest, RandomValuesAndTextsRoundTrip) {
    // The fixed seed makes a failure repeatable with the same standard library. The distributions
    // may map the generator's output differently in another library, so the values can differ
    // there.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> byteValue(0, 255);
    const std::string kAlphabet = "0123456789abcdefABCDEF-g ";
    // The first 22 characters are digits in both cases; the last three are a hyphen, a letter past
    // the digits and a space, which let the random texts break the rules.
    std::uniform_int_distribution<size_t> alphabetIndex(0, kAlphabet.size() - 1);
    for (int nRound = 0; nRound < 20000; ++nRound) {
        std::vector<unsigned char> bytes(16);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(byteValue(random));
        }
        const CAprUuid uuid(RecordOf(bytes));
        std::string text = uuid.GetString();
        ASSERT_EQ(FormattedText(uuid.GetUuid()), text);
        std::vector<unsigned char> read;
        ASSERT_TRUE(ReadsAs(text, &read)) << text;
        ASSERT_EQ(bytes, read) << text;

        for (size_t nPos = 0; nPos < 36; ++nPos) {
            const int nCoin = byteValue(random);
            // About a quarter of the hyphens become digits, and the modulo keeps the index within
            // the 22 digits of the alphabet. Digits at other places turn to lower case about half
            // the time; a hyphen that reaches that branch stays as it is. None of this may change
            // the bytes read.
            if (IsHyphenPos(nPos) && nCoin < 64) {
                text[nPos] = kAlphabet[nCoin % 22];
            } else if (nCoin < 128) {
                text[nPos] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[nPos])));
            }
        }
        ASSERT_TRUE(ReadsAs(text, &read)) << text;
        ASSERT_EQ(bytes, read) << text;

        // The length is always 36, so only the characters decide. A text passes if 32 places draw
        // one of 22 out of 25 characters and 4 places one of 23, a chance of about 1.2 percent, so
        // some 240 of the 20000 rounds also compare bytes.
        std::string noise(36, ' ');
        for (char& c : noise) {
            c = kAlphabet[alphabetIndex(random)];
        }
        std::vector<unsigned char> expected;
        const bool bAllowed = RulesRead(noise, &expected);
        ASSERT_EQ(bAllowed, ReadsAs(noise, &read)) << noise;
        if (bAllowed) {
            ASSERT_EQ(expected, read) << noise;
        }
    }
}

// ---- Comparison and copying ----

TEST(CAprUuidTest, ComparesAllSixteenBytes) {
    const CAprUuid::UUID base = SequenceRecord();
    const CAprUuid uuid(base);
    EXPECT_TRUE(uuid == base);
    EXPECT_TRUE(uuid == CAprUuid(base));
    EXPECT_FALSE(uuid != base);
    for (size_t nByte = 0; nByte < sizeof base; ++nByte) {
        SCOPED_TRACE(nByte);
        CAprUuid::UUID changed = base;
        // Flipping a single bit in one byte at a time shows that no byte is left out of the
        // comparison, whether the other side is a record, an object or a text.
        reinterpret_cast<unsigned char*>(&changed)[nByte] ^= 0x80;
        EXPECT_FALSE(uuid == changed);
        EXPECT_TRUE(uuid != changed);
        EXPECT_FALSE(uuid == CAprUuid(changed));
        EXPECT_TRUE(uuid != CAprUuid(changed));
        // The temporary string lives until the whole comparison is done, so the pointer from
        // c_str() stays valid for it.
        EXPECT_FALSE(uuid == CAprUuid(changed).GetString().c_str());
        EXPECT_TRUE(uuid != CAprUuid(changed).GetString().c_str());
    }
}

TEST(CAprUuidTest, CopiesAndAssignmentsCarryTheValue) {
    const CAprUuid source(SequenceRecord());
    const CAprUuid copy(source);
    EXPECT_TRUE(copy == source);

    CAprUuid assigned;
    assigned = source;
    EXPECT_TRUE(assigned == source);

    CAprUuid& self = assigned;
    assigned = self;
    EXPECT_TRUE(assigned == source);

    CAprUuid fromRecord;
    // Assigning a bare record must give the same value as constructing from it; GetUuid then
    // returns the bytes unchanged.
    fromRecord = SequenceRecord();
    EXPECT_TRUE(fromRecord == source);
    EXPECT_EQ(BytesOf(SequenceRecord()), BytesOf(fromRecord.GetUuid()));
}

// ---- Marshalling ----

TEST(CAprUuidTest, MarshallingStoresTheFirstThreeFieldsBigEndianAndBack) {
    const CAprUuid::UUID original = SequenceRecord();
    // Marshalling changes the record in place, so the original is kept aside to compute the
    // expected bytes and to check the way back.
    CAprUuid::UUID uuid = original;
    CAprUuid::UUID::MarshallToNetwork(uuid);

    // Whatever the host, the record then holds each field's value most
    // significant byte first, and Data4 as it was.
    std::vector<unsigned char> expected;
    // Works on the value by shifting, so it gives the same order on every host: 0x0504 with 2
    // bytes appends 05 and then 04.
    auto appendBigEndian = [&expected](apr_uint32_t nValue, int nBytes) {
        for (int i = nBytes - 1; i >= 0; --i) {
            expected.push_back(static_cast<unsigned char>(nValue >> (8 * i)));
        }
    };
    appendBigEndian(original.Data1, 4);
    appendBigEndian(original.Data2, 2);
    appendBigEndian(original.Data3, 2);
    expected.insert(expected.end(), original.Data4, original.Data4 + 8);
    EXPECT_EQ(expected, BytesOf(uuid));

    const apr_uint16_t nProbe = 1;
    // The first byte of a 16-bit 1 is 1 only on a little-endian host. There Data1 holds 0x03020100
    // and its bytes come out reversed, as do those of Data2 and Data3; on a big-endian host the
    // record is already in network order and its text stays the same.
    if (*reinterpret_cast<const unsigned char*>(&nProbe) == 1) {
        EXPECT_EQ("030201000504-07060809-0A0B-0C0D-0E0F", CAprUuid(uuid).GetString());
    } else {
        EXPECT_EQ(kSequenceText, CAprUuid(uuid).GetString());
    }

    // Converting back must restore every byte, so the two calls have to be used as a pair: a
    // record left in network order would compare unequal to its original on a little-endian host.
    CAprUuid::UUID::MarshallToHost(uuid);
    EXPECT_EQ(BytesOf(original), BytesOf(uuid));
}

// ---- The standard text ----

namespace {

const char kSequenceStandardText[] = "00010203-0405-0607-0809-0a0b0c0d0e0f";

bool IsStandardHyphenPos(size_t nPos) {
    return nPos == 8 || nPos == 13 || nPos == 18 || nPos == 23;
}

// The standard reading rules, restated: 36 characters, "-" at exactly the
// four hyphen positions and a hexadecimal digit everywhere else.
bool StandardRulesRead(const std::string& text, std::vector<unsigned char>* pBytes) {
    if (std::strlen(text.c_str()) != 36) {
        return false;
    }
    std::string digits;
    for (size_t nPos = 0; nPos < 36; ++nPos) {
        const char c = text[nPos];
        if (IsStandardHyphenPos(nPos) ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        if (!IsStandardHyphenPos(nPos)) {
            digits += c;
        }
    }
    pBytes->clear();
    for (size_t k = 0; k < 16; ++k) {
        pBytes->push_back(static_cast<unsigned char>(std::strtoul(digits.substr(2 * k, 2).c_str(), nullptr, 16)));
    }
    return true;
}

// Reads the standard text into a value that holds a marker first; answers
// whether it was accepted, and checks that a rejected text leaves the marker.
bool ReadsStandardAs(const std::string& text, std::vector<unsigned char>* pBytes) {
    std::unique_ptr<char[]> pText = ExactCopy(text);
    const CAprUuid::UUID marker = RecordOf(std::vector<unsigned char>(16, 0xA5));
    CAprUuid uuid(marker);
    const bool bAccepted = uuid.FromStandardString(pText.get());
    *pBytes = BytesOf(uuid.GetUuid());
    if (!bAccepted) {
        EXPECT_TRUE(uuid == marker) << "a rejected text changed the value: " << text;
    }
    return bAccepted;
}

}  // namespace

// The bytes in storage order, grouped 8-4-4-4-12 in lower case; the same
// record's own text groups them 12-8-4-4-4 in upper case.
TEST(CAprUuidTest, StandardTextShowsTheBytesInStorageOrder) {
    const CAprUuid uuid(SequenceRecord());
    EXPECT_EQ(kSequenceStandardText, uuid.GetStandardString());
    EXPECT_EQ(kSequenceText, uuid.GetString());
    for (const char* pszText : {kSequenceStandardText, "00010203-0405-0607-0809-0A0B0C0D0E0F"}) {
        CAprUuid read(CAprUuid::UUID{});
        EXPECT_TRUE(read.FromStandardString(pszText)) << pszText;
        EXPECT_EQ(BytesOf(SequenceRecord()), BytesOf(read.GetUuid())) << pszText;
    }

    char aBuf[40];
    std::memset(aBuf, 'x', sizeof aBuf);
    EXPECT_FALSE(uuid.GetStandardString(aBuf, 36));
    EXPECT_FALSE(uuid.GetStandardString(nullptr, 37));
    EXPECT_EQ(std::string(sizeof aBuf, 'x'), std::string(aBuf, sizeof aBuf));
    EXPECT_TRUE(uuid.GetStandardString(aBuf, 37));
    EXPECT_STREQ(kSequenceStandardText, aBuf);
    EXPECT_EQ(std::string(3, 'x'), std::string(aBuf + 37, 3));
}

// RFC 9562's example of a version 4 UUID: read, the record holds the fields
// in network byte order, time_low first, which MarshallToHost turns into
// the numbers the text shows.
TEST(CAprUuidTest, StandardTextOfAKnownVectorMapsTheRfcFields) {
    CAprUuid uuid(CAprUuid::UUID{});
    ASSERT_TRUE(uuid.FromStandardString("919108f7-52d1-4320-9bac-f847db4148a8"));
    EXPECT_EQ((std::vector<unsigned char>{0x91, 0x91, 0x08, 0xF7, 0x52, 0xD1, 0x43, 0x20, 0x9B, 0xAC, 0xF8, 0x47, 0xDB,
                                          0x41, 0x48, 0xA8}),
              BytesOf(uuid.GetUuid()));
    EXPECT_EQ("919108F752D1-43209BAC-F847-DB41-48A8", uuid.GetString());
    CAprUuid::UUID fields = uuid.GetUuid();
    CAprUuid::UUID::MarshallToHost(fields);
    EXPECT_EQ(0x919108F7u, fields.Data1);
    EXPECT_EQ(0x52D1u, fields.Data2);
    EXPECT_EQ(0x4320u, fields.Data3);
    CAprUuid::UUID::MarshallToNetwork(fields);
    EXPECT_EQ("919108f7-52d1-4320-9bac-f847db4148a8", CAprUuid(fields).GetStandardString());
}

// The generator delivers the bytes in network order: the version is the
// first digit of the third group and the variant the first of the fourth.
TEST(CAprUuidTest, GeneratedValueShowsVersionAndVariantInTheStandardText) {
    for (int i = 0; i < 20; ++i) {
        const CAprUuid uuid;
        ASSERT_FALSE(IsNil(uuid));
        const std::string text = uuid.GetStandardString();
        EXPECT_NE(std::string::npos, std::string("12345678").find(text[14])) << text;
        EXPECT_NE(std::string::npos, std::string("89ab").find(text[19])) << text;
    }
}

// Every character code (the zero byte too) at every position of a valid
// standard text, and texts of other shapes: accepted exactly as the rules
// say, a rejected one leaving the value as it was.
TEST(CAprUuidTest, ReadsTheStandardTextExactlyAsItsRulesSay) {
    ASSERT_NO_FATAL_FAILURE(ExpectEveryCharacterAtEveryPositionRead("01234567-89AB-CDEF-fedc-ba9876543210",
                                                                    &StandardRulesRead, &ReadsStandardAs));
    const RejectedText aRejected[] = {
        {"the library's own form", kSequenceText},
        {"a digit at a hyphen position", "0001020300405-0607-0809-0a0b0c0d0e0f"},
        {"no hyphens", "000102030405060708090a0b0c0d0e0f"},
        {"braces", "{00010203-0405-0607-0809-0a0b0c0d0e0f}"},
        {"a urn prefix", "urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {"35 characters", "00010203-0405-0607-0809-0a0b0c0d0e0"},
        {"a character more", "00010203-0405-0607-0809-0a0b0c0d0e0f0"},
        {"empty", ""},
    };
    for (const RejectedText& row : aRejected) {
        std::vector<unsigned char> ignored;
        EXPECT_FALSE(ReadsStandardAs(row.text, &ignored)) << row.pszName;
    }
    CAprUuid uuid(SequenceRecord());
    EXPECT_FALSE(uuid.FromStandardString(nullptr));
    EXPECT_TRUE(uuid == SequenceRecord());
}

// Random values through both texts: each reads back to the value, and both
// show the same 32 digits in the same order.
TEST(CAprUuidTest, RandomValuesRoundTripThroughTheStandardText) {
    std::mt19937 random(20270102);
    std::uniform_int_distribution<int> byteValue(0, 255);
    for (int nRound = 0; nRound < 5000; ++nRound) {
        std::vector<unsigned char> bytes(16);
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(byteValue(random));
        }
        const CAprUuid uuid(RecordOf(bytes));
        const std::string standard = uuid.GetStandardString();
        std::vector<unsigned char> read;
        ASSERT_TRUE(ReadsStandardAs(standard, &read)) << standard;
        ASSERT_EQ(bytes, read) << standard;
        std::string standardDigits;
        std::string ownDigits;
        for (char c : standard) {
            if (c != '-') {
                standardDigits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        for (char c : uuid.GetString()) {
            if (c != '-') {
                ownDigits += c;
            }
        }
        ASSERT_EQ(ownDigits, standardDigits);
        ASSERT_EQ(std::string::npos, standard.find_first_of("ABCDEF")) << standard;
    }
}
