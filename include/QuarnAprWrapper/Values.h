// QuarnAprWrapper/Values.h - identifiers and time: CAprUuid, CAprTime and
// CAprStopwatch
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_VALUES_H
#define QUARNAPRWRAPPER_VALUES_H

#include "Config.h"
#include "Error.h"

#include <apr.h>
#include <apr_time.h>

#include <string>

// CAprUuid: a value type holding one 16-byte UUID.
//
// A default-constructed object holds a freshly generated UUID from the
// platform's GUID generator (apr_os_uuid_get on POSIX, CoCreateGuid on
// Windows), stored exactly as delivered. A failing generator is not reported:
// the object then holds the nil UUID (all 16 bytes zero).
//
// Text form: exactly 36 characters and a terminator (37 bytes), hexadecimal
// groups of 12, 8, 4, 4 and 4 digits - not the 8-4-4-4-12 grouping of the
// common GUID text:
//
//     000102030405-06070809-0A0B-0C0D-0E0F
//
// The 16 bytes appear in storage order, two digits each, high nibble first;
// no field is turned into a number first, so on a little-endian host the
// bytes of Data1, Data2 and Data3 appear reversed against their numeric value.
// Written in upper case; read in either case. Reading accepts a text only as
// a whole: every one of the 36 characters must be a hexadecimal digit, except
// that positions 12, 21, 26 and 31 may hold "-" instead (a digit there is
// accepted too, and ignored), and the 37th byte must be the terminator. A zero
// byte earlier, a longer text, or any other character rejects the text; the
// reader never looks beyond the first zero byte. A null text is rejected.
//
// Throws: only the text constructor and the text assignment, CInitError with
// m_nStatus 1 for a rejected text; the assignment then leaves the value as it
// was. Comparing with a rejected text answers false from operator== and true
// from operator!=, whatever the value.
//
// Needs no running library and holds no APR object; objects are freely
// copyable. Threads: no shared state; distinct objects may be used on
// different threads at once, and generation may run on several threads at
// once.
class QUARNAPR_API CAprUuid {
public:
    // Thrown by the text constructor and the text assignment for a rejected
    // text; m_nStatus is 1, which is no APR status: what() answers "not a
    // UUID text".
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus, "not a UUID text"), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // The 16-byte UUID record, laid out like the platform's GUID, with no
    // gaps. Data1, Data2 and Data3 are in host byte order, or in network
    // byte order after MarshallToNetwork; Data4 is never reordered. The text
    // form and the comparisons treat the record as 16 bytes in storage order.
    struct QUARNAPR_API UUID {
        apr_uint32_t Data1;
        apr_uint16_t Data2;
        apr_uint16_t Data3;
        unsigned char Data4[8];

        // The nil UUID: all 16 bytes zero.
        UUID() : Data1(0), Data2(0), Data3(0), Data4() {}
        UUID(const UUID& other) = default;
        UUID& operator=(const UUID& other) = default;

        // Convert Data1 (htonl / ntohl), Data2 and Data3 (htons / ntohs) in
        // place; Data4 is left alone. Identities on a big-endian host. Nothing
        // else in the class applies them: the text of a marshalled record
        // shows the reordered bytes.
        static void MarshallToNetwork(UUID& uuid);
        static void MarshallToHost(UUID& uuid);
    };

    // Zeroes the record, then generates a new UUID (nil if generation fails).
    CAprUuid();
    CAprUuid(const CAprUuid& other) = default;
    // Reads the text form; throws CInitError(1) for a rejected text.
    CAprUuid(const char* pszUuid);
    CAprUuid(const UUID& uuid);

    CAprUuid& operator=(const CAprUuid& other) = default;
    // Reads the text form into this object; throws CInitError(1) for a
    // rejected text and leaves the value unchanged.
    CAprUuid& operator=(const char* pszUuid);
    CAprUuid& operator=(const UUID& uuid);

    // Equality of all 16 bytes. For a text: with the UUID the text denotes;
    // a rejected text is equal to nothing. There is no ordering.
    bool operator==(const CAprUuid& other) const;
    bool operator==(const UUID& uuid) const;
    bool operator==(const char* pszUuid) const;
    bool operator!=(const CAprUuid& other) const;
    bool operator!=(const UUID& uuid) const;
    bool operator!=(const char* pszUuid) const;

    // The 36-character text form, upper case.
    std::string GetString() const;
    // Writes the text form and its terminator (exactly 37 bytes) into pBuf
    // and answers true when nBufSize is at least 37; otherwise, or for a null
    // pBuf, writes nothing and answers false.
    bool GetString(char* pBuf, apr_uint64_t nBufSize) const;
    // The same as GetString().
    operator std::string() const;

    // The standard text of RFC 4122 and RFC 9562: exactly 36 characters and
    // a terminator (37 bytes), hexadecimal groups of 8, 4, 4, 4 and 12 digits
    // parted by "-", as other tools read and write it:
    //
    //     00010203-0405-0607-0809-0a0b0c0d0e0f
    //
    // It shows the record's 16 bytes in storage order, two digits each, high
    // nibble first: bytes 0-3, 4-5, 6-7, 8-9 and 10-15 make the five groups,
    // so the record above, whose bytes are 0x00, 0x01, ... 0x0F, has the
    // library's text 000102030405-06070809-0A0B-0C0D-0E0F. RFC 4122 prints
    // the fields time_low, time_mid, time_hi_and_version,
    // clock_seq_hi_and_reserved with clock_seq_low, and node, each most
    // significant byte first: the standard text is theirs for a record held
    // in network byte order, and reading it gives such a record (to have
    // Data1, Data2 and Data3 as numbers, MarshallToHost). On POSIX a generated
    // UUID comes in that order as the generator writes it (the version is
    // then the 13th digit, the first of the third group); a record whose
    // Data1, Data2 and Data3 are in host byte order (Windows' CoCreateGuid
    // delivers them so) shows them byte-reversed on a little-endian host,
    // as in the library's own text, until MarshallToNetwork. No member here
    // reorders a field.
    //
    // Written in lower case; read in either case. Reading accepts a text only
    // as a whole: "-" at positions 8, 13, 18 and 23 and a hexadecimal digit
    // at every other of the 36 positions, then the terminator; anything else
    // (a digit at a hyphen position, braces, a "urn:uuid:" prefix, a zero byte
    // earlier, a longer text) rejects it, and the reader never looks beyond
    // the first zero byte.
    std::string GetStandardString() const;
    // Writes the standard text and its terminator (exactly 37 bytes) into
    // pBuf and answers true when nBufSize is at least 37; otherwise, or for a
    // null pBuf, writes nothing and answers false.
    bool GetStandardString(char* pBuf, apr_uint64_t nBufSize) const;
    // Reads the standard text into this object and answers true; a rejected
    // (or null) text answers false and leaves the value as it was. Throws
    // nothing.
    bool FromStandardString(const char* pszUuid);

    // A copy of the record.
    UUID GetUuid() const;

