// CApr: the library's lifetime and its instances (the start-up guard's and
// the module's), the signal table and the process-wide services.

#include <apr_signal.h>
#include <apr_strings.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <new>

#include "Internal.h"
#include "Platform.h"

apr_uint32_t CApr::m_ulRefCount = 0;
int CApr::m_nEntry = 0;
apr_pool_t* CApr::m_pPool = nullptr;
CApr::SigTable* CApr::m_pSigTable = nullptr;

namespace {

const int kSigTableSize = quarnapr_platform::kSignalSlots;

// The instance that the start-up guard created, kept for the rest of the
// process.
CApr* g_pGuardInstance = nullptr;

}  // namespace

namespace quarnapr_detail {

void BringLibraryUp() {
    // If the construction throws, new releases the memory and the exception
    // goes on to the caller.
    g_pGuardInstance = new CApr;
}

namespace {

// The module's own CApr, held from load to unload.
CApr* g_pModuleApr = nullptr;

}  // namespace

void ModuleAttach() {
    // A failing start-up must not disturb the loading process: the library
    // stays down and the start-up guard brings it up on first use.
    try {
        g_pModuleApr = new CApr;
    } catch (const CApr::CInitError&) {
        g_pModuleApr = nullptr;
    } catch (const std::bad_alloc&) {
        g_pModuleApr = nullptr;
    }
}

void ModuleDetach() {
    if (g_pModuleApr != nullptr) {
        delete g_pModuleApr;
        g_pModuleApr = nullptr;
    }
    // No end-of-thread code of the library may run once it is unmapped.
    quarnapr_platform::ForgetThreadEnds();
}

}  // namespace quarnapr_detail

// ---- CApr ----

std::string CApr::StatusText(apr_status_t nStatus) {
    char szText[256];
    return std::string(quarnapr_detail::AprStatusText(nStatus, szText, sizeof szText));
}

CApr::CApr() {
    if (m_ulRefCount != 0) {
        ++m_ulRefCount;
        return;
    }
    apr_status_t nStatus = apr_initialize();
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    apr_pool_t* pPool = nullptr;
    nStatus = apr_pool_create_ex(&pPool, nullptr, nullptr, nullptr);
    if (nStatus != APR_SUCCESS) {
        // Balance the successful apr_initialize, so that the next attempt
        // starts from the same state.
        apr_terminate();
        throw CInitError(nStatus);
    }
    try {
        SigInit();
    } catch (...) {
        apr_pool_destroy(pPool);
        apr_terminate();
        throw;
    }
    m_pPool = pPool;
    m_ulRefCount = 1;
}

CApr::~CApr() {
    if (m_ulRefCount == 0) {
        return;
    }
    if (--m_ulRefCount > 0) {
        return;
    }
    quarnapr_detail::StopPooledWorkers();
    SigRestore();
    quarnapr_detail::InvalidateKeptPools();
    if (m_pPool != nullptr) {
        apr_pool_t* pPool = m_pPool;
        m_pPool = nullptr;
        apr_pool_destroy(pPool);
    }
    apr_terminate();
}

CApr& CApr::operator=(const CApr&) {
    return *this;
}

bool CApr::InitOK() {
    return m_ulRefCount > 0 && m_pPool != nullptr;
}

apr_pool_t* CApr::GetPool() {
    return m_pPool;
}

// ---- Signals ----

void CApr::SigInit() {
    SigTable* pTable = new SigTable[kSigTableSize];
    m_nEntry = 0;
    m_pSigTable = pTable;
    QUARNAPR_ASSERT(m_pSigTable != 0);
}

void CApr::SigRestore() {
    if (m_pSigTable == nullptr) {
        return;
    }
    // Each signal gets back its whole disposition (handler, flags and mask),
    // the oldest record of a signal last.
    for (int i = m_nEntry - 1; i >= 0; --i) {
        quarnapr_platform::RestoreSignalDisposition(m_pSigTable[i].nSignal, m_pSigTable[i].pfnOldHandler, i);
    }
    delete[] m_pSigTable;
    m_pSigTable = nullptr;
}

void CApr::SigSaveOldHandler(int nSigNo, void (*pfnHandler)(int)) {
    QUARNAPR_ASSERT(nSigNo >= 0);
    QUARNAPR_ASSERT(m_pSigTable);
    if (nSigNo < 0 || m_nEntry >= kSigTableSize || m_pSigTable == nullptr) {
        return;
    }
    m_pSigTable[m_nEntry].nSignal = nSigNo;
    m_pSigTable[m_nEntry].pfnOldHandler = pfnHandler;
    ++m_nEntry;
}

void CApr::SigInstall(int nSigNo, void (*pfnHandler)(int)) {
    QUARNAPR_ASSERT(nSigNo >= 0);
    QUARNAPR_ASSERT(m_pSigTable);
    if (nSigNo < 0 || m_nEntry >= kSigTableSize || m_pSigTable == nullptr) {
        return;
    }
    // The whole previous disposition is kept beside the record that
    // SigSaveOldHandler writes next, in the slot of the same number.
    SigSaveOldHandler(nSigNo, quarnapr_platform::InstallSignalHandler(nSigNo, pfnHandler, m_nEntry));
}

bool CApr::SigBlock(int nSigNo) {
    return apr_signal_block(nSigNo) == APR_SUCCESS;
}

bool CApr::SigUnblock(int nSigNo) {
    return apr_signal_unblock(nSigNo) == APR_SUCCESS;
}

void CApr::SigRaise(int nSigNo) {
    std::raise(nSigNo);
}

// ---- Process-wide services ----

// apr_sleep returns early when a signal interrupts it (it then leaves errno at
// EINTR); the sleep is resumed for what remains until the whole duration has
// passed on the steady clock.
void CApr::Sleep(unsigned long ulMilliseconds) {
    const apr_interval_time_t nInterval = quarnapr_detail::MillisToInterval(ulMilliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(nInterval);
    apr_interval_time_t nRemaining = nInterval;
    for (;;) {
        errno = 0;
        apr_sleep(nRemaining);
        if (errno != EINTR) {
            return;
        }
        nRemaining =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (nRemaining <= 0) {
            return;
        }
    }
}

unsigned int CApr::GetCurrentThreadId() {
    return quarnapr_platform::CurrentThreadId();
}

int CApr::snprintf(char* pszBuf, size_t nLen, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    const int nResult = CApr::vsnprintf(pszBuf, nLen, pszFormat, ap);
    va_end(ap);
    return nResult;
}

int CApr::vsnprintf(char* pszBuf, size_t nLen, const char* pszFormat, va_list ap) {
    // A null format is formatted as the empty one: only the terminator.
    QUARNAPR_ASSERT(pszFormat);
    return apr_vsnprintf(pszBuf, nLen, pszFormat != nullptr ? pszFormat : "", ap);
}
