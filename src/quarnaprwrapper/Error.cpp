// CAprError, the base of the library's exception types.

#include <apr_strings.h>

#include <cstdio>

#include "Internal.h"

// ---- CAprError ----

CAprError::CAprError(apr_status_t nStatus) : CAprError(nStatus, nullptr) {}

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
        apr_strerror(nStatus, szText, sizeof szText);
    }
    const int nRoom = static_cast<int>(sizeof m_szWhat) - 1 - nNumber;
    std::snprintf(m_szWhat, sizeof m_szWhat, "%.*s%s", nRoom, szText, szNumber);
}

CAprError::~CAprError() = default;

const char* CAprError::what() const noexcept {
    return m_szWhat;
}
