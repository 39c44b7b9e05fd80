// The sub-pools of pool objects, kept for reuse on the thread that released
// them. Not installed.
//
// Why. A sub-pool of the global pool is created and destroyed under the
// global allocator's mutex, so short-lived pool objects (a scoped guard, the
// guards inside an event) would serialise every thread. A pool that is
// cleared instead (apr_pool_clear) and kept does not touch the allocator as
// long as it stays within its first block.
//
// What a caller sees stays the same as with a pool created for each object:
// - AcquireSubPool answers a child of the current global pool that no live
//   object owns: a pool kept by the calling thread, or a new one.
// - ReleaseSubPool runs every clean-up registered on the pool and destroys the
//   pools made under it at once (apr_pool_clear does both). The pool is then
//   as a new one: no user data, no clean-up, no child, no tag, and the abort
//   function that a new child of the global pool gets. A pool that its owner
//   handed to nobody and used for nothing (PoolUse::kUnused) is as new
//   already and is kept without the clear.
// - Only pools released by their owner are kept. A pool destroyed from
//   outside (through GetPool, or with the global pool) is never released, so
//   it is never kept.
//
// Bounds. Each thread keeps at most a few pools; a pool released when its
// thread keeps as many already is destroyed. apr_pool_clear gives every block
// but the first back to the allocator, so a kept pool holds one block (the
// pool's own, 8 KiB by APR's default) however much it grew: APR answers no
// pool's size in its release builds, so this is the bound instead of a test
// of the pool's size.
//
// Lifetime. The pools that a thread keeps are destroyed when the thread ends
// (a thread_local destructor; with glibc, a dlclose of the library then waits
// for the ends of the threads that keep pools, as for any such destructor).
// When the library goes down, InvalidateAll makes every thread's kept pools
// void: they go with the global pool, and each thread forgets them (without
// destroying them) the next time it acquires or releases a pool, or when it
// ends; the count of shut-downs tells which start-up a kept pool belongs to,
// so no pool of an earlier start-up is ever handed out or destroyed twice. A
// thread's end and InvalidateAll exclude each other, so a thread that ends
// while the library goes down destroys its pools before the global pool goes
// or not at all. A pool released while the library is going down (by a
// clean-up that the global pool's destruction runs) is destroyed, not kept.
//
// fork(): the child has only the forking thread, with the pools that it kept;
// they are children of the child's copy of the global pool, so the child
// reuses them and destroys them as the parent would. The pools kept by the
// parent's other threads stay children of the global pool and go with it.
// A fork while another thread ends shares APR's own hazard there: that thread
// holds the global allocator's mutex too.
//
// Switching the reuse off. A program may define the C function
// QuarnAprPoolReuseOff (int, no parameters); while it answers non-zero, no
// pool is kept or taken again: every pool object creates its sub-pool and
// destroys it, so a failing apr_pool_create_ex is met by every new object and
// a memory checker sees each pool go with its owner. The test executables'
// fault seam does this while pool creation is armed. The library only refers
// to the function (a weak reference where the toolchain has them), so it
// exports nothing for it; pools kept before stay kept until it answers 0. On
// Windows the program exports the function, and the DLL looks it up in the
// program when it is loaded.
//
// Cost. Every pool object passes through AcquireSubPool and ReleaseSubPool,
// so their common steps are inline here and reach the thread's pools at a
// fixed offset from the thread pointer (a few dozen bytes of the static TLS
// block, which the loader also has to spare for a library opened with
// dlopen); the rare steps (a new pool, the first pool a thread keeps) are out
// of line in PoolCache.cpp.
//
// Threads: AcquireSubPool and ReleaseSubPool may run on any threads at once;
// each works on the calling thread's pools. InvalidateAll is called by the
// thread that takes the library down, before the global pool is destroyed.
#ifndef QUARNAPRWRAPPER_POOLCACHE_H
#define QUARNAPRWRAPPER_POOLCACHE_H

#include <atomic>

#include "Platform.h"
#include "QuarnAprWrapper.h"

