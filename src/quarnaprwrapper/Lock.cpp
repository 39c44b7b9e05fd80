// The lock interface and its three kinds: thread mutex, process mutex and
// reader-writer lock; and the scoped guard.

#include "Internal.h"

namespace {

// The throw of a lock operation on a lock without APR object, out of line so
// that the operations themselves need no frame of their own beyond the call.
template <class TError>
[[noreturn]] __attribute__((noinline, cold)) void ThrowNoLock() {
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

CAprThreadMutex::CAprThreadMutex(unsigned int nFlags) : CAprLock(false), m_nFlags(nFlags) {
    quarnapr_detail::MakeOrThrow<CAprLock::CInitError, CAprLock::CInitError>(
        m_pMutex, *this, [nFlags](apr_thread_mutex_t** ppMutex, apr_pool_t* pPool) {
            return apr_thread_mutex_create(ppMutex, nFlags, pPool);
        });
}

CAprThreadMutex::CAprThreadMutex(const CAprThreadMutex& other) : CAprLock(true), m_nFlags(other.m_nFlags) {
    quarnapr_detail::Share(m_pMutex, other.m_pMutex);
}

CAprThreadMutex& CAprThreadMutex::operator=(const CAprThreadMutex& other) {
    if (this != &other) {
        if (quarnapr_detail::Assign(m_pMutex, !m_bCopy, other.m_pMutex, &apr_thread_mutex_destroy)) {
            m_bCopy = true;
        }
        m_nFlags = other.m_nFlags;
    }
    return *this;
}

CAprThreadMutex::~CAprThreadMutex() {
    _CleanUp();
}

void CAprThreadMutex::_CleanUp() {
    quarnapr_detail::Release(m_pMutex, !m_bCopy, &apr_thread_mutex_destroy);
}

bool CAprThreadMutex::InitOK() const {
    return m_pMutex.Get() != nullptr;
}

bool CAprThreadMutex::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_lock>(m_pMutex.Get());
}

bool CAprThreadMutex::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_trylock>(m_pMutex.Get());
}

bool CAprThreadMutex::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_thread_mutex_unlock>(m_pMutex.Get());
}

// ---- CAprProcMutex ----

CAprProcMutex::CAprProcMutex(const char* pszName) : CAprLock(false) {
    quarnapr_detail::MakeOrThrow<CAprLock::CInitError, CAprLock::CInitError>(
        m_pMutex, *this, [pszName](apr_proc_mutex_t** ppMutex, apr_pool_t* pPool) {
            return apr_proc_mutex_create(ppMutex, pszName, APR_LOCK_DEFAULT, pPool);
        });
}

CAprProcMutex::CAprProcMutex(const CAprProcMutex& other) : CAprLock(true) {
    quarnapr_detail::Share(m_pMutex, other.m_pMutex);
}

CAprProcMutex& CAprProcMutex::operator=(const CAprProcMutex& other) {
    if (this != &other && quarnapr_detail::Assign(m_pMutex, !m_bCopy, other.m_pMutex, &apr_proc_mutex_destroy)) {
        m_bCopy = true;
    }
    return *this;
}

CAprProcMutex::~CAprProcMutex() {
    quarnapr_detail::Release(m_pMutex, !m_bCopy, &apr_proc_mutex_destroy);
}

bool CAprProcMutex::InitOK() const {
    return m_pMutex.Get() != nullptr;
}

bool CAprProcMutex::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_lock>(m_pMutex.Get());
}

bool CAprProcMutex::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_trylock>(m_pMutex.Get());
}

bool CAprProcMutex::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &apr_proc_mutex_unlock>(m_pMutex.Get());
}

// ---- CAprRwLock ----

CAprRwLock::CAprRwLock() : CAprLock(false) {
    quarnapr_detail::MakeOrThrow<CAprRwLock::CInitError, CAprRwLock::CInitError>(
        m_pRwLock, *this,
        [](apr_thread_rwlock_t** ppLock, apr_pool_t* pPool) { return apr_thread_rwlock_create(ppLock, pPool); });
}

CAprRwLock::CAprRwLock(const CAprRwLock& other) : CAprLock(true) {
    quarnapr_detail::Share(m_pRwLock, other.m_pRwLock);
}

CAprRwLock& CAprRwLock::operator=(const CAprRwLock& other) {
    if (this != &other && quarnapr_detail::Assign(m_pRwLock, !m_bCopy, other.m_pRwLock, &apr_thread_rwlock_destroy)) {
        m_bCopy = true;
    }
    return *this;
}

CAprRwLock::~CAprRwLock() {
    quarnapr_detail::Release(m_pRwLock, !m_bCopy, &apr_thread_rwlock_destroy);
}

bool CAprRwLock::InitOK() const {
    return m_pRwLock.Get() != nullptr;
}

bool CAprRwLock::ReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_rdlock>(m_pRwLock.Get());
}

bool CAprRwLock::TryReadLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_tryrdlock>(m_pRwLock.Get());
}

bool CAprRwLock::WriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_wrlock>(m_pRwLock.Get());
}

bool CAprRwLock::TryWriteLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_trywrlock>(m_pRwLock.Get());
}

bool CAprRwLock::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprRwLock::CInitError, &apr_thread_rwlock_unlock>(m_pRwLock.Get());
}

// ---- CAprMutexLock ----

CAprMutexLock::CAprMutexLock(CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS
    : CAprPoolObject(EPool::kMadeOnFirstUse),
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
