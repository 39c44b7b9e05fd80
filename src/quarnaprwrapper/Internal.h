// Internal helpers shared by the implementation files: the assertion macro
// and the start-up guard. Not installed.
#ifndef QUARNAPRWRAPPER_INTERNAL_H
#define QUARNAPRWRAPPER_INTERNAL_H

#include "QuarnAprWrapper.h"

namespace quarnapr_detail {

// Hands a failed precondition to the current assertion handler.
void ReportAssert(const char* pszExpr, const char* pszFile, int nLine);

// The start-up guard: nothing when CApr::InitOK(); otherwise a CApr is created
// on the heap and kept for the rest of the process. Throws what CApr() throws.
void RunStartupGuard();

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

// Creates a condition variable in pPool into pCond; a failure throws
// CAprLock::CInitError with APR's status.
void CreateCondition(apr_thread_cond_t*& pCond, apr_pool_t* pPool);

// The link through which a pool object forgets the APR objects it uses when
// the pool that holds them goes (see CAprPoolObject in the public header).
// The link is an APR clean-up on that pool; when it runs, the object's
// _ForgetAprObjects clears the handles. An object is linked to one pool at a
// time, exactly while it holds handles to APR objects in it.
//
// Links to one pool may be made and withdrawn on several threads at once
// (copies of one lock made and destroyed on different threads): they are
// serialised by one mutex of the library. The clean-up itself runs on the
// thread that destroys the pool, while no other thread uses the objects.
struct PoolLink {
    // Links object to pPool, where its APR objects now live, withdrawing an
    // earlier link to another pool; a null pPool only withdraws.
    static void To(CAprPoolObject& object, apr_pool_t* pPool);
    // Links object to the pool that source is linked to: for a copy that
    // shares source's APR objects.
    static void Like(CAprPoolObject& object, const CAprPoolObject& source);
    // Withdraws the object's link, if any: it lets go of its APR objects.
    static void Drop(CAprPoolObject& object);

private:
    static void Relink(CAprPoolObject& object, apr_pool_t* pPool);
    static apr_status_t Forget(void* pData);
};

// Milliseconds at the interface to APR's microseconds, in 64 bits. The count
// is an unsigned 32-bit one; where unsigned long is wider, a count beyond
// 4294967295 counts as 4294967295, so a long duration never shrinks to a
// short one (2^32 ms cut to its low 32 bits would be 0).
inline apr_interval_time_t MillisToInterval(unsigned long ulMilliseconds) {
    const unsigned long ulMax = 0xFFFFFFFFUL;
    return static_cast<apr_interval_time_t>(ulMilliseconds < ulMax ? ulMilliseconds : ulMax) * 1000;
}

}  // namespace quarnapr_detail

// Reports the expression text exactly as written when expr is false; the
// caller then continues as its contract says.
#define QUARNAPR_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::quarnapr_detail::ReportAssert(#expr, __FILE__, __LINE__))

#endif  // QUARNAPRWRAPPER_INTERNAL_H
