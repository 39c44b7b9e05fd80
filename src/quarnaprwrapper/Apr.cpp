// Library lifetime, pool objects, the signal table and the process-wide
// services.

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
#include "PoolCache.h"

apr_uint32_t CApr::m_ulRefCount = 0;
int CApr::m_nEntry = 0;
apr_pool_t* CApr::m_pPool = nullptr;
CApr::SigTable* CApr::m_pSigTable = nullptr;

namespace {

const int kSigTableSize = quarnapr_platform::kSignalSlots;

void DefaultAssertHandler(const char* pszExpr, const char* pszFile, int nLine) {
    std::fprintf(stderr, "QuarnAprWrapper: assertion failed: %s (%s:%d)\n", pszExpr, pszFile, nLine);
}

std::atomic<CApr::AssertHandler_t> g_pfnAssertHandler{&DefaultAssertHandler};

// The instance that the start-up guard created, kept for the rest of the
// process.
CApr* g_pGuardInstance = nullptr;

}  // namespace

namespace quarnapr_detail {

void ReportAssert(const char* pszExpr, const char* pszFile, int nLine) {
    g_pfnAssertHandler.load()(pszExpr, pszFile, nLine);
}

void RunStartupGuard() {
    if (CApr::InitOK()) {
        return;
    }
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
}

}  // namespace quarnapr_detail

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

// ---- CApr ----

std::string CApr::StatusText(apr_status_t nStatus) {
    char szText[256];
    return std::string(apr_strerror(nStatus, szText, sizeof szText));
}

