// The pooled worker thread and the pool of workers.

#include "Internal.h"
#include "Platform.h"

namespace {

// The worker's run-wait slice and the pool's exit poll, in milliseconds.
const unsigned long kSliceMs = 100;

}  // namespace

// ---- CAprPooledThread ----

CAprPooledThread::CAprPooledThread(CAprCondition& exitCond)
    : CAprThread(0),
      m_RunMutex(APR_THREAD_MUTEX_UNNESTED),
      m_bIdle(true),
      m_bReserved(true),
      m_IdleMutex(APR_THREAD_MUTEX_UNNESTED),
      m_ReservedMutex(APR_THREAD_MUTEX_UNNESTED),
      m_ExitCond(exitCond),
      m_ExitMutex(APR_THREAD_MUTEX_UNNESTED),
      m_bRunRequest(false),
      m_bExitRequest(false) {
    quarnapr_detail::RunStartupGuard();
    apr_status_t nStatus = _CreateAttr();
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    std::lock_guard<std::mutex> gate(m_StartMutex);
    nStatus = _CreateThread(&_WorkerMain);
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    m_nState = 1;
}

CAprPooledThread::~CAprPooledThread() {
    // The members go after this body: the thread has to be gone first. With
    // the library down its mutexes and thread record are gone already.
    if (GetPool() != nullptr) {
        _RequestExit();
        _Reap();
    }
}

bool CAprPooledThread::IsExitSig() {
    return WaitExitSig(0);
}

bool CAprPooledThread::Join() {
    return CAprThread::Join();
}

bool CAprPooledThread::StartRunning(bool) {
    if (m_nState != 1) {
        return false;
    }
    // Recorded under the mutex of the run wait, so the worker either finds the
    // request before it waits or is asleep in the wait when the signal comes.
    m_RunMutex.Lock();
    m_bRunRequest = true;
    m_RunMutex.Unlock();
    Signal();
    return true;
}

void CAprPooledThread::Exit() {
    CAprThread::Exit();
}

bool CAprPooledThread::WaitRunSig(unsigned long ulMilliseconds) {
    if (m_RunCond.m_pCond == nullptr) {
        return false;
    }
    m_RunMutex.Lock();
    if (!m_bRunRequest) {
        apr_thread_cond_timedwait(m_RunCond.m_pCond, m_RunMutex.m_pMutex,
                                  quarnapr_detail::MillisToInterval(ulMilliseconds));
    }
    const bool bRun = m_bRunRequest;
    m_bRunRequest = false;
    m_RunMutex.Unlock();
    return bRun;
}

bool CAprPooledThread::WaitExitSig(unsigned long ulMilliseconds) {
    m_ExitMutex.Lock();
    if (!m_bExitRequest && m_ExitCond.m_pCond != nullptr) {
        const apr_status_t nStatus = apr_thread_cond_timedwait(m_ExitCond.m_pCond, m_ExitMutex.m_pMutex,
                                                               quarnapr_detail::MillisToInterval(ulMilliseconds));
        // A broadcast caught here is an exit request like a recorded one.
        if (nStatus == APR_SUCCESS) {
            m_bExitRequest = true;
        }
    }
    const bool bExit = m_bExitRequest;
    m_ExitMutex.Unlock();
    return bExit;
}

void CAprPooledThread::Signal() {
    m_RunCond.Signal();
}

bool CAprPooledThread::Idle() const {
    m_IdleMutex.Lock();
    const bool bIdle = m_bIdle;
    m_IdleMutex.Unlock();
    return bIdle;
}

void CAprPooledThread::Idle(bool bIdle) {
    m_IdleMutex.Lock();
    m_bIdle = bIdle;
    m_IdleMutex.Unlock();
}

bool CAprPooledThread::Reserved() const {
    m_ReservedMutex.Lock();
    const bool bReserved = m_bReserved;
    m_ReservedMutex.Unlock();
    return bReserved;
}

