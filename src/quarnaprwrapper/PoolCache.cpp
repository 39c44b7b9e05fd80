// The sub-pools kept for reuse by each thread; see PoolCache.h.

#include "PoolCache.h"

#include <atomic>
#include <mutex>

#include "Platform.h"

namespace quarnapr_detail {
namespace {

const int kPoolsPerThread = 4;

// The number of the current start-up: InvalidateAll counts one on. A thread's
// kept pools carry the number under which they were kept.
std::atomic<unsigned> g_uGeneration{1};
// Held by InvalidateAll and by a thread that destroys its kept pools at its
// end.
std::mutex g_EndMutex;

// Every pool object reaches its thread's kept pools twice, so they are
// reached the short way (a fixed offset from the thread pointer). That takes
// a few dozen bytes of the static TLS block, which the loader also has to
// spare for a library opened with dlopen.
#if defined(__GNUC__)
#define QUARNAPR_TLS_FIXED_OFFSET __attribute__((tls_model("initial-exec")))
#else
#define QUARNAPR_TLS_FIXED_OFFSET
#endif

// Trivially constructed and destroyed, so it stays usable until the thread is
// gone, also after the Reaper below has run.
struct KeptPools {
    apr_pool_t* apPools[kPoolsPerThread];
    int nCount;
    unsigned uGeneration;
    bool bReaperArmed;
    bool bEnded;
};
QUARNAPR_TLS_FIXED_OFFSET thread_local KeptPools t_kept;

// Destroys the thread's kept pools when the thread ends; from then on the
// thread keeps none.
struct Reaper {
    bool bArmed = false;
    ~Reaper() {
        KeptPools& kept = t_kept;
        kept.bEnded = true;
        std::lock_guard<std::mutex> lock(g_EndMutex);
        if (kept.uGeneration == g_uGeneration.load()) {
            while (kept.nCount > 0) {
                apr_pool_destroy(kept.apPools[--kept.nCount]);
            }
        }
        kept.nCount = 0;
    }
};
thread_local Reaper t_reaper;

// A thread's kept pools, emptied first when they belong to an earlier
// start-up: those went with its global pool.
KeptPools& Current(KeptPools& kept) {
    const unsigned uGeneration = g_uGeneration.load(std::memory_order_acquire);
    if (kept.uGeneration != uGeneration) {
        kept.nCount = 0;
        kept.uGeneration = uGeneration;
    }
    return kept;
}

bool ReuseOn() {
    return !quarnapr_platform::PoolReuseSwitchedOff();
}

bool HasRoom(const KeptPools& kept) {
    return !kept.bEnded && kept.nCount < kPoolsPerThread;
}

}  // namespace

apr_status_t AcquireSubPool(apr_pool_t** ppPool) {
    if (ReuseOn()) {
        KeptPools& kept = Current(t_kept);
        if (kept.nCount > 0) {
            *ppPool = kept.apPools[--kept.nCount];
            return APR_SUCCESS;
        }
    }
    return apr_pool_create_ex(ppPool, CApr::GetPool(), nullptr, nullptr);
}

void ReleaseSubPool(apr_pool_t* pPool) {
    KeptPools& kept = t_kept;
    // Null while the global pool is being destroyed: a pool released by one of
    // the clean-ups that this runs goes now, not into the keep.
    apr_pool_t* pGlobal = CApr::GetPool();
    if (!ReuseOn() || pGlobal == nullptr || !HasRoom(Current(kept))) {
        apr_pool_destroy(pPool);
        return;
    }
    // Runs the clean-ups (which may acquire and release pools themselves),
    // destroys the child pools, drops the user data and gives back every
    // block but the first.
    apr_pool_clear(pPool);
    apr_pool_abort_set(apr_pool_abort_get(pGlobal), pPool);
    apr_pool_tag(pPool, nullptr);
    if (!HasRoom(Current(kept))) {
        apr_pool_destroy(pPool);
        return;
    }
    if (!kept.bReaperArmed) {
        t_reaper.bArmed = true;
        kept.bReaperArmed = true;
    }
    kept.apPools[kept.nCount++] = pPool;
}

void InvalidateAll() {
    std::lock_guard<std::mutex> lock(g_EndMutex);
    g_uGeneration.fetch_add(1);
}

}  // namespace quarnapr_detail
