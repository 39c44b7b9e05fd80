// CAprTime: the current time, differences, and reading at a precision;
// CAprStopwatch: elapsed time on the monotonic clock.

#include <chrono>
#include <limits>

#include "Internal.h"

namespace {

const apr_time_t kUsecPerMsec = 1000;
const apr_time_t kUsecPerSec = 1000000;

// The low 32 bits of a 64-bit count, as a signed 32-bit number.
apr_int32_t Low32(apr_time_t nValue) {
    return static_cast<apr_int32_t>(static_cast<apr_uint32_t>(nValue));
}

// The monotonic clock's reading, in nanoseconds of its own epoch.
apr_int64_t SteadyNowNs() {
    return static_cast<apr_int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

}  // namespace

CAprTime::CAprTime() : m_time(apr_time_now()) {}

CAprTime::~CAprTime() = default;

CAprTime& CAprTime::SetTimeToCurrent() {
    m_time = apr_time_now();
    return *this;
}

const CAprTime CAprTime::DiffTime(const CAprTime& other) const {
    CAprTime result(*this);
    // A difference beyond the 64-bit range saturates instead of overflowing.
    const apr_time_t nMax = std::numeric_limits<apr_time_t>::max();
    const apr_time_t nMin = std::numeric_limits<apr_time_t>::min();
    if (other.m_time < 0 && m_time > nMax + other.m_time) {
        result.m_time = nMax;
    } else if (other.m_time > 0 && m_time < nMin + other.m_time) {
        result.m_time = nMin;
    } else {
        result.m_time = m_time - other.m_time;
    }
    return result;
}

apr_int32_t CAprTime::GetTimeByPrec(const CAprTime& value, const TimePrecision& ePrecision) {
    // C++ division truncates toward zero, and % keeps the dividend's sign.
    switch (ePrecision) {
        case PREC_USEC:
            return Low32(value.m_time % kUsecPerSec);
        case PREC_MSEC:
            return Low32(value.m_time / kUsecPerMsec);
        case PREC_SEC:
            return Low32(value.m_time / kUsecPerSec);
        default:
            return -1;
    }
}

// ---- CAprStopwatch ----

CAprStopwatch::CAprStopwatch() : m_nStartNs(SteadyNowNs()) {}

void CAprStopwatch::Restart() {
    m_nStartNs = SteadyNowNs();
}

apr_int64_t CAprStopwatch::ElapsedMs() const {
    return (SteadyNowNs() - m_nStartNs) / 1000000;
}

apr_int64_t CAprStopwatch::ElapsedUs() const {
    return (SteadyNowNs() - m_nStartNs) / 1000;
}