void CAprPooledThread::Reserved(bool bReserved) {
    m_ReservedMutex.Lock();
    m_bReserved = bReserved;
    m_ReservedMutex.Unlock();
}

bool CAprPooledThread::IsTerm() const {
    return m_pThread == nullptr;
}

void CAprPooledThread::DummyFunc(apr_thread_t*, CAprPooledThread* pThis) {
    for (;;) {
        pThis->Reserved(false);
        for (;;) {
            if (pThis->IsExitSig()) {
                pThis->Exit();
                return;
            }
            if (pThis->WaitRunSig(kSliceMs)) {
                break;
            }
        }
        pThis->Idle(false);
        pThis->Run();
        pThis->Idle(true);
    }
}

void* APR_THREAD_FUNC CAprPooledThread::_WorkerMain(apr_thread_t* pThread, void* pData) {
    CAprPooledThread* pThis = static_cast<CAprPooledThread*>(pData);
    pThis->_PassStartGate();
    quarnapr_platform::TightenTimerSlack();
    DummyFunc(pThread, pThis);
    return nullptr;
}

void CAprPooledThread::_RequestExit() {
    m_ExitMutex.Lock();
    m_bExitRequest = true;
    m_ExitMutex.Unlock();
    // Wakes a worker that waits for work, so it need not finish its slice.
    Signal();
}

// ---- CAprThreadsPool ----

CAprThreadsPool::CAprThreadsPool(int nMax, CAprCondition& exitCond, CAprPooledThread* pTemplate)
    : m_ExitCond(exitCond),
      m_Mutex(APR_THREAD_MUTEX_UNNESTED),
      m_pThreadsTab(nullptr),
      m_nCapacity(nMax),
      m_bExited(false) {
    QUARNAPR_ASSERT(nMax > 0);
    QUARNAPR_ASSERT(pTemplate);
    m_pThreadsTab = new CAprPooledThread*[_Entries()]();
    QUARNAPR_ASSERT(m_pThreadsTab);
    if (pTemplate == nullptr || _Entries() == 0) {
        return;
    }
    m_pThreadsTab[0] = pTemplate;
    try {
        for (int i = 1; i < _Entries(); ++i) {
            m_pThreadsTab[i] = pTemplate->Clone();
        }
    } catch (...) {
        _DestroyClones();
        delete[] m_pThreadsTab;
        throw;
    }
}

CAprThreadsPool::~CAprThreadsPool() {
    Exit();
    _DestroyClones();
    delete[] m_pThreadsTab;
}

CAprPooledThread* CAprThreadsPool::GetIdleThread() {
    m_Mutex.Lock();
    for (int i = 0; i < _Entries(); ++i) {
        CAprPooledThread* pWorker = m_pThreadsTab[i];
        if (pWorker != nullptr && pWorker->Idle() && !pWorker->Reserved()) {
            pWorker->Reserved(true);
            m_Mutex.Unlock();
            return pWorker;
        }
    }
    m_Mutex.Unlock();
    return nullptr;
}

void CAprThreadsPool::Exit() {
    if (m_bExited) {
        return;
    }
    for (int i = 0; i < _Entries(); ++i) {
        if (m_pThreadsTab[i] != nullptr) {
            m_pThreadsTab[i]->_RequestExit();
        }
    }
    for (;;) {
        m_ExitCond.Broadcast();
        int nEnded = 0;
        for (int i = 0; i < _Entries(); ++i) {
            if (m_pThreadsTab[i] == nullptr || m_pThreadsTab[i]->IsTerm()) {
                ++nEnded;
            }
        }
        if (nEnded == _Entries()) {
            m_bExited = true;
            return;
        }
        apr_sleep(quarnapr_detail::MillisToInterval(kSliceMs));
    }
}

// Entry 0 is the caller's template. A clone's destructor ends its thread, if
// it still runs, and reaps it.
void CAprThreadsPool::_DestroyClones() {
    for (int i = 1; i < _Entries(); ++i) {
        delete m_pThreadsTab[i];
        m_pThreadsTab[i] = nullptr;
    }
}
