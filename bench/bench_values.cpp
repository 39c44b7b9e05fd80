// The value types against the raw calls beneath them: UUID generation against
// apr_os_uuid_get; the text form written and read against plain table
// models, the C library's formatting and scanning; CAprTime against
// apr_time_now and std::chrono.

#include <apr_portable.h>

#include "BenchSupport.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The models of the text form, the least work that writing and reading the
// 36 characters take: a 256-entry table of upper-case digit pairs for
// writing; for reading, two 256-entry tables of digit values (shifted for the
// high nibble, kBad for what is no digit) and one check at the end (the model
// reads all 37 bytes, where the library stops at the first one that fails).
const unsigned kBad = 0x100;

struct TextTables {
    TextTables() {
        const char aUpper[] = "0123456789ABCDEF";
        const char aLower[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            aaPairs[i][0] = aUpper[i >> 4];
            aaPairs[i][1] = aUpper[i & 15];
            aHigh[i] = aLow[i] = aSeparator[i] = kBad;
        }
        for (unsigned i = 0; i < 16; ++i) {
            for (const char* pDigits : {aUpper, aLower}) {
                const unsigned char c = static_cast<unsigned char>(pDigits[i]);
                aHigh[c] = static_cast<std::uint16_t>(i << 4);
                aLow[c] = static_cast<std::uint16_t>(i);
                aSeparator[c] = 0;
            }
        }
        aSeparator[static_cast<unsigned char>('-')] = 0;
    }
    char aaPairs[256][2];
    std::uint16_t aHigh[256];
    std::uint16_t aLow[256];
    // A digit or "-": what a hyphen position takes.
    std::uint16_t aSeparator[256];
};

const TextTables g_tables;
const int kPairPos[16] = {0, 2, 4, 6, 8, 10, 13, 15, 17, 19, 22, 24, 27, 29, 32, 34};
const int kHyphenPos[4] = {12, 21, 26, 31};

// Writes the 36 characters (no terminator).
void ModelWrite(const unsigned char* pBytes, char* pText) {
    for (int k = 0; k < 16; ++k) {
        std::memcpy(pText + kPairPos[k], g_tables.aaPairs[pBytes[k]], 2);
    }
    for (int nPos : kHyphenPos) {
        pText[nPos] = '-';
    }
}

bool ModelRead(const char* pszText, unsigned char* pBytes) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText);
    unsigned char aBytes[16];
    unsigned nBad = p[36] != 0 ? kBad : 0;
    for (int k = 0; k < 16; ++k) {
        const unsigned nByte = g_tables.aHigh[p[kPairPos[k]]] | g_tables.aLow[p[kPairPos[k] + 1]];
        nBad |= nByte;
        aBytes[k] = static_cast<unsigned char>(nByte);
    }
    for (int nPos : kHyphenPos) {
        nBad |= g_tables.aSeparator[p[nPos]];
    }
    if ((nBad & kBad) != 0) {
        return false;
    }
    std::memcpy(pBytes, aBytes, 16);
    return true;
}

// The bytes of a freshly generated UUID, in storage order.
std::array<unsigned char, 16> GeneratedBytes() {
    const CAprUuid::UUID record = CAprUuid().GetUuid();
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), &record, bytes.size());
    return bytes;
}

const char kFormat[] = "%02X%02X%02X%02X%02X%02X-%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X";
const char kScanFormat[] = "%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx";

}  // namespace

// ---- Generation ----

static void BM_RawOsUuidGet(benchmark::State& state) {
    unsigned char aGuid[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(apr_os_uuid_get(aGuid));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RawOsUuidGet);

static void BM_UuidGenerate(benchmark::State& state) {
    for (auto _ : state) {
        CAprUuid uuid;
        benchmark::DoNotOptimize(uuid);
    }
}
BENCHMARK(BM_UuidGenerate);

// ---- The text form written into a buffer ----

static void BM_UuidGetStringBuffer(benchmark::State& state) {
    const CAprUuid uuid;
    char aBuf[37];
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.GetString(aBuf, sizeof aBuf));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UuidGetStringBuffer);

static void BM_RawUuidTableWrite(benchmark::State& state) {
    std::array<unsigned char, 16> bytes = GeneratedBytes();
    char aBuf[37];
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        ModelWrite(bytes.data(), aBuf);
        aBuf[36] = '\0';
        benchmark::DoNotOptimize(aBuf);
    }
}
BENCHMARK(BM_RawUuidTableWrite);

