// The lock interface and its three kinds: thread mutex, process mutex and
// reader-writer lock; and the scoped guard.

#include "Internal.h"
#include "Platform.h"

namespace {

// The throw of a lock operation on a lock without APR object, out of line so
// that the operations themselves need no frame of their own beyond the call.
template <class TError>
[[noreturn]] QUARNAPR_COLD void ThrowNoLock() {
    throw TError(0);
}

// The one shape of every lock operation: a lock without APR object throws
// the kind's error with status 0 before APR is called; otherwise the answer
// is whether APR answered APR_SUCCESS.
// The handle is tested directly (not through the virtual InitOK) and the
// operation is a template argument, so the fast path is one test and one call.
template <class TError, auto pfnOperation, class THandle>
inline bool RunLockOp(THandle* pHandle) {
    if (pHandle == nullptr) {
        ThrowNoLock<TError>();
    }
    return pfnOperation(pHandle) == APR_SUCCESS;
}

// Creation, after the pool part: the start-up guard once more (its error
// converted into the kind's), then APR's create call in the owner's
// sub-pool, whose failure throws the kind's error with APR's status
// (APR_ENOPOOL when the sub-pool is gone). The lock made is linked to that
// pool.
template <class TError, class TLock, class THandle, class TCreate>
void CreateLock(TLock& owner, THandle*& pHandle, TCreate create) {
    quarnapr_detail::RunStartupGuardAs<TError>();
    quarnapr_detail::CreateLinked<TError>(owner, pHandle, create);
}

}  // namespace

// ---- CAprLock ----

CAprLock::CAprLock(bool bCopy) : m_bCopy(bCopy) {}

CAprLock::~CAprLock() = default;

bool CAprLock::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

bool CAprLock::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

bool CAprLock::ReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

bool CAprLock::TryReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

bool CAprLock::WriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

bool CAprLock::TryWriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    throw CLockTypeUnsupport();
}

// ---- CAprThreadMutex ----

CAprThreadMutex::CAprThreadMutex(unsigned int nFlags) : CAprLock(false), m_pMutex(nullptr), m_nFlags(nFlags) {
    CreateLock<CAprLock::CInitError>(*this, m_pMutex,
                                     [this] { return apr_thread_mutex_create(&m_pMutex, m_nFlags, GetPool()); });
}

CAprThreadMutex::CAprThreadMutex(const CAprThreadMutex& other)
    : CAprLock(true), m_pMutex(other.m_pMutex), m_nFlags(other.m_nFlags) {
    quarnapr_detail::PoolLink::Like(*this, other);
}

CAprThreadMutex& CAprThreadMutex::operator=(const CAprThreadMutex& other) {
    if (this != &other) {
        (void)quarnapr_detail::ShareFrom(*this, m_bCopy, m_pMutex, other, other.m_pMutex, &apr_thread_mutex_destroy);
        m_nFlags = other.m_nFlags;
    }
    return *this;
}

CAprThreadMutex::~CAprThreadMutex() {
    _CleanUp();
}

void CAprThreadMutex::_CleanUp() {
    quarnapr_detail::ReleaseOwned(*this, m_bCopy, m_pMutex, &apr_thread_mutex_destroy);
}

void quarnapr_detail::Access::Clear(CAprThreadMutex& object) {
    object.m_pMutex = nullptr;
}

bool CAprThreadMutex::InitOK() const {
    return m_pMutex != nullptr;
}

bool CAprThreadMutex::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_lock>(m_pMutex);
}

bool CAprThreadMutex::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_trylock>(m_pMutex);
}

bool CAprThreadMutex::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_unlock>(m_pMutex);
}

// ---- CAprProcMutex ----

CAprProcMutex::CAprProcMutex(const char* pszName) : CAprLock(false), m_pMutex(nullptr) {
    CreateLock<CAprLock::CInitError>(*this, m_pMutex, [this, pszName] {
        return apr_proc_mutex_create(&m_pMutex, pszName, APR_LOCK_DEFAULT, GetPool());
    });
}

CAprProcMutex::CAprProcMutex(const CAprProcMutex& other) : CAprLock(true), m_pMutex(other.m_pMutex) {
    quarnapr_detail::PoolLink::Like(*this, other);
}

CAprProcMutex& CAprProcMutex::operator=(const CAprProcMutex& other) {
    if (this != &other) {
        (void)quarnapr_detail::ShareFrom(*this, m_bCopy, m_pMutex, other, other.m_pMutex, &apr_proc_mutex_destroy);
    }
    return *this;
}

CAprProcMutex::~CAprProcMutex() {
    quarnapr_detail::ReleaseOwned(*this, m_bCopy, m_pMutex, &apr_proc_mutex_destroy);
}

void quarnapr_detail::Access::Clear(CAprProcMutex& object) {
    object.m_pMutex = nullptr;
}

bool CAprProcMutex::InitOK() const {
    return m_pMutex != nullptr;
}

bool CAprProcMutex::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_lock>(m_pMutex);
}

bool CAprProcMutex::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_trylock>(m_pMutex);
}

bool CAprProcMutex::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_unlock>(m_pMutex);
}

// ---- CAprRwLock ----

CAprRwLock::CAprRwLock() : CAprLock(false), m_pRwLock(nullptr) {
    CreateLock<CAprRwLock::CInitError>(*this, m_pRwLock,
                                       [this] { return apr_thread_rwlock_create(&m_pRwLock, GetPool()); });
}

CAprRwLock::CAprRwLock(const CAprRwLock& other) : CAprLock(true), m_pRwLock(other.m_pRwLock) {
    quarnapr_detail::PoolLink::Like(*this, other);
}

CAprRwLock& CAprRwLock::operator=(const CAprRwLock& other) {
    if (this != &other) {
        (void)quarnapr_detail::ShareFrom(*this, m_bCopy, m_pRwLock, other, other.m_pRwLock, &apr_thread_rwlock_destroy);
    }
    return *this;
}

CAprRwLock::~CAprRwLock() {
    quarnapr_detail::ReleaseOwned(*this, m_bCopy, m_pRwLock, &apr_thread_rwlock_destroy);
}

void quarnapr_detail::Access::Clear(CAprRwLock& object) {
    object.m_pRwLock = nullptr;
}

bool CAprRwLock::InitOK() const {
    return m_pRwLock != nullptr;
}

bool CAprRwLock::ReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_rdlock>(m_pRwLock);
}

bool CAprRwLock::TryReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_tryrdlock>(m_pRwLock);
}

bool CAprRwLock::WriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_wrlock>(m_pRwLock);
}

bool CAprRwLock::TryWriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_trywrlock>(m_pRwLock);
}

bool CAprRwLock::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_unlock>(m_pRwLock);
}

// ---- CAprMutexLock ----

CAprMutexLock::CAprMutexLock(CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS
    : CAprPoolObject(ERegistration::kOnFirstUse),
      m_Lock(lock),
      m_bLocked(false) {
    if (apr_thread_mutex_t* pMutex = quarnapr_detail::PlainMutexHandle(m_Lock)) {
        m_bLocked = apr_thread_mutex_lock(pMutex) == APR_SUCCESS;
    } else if (m_Lock.InitOK()) {
        m_bLocked = m_Lock.Lock();
    }
}

CAprMutexLock::~CAprMutexLock() QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_bLocked) {
        return;
    }
    if (apr_thread_mutex_t* pMutex = quarnapr_detail::PlainMutexHandle(m_Lock)) {
        (void)apr_thread_mutex_unlock(pMutex);
    } else if (m_Lock.InitOK()) {
        m_Lock.Unlock();
    }
}
