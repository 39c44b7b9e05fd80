// The pooled worker thread and the pool of workers.
//
// The worker's mutexes: m_IdleMutex guards m_bIdle, m_ReservedMutex
// m_bReserved, m_RunMutex the run request, the run wait and the decision to
// end, m_ExitMutex the exit wait; no operation of the worker holds two of them
// at once. The run request is written only under m_RunMutex; the loop's brief
// look for the next request reads it without, and then takes it under the
// mutex as always.
//
// How an exit request is seen. The exit condition counts its own Broadcasts
// (a copy counts its own); each worker takes the count when it
// is constructed, and IsExitSig answers true as soon as the count has changed
// (or the destructor has asked), so it takes no lock. WaitExitSig waits on the
// exit condition under m_ExitMutex in slices of at most 100 ms: a Broadcast
// holds no mutex of the worker's, so one given just as the wait begins is
// found when the slice ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Internal.h"

namespace {

// The worker's run-wait slice, the slice of a longer exit wait and the
// longest gap between the pool's exit broadcasts, in milliseconds.
const unsigned long kSliceMs = 100;

// How long a worker that has just run looks for its next request before it
// goes to sleep on its run condition.
const std::chrono::microseconds kRunLook(10);

// The worker whose loop runs on the calling thread; null on other threads.
thread_local const CAprPooledThread* t_pThisWorker = nullptr;

// The library's live workers, and where exit sequences wait for workers to
// end. A worker is entered here before its thread starts and leaves when it
// takes its exit (or, if it never started, when it is destroyed); it clears
// its handle under the mutex and then wakes every waiter, so a waiter that
// tests the handles under the mutex misses no end. The record of a worker
// says whether it is inside its Run and whether the library's shut-down has
// stopped it. Never destroyed, so a worker may still end while the process
// exits.
struct WorkerGate {
    struct Record {
        bool bInRun = false;
        bool bStopped = false;
    };
    std::mutex mutex;
    std::condition_variable cond;
    std::unordered_map<const CAprPooledThread*, Record> workers;
};

std::atomic<WorkerGate*> g_pWorkerGate{nullptr};
std::mutex g_WorkerGateMutex;

WorkerGate& TheWorkerGate() {
    WorkerGate* pGate = g_pWorkerGate.load(std::memory_order_acquire);
    if (pGate == nullptr) {
        std::lock_guard<std::mutex> lock(g_WorkerGateMutex);
        pGate = g_pWorkerGate.load(std::memory_order_relaxed);
        if (pGate == nullptr) {
            pGate = new WorkerGate;
            g_pWorkerGate.store(pGate, std::memory_order_release);
        }
    }
    return *pGate;
}

// The worker begins its Run.
void EnterRun(const CAprPooledThread* pWorker) {
    WorkerGate& gate = TheWorkerGate();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.workers[pWorker].bInRun = true;
    }
    gate.cond.notify_all();
}

// The worker's Run has returned; answers whether the library's shut-down
// stopped the worker meanwhile, so that its APR objects are gone.
bool LeaveRun(const CAprPooledThread* pWorker) {
    WorkerGate& gate = TheWorkerGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    WorkerGate::Record& record = gate.workers[pWorker];
    record.bInRun = false;
    return record.bStopped;
}

// Where callers wait for a free worker or for a pool's jobs to have run. A
// waiter counts itself and tests the workers while it holds the mutex; a
// worker that has cleared its reservation looks at the count and, when
// someone waits, takes the mutex before it wakes them: a waiter whose test
// found the worker busy or reserved is counted by then and is asleep once the
// worker has the mutex. Never destroyed, like the gate of live workers.
struct IdleGate {
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<int> nWaiters{0};
};

IdleGate& TheIdleGate() {
    static IdleGate* const s_pGate = new IdleGate;
    return *s_pGate;
}

