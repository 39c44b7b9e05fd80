// The auto-reset event.
//
// How no SetEvent is lost. m_StateMutex guards the two flags; m_CondMutex
// goes with the condition wait; when both are held, m_CondMutex is taken
// first. A waiter takes m_CondMutex before anything else and keeps it until it
// has withdrawn its announcement, except while APR has it asleep. Under one
// hold of m_StateMutex it looks at m_bSignaled and, finding no set, announces
// itself (m_bWaiting). So:
// - a SetEvent before the look leaves m_bSignaled set, which the look takes;
// - a SetEvent after the announcement finds m_bWaiting and takes m_CondMutex,
//   which it gets only once the waiter is asleep in the wait (or has left);
//   under it, it claims the waiter by clearing m_bWaiting and signals. The
//   waiter cannot wake up before the signal: it needs m_CondMutex to return
//   from the wait. A waiter that finds itself claimed answers true, even when
//   its wait timed out meanwhile; a SetEvent that finds the waiter gone by
//   then leaves the event set instead;
// - a waiter woken without a claim (a wake-up that no SetEvent caused) stays
//   announced and waits again, keeping m_CondMutex between the two waits, so
//   a SetEvent meanwhile still claims it once it sleeps;
// - a waiter always withdraws its announcement, so no SetEvent is spent on a
//   waiter that left.
// The holds are CHoldIfAlive: they take no pool and call APR directly, so no
// step here can fail for want of a pool (the event's rows).

#include <chrono>

#include "Internal.h"

CAutoResetEvent::CAutoResetEvent()
    : m_CondMutex(APR_THREAD_MUTEX_UNNESTED),
      m_bWaiting(false),
      m_bSignaled(false),
      m_StateMutex(APR_THREAD_MUTEX_UNNESTED) {
    quarnapr_detail::MakeOrThrow<CAprLock::CInitError>(m_pCond, *this, &apr_thread_cond_create);
}

CAutoResetEvent::~CAutoResetEvent() {
    _CleanUp();
}

// An event whose condition went with its pool has nothing to destroy.
void CAutoResetEvent::_CleanUp() {
    if (m_pCond.Get() != nullptr) {
        quarnapr_detail::CHoldIfAlive condLock(m_CondMutex);
        quarnapr_detail::Release(m_pCond, true, &apr_thread_cond_destroy);
    }
}

bool CAutoResetEvent::_IsSignaled() const {
    return m_bSignaled;
}

void CAutoResetEvent::_BeforeWaiting() {
    m_bWaiting = true;
}

// Withdraws the announcement; answers whether a SetEvent had claimed the
// waiter already.
bool CAutoResetEvent::_AfterWaiting() {
    const bool bClaimed = !m_bWaiting;
    m_bWaiting = false;
    return bClaimed;
}

// Takes a pending set, or announces the caller and waits (bounded by
// nTimeout when bTimed) until a SetEvent claims it. A wake-up that nobody
// claimed waits again, still announced, for what is left of the time-out.
// Answers true for a set taken or a claim; false on time-out or a failed wait
// that nobody claimed.
bool CAutoResetEvent::_Wait(bool bTimed, apr_interval_time_t nTimeout) {
    quarnapr_detail::CHoldIfAlive condLock(m_CondMutex);
    {
        quarnapr_detail::CHoldIfAlive stateLock(m_StateMutex);
        if (_IsSignaled()) {
            m_bSignaled = false;
            m_bWaiting = false;
            return true;
        }
        _BeforeWaiting();
    }
    // Only a timed wait reads the clock.
    std::chrono::steady_clock::time_point deadline;
    if (bTimed) {
        deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(nTimeout);
    }
    apr_interval_time_t nWait = nTimeout;
    for (;;) {
        std::optional<apr_interval_time_t> nWaitFor;
        if (bTimed) {
            nWaitFor = nWait;
        }
        const apr_status_t nStatus =
            quarnapr_detail::WaitOnCondition(m_pCond.Get(), quarnapr_detail::Access::Mutex(m_CondMutex), nWaitFor);
        if (bTimed) {
            nWait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        }
        const bool bWaitAgain = nStatus == APR_SUCCESS && (!bTimed || nWait > 0);
        quarnapr_detail::CHoldIfAlive stateLock(m_StateMutex);
        const bool bPending = _IsSignaled();
        if (bWaitAgain && m_bWaiting && !bPending) {
            continue;
        }
        const bool bClaimed = _AfterWaiting();
        m_bSignaled = false;
        return bClaimed || bPending;
    }
}

void CAutoResetEvent::Wait() {
    if (m_pCond.Get() != nullptr) {
        (void)_Wait(false, 0);
    }
}

bool CAutoResetEvent::Timedwait(unsigned long ulMilliseconds) {
    if (m_pCond.Get() == nullptr) {
        return false;
    }
    if (ulMilliseconds == 0) {
        // Only the look: a wait of 0 neither announces itself nor sleeps, so
        // no SetEvent can claim it and a set is either pending or not.
        quarnapr_detail::CHoldIfAlive stateLock(m_StateMutex);
        const bool bSignaled = _IsSignaled();
        m_bSignaled = false;
        return bSignaled;
    }
    return _Wait(true, quarnapr_detail::MillisToInterval(ulMilliseconds));
}

void CAutoResetEvent::SetEvent() {
    if (m_pCond.Get() == nullptr) {
        return;
    }
    {
        quarnapr_detail::CHoldIfAlive stateLock(m_StateMutex);
        if (!m_bWaiting) {
            m_bSignaled = true;
            return;
        }
    }
    // A waiter has announced itself: once m_CondMutex is held it is asleep in
    // the wait, or has withdrawn.
    quarnapr_detail::CHoldIfAlive condLock(m_CondMutex);
    bool bClaimed = false;
    {
        quarnapr_detail::CHoldIfAlive stateLock(m_StateMutex);
        bClaimed = m_bWaiting;
        if (bClaimed) {
            m_bWaiting = false;
        } else {
            m_bSignaled = true;
        }
    }
    if (bClaimed) {
        (void)apr_thread_cond_signal(m_pCond.Get());
    }
}
