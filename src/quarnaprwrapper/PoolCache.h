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
//   function that a new child of the global pool gets.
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
// exports nothing for it; pools kept before stay kept until it answers 0.
//
// Threads: AcquireSubPool and ReleaseSubPool may run on any threads at once;
// each works on the calling thread's pools. InvalidateAll is called by the
// thread that takes the library down, before the global pool is destroyed.
#ifndef QUARNAPRWRAPPER_POOLCACHE_H
#define QUARNAPRWRAPPER_POOLCACHE_H

#include "QuarnAprWrapper.h"

namespace quarnapr_detail {

// A sub-pool of CApr::GetPool() for a new pool object, into *ppPool. Answers
// APR_SUCCESS, or the status of the failed apr_pool_create_ex (*ppPool is then
// not to be used).
apr_status_t AcquireSubPool(apr_pool_t** ppPool);

// Gives back a sub-pool that its owner no longer needs; see above.
void ReleaseSubPool(apr_pool_t* pPool);

// The library is going down: every kept pool is void from now on.
void InvalidateAll();

}  // namespace quarnapr_detail

#endif  // QUARNAPRWRAPPER_POOLCACHE_H
