// Internal helpers shared by the implementation files: the assertion macro,
// the start-up guard and the one access point to the classes' private parts
// (Access). Not installed.
#ifndef QUARNAPRWRAPPER_INTERNAL_H
#define QUARNAPRWRAPPER_INTERNAL_H

#include <atomic>
#include <cstring>
#include <new>
#include <optional>
#include <typeinfo>

#include "QuarnAprWrapper.h"

#include <mutex>

namespace quarnapr_detail {

// Hands a failed precondition to the current assertion handler.
void ReportAssert(const char* pszExpr, const char* pszFile, int nLine);

// The start-up guard: nothing when CApr::InitOK(); otherwise a CApr is created
// on the heap and kept for the rest of the process. Throws what CApr() throws.
void RunStartupGuard();

// The module entry, run by the platform's loader hooks one at a time:
// ModuleAttach brings the library up and holds it until ModuleDetach; a
// failing start-up leaves the library down, for the start-up guard to bring
// up on first use, and does not fail the load.
void ModuleAttach();
void ModuleDetach();

// The start-up guard for the constructors that convert its CApr::CInitError
// into their own exception type with the same status; std::bad_alloc passes.
template <class TError>
void RunStartupGuardAs() {
    try {
        RunStartupGuard();
    } catch (const CApr::CInitError& e) {
        throw TError(e.m_nStatus);
    }
}

// Runs create, the APR call (or the steps) that makes an object's APR
// objects in pPool, the object's own sub-pool, and answers its status. An
// object whose sub-pool has gone - above all one whose sub-pool went with the
// library after its pool part was built, the start-up guard then bringing the
// library up anew - answers APR_ENOPOOL instead, so APR is never handed a
// null pool.
template <class TCreate>
apr_status_t CreateInPool(apr_pool_t* pPool, TCreate create) {
    return pPool != nullptr ? create() : APR_ENOPOOL;
}

// What every constructor uses to make its APR objects: CreateInPool, and any
// status other than APR_SUCCESS (APR_ENOPOOL included) thrown as TError, the
// class's error.
template <class TError, class TCreate>
void CreateInPoolOrThrow(apr_pool_t* pPool, TCreate create) {
    const apr_status_t nStatus = CreateInPool(pPool, create);
    if (nStatus != APR_SUCCESS) {
        throw TError(nStatus);
    }
}

// The one point through which the library's code reaches the private parts
// of its classes outside their own members: every class that has such a part
// befriends Access and nothing else of the library. It only hands the parts
// out; the rules for using them stay with the code that uses them.
struct Access {
    // The APR mutex, for the condition waits of CAprCondition,
    // CAutoResetEvent and CAprPooledThread; null for a mutex without one.
    static apr_thread_mutex_t* Mutex(const CAprThreadMutex& mutex) { return mutex.m_pMutex; }
    // The APR condition, for the pooled worker's own waits; null for a
    // condition without one.
    static apr_thread_cond_t* Cond(const CAprCondition& cond) { return cond.m_pCond; }
    // The condition's count of Broadcasts (see CAprPooledThread).
    static apr_uint64_t Broadcasts(const CAprCondition& cond) { return BroadcastCount(cond).load(); }
    // The count in use, and the one kept in the condition's own storage,
    // made there by MakeOwnBroadcastCount.
    static std::atomic<apr_uint64_t>& BroadcastCount(const CAprCondition& cond) {
        return *static_cast<std::atomic<apr_uint64_t>*>(cond.m_pBroadcasts);
    }
    static std::atomic<apr_uint64_t>* MakeOwnBroadcastCount(CAprCondition& cond) {
        static_assert(
            sizeof(std::atomic<apr_uint64_t>) <= sizeof(cond.m_abBroadcasts) && alignof(std::atomic<apr_uint64_t>) <= 8,
            "the condition's storage holds the count");
        return new (cond.m_abBroadcasts) std::atomic<apr_uint64_t>(0);
    }
    static std::atomic<apr_uint64_t>* OwnBroadcastCount(CAprCondition& cond) {
        return std::launder(reinterpret_cast<std::atomic<apr_uint64_t>*>(cond.m_abBroadcasts));
    }

    // The pool part's record of its link (see PoolLink).
    typedef apr_status_t (*Forget_t)(void*);
    static apr_pool_t*& LinkPool(const CAprPoolObject& object) { return object.m_pLinkPool; }
    static Forget_t& LinkForget(const CAprPoolObject& object) { return object.m_pfnLinkForget; }
    // The APR clean-up of a pool that an object names: the object forgets
    // the pool, so it neither hands it out nor releases it again.
    static apr_status_t ForgetSubPool(void* pData);