CApr::AssertHandler_t CApr::SetAssertHandler(AssertHandler_t pfnHandler) {
    return g_pfnAssertHandler.exchange(pfnHandler != nullptr ? pfnHandler : &DefaultAssertHandler);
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
    quarnapr_detail::InvalidateAll();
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

// ---- Links to the pools that hold an object's APR objects ----

namespace {

// Serialises the links to pools other than the object's own sub-pool.
std::mutex g_SharedLinkMutex;

// Withdraws the recorded link, if any.
void Withdraw(const CAprPoolObject& object, apr_pool_t*& pLinkPool, apr_status_t (*&pfnForget)(void*)) {
    if (pLinkPool != nullptr) {
        apr_pool_cleanup_kill(pLinkPool, const_cast<CAprPoolObject*>(&object), pfnForget);
    }
    pLinkPool = nullptr;
    pfnForget = nullptr;
}

}  // namespace

namespace quarnapr_detail {

void PoolLink::Link(const CAprPoolObject& object, apr_pool_t* pPool, apr_status_t (*pfnForget)(void*)) {
    apr_pool_t*& pLinkPool = Access::LinkPool(object);
    Access::Forget_t& pfnLinkForget = Access::LinkForget(object);
    if (pLinkPool == pPool && pfnLinkForget == pfnForget) {
        return;
    }
    std::unique_lock<std::mutex> lock(g_SharedLinkMutex, std::defer_lock);
    const apr_pool_t* pOwn = object.GetPool();
    if ((pLinkPool != nullptr && pLinkPool != pOwn) || (pPool != nullptr && pPool != pOwn)) {
        lock.lock();
    }
    Withdraw(object, pLinkPool, pfnLinkForget);
    if (pPool != nullptr) {
        apr_pool_cleanup_register(pPool, const_cast<CAprPoolObject*>(&object), pfnForget, apr_pool_cleanup_null);
        pLinkPool = pPool;
        pfnLinkForget = pfnForget;
    }
}

void PoolLink::Drop(const CAprPoolObject* pObject) {
    apr_pool_t*& pLinkPool = Access::LinkPool(*pObject);
    if (pLinkPool == nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(g_SharedLinkMutex, std::defer_lock);
    if (pLinkPool != pObject->GetPool()) {
        lock.lock();
    }
    Withdraw(*pObject, pLinkPool, Access::LinkForget(*pObject));
}

// APR has already taken the clean-up off the pool that goes.
void PoolLink::Forgotten(const CAprPoolObject& object) {
    apr_pool_t*& pLinkPool = Access::LinkPool(object);
    std::unique_lock<std::mutex> lock(g_SharedLinkMutex, std::defer_lock);
    if (pLinkPool != object.GetPool()) {
        lock.lock();
    }
    pLinkPool = nullptr;
    Access::LinkForget(object) = nullptr;
}

}  // namespace quarnapr_detail

// ---- CAprPoolObject ----

// Runs when APR destroys a pool that the object names.
apr_status_t quarnapr_detail::Access::ForgetSubPool(void* pData) {
    CAprPoolObject* pObject = static_cast<CAprPoolObject*>(pData);
    pObject->m_pSubPool = nullptr;
    pObject->m_bOwnsPool = false;
    return APR_SUCCESS;
}

namespace {

// The pool part's sub-pool, after the start-up guard. Throws CApr::CInitError
// when no pool can be had.
inline apr_pool_t* TakeSubPool() {
    quarnapr_detail::RunStartupGuard();
    apr_pool_t* pPool = nullptr;
    const apr_status_t nStatus = quarnapr_detail::AcquireSubPool(&pPool, CApr::GetPool());
    if (nStatus != APR_SUCCESS) {
        throw CApr::CInitError(nStatus);
    }
    return pPool;
}

}  // namespace

CAprPoolObject::CAprPoolObject() {
    _Attach(TakeSubPool());
    m_bOwnsPool = true;
}

CAprPoolObject::CAprPoolObject(ERegistration) {
    m_pSubPool = TakeSubPool();
    m_uPoolGeneration = quarnapr_detail::PoolGeneration();
    m_bOwnsPool = true;
    m_bRegisterOnUse = true;
}

CAprPoolObject::CAprPoolObject(const CAprPoolObject& other) {
    _Attach(other.GetPool());
}

CAprPoolObject::~CAprPoolObject() {
    apr_pool_t* pPool = m_pSubPool;
    if (m_bRegisterOnUse) {
        // Nobody else had the pool: it holds nothing, and it is gone only if
        // the global pool went since the object took it.
        if (pPool != nullptr && m_uPoolGeneration == quarnapr_detail::PoolGeneration()) {
            quarnapr_detail::ReleaseSubPool(pPool, CApr::GetPool(), quarnapr_detail::PoolUse::kUnused);
        }
        return;
    }
    if (pPool != nullptr && m_bOwnsPool) {
        // The release runs the object's own clean-up with the others (it
        // only forgets the pool), so it is not withdrawn first.
        quarnapr_detail::ReleaseSubPool(pPool, CApr::GetPool(), quarnapr_detail::PoolUse::kUsed);
        return;
    }
    _Detach();
}

// The first hand-out of a pool whose registration waited: registers it now,
// or forgets it when it went with the global pool meanwhile.
apr_pool_t* CAprPoolObject::_HandOutPool() const {
    m_bRegisterOnUse = false;
    if (m_pSubPool != nullptr) {
        if (m_uPoolGeneration != quarnapr_detail::PoolGeneration()) {
            m_pSubPool = nullptr;
            m_bOwnsPool = false;
        } else {
            apr_pool_cleanup_register(m_pSubPool, const_cast<CAprPoolObject*>(this),
                                      quarnapr_detail::Access::ForgetSubPool, apr_pool_cleanup_null);
        }
    }
    return m_pSubPool;
}

CAprPoolObject& CAprPoolObject::operator=(const CAprPoolObject& other) {
    if (this != &other && GetPool() != other.GetPool()) {
        _Detach();
        _Attach(other.GetPool());
    }
    return *this;
}

void CAprPoolObject::ReSetPool() {
    _Detach();
}

void CAprPoolObject::_Attach(apr_pool_t* pPool) {
    m_pSubPool = pPool;
    if (pPool != nullptr) {
        apr_pool_cleanup_register(pPool, this, quarnapr_detail::Access::ForgetSubPool, apr_pool_cleanup_null);
    }
}

void CAprPoolObject::_Detach() {
    if (m_bRegisterOnUse) {
        m_bRegisterOnUse = false;
    } else if (m_pSubPool != nullptr) {
        apr_pool_cleanup_kill(m_pSubPool, this, quarnapr_detail::Access::ForgetSubPool);
    }
    m_pSubPool = nullptr;
    m_bOwnsPool = false;
}