void WakeIdleWaiters() {
    IdleGate& gate = TheIdleGate();
    if (gate.nWaiters.load() > 0) {
        { std::lock_guard<std::mutex> lock(gate.mutex); }
        gate.cond.notify_all();
    }
}

// Waits on the idle gate until pred answers true or the deadline (when
// there is one) has passed; answers what pred answered last.
template <typename TPred>
bool AwaitIdleGate(TPred pred, const std::chrono::steady_clock::time_point* pDeadline) {
    IdleGate& gate = TheIdleGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    struct Counted {
        explicit Counted(std::atomic<int>& n) : m_n(n) { ++m_n; }
        ~Counted() { --m_n; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        std::atomic<int>& m_n;
    } counted(gate.nWaiters);
    if (pDeadline == nullptr) {
        gate.cond.wait(lock, pred);
        return true;
    }
    return gate.cond.wait_until(lock, *pDeadline, pred);
}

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
      m_bExitRequest(false),
      m_nExitBase(quarnapr_detail::Access::Broadcasts(exitCond)) {
    quarnapr_detail::CreateInPoolOrThrow<CInitError>(*this, [this] { return _CreateAttr(); });
    WorkerGate& workers = TheWorkerGate();
    {
        std::lock_guard<std::mutex> lock(workers.mutex);
        workers.workers.emplace(this, WorkerGate::Record());
    }
    std::lock_guard<std::mutex> gate(m_pStartGate->mutex);
    const apr_status_t nStatus = _CreateThread(&_WorkerMain);
    if (nStatus != APR_SUCCESS) {
        std::lock_guard<std::mutex> lock(workers.mutex);
        workers.workers.erase(this);
        throw CInitError(nStatus);
    }
    m_nState = 1;
}

CAprPooledThread::~CAprPooledThread() {
    // The members go after this body: the thread has to be gone first,
    // whatever became of the pools (the thread's record lives outside them).
    // Without APR objects the wake-up does nothing; the worker has then
    // ended already, or ends after its Run.
    m_bExitRequest = true;
    _WakeRunWait();
    _Reap();
    WorkerGate& workers = TheWorkerGate();
    std::lock_guard<std::mutex> lock(workers.mutex);
    workers.workers.erase(this);
}

bool CAprPooledThread::IsExitSig() {
    return _ExitSeen();
}

bool CAprPooledThread::Join() {
    return CAprThread::Join();
}

bool CAprPooledThread::StartRunning(bool) {
    if (m_nState != 1) {
        return false;
    }
    // Looked at under the mutex of the worker's decision to end (_MayEnd):
    // a request taken here is found by that decision, and once the worker
    // has decided, the exit is seen here too.
    bool bTaken = false;
    {
        quarnapr_detail::CHoldIfAlive hold(m_RunMutex);
        bTaken = !_ExitSeen();
        if (bTaken) {
            m_bRunRequest = true;
        }
    }
    if (bTaken) {
        Signal();
    }
    return bTaken;
}

void CAprPooledThread::Exit() {
    const apr_status_t nExitCode = m_nExitCode;
    apr_thread_t* pThread = _EndInGate();
    if (pThread != nullptr) {
        quarnapr_detail::EndThread(pThread, nExitCode);
    }
}

// The worker's exit step under the gate: the handle is taken, the worker
// leaves the table of live workers, and every waiter is woken.
apr_thread_t* CAprPooledThread::_EndInGate() {
    WorkerGate& gate = TheWorkerGate();
    apr_thread_t* pThread = nullptr;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        pThread = _TakeHandle();
        gate.workers.erase(this);
    }
    gate.cond.notify_all();
    return pThread;
}

bool CAprPooledThread::WaitRunSig(unsigned long ulMilliseconds) {
    return _WaitRunRequest(ulMilliseconds, true);
}

