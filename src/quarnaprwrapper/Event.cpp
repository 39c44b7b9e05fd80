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
// - a waiter always withdraws its announcement, also when the guard for the
//   withdrawal cannot be built, so no SetEvent is spent on a waiter that left;
//   a waiter that leaves by that exception after a SetEvent claimed it puts
//   the set back as pending.

#include <chrono>

#include "Internal.h"

namespace {

// The event owns its condition.
void DestroyCond(apr_thread_cond_t*& pCond) {
    quarnapr_detail::DestroyOwned(false, pCond, &apr_thread_cond_destroy);
}

}  // namespace

CAutoResetEvent::CAutoResetEvent()
    : m_CondMutex(APR_THREAD_MUTEX_UNNESTED),
      m_pCond(nullptr),
      m_bWaiting(false),
      m_bSignaled(false),
      m_StateMutex(APR_THREAD_MUTEX_UNNESTED) {
    quarnapr_detail::RunStartupGuard();
    quarnapr_detail::CreateLinked<CAprLock::CInitError>(*this, m_pCond,
                                                        [this] { return apr_thread_cond_create(&m_pCond, GetPool()); });
}

CAutoResetEvent::~CAutoResetEvent() {
    quarnapr_detail::PoolLink::Drop(this);
    // An event whose condition went with its pool has nothing to destroy and
    // builds no guard (which could bring a library that is down up again).
    if (m_pCond == nullptr) {
        return;
    }
    try {
        _CleanUp();
    } catch (const CApr::CInitError&) {
        // No guard could be had; nobody uses the event any more, so the
        // condition goes without one.
        DestroyCond(m_pCond);
    }
}

void CAutoResetEvent::_CleanUp() {
    CAprMutexLock condLock(m_CondMutex);
    DestroyCond(m_pCond);
}

void quarnapr_detail::Access::Clear(CAutoResetEvent& object) {
    object.m_pCond = nullptr;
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
    CAprMutexLock condLock(m_CondMutex);
    {
        CAprMutexLock stateLock(m_StateMutex);
        if (_IsSignaled()) {
            m_bSignaled = false;
            m_bWaiting = false;
            return true;
        }
        _BeforeWaiting();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(nTimeout);
    apr_interval_time_t nWait = nTimeout;
    for (;;) {
        std::optional<apr_interval_time_t> nWaitFor;
        if (bTimed) {
            nWaitFor = nWait;
        }
        const apr_status_t nStatus =
            quarnapr_detail::WaitOnCondition(m_pCond, quarnapr_detail::Access::Mutex(m_CondMutex), nWaitFor);
        if (bTimed) {
            nWait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
                        .count();
        }
        const bool bWaitAgain = nStatus == APR_SUCCESS && (!bTimed || nWait > 0);
        try {
            CAprMutexLock stateLock(m_StateMutex);
            const bool bPending = _IsSignaled();
            if (bWaitAgain && m_bWaiting && !bPending) {
                continue;
            }
            const bool bClaimed = _AfterWaiting();
            m_bSignaled = false;
            return bClaimed || bPending;
        } catch (...) {
            // The wait leaves by the exception, so a set that claimed it has
            // found nobody to take it: it stays pending for the next wait.
            m_StateMutex.Lock();
            if (_AfterWaiting()) {
                m_bSignaled = true;
            }
            m_StateMutex.Unlock();
            throw;
        }
    }
}

void CAutoResetEvent::Wait() {
    if (m_pCond != nullptr) {
        (void)_Wait(false, 0);
    }
}

bool CAutoResetEvent::Timedwait(unsigned long ulMilliseconds) {
    if (m_pCond == nullptr) {
        return false;
    }
    if (ulMilliseconds == 0) {
        // Only the look: a wait of 0 neither announces itself nor sleeps, so
        // no SetEvent can claim it and a set is either pending or not.
        CAprMutexLock stateLock(m_StateMutex);
        const bool bSignaled = _IsSignaled();
        m_bSignaled = false;
        return bSignaled;
    }
    return _Wait(true, quarnapr_detail::MillisToInterval(ulMilliseconds));
}

void CAutoResetEvent::SetEvent() {
    if (m_pCond == nullptr) {
        return;
    }
    {
        CAprMutexLock stateLock(m_StateMutex);
        if (!m_bWaiting) {
            m_bSignaled = true;
            return;
        }
    }
    // A waiter has announced itself: once m_CondMutex is held it is asleep in
    // the wait, or has withdrawn.
    CAprMutexLock condLock(m_CondMutex);
    bool bClaimed = false;
    {
        CAprMutexLock stateLock(m_StateMutex);
        bClaimed = m_bWaiting;
        if (bClaimed) {
            m_bWaiting = false;
        } else {
            m_bSignaled = true;
        }
    }
    if (bClaimed) {
        (void)apr_thread_cond_signal(m_pCond);
    }
}
