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

// What a process mutex locks (see the class's header comment): APR's process
// mutex for a null name; for a name, the platform's named lock, which the
// threads of this process reach one at a time through pThreads (the named
// lock is one open file description, which does not tell threads apart).
// Made in the owner's sub-pool, like the APR objects in it.
struct quarnapr_detail::ProcLock {
    apr_proc_mutex_t* pMutex;
    quarnapr_platform::NamedLock* pNamed;
    apr_thread_mutex_t* pThreads;
};

namespace {

using quarnapr_detail::ProcLock;

// Sets pLock to a new lock for pszName in pPool and answers APR's status. A
// create call that reports success but makes nothing leaves pLock null.
apr_status_t CreateProcLock(ProcLock*& pLock, const char* pszName, apr_pool_t* pPool) {
    ProcLock* pNew = static_cast<ProcLock*>(apr_pcalloc(pPool, sizeof(ProcLock)));
    apr_status_t nStatus = APR_SUCCESS;
    if (pszName == nullptr) {
        // APR opens /dev/zero without close-on-exec while it makes the mutex.
        std::lock_guard<std::shared_mutex> gate(quarnapr_detail::SpawnGate());
        nStatus = apr_proc_mutex_create(&pNew->pMutex, nullptr, APR_LOCK_DEFAULT, pPool);
    } else {
        nStatus = apr_thread_mutex_create(&pNew->pThreads, APR_THREAD_MUTEX_UNNESTED, pPool);
        if (nStatus == APR_SUCCESS && pNew->pThreads != nullptr) {
            nStatus = quarnapr_platform::OpenNamedLock(pNew->pNamed, pszName, pPool);
            if (nStatus != APR_SUCCESS) {
                (void)apr_thread_mutex_destroy(pNew->pThreads);
            }
        }
    }
    if (nStatus == APR_SUCCESS && (pNew->pMutex != nullptr || pNew->pNamed != nullptr)) {
        pLock = pNew;
    }
    return nStatus;
}

apr_status_t DestroyProcLock(ProcLock* pLock) {
    if (pLock->pNamed == nullptr) {
        return apr_proc_mutex_destroy(pLock->pMutex);
    }
    quarnapr_platform::CloseNamedLock(*pLock->pNamed);
    return apr_thread_mutex_destroy(pLock->pThreads);
}

// The thread mutex first, then the named lock; a named lock that cannot be
// had gives the thread mutex back.
apr_status_t TakeNamed(const ProcLock& lock, bool bWait) {
    apr_status_t nStatus = bWait ? apr_thread_mutex_lock(lock.pThreads) : apr_thread_mutex_trylock(lock.pThreads);
    if (nStatus == APR_SUCCESS) {
        nStatus = quarnapr_platform::TakeNamedLock(*lock.pNamed, bWait);
        if (nStatus != APR_SUCCESS) {
            (void)apr_thread_mutex_unlock(lock.pThreads);
        }
    }
    return nStatus;
}

apr_status_t LockProcLock(ProcLock* pLock) {
    return pLock->pNamed == nullptr ? apr_proc_mutex_lock(pLock->pMutex) : TakeNamed(*pLock, true);
}

apr_status_t TryLockProcLock(ProcLock* pLock) {
    return pLock->pNamed == nullptr ? apr_proc_mutex_trylock(pLock->pMutex) : TakeNamed(*pLock, false);
}

// The named lock is given back before the thread mutex, so no other thread of
// the process takes it while this one still holds it.
apr_status_t UnlockProcLock(ProcLock* pLock) {
    if (pLock->pNamed == nullptr) {
        return apr_proc_mutex_unlock(pLock->pMutex);
    }
    const apr_status_t nStatus = quarnapr_platform::ReleaseNamedLock(*pLock->pNamed);
    const apr_status_t nThreads = apr_thread_mutex_unlock(pLock->pThreads);
    return nStatus != APR_SUCCESS ? nStatus : nThreads;
}

}  // namespace

CAprProcMutex::CAprProcMutex(const char* pszName) : CAprLock(false) {
    quarnapr_detail::MakeOrThrow<CAprLock::CInitError, CAprLock::CInitError>(
        m_pMutex, *this,
        [pszName](ProcLock** ppLock, apr_pool_t* pPool) { return CreateProcLock(*ppLock, pszName, pPool); });
}

CAprProcMutex::CAprProcMutex(const CAprProcMutex& other) : CAprLock(true) {
    quarnapr_detail::Share(m_pMutex, other.m_pMutex);
}

CAprProcMutex& CAprProcMutex::operator=(const CAprProcMutex& other) {
    if (this != &other && quarnapr_detail::Assign(m_pMutex, !m_bCopy, other.m_pMutex, &DestroyProcLock)) {
        m_bCopy = true;
    }
    return *this;
}

CAprProcMutex::~CAprProcMutex() {
    quarnapr_detail::Release(m_pMutex, !m_bCopy, &DestroyProcLock);
}

bool CAprProcMutex::InitOK() const {
    return m_pMutex.Get() != nullptr;
}

bool CAprProcMutex::Lock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &LockProcLock>(m_pMutex.Get());
}

bool CAprProcMutex::TryLock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &TryLockProcLock>(m_pMutex.Get());
}

bool CAprProcMutex::Unlock() const QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return RunLockOp<CAprLock::CInitError, &UnlockProcLock>(m_pMutex.Get());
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

namespace {

// A guard's hold on any lock but a plain thread mutex: through the lock's
// interface, for a lock that has its APR object. Out of line, so that the
// guard's own constructor and destructor keep only what the plain mutex
// needs (the scoped guard's rows).
QUARNAPR_COLD bool LockThroughInterface(const CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return lock.InitOK() && lock.Lock();
}

QUARNAPR_COLD void UnlockThroughInterface(const CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    if (lock.InitOK()) {
        lock.Unlock();
    }
}

}  // namespace

// The guard's pool part, defined beside its one user so that the guard's
// constructor takes it inline (the scoped guard's rows).
CAprPoolObject::CAprPoolObject(EPool) : m_bMakeOnUse(true) {}

CAprMutexLock::CAprMutexLock(CAprLock& lock) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS
    : CAprPoolObject(EPool::kMadeOnFirstUse),
      m_Lock(lock),
      m_bLocked(false) {
    apr_thread_mutex_t* pMutex = quarnapr_detail::PlainMutexHandle(m_Lock);
    m_bLocked = pMutex != nullptr ? apr_thread_mutex_lock(pMutex) == APR_SUCCESS : LockThroughInterface(m_Lock);
}

CAprMutexLock::~CAprMutexLock() QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    if (!m_bLocked) {
        return;
    }
    if (apr_thread_mutex_t* pMutex = quarnapr_detail::PlainMutexHandle(m_Lock)) {
        (void)apr_thread_mutex_unlock(pMutex);
    } else {
        UnlockThroughInterface(m_Lock);
    }
}
