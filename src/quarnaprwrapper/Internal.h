// Internal helpers shared by the implementation files: the assertion macro,
// the module entry, the one access point to the classes' private parts
// (Access) and the small helpers of the classes' waits. The pool object's
// lifetime is in PoolObject.h. Not installed.
#ifndef QUARNAPRWRAPPER_INTERNAL_H
#define QUARNAPRWRAPPER_INTERNAL_H

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <typeinfo>

#include "QuarnAprWrapper.h"

#include <mutex>
#include <shared_mutex>

namespace quarnapr_detail {

// APR's text for nStatus (apr_strerror) into pszBuf of nSize bytes, without
// the white space that APR leaves at the end of some system messages (on
// Windows it turns their closing CR/LF into spaces); answers pszBuf.
const char* AprStatusText(apr_status_t nStatus, char* pszBuf, size_t nSize);

// Hands a failed precondition to the current assertion handler.
void ReportAssert(const char* pszExpr, const char* pszFile, int nLine);

// The module entry, run by the platform's loader hooks one at a time:
// ModuleAttach brings the library up and holds it until ModuleDetach; a
// failing start-up leaves the library down, for the start-up guard to bring
// up on first use, and does not fail the load.
void ModuleAttach();
void ModuleDetach();

// The one point through which the library's code reaches the private parts
// of its classes outside their own members: every class that has such a part
// befriends Access and nothing else of the library. It only hands the parts
// out; the rules for using them stay with the code that uses them.
struct Access {
    // CApr::InitOK and CApr::GetPool, read in place: every pool object's
    // construction and destruction reads them (the rows of a pool object's
    // and of a thread mutex's construction and destruction).
    static bool LibraryUp() { return CApr::m_ulRefCount > 0 && CApr::m_pPool != nullptr; }
    static apr_pool_t* GlobalPool() { return CApr::m_pPool; }

    // The APR mutex, for the condition waits of CAprCondition,
    // CAutoResetEvent and CAprPooledThread; null for a mutex without one.
    static apr_thread_mutex_t* Mutex(const CAprThreadMutex& mutex) { return mutex.m_pMutex.Get(); }
    // The APR condition, for the pooled worker's own waits; null for a
    // condition without one.
    static apr_thread_cond_t* Cond(const CAprCondition& cond) { return cond.m_pCond.Get(); }
    // The condition's count of Broadcasts (see CAprPooledThread).
    static apr_uint64_t Broadcasts(const CAprCondition& cond) { return cond.m_nBroadcasts.load(); }
    // The library's shut-down asks the worker to exit and wakes it (see
    // StopPooledWorkers).
    static void AskToExit(CAprPooledThread& worker);
    // Joins the worker's thread if it has ended.
    static void ReapIfEnded(CAprPooledThread& worker);

    // The pool part's clean-up on a pool that an object names: the object
    // forgets the pool, so it neither hands it out nor releases it again.
    static apr_status_t ForgetSubPool(void* pData);
    // The destructor's work for an object that still names a sub-pool.
    static void ReleaseSubPool(CAprPoolObject& object);

    // The records of APR objects (see PoolObject.h): the clean-up that
    // forgets, linking and unlinking, and the pool a record is linked to.
    static apr_status_t ForgetRecord(void* pData);
    static void LinkRecord(LinkedHandle& record, void* pHandle, apr_pool_t* pPool);
    static void* UnlinkRecord(LinkedHandle& record);
    static apr_pool_t* RecordPool(const LinkedHandle& record) { return record.m_pPool; }
};

// The short way to a plain thread mutex. For an object of exactly
// CAprThreadMutex (not of a class derived from it, which may lock otherwise)
// the library tests the handle and calls APR itself, which is what InitOK,
// Lock and Unlock of that class do, without their virtual calls. Answers the
// APR mutex of such an object, or null - for every other lock, and for a
// mutex without APR object - which the caller then uses through the
// interface. It saves the virtual calls of InitOK, Lock and Unlock: the
// scoped guard's rows measured 14 ns with it and 18.7 ns without. The
// condition's waits take the mutex through it too.
inline apr_thread_mutex_t* PlainMutexHandle(const CAprLock& lock) {
    return typeid(lock) == typeid(CAprThreadMutex) ? Access::Mutex(static_cast<const CAprThreadMutex&>(lock)) : nullptr;
}

// Lock and Unlock of a thread mutex, the same answers and exceptions as the
// object's own.
inline bool LockMutex(const CAprThreadMutex& mutex) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    apr_thread_mutex_t* pHandle = PlainMutexHandle(mutex);
    return pHandle != nullptr ? apr_thread_mutex_lock(pHandle) == APR_SUCCESS : mutex.Lock();
}

