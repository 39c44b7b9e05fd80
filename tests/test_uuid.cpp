// CAprUuid: generation, the text form, comparisons and marshalling.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "FaultInjection.h"

namespace {

static_assert(std::is_trivially_copyable<CAprUuid::UUID>::value, "the record is copied as plain bytes");

const char kSequenceText[] = "000102030405-06070809-0A0B-0C0D-0E0F";

// The record whose bytes are 0x00, 0x01, ... 0x0F in storage order.
CAprUuid::UUID SequenceRecord() {
    CAprUuid::UUID uuid;
    unsigned char aBytes[16];
    for (int i = 0; i < 16; ++i) {
        aBytes[i] = static_cast<unsigned char>(i);
    }
    std::memcpy(&uuid, aBytes, sizeof uuid);
    return uuid;
}

std::vector<unsigned char> BytesOf(const CAprUuid::UUID& uuid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&uuid);
    return std::vector<unsigned char>(p, p + sizeof uuid);
}

bool IsNil(const CAprUuid& uuid) {
    return uuid == CAprUuid::UUID();
}

// A copy of the text in a heap block of exactly its length plus the
// terminator, so that AddressSanitizer reports any read past the terminator.
std::unique_ptr<char[]> ExactCopy(const std::string& text) {
    const size_t nLen = std::strlen(text.c_str());
    std::unique_ptr<char[]> p(new char[nLen + 1]);
    std::memcpy(p.get(), text.c_str(), nLen + 1);
    return p;
}

struct RejectedText {
    const char* pszName;
    std::string text;
};

}  // namespace

// ---- The record ----

TEST(CAprUuidTest, DefaultRecordIsNilAndCopiesAsAWhole) {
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
    EXPECT_EQ(2, fault::Calls("apr_os_uuid_get"));
    EXPECT_FALSE(IsNil(first));
    EXPECT_FALSE(IsNil(second));
    EXPECT_TRUE(first != second);
    EXPECT_FALSE(first == second);
}

TEST(CAprUuidTest, FailingGeneratorLeavesTheNilUuid) {
    fault::Scoped failure("apr_os_uuid_get", APR_ENOTIMPL);
    const CAprUuid uuid;
    EXPECT_TRUE(IsNil(uuid));
    EXPECT_EQ("000000000000-00000000-0000-0000-0000", uuid.GetString());
}

TEST(CAprUuidTest, GenerationOnSeveralThreadsAtOnceGivesDistinctValues) {
    const int kThreads = 4;
    const int kPerThread = 200;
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
    const char* const apszTexts[] = {"0123456789AB-CDEF0123-4567-89AB-CDEF", "0123456789ab-cdef0123-4567-89ab-cdef"};
    const unsigned char aExpected[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (const char* pszText : apszTexts) {
        SCOPED_TRACE(pszText);
        EXPECT_EQ(std::vector<unsigned char>(aExpected, aExpected + 16), BytesOf(CAprUuid(pszText).GetUuid()));
    }
}

TEST(CAprUuidTest, RejectedTextsThrowLeaveTheValueAndCompareUnequal) {
    std::string earlyZero = kSequenceText;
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
        EXPECT_EQ(std::string(kSequenceText) + '\0' + std::string(sizeof aBuf - 37, 'x'),
                  std::string(aBuf, sizeof aBuf));
    }

    // Exactly 37 bytes on the heap: any write beyond is reported.
    std::unique_ptr<char[]> pExact(new char[37]);
    EXPECT_TRUE(uuid.GetString(pExact.get(), 37));
    EXPECT_STREQ(kSequenceText, pExact.get());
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
        reinterpret_cast<unsigned char*>(&changed)[nByte] ^= 0x80;
        EXPECT_FALSE(uuid == changed);
        EXPECT_TRUE(uuid != changed);
        EXPECT_FALSE(uuid == CAprUuid(changed));
        EXPECT_TRUE(uuid != CAprUuid(changed));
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
    fromRecord = SequenceRecord();
    EXPECT_TRUE(fromRecord == source);
    EXPECT_EQ(BytesOf(SequenceRecord()), BytesOf(fromRecord.GetUuid()));
}

// ---- Marshalling ----

TEST(CAprUuidTest, MarshallingStoresTheFirstThreeFieldsBigEndianAndBack) {
    const CAprUuid::UUID original = SequenceRecord();
    CAprUuid::UUID uuid = original;
    CAprUuid::UUID::MarshallToNetwork(uuid);

    // Whatever the host, the record then holds each field's value most
    // significant byte first, and Data4 as it was.
    std::vector<unsigned char> expected;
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
    if (*reinterpret_cast<const unsigned char*>(&nProbe) == 1) {
        EXPECT_EQ("030201000504-07060809-0A0B-0C0D-0E0F", CAprUuid(uuid).GetString());
    } else {
        EXPECT_EQ(kSequenceText, CAprUuid(uuid).GetString());
    }

    CAprUuid::UUID::MarshallToHost(uuid);
    EXPECT_EQ(BytesOf(original), BytesOf(uuid));
}
