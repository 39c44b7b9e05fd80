/*
 * Takes a UUID through both of its text forms and back, then times a short sleep with a stopwatch
 * and with a difference of two times.
 */
#include <QuarnAprWrapper.h>

#include <cstdio>
#include <string>

#include "Tour.h"

void TourValues() {
    std::printf("== identifiers and time\n");
    const CAprTime start;

    const CAprUuid uuid;
    const std::string text = uuid.GetString();
    std::printf("generated UUID: %s\n", text.c_str());
    const CAprUuid reread(text.c_str());
    std::printf("read back from its text, equal: %s\n", reread == uuid ? "yes" : "no");
    const std::string standard = uuid.GetStandardString();
    CAprUuid fromStandard(CAprUuid::UUID{});
    // The && makes the parse run before the comparison, so a failed parse prints "no".
    std::printf("its standard text: %s, read back equal: %s\n", standard.c_str(),
                fromStandard.FromStandardString(standard.c_str()) && fromStandard == uuid ? "yes" : "no");

    CAprUuid::UUID record = CAprUuid("000102030405-06070809-0A0B-0C0D-0E0F").GetUuid();
    // Converts record in place, so the text below is built from the changed bytes.
    CAprUuid::UUID::MarshallToNetwork(record);
    std::printf("000102030405-06070809-0A0B-0C0D-0E0F in network byte order: %s\n",
                CAprUuid(record).GetString().c_str());

    try {
        // Both forms have 36 characters, but this one has a hyphen at position 8, where the
        // constructor's form needs a digit; its hyphens belong at 12, 21, 26 and 31.
        CAprUuid rejected("00010203-0405-0607-0809-0A0B0C0D0E0F");
    } catch (const CAprUuid::CInitError& e) {
        std::printf("the common 8-4-4-4-12 text is rejected with status %d\n", e.m_nStatus);
    }

    const CAprStopwatch stopwatch;
    CApr::Sleep(20);
    // The two values are separate readings, so they can differ slightly.
    std::printf("the stopwatch measured %lld ms (%lld us)\n", static_cast<long long>(stopwatch.ElapsedMs()),
                static_cast<long long>(stopwatch.ElapsedUs()));
    // Counts from the top of the function, so it covers the UUID work as well as the sleep.
    const CAprTime elapsed = CAprTime().DiffTime(start);
    std::printf("measured time difference: %d ms (%d us within the second)\n",
                CAprTime::GetTimeByPrec(elapsed, CAprTime::PREC_MSEC),
                CAprTime::GetTimeByPrec(elapsed, CAprTime::PREC_USEC));
}
