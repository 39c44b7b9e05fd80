// The runnable base and the APR thread.

#include "Internal.h"

// ---- CAprRunnable ----

CAprRunnable::CAprRunnable(int nState) : m_nState(nState), m_nExitCode(0) {}

CAprRunnable::~CAprRunnable() = default;

bool CAprRunnable::Start() {
    return StartRunning(false);
}

bool CAprRunnable::StartDetach() {
    return StartRunning(true);
}

bool CAprRunnable::Join() {
    return false;
}

int CAprRunnable::ExitCode() const {
    return m_nExitCode;
}

void CAprRunnable::ExitCode(int nExitCode) {
    m_nExitCode = nExitCode;
}

void CAprRunnable::Exit() {}

// ---- CAprThread ----

CAprThread::CAprThread(size_t nStackSize)
    : CAprRunnable(0), m_pThread(nullptr), m_pThreadAttr(nullptr), m_pJoinHandle(nullptr) {
    quarnapr_detail::RunStartupGuard();
    apr_status_t nStatus = _CreateAttr();
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    if (nStackSize != 0) {
        nStatus = apr_threadattr_stacksize_set(m_pThreadAttr, nStackSize);
        if (nStatus != APR_SUCCESS) {
            m_pThreadAttr = nullptr;
            throw CInitError(nStatus);
        }
    }
}

CAprThread::~CAprThread() {
    _Reap();
}

bool CAprThread::StartRunning(bool bDetach) {
    std::lock_guard<std::mutex> gate(m_StartMutex);
    // A thread whose detach failed is still this object's thread: the state
    // stayed 0, but a second thread would share the handle with it.
    if (m_pThreadAttr == nullptr || m_nState != 0 || m_pJoinHandle != nullptr) {
        return false;
    }
    const apr_status_t nStatus = _CreateThread(&_ThreadMain);
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    if (!bDetach) {
        m_nState = 1;
        return true;
    }
    if (apr_thread_detach(m_pThread) == APR_SUCCESS) {
        m_pJoinHandle = nullptr;
        m_nState = 2;
    }
    return true;
}

void CAprThread::DummyFunc(apr_thread_t*, CAprThread* pThis) {
    pThis->Run();
    pThis->Exit();
}

void CAprThread::Exit() {
    apr_thread_t* pThread = m_pThread;
    if (pThread == nullptr) {
        return;
    }
    m_nState = 2;
    m_pThread = nullptr;
    apr_thread_exit(pThread, m_nExitCode);
}

bool CAprThread::Join() {
    if (m_nState != 1 || m_pThread == nullptr) {
        return false;
    }
    // Taking the handle makes this the one call that joins the thread.
    apr_thread_t* pThread = m_pJoinHandle.exchange(nullptr);
    if (pThread == nullptr) {
        return false;
    }
    apr_status_t nThreadStatus = APR_SUCCESS;
    if (apr_thread_join(&nThreadStatus, pThread) != APR_SUCCESS) {
        m_pJoinHandle = pThread;
        return false;
    }
    m_nState = 2;
    return true;
}

void* APR_THREAD_FUNC CAprThread::_ThreadMain(apr_thread_t* pThread, void* pData) {
    CAprThread* pThis = static_cast<CAprThread*>(pData);
    pThis->_PassStartGate();
    DummyFunc(pThread, pThis);
    return nullptr;
}

// The thread attributes in the object's sub-pool (APR_ENOPOOL when it is
// gone); a failure leaves them null.
apr_status_t CAprThread::_CreateAttr() {
    const apr_status_t nStatus =
        quarnapr_detail::CreateInPool(GetPool(), [this] { return apr_threadattr_create(&m_pThreadAttr, GetPool()); });
    if (nStatus != APR_SUCCESS) {
        m_pThreadAttr = nullptr;
    }
    return nStatus;
}

// Called with m_StartMutex held, so the new thread finds the handle (and the
// state that the caller sets next) published when it passes the gate.
apr_status_t CAprThread::_CreateThread(apr_thread_start_t pfnEntry) {
    apr_thread_t* pThread = nullptr;
    const apr_status_t nStatus = apr_thread_create(&pThread, m_pThreadAttr, pfnEntry, this, GetPool());
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    m_pThread = pThread;
    m_pJoinHandle = pThread;
    return APR_SUCCESS;
}

void CAprThread::_PassStartGate() {
    std::lock_guard<std::mutex> gate(m_StartMutex);
}

void CAprThread::_Reap() {
    apr_thread_t* pThread = m_pJoinHandle.exchange(nullptr);
    // Without its pool the thread record is gone with the library.
    if (pThread != nullptr && GetPool() != nullptr) {
        apr_status_t nThreadStatus = APR_SUCCESS;
        apr_thread_join(&nThreadStatus, pThread);
    }
}
