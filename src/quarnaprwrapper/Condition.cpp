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
    quarnapr_detail::LockMutex(mutex);
    if (pOperation != nullptr && !pOperation->Execute()) {
        quarnapr_detail::UnlockMutex(mutex);
        return true;
    }
    // A wake-up reaches only a thread asleep in the wait, and a time-out of 0
    // never sleeps: it answers false at once. A timed wait bound to expire at
    // once would still cost the kernel's timer slack.
    if (bTimed && ulMilliseconds == 0) {
        quarnapr_detail::UnlockMutex(mutex);
        return false;
    }
    std::optional<apr_interval_time_t> nTimeout;
    if (bTimed) {
        nTimeout = quarnapr_detail::MillisToInterval(ulMilliseconds);
    }
    const apr_status_t nStatus = quarnapr_detail::WaitOnCondition(pCond, pHandle, nTimeout);
    quarnapr_detail::UnlockMutex(mutex);
    return nStatus == APR_SUCCESS;
}

}  // namespace

// ---- IProtectedOperation ----

IProtectedOperation::~IProtectedOperation() = default;

// ---- CAprCondition ----

CAprCondition::CAprCondition() : m_bCopy(false), m_nBroadcasts(0) {
    quarnapr_detail::MakeOrThrow<CAprLock::CInitError>(m_pCond, *this, &apr_thread_cond_create);
}

// The copy gets a sub-pool of its own, so the pool part is built new.
// NOLINTNEXTLINE(bugprone-copy-constructor-init)
CAprCondition::CAprCondition(const CAprCondition& other) : CAprPoolObject(), m_bCopy(true), m_nBroadcasts(0) {
    quarnapr_detail::Share(m_pCond, other.m_pCond);
}

CAprCondition& CAprCondition::operator=(const CAprCondition& other) {
    // A source that already names this object's condition (its copy) changes
    // nothing. The count of broadcasts stays this object's own.
    if (this != &other && quarnapr_detail::Assign(m_pCond, !m_bCopy, other.m_pCond, &apr_thread_cond_destroy)) {
        m_bCopy = true;
    }
    return *this;
}

CAprCondition::~CAprCondition() {
    _CleanUp();
}

void CAprCondition::_CleanUp() {
    quarnapr_detail::Release(m_pCond, !m_bCopy, &apr_thread_cond_destroy);
}

void CAprCondition::Wait(CAprThreadMutex& mutex) {
    if (m_pCond.Get() != nullptr) {
        WaitUnderLock(m_pCond.Get(), mutex, quarnapr_detail::Access::Mutex(mutex), nullptr, false, 0);
    }
}

void CAprCondition::Wait_AlreadyInCS(CAprThreadMutex& mutex) {
    if (m_pCond.Get() != nullptr) {
        (void)quarnapr_detail::WaitOnCondition(m_pCond.Get(), quarnapr_detail::Access::Mutex(mutex));
    }
}

void CAprCondition::Wait(CAprThreadMutex& mutex, IProtectedOperation& operation) {
    if (m_pCond.Get() != nullptr) {
        WaitUnderLock(m_pCond.Get(), mutex, quarnapr_detail::Access::Mutex(mutex), &operation, false, 0);
    }
}

bool CAprCondition::Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds) {
    return m_pCond.Get() != nullptr &&
           WaitUnderLock(m_pCond.Get(), mutex, quarnapr_detail::Access::Mutex(mutex), nullptr, true, ulMilliseconds);
}

bool CAprCondition::Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds, IProtectedOperation& operation) {
    return m_pCond.Get() != nullptr &&
           WaitUnderLock(m_pCond.Get(), mutex, quarnapr_detail::Access::Mutex(mutex), &operation, true, ulMilliseconds);
}

void CAprCondition::Signal() {
    if (m_pCond.Get() != nullptr) {
        (void)apr_thread_cond_signal(m_pCond.Get());
    }
}

void CAprCondition::Broadcast() {
    // Counted first, and also without an APR condition: a pooled worker
    // bound to this condition finds the broadcast at its next look, waiting
    // or not.
    m_nBroadcasts.fetch_add(1);
    if (m_pCond.Get() != nullptr) {
        (void)apr_thread_cond_broadcast(m_pCond.Get());
    }
}
