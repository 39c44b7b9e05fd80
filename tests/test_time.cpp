// CAprTime: the current time, differences and reading at a precision;
// CAprStopwatch: elapsed time on the monotonic clock.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A time value set to a chosen count of microseconds.
class CFixedTime : public CAprTime {
public:
    // The base constructor runs first, then this assignment replaces the count it left. The class
    // adds no field of its own, so copying it into a plain CAprTime, as later tests do, loses
    // nothing.
    explicit CFixedTime(apr_time_t nTime) { m_time = nTime; }
};

apr_int32_t Read(const CAprTime& value, CAprTime::TimePrecision ePrecision) {
    return CAprTime::GetTimeByPrec(value, ePrecision);
}

// One count with its three expected readings. nUsec is only the part below a whole second, while
// nMsec and nSec are whole counts since zero: 1234567890 gives 567890, 1234567 and 1234.
struct PrecisionRow {
    apr_time_t nTime;
    apr_int32_t nUsec;
    apr_int32_t nMsec;
    apr_int32_t nSec;
};

}  // namespace

// Division and remainder both cut toward zero, so a negative count gives negative parts: -1500000
// reads as -500000, -1500 and -1, not as -2 seconds and a positive rest. Milliseconds and seconds
// are cut to 32 bits after the division: 1700000000123 ms leaves 3487918203 modulo 2^32, which as
// a signed value is -807049093.
TEST(CAprTimeTest, ReadsEachPrecisionTruncatedTowardZeroInTheLow32Bits) {
    const std::vector<PrecisionRow> rows = {
        {0, 0, 0, 0},
        {1234567890, 567890, 1234567, 1234},
        {-1500000, -500000, -1500, -1},
        {999, 999, 0, 0},
        {-999, -999, 0, 0},
        {-1000, -1000, -1, 0},
        {999999, 999999, 999, 0},
        {-999999, -999999, -999, 0},
        {1000000, 0, 1000, 1},
        // A point in 2023: the milliseconds since 1970 keep only their low
        // 32 bits, which here have the sign bit set; the seconds still fit.
        {1700000000123456, 123456, -807049093, 1700000000},
        {-1700000000123456, -123456, 807049093, -1700000000},
        // 2100-01-01: the seconds since 1970 no longer fit either.
        {4102444800000000, 0, 751032320, -192522496},
        // The extremes of the 64-bit count.
        {INT64_MAX, 775807, static_cast<apr_int32_t>(0xA5E353F7u), static_cast<apr_int32_t>(0x7BD05AF6u)},
        {INT64_MIN, -775808, static_cast<apr_int32_t>(0x5A1CAC09u), static_cast<apr_int32_t>(0x842FA50Au)},
    };
    for (const PrecisionRow& row : rows) {
        SCOPED_TRACE(row.nTime);
        const CFixedTime value(row.nTime);
        EXPECT_EQ(row.nUsec, Read(value, CAprTime::PREC_USEC));
        EXPECT_EQ(row.nMsec, Read(value, CAprTime::PREC_MSEC));
        EXPECT_EQ(row.nSec, Read(value, CAprTime::PREC_SEC));
    }
}