bool CAprPooledThread::_WaitRunRequest(unsigned long ulMilliseconds, bool bTake) {
    if (quarnapr_detail::Access::Cond(m_RunCond) == nullptr || !m_RunMutex.InitOK()) {
        return false;
    }
    quarnapr_detail::CHoldIfAlive hold(m_RunMutex);
    // An exit wakes this wait through _WakeRunWait, which takes the mutex
    // after the exit was recorded: the exit is either seen here or the
    // worker is asleep when the wake-up comes.
    if (!m_bRunRequest && !_ExitSeen()) {
        (void)quarnapr_detail::WaitOnCondition(quarnapr_detail::Access::Cond(m_RunCond),
                                               quarnapr_detail::Access::Mutex(m_RunMutex),
                                               quarnapr_detail::MillisToInterval(ulMilliseconds));
    }
    const bool bRun = m_bRunRequest;
    if (bTake) {
        m_bRunRequest = false;
    }
    return bRun;
}

bool CAprPooledThread::WaitExitSig(unsigned long ulMilliseconds) {
    if (ulMilliseconds == 0 || quarnapr_detail::Access::Cond(m_ExitCond) == nullptr || !m_ExitMutex.InitOK() ||
        _ExitSeen()) {
        return _ExitSeen();
    }
    // A Broadcast holds none of this worker's mutexes, so one given just
    // before the wait begins does not wake it: the wait goes in slices, and
    // the count is looked at after each.
    const apr_time_t nDeadline = apr_time_now() + quarnapr_detail::MillisToInterval(ulMilliseconds);
    {
        quarnapr_detail::CHoldIfAlive hold(m_ExitMutex);
        for (apr_time_t nNow = apr_time_now(); !_ExitSeen() && nNow < nDeadline; nNow = apr_time_now()) {
            const apr_interval_time_t nSlice = quarnapr_detail::MillisToInterval(kSliceMs);
            (void)quarnapr_detail::WaitOnCondition(quarnapr_detail::Access::Cond(m_ExitCond),
                                                   quarnapr_detail::Access::Mutex(m_ExitMutex),
                                                   nDeadline - nNow < nSlice ? nDeadline - nNow : nSlice);
        }
    }
    return _ExitSeen();
}

void CAprPooledThread::Signal() {
    m_RunCond.Signal();
}

// An ended worker is idle, whatever its flag says: one that the library's
// shut-down stopped inside its Run ends without setting it.
bool CAprPooledThread::Idle() const {
    if (IsTerm()) {
        return true;
    }
    quarnapr_detail::CHoldIfAlive hold(m_IdleMutex);
    return m_bIdle;
}

void CAprPooledThread::Idle(bool bIdle) {
    quarnapr_detail::CHoldIfAlive hold(m_IdleMutex);
    m_bIdle = bIdle;
}

bool CAprPooledThread::Reserved() const {
    quarnapr_detail::CHoldIfAlive hold(m_ReservedMutex);
    return m_bReserved;
}

void CAprPooledThread::Reserved(bool bReserved) {
    quarnapr_detail::CHoldIfAlive hold(m_ReservedMutex);
    m_bReserved = bReserved;
}

bool CAprPooledThread::IsTerm() const {
    return m_pThread == nullptr;
}

