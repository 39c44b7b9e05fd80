// The runnable base and the APR thread.

#include <cstdlib>
#include <mutex>

#include "Internal.h"

namespace {

// The parent of every thread object's record pool: an unmanaged pool, apart
// from the global pool and from everything that apr_terminate destroys, with
// an allocator of its own under a mutex (record pools are made and destroyed
// on any threads). Made on the first start and never destroyed, so a thread
// may still end while the process exits. The allocator is kept here too,
// where leak checkers see it (they do not look into a pool's own memory).
struct RecordRoot {
    std::mutex mutex;
    apr_allocator_t* pAllocator = nullptr;
    apr_pool_t* pPool = nullptr;
};

apr_status_t CreateRecordRoot(RecordRoot& root) {
    apr_allocator_t* pAllocator = nullptr;
    apr_status_t nStatus = apr_allocator_create(&pAllocator);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    apr_pool_t* pPool = nullptr;
    nStatus = apr_pool_create_unmanaged_ex(&pPool, nullptr, pAllocator);
    if (nStatus != APR_SUCCESS) {
        apr_allocator_destroy(pAllocator);
        return nStatus;
    }
    apr_allocator_owner_set(pAllocator, pPool);
    apr_thread_mutex_t* pMutex = nullptr;
    nStatus = apr_thread_mutex_create(&pMutex, APR_THREAD_MUTEX_DEFAULT, pPool);
    if (nStatus != APR_SUCCESS) {
        apr_pool_destroy(pPool);
        return nStatus;
    }
    apr_allocator_mutex_set(pAllocator, pMutex);
    root.pAllocator = pAllocator;
    root.pPool = pPool;
    return APR_SUCCESS;
}

// Makes a record pool beneath the root (creating the root first if needed).
apr_status_t CreateRecordPool(apr_pool_t*& pPool) {
    static RecordRoot* const s_pRoot = new RecordRoot;
    std::lock_guard<std::mutex> lock(s_pRoot->mutex);
    if (s_pRoot->pPool == nullptr) {
        const apr_status_t nStatus = CreateRecordRoot(*s_pRoot);
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
    }
    return apr_pool_create_ex(&pPool, s_pRoot->pPool, nullptr, nullptr);
}

}  // namespace

void quarnapr_detail::EndThread(apr_thread_t* pThread, apr_status_t nExitCode) {
    apr_thread_exit(pThread, nExitCode);
    // apr_thread_exit ends the thread; nothing comes back here.
    std::abort();
}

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
    : CAprRunnable(0),
      m_pThread(nullptr),
      m_pThreadAttr(nullptr),
      m_pStartGate(nullptr),
      m_pJoinHandle(nullptr),
      m_pRecordPool(nullptr) {
    quarnapr_detail::CreateInPoolOrThrow<CInitError>(*this, [this, nStackSize] {
        apr_status_t nStatus = _CreateAttr();
        if (nStatus == APR_SUCCESS && nStackSize != 0) {
            nStatus = apr_threadattr_stacksize_set(m_pThreadAttr, nStackSize);
            if (nStatus != APR_SUCCESS) {
                m_pThreadAttr = nullptr;
            }
        }
        return nStatus;
    });
    // Last, so that a constructor that throws leaves nothing to free.
    m_pStartGate = new StartGate;
}

CAprThread::~CAprThread() {
    _Reap();
    if (m_pRecordPool != nullptr) {
        apr_pool_destroy(m_pRecordPool);
    }
    delete m_pStartGate;
}

bool CAprThread::StartRunning(bool bDetach) {
    std::lock_guard<std::mutex> gate(m_pStartGate->mutex);
    // A thread whose detach failed is still this object's thread: the state
    // stayed 0, but a second thread would share the handle with it. The
    // attributes live in the sub-pool: without it they are gone.
    if (m_pThreadAttr == nullptr || GetPool() == nullptr || m_nState != 0 || m_pJoinHandle != nullptr) {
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
    const apr_status_t nExitCode = m_nExitCode;
    apr_thread_t* pThread = _TakeHandle();
    if (pThread != nullptr) {
        quarnapr_detail::EndThread(pThread, nExitCode);
    }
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

// The thread attributes in the object's sub-pool, which the caller's
// CreateInPool has found there; a failure leaves them null.
apr_status_t CAprThread::_CreateAttr() {
    const apr_status_t nStatus = apr_threadattr_create(&m_pThreadAttr, GetPool());
    if (nStatus != APR_SUCCESS) {
        m_pThreadAttr = nullptr;
    }
    return nStatus;
}

// Called with the start gate held, so the new thread finds the handle (and the
// state that the caller sets next) published when it passes the gate.
//
// The APR thread record, and the pool that APR makes for the thread beneath
// it, live in a pool of the object's own beneath the record root, outside
// the global pool: a thread that is still ending (its apr_thread_exit
// destroys that thread pool) while the library goes down never meets the
// shut-down destroying the same pools.
apr_status_t CAprThread::_CreateThread(apr_thread_start_t pfnEntry) {
    if (m_pRecordPool == nullptr) {
        const apr_status_t nStatus = CreateRecordPool(m_pRecordPool);
        if (nStatus != APR_SUCCESS) {
            m_pRecordPool = nullptr;
            return nStatus;
        }
    }
    apr_thread_t* pThread = nullptr;
    const apr_status_t nStatus = apr_thread_create(&pThread, m_pThreadAttr, pfnEntry, this, m_pRecordPool);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    m_pThread = pThread;
    m_pJoinHandle = pThread;
    return APR_SUCCESS;
}

void CAprThread::_PassStartGate() {
    std::lock_guard<std::mutex> gate(m_pStartGate->mutex);
}

// The thread's exit step: the state becomes 2 before the handle is cleared,
// so whoever sees the handle gone (IsTerm) sees the state too. Null when the
// thread took its exit already.
apr_thread_t* CAprThread::_TakeHandle() {
    if (m_pThread == nullptr) {
        return nullptr;
    }
    m_nState = 2;
    return m_pThread.exchange(nullptr);
}

void CAprThread::_Reap() {
    // The record lives outside the global pool, so the thread can be joined
    // even once the library went down.
    apr_thread_t* pThread = m_pJoinHandle.exchange(nullptr);
    if (pThread != nullptr) {
        apr_status_t nThreadStatus = APR_SUCCESS;
        apr_thread_join(&nThreadStatus, pThread);
    }
}
