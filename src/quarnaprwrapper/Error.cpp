// CAprError, the base of the library's exception types.

#include <apr_strings.h>

#include <cstdio>
#include <cstring>

#include "Internal.h"

// Trims in the caller's buffer: "full \r\n" becomes "full". The answer is pszBuf itself, valid
// only as long as that buffer.
const char* quarnapr_detail::AprStatusText(apr_status_t nStatus, char* pszBuf, size_t nSize) {
    apr_strerror(nStatus, pszBuf, nSize);
    size_t nLength = std::strlen(pszBuf);
    while (nLength > 0 && (pszBuf[nLength - 1] == ' ' || pszBuf[nLength - 1] == '\r' || pszBuf[nLength - 1] == '\n')) {
        pszBuf[--nLength] = '\0';
    }
    return pszBuf;
}

// ---- CAprError ----

CAprError::CAprError(apr_status_t nStatus) : CAprError(nStatus, nullptr) {}

// A given text is used alone, without the status number, and is cut if too long for m_szWhat.
CAprError::CAprError(apr_status_t nStatus, const char* pszText) : m_nErrorStatus(nStatus), m_szWhat() {
    if (pszText != nullptr) {
        std::snprintf(m_szWhat, sizeof m_szWhat, "%s", pszText);
        return;
    }
    // The number goes last and is never cut; APR's text gives way to it.
    char szNumber[32];
    const int nNumber = std::snprintf(szNumber, sizeof szNumber, " (APR status %d)", static_cast<int>(nStatus));
    char szText[sizeof m_szWhat];
    if (nStatus == APR_SUCCESS) {
        std::snprintf(szText, sizeof szText, "%s", "refused before any APR call");
    } else {
        quarnapr_detail::AprStatusText(nStatus, szText, sizeof szText);
    }
    // One byte stays free for the terminator: status 20014 gives a suffix of 19 characters, so the
    // text may use sizeof m_szWhat minus 20.
    const int nRoom = static_cast<int>(sizeof m_szWhat) - 1 - nNumber;
    std::snprintf(m_szWhat, sizeof m_szWhat, "%.*s%s", nRoom, szText, szNumber);
}

CAprError::~CAprError() = default;

// The text lives inside the object, so the pointer is valid only as long as the exception is.
const char* CAprError::what() const noexcept {
    return m_szWhat;
}
