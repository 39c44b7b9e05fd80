// The condition variable and its protected-operation callback.

#include "Internal.h"

namespace {

// The four waits that lock the mutex themselves: lock, run the operation if
// there is one, wait once unless it answered false, unlock. Answers true when
// no wait was needed or the wait ended by a wake-up. pHandle is the mutex's
// APR mutex, handed to the wait. An exception from Execute leaves with the
// mutex still locked.
bool WaitUnderLock(apr_thread_cond_t* pCond, CAprThreadMutex& mutex, apr_thread_mutex_t* pHandle,
                   IProtectedOperation* pOperation, bool bTimed, unsigned long ulMilliseconds) {
    mutex.Lock();
    if (pOperation != nullptr && !pOperation->Execute()) {
        mutex.Unlock();
        return true;
    }
    apr_status_t nStatus = APR_SUCCESS;
    if (bTimed) {
        nStatus = apr_thread_cond_timedwait(pCond, pHandle, quarnapr_detail::MillisToInterval(ulMilliseconds));
    } else {
        (void)apr_thread_cond_wait(pCond, pHandle);
    }
    mutex.Unlock();
    return nStatus == APR_SUCCESS;
}

}  // namespace

// ---- IProtectedOperation ----

IProtectedOperation::~IProtectedOperation() = default;

void quarnapr_detail::CreateCondition(apr_thread_cond_t*& pCond, apr_pool_t* pPool) {
    const apr_status_t nStatus = CreateInPool(pPool, [&] { return apr_thread_cond_create(&pCond, pPool); });
    if (nStatus != APR_SUCCESS) {
        pCond = nullptr;
        throw CAprLock::CInitError(nStatus);
    }
}

// ---- CAprCondition ----

CAprCondition::CAprCondition() : m_bCopy(false), m_pCond(nullptr) {
    quarnapr_detail::RunStartupGuard();
    quarnapr_detail::CreateCondition(m_pCond, GetPool());
}

CAprCondition::CAprCondition(const CAprCondition& other)
    : CAprPoolObject(), m_bCopy(true), m_pCond(other.m_pCond), m_pBroadcasts(other.m_pBroadcasts) {}

CAprCondition& CAprCondition::operator=(const CAprCondition& other) {
    // A source that already names this object's condition (its copy) changes
    // nothing: the condition is not destroyed under the one that shares it.
    if (this != &other && m_pCond != other.m_pCond) {
        _CleanUp();
        m_bCopy = true;
        m_pCond = other.m_pCond;
        m_pBroadcasts = other.m_pBroadcasts;
    }
    return *this;
}

CAprCondition::~CAprCondition() {
    _CleanUp();
}

void CAprCondition::_CleanUp() {
    if (!m_bCopy && m_pCond != nullptr) {
        (void)apr_thread_cond_destroy(m_pCond);
    }
    m_pCond = nullptr;
}

void CAprCondition::Wait(CAprThreadMutex& mutex) {
    if (m_pCond != nullptr) {
        WaitUnderLock(m_pCond, mutex, mutex.m_pMutex, nullptr, false, 0);
    }
}

void CAprCondition::Wait_AlreadyInCS(CAprThreadMutex& mutex) {
    if (m_pCond != nullptr) {
        (void)apr_thread_cond_wait(m_pCond, mutex.m_pMutex);
    }
}

void CAprCondition::Wait(CAprThreadMutex& mutex, IProtectedOperation& operation) {
    if (m_pCond != nullptr) {
        WaitUnderLock(m_pCond, mutex, mutex.m_pMutex, &operation, false, 0);
    }
}

bool CAprCondition::Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds) {
    return m_pCond != nullptr && WaitUnderLock(m_pCond, mutex, mutex.m_pMutex, nullptr, true, ulMilliseconds);
}

bool CAprCondition::Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds, IProtectedOperation& operation) {
    return m_pCond != nullptr && WaitUnderLock(m_pCond, mutex, mutex.m_pMutex, &operation, true, ulMilliseconds);
}

void CAprCondition::Signal() {
    if (m_pCond != nullptr) {
        (void)apr_thread_cond_signal(m_pCond);
    }
}

void CAprCondition::Broadcast() {
    // Counted first, and also without an APR condition: a pooled worker
    // bound to this condition finds the broadcast at its next look, waiting
    // or not.
    m_pBroadcasts->fetch_add(1);
    if (m_pCond != nullptr) {
        (void)apr_thread_cond_broadcast(m_pCond);
    }
}