void CAprPooledThread::DummyFunc(apr_thread_t*, CAprPooledThread* pThis) {
    // A stream of jobs hands a worker that has just run its next request
    // within microseconds: looking for it for a moment before sleeping saves
    // the sleep and the wake-up on both sides (rows BM_PoolJobsThrough and
    // BM_PoolStartToRun). The processor is yielded between looks, so that the
    // thread that would give the request runs meanwhile, also where there
    // are fewer processors than threads (their ...OnFew rows).
    const auto awaitRequestBriefly = [pThis] {
        const auto deadline = std::chrono::steady_clock::now() + kRunLook;
        while (!pThis->m_bRunRequest.load(std::memory_order_acquire) && !pThis->_ExitSeen() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    };
    for (;;) {
        pThis->Reserved(false);
        WakeIdleWaiters();
        awaitRequestBriefly();
        for (;;) {
            if (pThis->_MayEnd()) {
                pThis->Exit();
                return;
            }
            if (pThis->_WaitRunRequest(kSliceMs, false)) {
                break;
            }
        }
        // Taken only once the worker is marked busy, so that WaitIdle finds
        // a request pending or the worker busy until the run has returned.
        pThis->Idle(false);
        pThis->_WaitRunRequest(0, true);
        EnterRun(pThis);
        pThis->Run();
        if (LeaveRun(pThis)) {
            // The library went down during the run, and the worker's APR
            // objects with it.
            pThis->Exit();
            return;
        }
        pThis->Idle(true);
    }
}

void* APR_THREAD_FUNC CAprPooledThread::_WorkerMain(apr_thread_t* pThread, void* pData) {
    CAprPooledThread* pThis = static_cast<CAprPooledThread*>(pData);
    pThis->_PassStartGate();
    t_pThisWorker = pThis;
    DummyFunc(pThread, pThis);
    return nullptr;
}

bool CAprPooledThread::_ExitSeen() const {
    return m_bExitRequest || quarnapr_detail::Access::Broadcasts(m_ExitCond) != m_nExitBase;
}

// The worker ends only when no request is pending, under the mutex that
// StartRunning takes: every request that Start accepted is run first.
bool CAprPooledThread::_MayEnd() {
    quarnapr_detail::CHoldIfAlive hold(m_RunMutex);
    return !m_bRunRequest && _ExitSeen();
}

bool CAprPooledThread::_HasWork() {
    // The request first: it is taken only after the worker marked itself
    // busy, so a run accepted earlier shows in one or the other.
    bool bRequest = false;
    {
        quarnapr_detail::CHoldIfAlive hold(m_RunMutex);
        bRequest = m_bRunRequest;
    }
    return bRequest || !Idle();
}

void CAprPooledThread::_WakeRunWait() {
    { quarnapr_detail::CHoldIfAlive hold(m_RunMutex); }
    Signal();
}

void quarnapr_detail::Access::AskToExit(CAprPooledThread& worker) {
    worker.m_bExitRequest = true;
    worker._WakeRunWait();
}

void quarnapr_detail::Access::ReapIfEnded(CAprPooledThread& worker) {
    if (worker.IsTerm()) {
        worker._Reap();
    }
}

void quarnapr_detail::StopPooledWorkers() {
    // No worker was ever made: there is nothing to stop, and no gate is made
    // now that nothing would free once the module is unloaded.
    WorkerGate* pGate = g_pWorkerGate.load(std::memory_order_acquire);
    if (pGate == nullptr) {
        return;
    }
    WorkerGate& gate = *pGate;
    // Plain pointers, so that no container of the library's types is
    // instantiated (and exported) for this.
    std::vector<void*> stopped;
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        for (auto& entry : gate.workers) {
            entry.second.bStopped = true;
            stopped.push_back(const_cast<CAprPooledThread*>(entry.first));
        }
    }
    // The workers' mutexes are still there: the global pool goes only after
    // this. A worker that is not inside its Run sees its exit at once.
    for (void* pWorker : stopped) {
        Access::AskToExit(*static_cast<CAprPooledThread*>(pWorker));
    }
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        gate.cond.wait(lock, [&gate] {
            for (const auto& entry : gate.workers) {
                if (entry.second.bStopped && !entry.second.bInRun) {
                    return false;
                }
            }
            return true;
        });
    }
    // The workers that ended are reaped now, so that no ended thread waits
    // for a join that the end of the process would never give it; one still
    // inside its Run is reaped by its destructor.
    for (void* pWorker : stopped) {
        Access::ReapIfEnded(*static_cast<CAprPooledThread*>(pWorker));
    }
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
        _DestroyClones(-1);
        delete[] m_pThreadsTab;
        throw;
    }
}