static void BM_StdSnprintfUuid(benchmark::State& state) {
    const std::array<unsigned char, 16> b = GeneratedBytes();
    char aBuf[37];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(aBuf, sizeof aBuf, kFormat, b[0], b[1], b[2], b[3], b[4], b[5], b[6],
                                               b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdSnprintfUuid);

// ---- The text form as a string ----

static void BM_UuidGetString(benchmark::State& state) {
    const CAprUuid uuid;
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.GetString());
    }
}
BENCHMARK(BM_UuidGetString);

static void BM_RawUuidTableString(benchmark::State& state) {
    std::array<unsigned char, 16> bytes = GeneratedBytes();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        std::string text(36, '-');
        ModelWrite(bytes.data(), &text[0]);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RawUuidTableString);

// ---- The text form read ----

static void BM_UuidReadText(benchmark::State& state) {
    const std::string text = CAprUuid().GetString();
    for (auto _ : state) {
        CAprUuid uuid(text.c_str());
        benchmark::DoNotOptimize(uuid);
    }
}
BENCHMARK(BM_UuidReadText);

static void BM_RawUuidTableRead(benchmark::State& state) {
    const std::string text = CAprUuid().GetString();
    unsigned char aBytes[16];
    for (auto _ : state) {
        const char* pszText = text.c_str();
        benchmark::DoNotOptimize(pszText);
        benchmark::DoNotOptimize(ModelRead(pszText, aBytes));
        benchmark::DoNotOptimize(aBytes);
    }
}
BENCHMARK(BM_RawUuidTableRead);

static void BM_StdSscanfUuid(benchmark::State& state) {
    const std::string text = CAprUuid().GetString();
    unsigned char b[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::sscanf(text.c_str(), kScanFormat, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6],
                                             &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StdSscanfUuid);

// ---- A value compared with a text ----

static void BM_UuidCompareText(benchmark::State& state) {
    const CAprUuid uuid;
    const std::string text = uuid.GetString();
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid == text.c_str());
    }
}
BENCHMARK(BM_UuidCompareText);

static void BM_RawUuidTableCompare(benchmark::State& state) {
    const CAprUuid::UUID record = CAprUuid().GetUuid();
    const std::string text = CAprUuid(record).GetString();
    for (auto _ : state) {
        const char* pszText = text.c_str();
        benchmark::DoNotOptimize(pszText);
        unsigned char aBytes[16];
        benchmark::DoNotOptimize(ModelRead(pszText, aBytes) && std::memcmp(aBytes, &record, 16) == 0);
    }
}
BENCHMARK(BM_RawUuidTableCompare);

// ---- Time ----

// The current time read at milliseconds: apr_time_now and the division that
// the reading does.
static void BM_RawAprTimeNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(static_cast<apr_int32_t>(apr_time_now() / 1000));
    }
}
BENCHMARK(BM_RawAprTimeNow);

static void BM_TimeNowAtMilliseconds(benchmark::State& state) {
    for (auto _ : state) {
        const CAprTime now;
        benchmark::DoNotOptimize(CAprTime::GetTimeByPrec(now, CAprTime::PREC_MSEC));
    }
}
BENCHMARK(BM_TimeNowAtMilliseconds);

static void BM_StdSystemClockNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
}
BENCHMARK(BM_StdSystemClockNow);

static void BM_RawAprTimeDiff(benchmark::State& state) {
    const apr_time_t start = apr_time_now();
    for (auto _ : state) {
        benchmark::DoNotOptimize((apr_time_now() - start) % 1000000);
    }
}
BENCHMARK(BM_RawAprTimeDiff);

static void BM_TimeDiff(benchmark::State& state) {
    const CAprTime start;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CAprTime::GetTimeByPrec(CAprTime().DiffTime(start), CAprTime::PREC_USEC));
    }
}
BENCHMARK(BM_TimeDiff);

// ---- Stopwatch ----

// The time since a start on the monotonic clock, in microseconds: one
// clock_gettime(CLOCK_MONOTONIC), a subtraction and a division.
static void BM_RawClockGettimeElapsed(benchmark::State& state) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::int64_t nStartNs = static_cast<std::int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
    for (auto _ : state) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize((static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - nStartNs) / 1000);
    }
}
BENCHMARK(BM_RawClockGettimeElapsed);

static void BM_StopwatchElapsedUs(benchmark::State& state) {
    const CAprStopwatch stopwatch;
    for (auto _ : state) {
        benchmark::DoNotOptimize(stopwatch.ElapsedUs());
    }
}
BENCHMARK(BM_StopwatchElapsedUs);

static void BM_StdSteadyClockElapsed(benchmark::State& state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_StdSteadyClockElapsed);