inline bool UnlockMutex(const CAprThreadMutex& mutex) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    apr_thread_mutex_t* pHandle = PlainMutexHandle(mutex);
    return pHandle != nullptr ? apr_thread_mutex_unlock(pHandle) == APR_SUCCESS : mutex.Unlock();
}

// Holds a thread mutex of the library's own (of exactly CAprThreadMutex, a
// member of a library object) for the extent of a scope while it has an APR
// mutex, and nothing once it has none (its pool went, with the library or
// from outside). The objects that go on working without APR objects take it
// for their short holds, so that they never throw for a lost mutex. It calls
// APR itself and throws nothing.
class QUARNAPR_SCOPED_CAPABILITY CHoldIfAlive {
public:
    explicit CHoldIfAlive(const CAprThreadMutex& mutex) QUARNAPR_ACQUIRE(mutex) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS
        : m_pHeld(Access::Mutex(mutex)) {
        if (m_pHeld != nullptr && apr_thread_mutex_lock(m_pHeld) != APR_SUCCESS) {
            m_pHeld = nullptr;
        }
    }
    ~CHoldIfAlive() QUARNAPR_RELEASE() QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        if (m_pHeld != nullptr) {
            (void)apr_thread_mutex_unlock(m_pHeld);
        }
    }
    CHoldIfAlive(const CHoldIfAlive&) = delete;
    CHoldIfAlive& operator=(const CHoldIfAlive&) = delete;

private:
    apr_thread_mutex_t* m_pHeld;
};

// Ends the calling APR thread with nExitCode (apr_thread_exit). Declared not
// to return, so that no caller's frame is left with its locals behind it: the
// compiler, and a sanitizer that poisons the stack, treat the call as the
// frame's end.
[[noreturn]] void EndThread(apr_thread_t* pThread, apr_status_t nExitCode);

// The library's shut-down, before the global pool goes: every pooled worker
// alive is asked to exit and woken, and the shut-down waits until each has
// ended or is inside its Run; one inside its Run ends when Run returns,
// without touching its APR objects again. Defined with the pooled worker.
void StopPooledWorkers();

// One wait on pCond with pMutex held: timed when nTimeout is given, without
// end otherwise. Answers APR's status (APR_TIMEUP for a time-out).
inline apr_status_t WaitOnCondition(apr_thread_cond_t* pCond, apr_thread_mutex_t* pMutex,
                                    std::optional<apr_interval_time_t> nTimeout = std::nullopt) {
    return nTimeout ? apr_thread_cond_timedwait(pCond, pMutex, *nTimeout) : apr_thread_cond_wait(pCond, pMutex);
}

// The gate between the library's starts of child processes and the APR calls
// that open a descriptor without close-on-exec on the library's behalf (the
// creation of APR's default process mutex opens /dev/zero for a moment). A
// child inherits every descriptor that is open without close-on-exec while
// it is started: the starts hold the gate shared, and such a call holds it
// exclusively until what it opened is closed or marked close-on-exec, so no
// child started by the library sees it. Descriptors that the caller opens
// are not gated. Made once and never destroyed, so that starts in the last
// moments of the process still find it.
inline std::shared_mutex& SpawnGate() {
    static std::shared_mutex* const s_pGate = new std::shared_mutex;
    return *s_pGate;
}

// An own copy of the C string pszText, allocated with new[]; throws
// std::bad_alloc.
inline char* CopyText(const char* pszText) {
    const size_t nLength = std::strlen(pszText);
    char* pszCopy = new char[nLength + 1];
    std::memcpy(pszCopy, pszText, nLength + 1);
    return pszCopy;
}

// Milliseconds at the interface to APR's microseconds, in 64 bits. The count
// is an unsigned 32-bit one; where unsigned long is wider, a count beyond
// 4294967295 counts as 4294967295, so a long duration never shrinks to a
// short one (2^32 ms cut to its low 32 bits would be 0).
inline apr_interval_time_t MillisToInterval(unsigned long ulMilliseconds) {
    const unsigned long ulMax = 0xFFFFFFFFUL;
    return static_cast<apr_interval_time_t>(ulMilliseconds < ulMax ? ulMilliseconds : ulMax) * 1000;
}

}  // namespace quarnapr_detail

// CAprThread's start gate, kept behind a pointer so that the public headers
// need no <mutex>; CAprThread and CAprPooledThread hold it while they create
// a thread.
struct CAprThread::StartGate {
    std::mutex mutex;
};

// Reports the expression text exactly as written when expr is false; the
// caller then continues as its contract says.
#define QUARNAPR_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::quarnapr_detail::ReportAssert(#expr, __FILE__, __LINE__))

// The pool object's lifetime, which builds on Access.
#include "PoolObject.h"

#endif  // QUARNAPRWRAPPER_INTERNAL_H
