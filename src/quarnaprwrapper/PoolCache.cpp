// The sub-pools kept for reuse by each thread: the rare steps; see
// PoolCache.h.

#include "PoolCache.h"

#include <mutex>

namespace quarnapr_detail {
namespace pool_cache {

QUARNAPR_THREAD_RECORD KeptPools t_kept;
std::atomic<unsigned> g_uGeneration{1};

namespace {

// Held by InvalidateAll and by a thread that destroys its kept pools at its
// end.
std::mutex g_EndMutex;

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

}  // namespace

apr_status_t CreateSubPool(apr_pool_t** ppPool, apr_pool_t* pGlobal) {
    return apr_pool_create_ex(ppPool, pGlobal, nullptr, nullptr);
}

void KeepFirst(KeptPools& kept, apr_pool_t* pPool) {
    t_reaper.bArmed = true;
    kept.bReaperArmed = true;
    kept.apPools[kept.nCount++] = pPool;
}

}  // namespace pool_cache

void InvalidateAll() {
    std::lock_guard<std::mutex> lock(pool_cache::g_EndMutex);
    pool_cache::g_uGeneration.fetch_add(1);
}

}  // namespace quarnapr_detail