    // What each class clears when the pool that holds its APR objects goes;
    // each is defined beside its class.
    static void Clear(CAprThreadMutex& object);
    static void Clear(CAprProcMutex& object);
    static void Clear(CAprRwLock& object);
    static void Clear(CAprCondition& object);
    static void Clear(CAutoResetEvent& object);
    static void Clear(CAprFolder& object);
    static void Clear(CAprMmap& object);
    static void Clear(CAprDso& object);
    static void Clear(CAprFileStream& object);
};

// The short way to a plain thread mutex. For an object of exactly
// CAprThreadMutex (not of a class derived from it, which may lock otherwise)
// the library tests the handle and calls APR itself, which is what InitOK,
// Lock and Unlock of that class do, without their virtual calls. Answers the
// APR mutex of such an object, or null - for every other lock, and for a
// mutex without APR object - which the caller then uses through the
// interface.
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

// The link through which an object forgets the APR objects it uses when the
// pool that holds them goes (see CAprPoolObject in the public header). The
// link is an APR clean-up on that pool with the object as its data; when it
// runs, Access::Clear for the object's class clears the handles. An object
// is linked to one pool at a time; the pool and the clean-up are recorded in
// the object's pool part, so that the link can be withdrawn whatever the
// object names as its own pool by then (ReSetPool). Every class that links
// withdraws its link before it lets go of its APR objects itself, and at the
// latest in its destructor.
//
// A link to the object's own sub-pool is made and withdrawn by the object's
// own construction and destruction, which nothing else runs alongside, so it
// takes no lock. A link to another pool (a copy of a lock or condition, linked
// to its owner's pool; a folder's listing pool) is made and withdrawn under
// one mutex of the library, since copies of one owner may be made and
// destroyed on several threads at once and APR's clean-up list is not
// synchronised. The clean-up itself runs on the thread that destroys or
// clears the pool, while no other thread uses the object.
struct PoolLink {
    // Links object to pPool, where its APR objects now live, in place of an
    // earlier link; a null pPool withdraws the link.
    template <class T>
    static void To(T& object, apr_pool_t* pPool) {
        Link(object, pPool, &Forget<T>);
    }
    // Links object to the pool that source is linked to: for a copy that
    // shares source's APR objects. Withdraws object's link when source has
    // none.
    template <class T>
    static void Like(T& object, const T& source) {
        Link(object, Access::LinkPool(source), &Forget<T>);
    }
    // Withdraws the link of pObject, if it has one.
    static void Drop(const CAprPoolObject* pObject);

private:
    template <class T>
    static apr_status_t Forget(void* pData) {
        CAprPoolObject* pObject = static_cast<CAprPoolObject*>(pData);
        Forgotten(*pObject);
        Access::Clear(*static_cast<T*>(pObject));
        return APR_SUCCESS;
    }
    static void Link(const CAprPoolObject& object, apr_pool_t* pPool, apr_status_t (*pfnForget)(void*));
    // The pool of object's link has gone, and with it the clean-up.
    static void Forgotten(const CAprPoolObject& object);
};

// Creation of an object that holds one APR handle in its own sub-pool, after
// the start-up guard: CreateInPoolOrThrow with create, which fills pHandle,
// and the handle made is linked to that pool.
template <class TError, class TOwner, class THandle, class TCreate>
void CreateLinked(TOwner& owner, THandle*& pHandle, TCreate create) {
    pHandle = nullptr;
    CreateInPoolOrThrow<TError>(owner.GetPool(), create);
    if (pHandle != nullptr) {
        PoolLink::To(owner, owner.GetPool());
    }
}

// An APR handle that an object owns (bCopy false) or shares with the object
// it was copied from (bCopy true). Destroys the handle if the object owns it
// (its status is of no use) and forgets it either way.
template <class THandle>
void DestroyOwned(bool bCopy, THandle*& pHandle, apr_status_t (*pfnDestroy)(THandle*)) {
    if (!bCopy && pHandle != nullptr) {
        (void)pfnDestroy(pHandle);
    }
    pHandle = nullptr;
}

// Lets go of the handle: withdraws the link to the pool that holds it, then
// DestroyOwned.
template <class THandle>
void ReleaseOwned(const CAprPoolObject& object, bool bCopy, THandle*& pHandle, apr_status_t (*pfnDestroy)(THandle*)) {
    PoolLink::Drop(&object);
    DestroyOwned(bCopy, pHandle, pfnDestroy);
}

// The assignment of a shared handle: the target gives up the handle it owned
// and shares the source's from then on, linked to the pool that holds it. Its
// sub-pool stays as it was. A source that already names the target's handle
// (a copy of the target) changes nothing, so the target never destroys the
// handle it is about to share; the answer is whether the handle changed. The
// link moves first, so that a shortage of memory leaves the target as it was.
template <class TObject, class THandle>
bool ShareFrom(TObject& object, bool& bCopy, THandle*& pHandle, const TObject& source, THandle* pSource,
               apr_status_t (*pfnDestroy)(THandle*)) {
    if (pHandle == pSource) {
        return false;
    }
    PoolLink::Like(object, source);
    DestroyOwned(bCopy, pHandle, pfnDestroy);
    bCopy = true;
    pHandle = pSource;
    return true;
}

// One wait on pCond with pMutex held: timed when nTimeout is given, without
// end otherwise. Answers APR's status (APR_TIMEUP for a time-out).
inline apr_status_t WaitOnCondition(apr_thread_cond_t* pCond, apr_thread_mutex_t* pMutex,
                                    std::optional<apr_interval_time_t> nTimeout = std::nullopt) {
    return nTimeout ? apr_thread_cond_timedwait(pCond, pMutex, *nTimeout) : apr_thread_cond_wait(pCond, pMutex);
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

#endif  // QUARNAPRWRAPPER_INTERNAL_H