TEST(CAprTimeTest, UnlistedPrecisionAnswersMinusOne) {
    const CFixedTime value(1234567890);
    // The casts below force numbers with no matching enumerator into the parameter. A genuine
    // negative time can read as -1 as well, as -1500000 does in seconds.
    for (int nPrecision : {0, 4, -1, 100, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(nPrecision);
        EXPECT_EQ(-1, Read(value, static_cast<CAprTime::TimePrecision>(nPrecision)));
    }
}

// The difference is 2250000 microseconds, so the readings are 2, 2250 and 250000. Swapping the
// operands flips the sign of all three, because the cut is toward zero in both directions.
TEST(CAprTimeTest, DiffTimeIsThisMinusTheArgument) {
    const CFixedTime earlier(5000000);
    const CFixedTime later(7250000);
    const CAprTime forward = later.DiffTime(earlier);
    EXPECT_EQ(2, Read(forward, CAprTime::PREC_SEC));
    EXPECT_EQ(2250, Read(forward, CAprTime::PREC_MSEC));
    EXPECT_EQ(250000, Read(forward, CAprTime::PREC_USEC));
    const CAprTime backward = earlier.DiffTime(later);
    EXPECT_EQ(-2, Read(backward, CAprTime::PREC_SEC));
    EXPECT_EQ(-2250, Read(backward, CAprTime::PREC_MSEC));
    EXPECT_EQ(-250000, Read(backward, CAprTime::PREC_USEC));
    EXPECT_EQ(0, Read(later.DiffTime(later), CAprTime::PREC_USEC));
}

// A difference outside the signed 64-bit range stops at the nearer limit instead of wrapping. -1 -
// INT64_MAX is exactly INT64_MIN and still fits; -2 - INT64_MAX is one lower and stays at
// INT64_MIN.
TEST(CAprTimeTest, DiffTimeSaturatesBeyondThe64BitRange) {
    struct Row {
        apr_time_t nThis;
        apr_time_t nOther;
        apr_time_t nDifference;
    };
    const Row aRows[] = {
        {INT64_MIN, 1, INT64_MIN},
        {INT64_MIN, INT64_MAX, INT64_MIN},
        {-2, INT64_MAX, INT64_MIN},
        {INT64_MAX, -1, INT64_MAX},
        {0, INT64_MIN, INT64_MAX},
        {1, INT64_MIN, INT64_MAX},
        // The last differences that still fit.
        {-1, INT64_MAX, INT64_MIN},
        {-1, INT64_MIN, INT64_MAX},
        {INT64_MIN, INT64_MIN, 0},
        {INT64_MAX, INT64_MAX, 0},
        {INT64_MIN + 5, 5, INT64_MIN},
        {INT64_MAX - 5, -5, INT64_MAX},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(std::to_string(row.nThis) + " - " + std::to_string(row.nOther));
        const CAprTime difference = CFixedTime(row.nThis).DiffTime(CFixedTime(row.nOther));
        const CFixedTime expected(row.nDifference);
        // The test reaches the result only through these readings, and none of them holds the full
        // 64-bit count, so all three are compared with those of the expected limit.
        for (CAprTime::TimePrecision ePrecision : {CAprTime::PREC_USEC, CAprTime::PREC_MSEC, CAprTime::PREC_SEC}) {
            EXPECT_EQ(Read(expected, ePrecision), Read(difference, ePrecision)) << "precision " << ePrecision;
        }
    }
}

// The order of the two declarations matters: second is read after first, so the forward difference
// is zero or more as long as the clock is not set back in between. The exact negation relies on
// cutting toward zero; rounding down would turn 1500 and -1500 microseconds into 1 and -2
// milliseconds.
TEST(CAprTimeTest, DiffOfClockReadingsIsNonNegativeAndAntisymmetric) {
    const CAprTime first;
    const CAprTime second;
    const CAprTime forward = second.DiffTime(first);
    const CAprTime backward = first.DiffTime(second);
    EXPECT_GE(Read(forward, CAprTime::PREC_MSEC), 0);
    EXPECT_GE(Read(forward, CAprTime::PREC_USEC), 0);
    EXPECT_EQ(-Read(forward, CAprTime::PREC_MSEC), Read(backward, CAprTime::PREC_MSEC));
    EXPECT_EQ(-Read(forward, CAprTime::PREC_USEC), Read(backward, CAprTime::PREC_USEC));
}

TEST(CAprTimeTest, CurrentTimeAtMillisecondsIsTheLow32BitsOfTheCount) {
    // Both time values must be taken between nBefore and nAfter, since the check below accepts
    // only readings inside that span.
    const apr_time_t nBefore = apr_time_now() / 1000;
    const CAprTime now;
    CFixedTime reset(0);
    CAprTime& result = reset.SetTimeToCurrent();
    const apr_time_t nAfter = apr_time_now() / 1000;
    EXPECT_EQ(&reset, &result);

    // Counted modulo 2^32 from the low bits of the reading before.
    const apr_uint32_t nSpan = static_cast<apr_uint32_t>(nAfter - nBefore);
    // Unsigned subtraction keeps the check right even when the low 32 bits wrap during the test:
    // from 0xFFFFFFFF to 1 is a distance of 2. A reading earlier than nBefore would give a huge
    // distance and fail.
    for (const CAprTime* pValue : {&now, static_cast<const CAprTime*>(&reset)}) {
        const apr_uint32_t nMsec = static_cast<apr_uint32_t>(Read(*pValue, CAprTime::PREC_MSEC));
        EXPECT_LE(static_cast<apr_uint32_t>(nMsec - static_cast<apr_uint32_t>(nBefore)), nSpan);
        EXPECT_GE(Read(*pValue, CAprTime::PREC_SEC), 1600000000);  // after 2020
    }
    // The full count of milliseconds since 1970 does not fit in 32 bits.
    EXPECT_GT(nBefore, static_cast<apr_time_t>(INT32_MAX));
}

TEST(CAprTimeTest, CopiesAreIndependentAndSelfAssignmentKeepsTheValue) {
    CFixedTime original(1234567890);
    CAprTime copy(original);
    EXPECT_EQ(1234, Read(copy, CAprTime::PREC_SEC));
    // Only the copy moves to the present; the original is read again afterwards to show that the
    // two share no state.
    copy.SetTimeToCurrent();
    EXPECT_GE(Read(copy, CAprTime::PREC_SEC), 1600000000);
    EXPECT_EQ(1234567890 % 1000000, Read(original, CAprTime::PREC_USEC));
    EXPECT_EQ(1234, Read(original, CAprTime::PREC_SEC));

    CAprTime assigned;
    assigned = original;
    EXPECT_EQ(1234567, Read(assigned, CAprTime::PREC_MSEC));
    // The reference makes this a real self-assignment without the warning some compilers give for
    // assigning a variable to itself by name.
    CAprTime& self = assigned;
    assigned = self;
    EXPECT_EQ(1234567, Read(assigned, CAprTime::PREC_MSEC));
}

// ---- CAprStopwatch ----

namespace {

apr_int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spins until the stopwatch shows at least nMinUs microseconds, or for a
// bounded number of readings; answers the last reading.
apr_int64_t SpinUntil(const CAprStopwatch& stopwatch, apr_int64_t nMinUs) {
    apr_int64_t nUs = stopwatch.ElapsedUs();
    for (long nReadings = 0; nUs < nMinUs && nReadings < 100000000; ++nReadings) {
        nUs = stopwatch.ElapsedUs();
    }
    return nUs;
}

}  // namespace

// Readings in a row never decrease, and a microsecond reading taken before a
// millisecond one is at most a thousand times it, one taken after at least.
TEST(CAprStopwatchTest, ReadingsNeverDecreaseAndMillisecondsAgreeWithMicroseconds) {
    const CAprStopwatch stopwatch;
    apr_int64_t nLastUs = 0;
    apr_int64_t nLastMs = 0;
    for (long nReadings = 0; nLastUs < 3000 && nReadings < 10000000; ++nReadings) {
        const apr_int64_t nBefore = stopwatch.ElapsedUs();
        const apr_int64_t nMs = stopwatch.ElapsedMs();
        const apr_int64_t nAfter = stopwatch.ElapsedUs();
        ASSERT_LE(nLastUs, nBefore);
        ASSERT_LE(nLastMs, nMs);
        ASSERT_LE(nBefore / 1000, nMs);
        ASSERT_LE(nMs, nAfter / 1000);
        nLastUs = nAfter;
        nLastMs = nMs;
    }
    EXPECT_GE(nLastUs, 3000) << "the clock did not advance";
    EXPECT_GE(stopwatch.ElapsedMs(), 3);
}

// The readings are microseconds and milliseconds of the monotonic clock:
// between what the steady clock shows around the stopwatch's life and
// inside it.
TEST(CAprStopwatchTest, ReadingsLieBetweenTheSteadyClockReadingsAroundThem) {
    const apr_int64_t nOuterStart = SteadyNs();
    const CAprStopwatch stopwatch;
    const apr_int64_t nInnerStart = SteadyNs();
    SpinUntil(stopwatch, 5000);
    const apr_int64_t nInnerEnd = SteadyNs();
    const apr_int64_t nUs = stopwatch.ElapsedUs();
    const apr_int64_t nMs = stopwatch.ElapsedMs();
    const apr_int64_t nOuterEnd = SteadyNs();
    EXPECT_LE((nInnerEnd - nInnerStart) / 1000, nUs);
    EXPECT_LE(nUs, (nOuterEnd - nOuterStart) / 1000);
    EXPECT_LE((nInnerEnd - nInnerStart) / 1000000, nMs);
    EXPECT_LE(nMs, (nOuterEnd - nOuterStart) / 1000000);
    EXPECT_GE(nUs, 5000);
}

// Restart counts from then: the restarted stopwatch shows no more than one
// started after the first reading, whereas before it showed more.
TEST(CAprStopwatchTest, RestartCountsFromThenAndCopiesKeepTheirOwnStart) {
    CAprStopwatch stopwatch;
    ASSERT_GE(SpinUntil(stopwatch, 2000), 2000);
    const CAprStopwatch copy(stopwatch);
    const CAprStopwatch later;
    stopwatch.Restart();
    const apr_int64_t nRestarted = stopwatch.ElapsedUs();
    const apr_int64_t nLater = later.ElapsedUs();
    EXPECT_LE(nRestarted, nLater);
    // The copy kept the start it was given.
    EXPECT_GE(copy.ElapsedUs(), 2000);
    CAprStopwatch assigned = later;
    assigned = copy;
    EXPECT_GE(assigned.ElapsedUs(), 2000);
}