namespace quarnapr_detail {

namespace pool_cache {

const int kPoolsPerThread = 4;

// A thread's kept pools and the number of the start-up under which they were
// kept. Trivially constructed and destroyed, so it stays usable until the
// thread is gone, also after the thread's end has destroyed its pools (then
// bEnded is set and nothing more is kept).
struct KeptPools {
    apr_pool_t* apPools[kPoolsPerThread];
    int nCount;
    unsigned uGeneration;
    bool bReaperArmed;
    bool bEnded;
};

// The record needs no construction, so GCC and Clang declare it with
// __thread: each use is then one access at a fixed offset from the thread
// pointer, without the test for a thread_local initialisation function that
// an extern thread_local carries.
#if defined(__GNUC__)
#define QUARNAPR_THREAD_RECORD __thread __attribute__((tls_model("initial-exec")))
#else
#define QUARNAPR_THREAD_RECORD thread_local
#endif

extern QUARNAPR_THREAD_RECORD KeptPools t_kept;

// The number of the current start-up: InvalidateAll counts one on.
extern std::atomic<unsigned> g_uGeneration;

// The thread's kept pools, emptied first when they belong to an earlier
// start-up: those went with its global pool.
inline KeptPools& Current() {
    KeptPools& kept = t_kept;
    const unsigned uGeneration = g_uGeneration.load(std::memory_order_acquire);
    if (kept.uGeneration != uGeneration) {
        kept.nCount = 0;
        kept.uGeneration = uGeneration;
    }
    return kept;
}

inline bool ReuseOn() {
    const quarnapr_platform::PoolReuseSwitch_t pfnSwitch = quarnapr_platform::kPoolReuseSwitch;
    return pfnSwitch == nullptr || pfnSwitch() == 0;
}

inline bool HasRoom(const KeptPools& kept) {
    return !kept.bEnded && kept.nCount < kPoolsPerThread;
}

// A new sub-pool of pGlobal.
apr_status_t CreateSubPool(apr_pool_t** ppPool, apr_pool_t* pGlobal);
// Keeps pPool, cleared, on a thread that has kept none before: arms the
// destruction of the thread's pools at its end.
void KeepFirst(KeptPools& kept, apr_pool_t* pPool);

}  // namespace pool_cache

// A sub-pool of pGlobal, which is CApr::GetPool(), for a new pool object,
// into *ppPool. Answers APR_SUCCESS, or the status of the failed
// apr_pool_create_ex (*ppPool is then not to be used).
inline apr_status_t AcquireSubPool(apr_pool_t** ppPool, apr_pool_t* pGlobal) {
    using namespace pool_cache;
    if (ReuseOn()) {
        KeptPools& kept = Current();
        if (kept.nCount > 0) {
            *ppPool = kept.apPools[--kept.nCount];
            return APR_SUCCESS;
        }
    }
    return CreateSubPool(ppPool, pGlobal);
}

// The number of the current start-up: a pool acquired under another one went
// with its global pool.
inline unsigned PoolGeneration() {
    return pool_cache::g_uGeneration.load(std::memory_order_acquire);
}

// Whether anyone but its owner had the pool: kUnused when the owner handed
// it to nobody and made nothing in it, so that it is as it was acquired.
enum class PoolUse { kUsed, kUnused };

// Gives back a sub-pool that its owner no longer needs; pGlobal is
// CApr::GetPool(), null while the global pool is being destroyed. See above.
inline void ReleaseSubPool(apr_pool_t* pPool, apr_pool_t* pGlobal, PoolUse use) {
    using namespace pool_cache;
    // A pool released by one of the clean-ups that the global pool's
    // destruction runs goes now, not into the keep.
    if (pGlobal == nullptr || !ReuseOn() || !HasRoom(Current())) {
        apr_pool_destroy(pPool);
        return;
    }
    if (use == PoolUse::kUsed) {
        // Runs the clean-ups (which may acquire and release pools
        // themselves), destroys the child pools, drops the user data and
        // gives back every block but the first.
        apr_pool_clear(pPool);
        apr_pool_tag(pPool, nullptr);
    }
    // The global pool's abort function may have changed since.
    apr_pool_abort_set(apr_pool_abort_get(pGlobal), pPool);
    // The clean-ups may have kept pools of their own meanwhile.
    KeptPools& kept = t_kept;
    if (!HasRoom(kept)) {
        apr_pool_destroy(pPool);
    } else if (!kept.bReaperArmed) {
        KeepFirst(kept, pPool);
    } else {
        kept.apPools[kept.nCount++] = pPool;
    }
}

// The library is going down: every kept pool is void from now on.
void InvalidateAll();

}  // namespace quarnapr_detail

#endif  // QUARNAPRWRAPPER_POOLCACHE_H