private:
    UUID m_uuid;
};

static_assert(sizeof(CAprUuid::UUID) == 16, "CAprUuid::UUID must be exactly 16 bytes");

// CAprTime: a value type holding one APR time, a signed 64-bit count of
// microseconds: a point in time (microseconds since 1970-01-01 00:00:00 UTC)
// or the difference between two points.
//
// The clock is read with apr_time_now, which needs no pool: the class needs
// no running library and holds no APR object. A value is read only through
// GetTimeByPrec; there is no constructor from a number and no accessor.
// m_time is protected, so a derived class may set a value of its own.
//
// Nothing fails and nothing throws. Threads: no shared state; distinct objects
// may be used on different threads at once, and the const operations
// (DiffTime, GetTimeByPrec) only read, so they may run on several threads at
// once on one object.
class QUARNAPR_API CAprTime {
public:
    // What GetTimeByPrec reports. The underlying type is int, so any int
    // value may be passed; values other than these three answer -1.
    enum TimePrecision : int {
        PREC_USEC = 1,  // the microseconds within the second: m_time % 1000000
        PREC_MSEC = 2,  // whole milliseconds: m_time / 1000
        PREC_SEC = 3    // whole seconds: m_time / 1000000
    };

    // The current time.
    CAprTime();
    CAprTime(const CAprTime& other) = default;
    virtual ~CAprTime();
    CAprTime& operator=(const CAprTime& other) = default;

    // Sets the value to the current time; answers this object.
    CAprTime& SetTimeToCurrent();
    // A new value: this object's time minus other's, positive when this
    // object is the later time. A difference beyond the signed 64-bit range
    // saturates: it is the largest or the smallest count of microseconds
    // (about 292,000 years either way).
    const CAprTime DiffTime(const CAprTime& other) const;

    // The value at the chosen precision, divisions truncated toward zero (so
    // a negative value gives a PREC_USEC result between -999999 and 0). Only
    // the low 32 bits of the 64-bit result are answered: the milliseconds
    // since 1970 come back reduced to their low 32 bits, seconds since 1970
    // fit until 2038, differences fit up to about 24.8 days at PREC_MSEC and
    // about 68 years at PREC_SEC. An unlisted precision answers -1, which is
    // also a possible result (a difference of -1 ms or -1 s).
    static apr_int32_t GetTimeByPrec(const CAprTime& value, const TimePrecision& ePrecision);

protected:
    apr_time_t m_time;
};

// CAprStopwatch: the time elapsed since a start, for timing work.
//
// The constructor starts it; Restart starts it again. ElapsedMs and ElapsedUs
// answer the whole milliseconds and whole microseconds since the start as
// 64-bit counts (truncated, never negative), read from the platform's
// monotonic clock (std::chrono::steady_clock: CLOCK_MONOTONIC on Linux), so
// a change of the wall clock - by an administrator, NTP stepping it, a change
// of time zone - neither moves a reading back nor forward. Successive
// readings of one stopwatch never decrease, and a reading of ElapsedUs taken
// before an ElapsedMs, divided by 1000, is at most that ElapsedMs. The counts
// reach about 292,000 years (microseconds) before they would overflow;
// whether the monotonic clock runs while the system is suspended is the
// platform's (on Linux it does not).
//
// A value type: copies hold the same start. Needs no running library and
// holds no APR object; nothing fails and nothing throws. Threads: no shared
// state; the const readings may run on several threads at once on one
// stopwatch, Restart not while others read it.
class QUARNAPR_API CAprStopwatch {
public:
    // Started now.
    CAprStopwatch();

    // Starts again from now.
    void Restart();
    apr_int64_t ElapsedMs() const;
    apr_int64_t ElapsedUs() const;

private:
    // The start on the monotonic clock, in nanoseconds of its own epoch.
    apr_int64_t m_nStartNs;
};

#endif  // QUARNAPRWRAPPER_VALUES_H
