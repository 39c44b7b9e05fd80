// The value types against the raw calls beneath them: UUID generation against
// apr_os_uuid_get, the text form written and read, and CAprTime against
// apr_time_now.

#include <benchmark/benchmark.h>

#include <QuarnAprWrapper.h>
#include <apr_portable.h>

#include <string>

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

static void BM_UuidGetStringBuffer(benchmark::State& state) {
    const CAprUuid uuid;
    char aBuf[37];
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.GetString(aBuf, sizeof aBuf));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_UuidGetStringBuffer);

static void BM_UuidGetString(benchmark::State& state) {
    const CAprUuid uuid;
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid.GetString());
    }
}
BENCHMARK(BM_UuidGetString);

static void BM_UuidReadText(benchmark::State& state) {
    const std::string text = CAprUuid().GetString();
    for (auto _ : state) {
        CAprUuid uuid(text.c_str());
        benchmark::DoNotOptimize(uuid);
    }
}
BENCHMARK(BM_UuidReadText);

static void BM_UuidCompareText(benchmark::State& state) {
    const CAprUuid uuid;
    const std::string text = uuid.GetString();
    for (auto _ : state) {
        benchmark::DoNotOptimize(uuid == text.c_str());
    }
}
BENCHMARK(BM_UuidCompareText);

static void BM_RawAprTimeNow(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(apr_time_now());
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

static void BM_TimeDiff(benchmark::State& state) {
    const CAprTime start;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CAprTime::GetTimeByPrec(CAprTime().DiffTime(start), CAprTime::PREC_USEC));
    }
}
BENCHMARK(BM_TimeDiff);
