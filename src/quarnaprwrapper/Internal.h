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

// Runs create, an APR create call into pPool, the object's sub-pool. An
// object whose sub-pool went with the library after its pool part was built
// (the start-up guard then brought the library up anew) answers APR_ENOPOOL
// instead, so APR is never handed a null pool.
template <class TCreate>
apr_status_t CreateInPool(apr_pool_t* pPool, TCreate create) {
    return pPool != nullptr ? create() : APR_ENOPOOL;
}

// Creates a condition variable in pPool into pCond; a failure leaves pCond
// null and throws CAprLock::CInitError with APR's status.
void CreateCondition(apr_thread_cond_t*& pCond, apr_pool_t* pPool);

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