CAprThreadsPool::~CAprThreadsPool() {
    const int nCallingWorker = _Exit();
    _DestroyClones(nCallingWorker);
    delete[] m_pThreadsTab;
}

CAprPooledThread* CAprThreadsPool::GetIdleThread() {
    // Without its mutex (the library went down) the pool hands out nothing.
    if (!m_Mutex.InitOK()) {
        return nullptr;
    }
    quarnapr_detail::CHoldIfAlive hold(m_Mutex);
    for (int i = 0; i < _Entries(); ++i) {
        CAprPooledThread* pWorker = m_pThreadsTab[i];
        if (pWorker != nullptr && pWorker->Idle() && !pWorker->Reserved()) {
            pWorker->Reserved(true);
            return pWorker;
        }
    }
    return nullptr;
}

CAprPooledThread* CAprThreadsPool::GetIdleThread(unsigned long ulMilliseconds) {
    CAprPooledThread* pWorker = GetIdleThread();
    if (pWorker != nullptr || ulMilliseconds == 0) {
        return pWorker;
    }
    // Beyond about 49.7 days (an unsigned long of 32 bits), as elsewhere.
    const unsigned long ulMaxMs = 0xFFFFFFFFUL;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(ulMilliseconds < ulMaxMs ? ulMilliseconds : ulMaxMs);
    AwaitIdleGate(
        [this, &pWorker] {
            pWorker = GetIdleThread();
            return pWorker != nullptr;
        },
        &deadline);
    return pWorker;
}

void CAprThreadsPool::WaitIdle() {
    // A worker would wait here for its own run.
    const int nCallingWorker = _CallingWorker();
    QUARNAPR_ASSERT(nCallingWorker < 0);
    AwaitIdleGate(
        [this, nCallingWorker] {
            for (int i = 0; i < _Entries(); ++i) {
                CAprPooledThread* pWorker = m_pThreadsTab[i];
                if (i != nCallingWorker && pWorker != nullptr && !pWorker->IsTerm() && pWorker->_HasWork()) {
                    return false;
                }
            }
            return true;
        },
        nullptr);
}

void CAprThreadsPool::Exit() {
    _Exit();
}

// The exit sequence; answers the entry of the worker that runs it, -1 when
// it runs on no worker of this pool.
int CAprThreadsPool::_Exit() {
    if (m_bExited) {
        return -1;
    }
    // A worker would wait here for its own end.
    const int nCallingWorker = _CallingWorker();
    QUARNAPR_ASSERT(nCallingWorker < 0);
    for (;;) {
        m_ExitCond.Broadcast();
        // An idle worker waits for work, not on the exit condition: woken, it
        // looks at once and finds the broadcast counted.
        for (int i = 0; i < _Entries(); ++i) {
            if (m_pThreadsTab[i] != nullptr) {
                m_pThreadsTab[i]->_WakeRunWait();
            }
        }
        if (_AwaitEnds(nCallingWorker)) {
            break;
        }
    }
    // The calling worker ends after its Run; a later exit sequence waits for
    // it.
    m_bExited = nCallingWorker < 0;
    return nCallingWorker;
}

int CAprThreadsPool::_CallingWorker() const {
    for (int i = 0; t_pThisWorker != nullptr && i < _Entries(); ++i) {
        if (m_pThreadsTab[i] == t_pThisWorker) {
            return i;
        }
    }
    return -1;
}

// Waits up to one slice until every worker but entry nSkip has ended; empty
// entries count as ended. Answers whether they have.
bool CAprThreadsPool::_AwaitEnds(int nSkip) const {
    const auto allEnded = [this, nSkip] {
        for (int i = 0; i < _Entries(); ++i) {
            if (i != nSkip && m_pThreadsTab[i] != nullptr && !m_pThreadsTab[i]->IsTerm()) {
                return false;
            }
        }
        return true;
    };
    WorkerGate& gate = TheWorkerGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    return gate.cond.wait_for(lock, std::chrono::milliseconds(kSliceMs), allEnded);
}

// Entry 0 is the caller's template. A clone's destructor ends its thread, if
// it still runs, and reaps it. Entry nKeep is the worker whose Run destroys
// the pool: it cannot be destroyed under its own Run.
void CAprThreadsPool::_DestroyClones(int nKeep) {
    for (int i = 1; i < _Entries(); ++i) {
        if (i != nKeep) {
            delete m_pThreadsTab[i];
            m_pThreadsTab[i] = nullptr;
        }
    }
}

// The waiting loop looks for the exit on entry 0, the template, which is
// bound to the pool's exit condition: an exit ends the wait within one slice,
// whatever the workers are doing.
bool CAprThreadsPool::Submit(std::function<void()> job) {
    CAprPooledThread* pWorker = nullptr;
    while (pWorker == nullptr && _Takes(job) && !m_pThreadsTab[0]->IsExitSig()) {
        pWorker = GetIdleThread(kSliceMs);
    }
    return _Hand(pWorker, job);
}

bool CAprThreadsPool::Submit(std::function<void()> job, unsigned long ulMilliseconds) {
    return _Hand(_Takes(job) ? GetIdleThread(ulMilliseconds) : nullptr, job);
}

// A job to hand over, and a pool of ready-made workers: the template, entry
// 0, is one (the clones are of its class).
bool CAprThreadsPool::_Takes(const std::function<void()>& job) const {
    return job && _Entries() > 0 && dynamic_cast<CAprFunctionThread*>(m_pThreadsTab[0]) != nullptr;
}

// Starts the reserved worker with the job; a worker not started is freed
// again, as its loop would free it, and the callers that wait for one look
// again.
bool CAprThreadsPool::_Hand(CAprPooledThread* pWorker, std::function<void()>& job) {
    if (pWorker == nullptr) {
        return false;
    }
    CAprFunctionThread* const pFunctionWorker = dynamic_cast<CAprFunctionThread*>(pWorker);
    if (pFunctionWorker != nullptr && pFunctionWorker->Start(std::move(job))) {
        return true;
    }
    pWorker->Reserved(false);
    WakeIdleWaiters();
    return false;
}

// ---- CAprFunctionThread ----

CAprFunctionThread::CAprFunctionThread(CAprCondition& exitCond) : CAprPooledThread(exitCond) {}

CAprFunctionThread::~CAprFunctionThread() = default;

// m_JobMutex guards m_Job and m_bJobPending. Its holds only swap and test,
// which throw nothing, so each is a plain Lock/Unlock pair.
bool CAprFunctionThread::Start(std::function<void()> job) {
    if (!job) {
        return false;
    }
    (void)m_JobMutex.Lock();
    const bool bBusy = m_bJobPending;
    if (!bBusy) {
        m_Job.swap(job);
        m_bJobPending = true;
    }
    (void)m_JobMutex.Unlock();
    if (bBusy) {
        return false;
    }
    if (Start()) {
        return true;
    }
    // A run still pending from before may have taken the job meanwhile; it
    // runs then, and the start counts as accepted.
    std::function<void()> refused;
    (void)m_JobMutex.Lock();
    const bool bTaken = !m_bJobPending;
    if (!bTaken) {
        refused.swap(m_Job);
        m_bJobPending = false;
    }
    (void)m_JobMutex.Unlock();
    return bTaken;
}

void CAprFunctionThread::Run() {
    std::function<void()> job;
    (void)m_JobMutex.Lock();
    job.swap(m_Job);
    m_bJobPending = false;
    (void)m_JobMutex.Unlock();
    if (job) {
        job();
    }
}

CAprPooledThread* CAprFunctionThread::Clone() {
    return new CAprFunctionThread(GetExitCondition());
}
