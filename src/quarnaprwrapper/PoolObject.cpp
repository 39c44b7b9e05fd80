// The pool object: its sub-pool, the pools that each thread keeps for reuse,
// and the records linked to the pools that hold objects' APR objects (see
// PoolObject.h).

#include <atomic>
#include <mutex>

#include "Internal.h"
#include "Platform.h"

// ---- The pools each thread keeps ----
//
// Why. A sub-pool of the global pool is created and destroyed under the
// global allocator's mutex, so short-lived pool objects (a lock, a condition,
// the objects inside a worker) would serialise every thread. A pool that is
// cleared instead (apr_pool_clear) and kept does not touch the allocator as
// long as it stays within its first block. The benchmark rows of a mutex's
// construction and destruction on several threads show what it buys.
//
// What a caller sees stays the same as with a pool created for each object:
// - TakeSubPool answers a child of the current global pool that no live
//   object owns: a pool kept by the calling thread, or a new one.
// - GiveBackSubPool runs every clean-up registered on the pool and destroys
//   the pools made under it at once (apr_pool_clear does both). The pool is
//   then as a new one: no user data, no clean-up, no child, no tag, and the
//   abort function that a new child of the global pool gets.
// - Only pools released by their owner are kept. A pool destroyed from
//   outside (through GetPool, or with the global pool) is never released, so
//   it is never kept.
//
// Bounds. Each thread keeps at most KeptPools::kCapacity pools; a pool released
// when its thread keeps as many already is destroyed. apr_pool_clear gives
// every block but the first back to the allocator, so a kept pool holds one
// block (8 KiB by APR's default) however much it grew.
//
// Lifetime. The pools that a thread keeps are destroyed when the thread ends,
// through the platform's end-of-thread hook, which the module's unload
// withdraws: no end-of-thread code of the library stays registered, so the
// unload is never held up, and a thread that ends after it runs nothing of
// the library's. When the library goes down, InvalidateKeptPools makes every
// thread's kept pools void: they go with the global pool, and each thread
// forgets them (without destroying them) the next time it takes or gives back
// a pool, or when it ends; the count of shut-downs tells which start-up a
// kept pool belongs to. A thread's end and InvalidateKeptPools exclude each
// other, so a thread that ends while the library goes down destroys its pools
// before the global pool goes or not at all. A pool given back while the
// library is going down (by a clean-up that the global pool's destruction
// runs) is destroyed, not kept.
//
// fork(): the child has only the forking thread, with the pools it kept; they
// are children of the child's copy of the global pool, so the child reuses
// and destroys them as the parent would.
//
// Switching the reuse off. A program may define the C function
// QuarnAprPoolReuseOff (int, no parameters); while it answers non-zero, no
// pool is kept or taken again: every pool object creates its sub-pool and
// destroys it, so a failing apr_pool_create_ex is met by every new object and
// a memory checker sees each pool go with its owner. The test executables'
// fault seam does this while pool creation is armed.

namespace {

using quarnapr_platform::KeptPools;

// The number of the current start-up: InvalidateKeptPools counts one on.
std::atomic<unsigned> g_uGeneration{1};

// Held by InvalidateKeptPools and by a thread that destroys its kept pools at
// its end.
std::mutex g_EndMutex;

// The thread's kept pools, emptied first when they belong to an earlier
// start-up: those went with its global pool.
KeptPools& CurrentKeep() {
    KeptPools& kept = quarnapr_platform::ThreadKeep();
    const unsigned uGeneration = g_uGeneration.load(std::memory_order_acquire);
    if (kept.uGeneration != uGeneration && !kept.bEnded) {
        kept.nCount = 0;
        kept.uGeneration = uGeneration;
    }
    return kept;
}

bool ReuseOn() {
    const quarnapr_platform::PoolReuseSwitch_t pfnSwitch = quarnapr_platform::kPoolReuseSwitch;
    return pfnSwitch == nullptr || pfnSwitch() == 0;
}

bool HasRoom(const KeptPools& kept) {
    return !kept.bEnded && kept.nCount < KeptPools::kCapacity;
}

// The end of a thread that keeps pools: they are destroyed, and the thread
// keeps none from then on.
void DestroyKeptPools(KeptPools& kept) {
    kept.bEnded = true;
    std::lock_guard<std::mutex> lock(g_EndMutex);
    if (kept.uGeneration == g_uGeneration.load()) {
        while (kept.nCount > 0) {
            apr_pool_destroy(kept.apPools[--kept.nCount]);
        }
    }
    kept.nCount = 0;
}

// A sub-pool of pGlobal, which is quarnapr_detail::Access::GlobalPool(), for a new pool object,
// into *ppPool. Answers APR_SUCCESS, or the status of the failed
// apr_pool_create_ex.
apr_status_t TakeKeptOrNewPool(apr_pool_t** ppPool, apr_pool_t* pGlobal) {
    if (ReuseOn()) {
        KeptPools& kept = CurrentKeep();
        if (kept.nCount > 0) {
            *ppPool = kept.apPools[--kept.nCount];
            return APR_SUCCESS;
        }
    }
    return apr_pool_create_ex(ppPool, pGlobal, nullptr, nullptr);
}

// Gives back a sub-pool that its owner no longer needs; pGlobal is
// quarnapr_detail::Access::GlobalPool(), null while the global pool is being destroyed.
void GiveBackSubPool(apr_pool_t* pPool, apr_pool_t* pGlobal) {
    // A pool released by one of the clean-ups that the global pool's
    // destruction runs goes now, not into the keep. The thread's keep is
    // reached once (the row of a pool object's construction and destruction).
    KeptPools& kept = CurrentKeep();
    if (pGlobal == nullptr || !ReuseOn() || !HasRoom(kept)) {
        apr_pool_destroy(pPool);
        return;
    }
    // Runs the clean-ups (which may take and give back pools themselves),
    // destroys the child pools, drops the user data and gives back every
    // block but the first.
    apr_pool_clear(pPool);
    apr_pool_tag(pPool, nullptr);
    // The global pool's abort function may have changed since.
    apr_pool_abort_set(apr_pool_abort_get(pGlobal), pPool);
    // The clean-ups may have kept pools of their own meanwhile.
    if (!HasRoom(kept)) {
        apr_pool_destroy(pPool);
        return;
    }
    if (!kept.bEndArmed) {
        // Without the end-of-thread hook nothing would destroy the pool.
        if (!quarnapr_platform::ArmThreadEnd(&DestroyKeptPools)) {
            apr_pool_destroy(pPool);
            return;
        }
        kept.bEndArmed = true;
    }
    kept.apPools[kept.nCount++] = pPool;
}

// The pool part's sub-pool, after the start-up guard. Throws CApr::CInitError
// when no pool can be had.
apr_pool_t* TakeSubPool() {
    quarnapr_detail::RunStartupGuard();
    apr_pool_t* pPool = nullptr;
    const apr_status_t nStatus = TakeKeptOrNewPool(&pPool, quarnapr_detail::Access::GlobalPool());
    if (nStatus != APR_SUCCESS) {
        throw CApr::CInitError(nStatus);
    }
    return pPool;
}

}  // namespace

void quarnapr_detail::InvalidateKeptPools() {
    std::lock_guard<std::mutex> lock(g_EndMutex);
    g_uGeneration.fetch_add(1);
}

// ---- CAprPoolObject ----

// Runs when APR destroys or clears a pool that the object names.
apr_status_t quarnapr_detail::Access::ForgetSubPool(void* pData) {
    CAprPoolObject* pObject = static_cast<CAprPoolObject*>(pData);
    pObject->m_pSubPool = nullptr;
    pObject->m_bOwnsPool = false;
    return APR_SUCCESS;
}

CAprPoolObject::CAprPoolObject() {
    _Attach(TakeSubPool());
    m_bOwnsPool = true;
}

CAprPoolObject::CAprPoolObject(const CAprPoolObject& other) {
    _Attach(other.GetPool());
}

// A guard that was never asked for its pool names none: its destructor only
// tests (the rows of the scoped guard).
CAprPoolObject::~CAprPoolObject() {
    if (m_pSubPool != nullptr) {
        quarnapr_detail::Access::ReleaseSubPool(*this);
    }
}

void quarnapr_detail::Access::ReleaseSubPool(CAprPoolObject& object) {
    if (object.m_bOwnsPool) {
        // Giving the pool back runs the object's own clean-up with the others
        // (it only forgets the pool), so it is not withdrawn first.
        GiveBackSubPool(object.m_pSubPool, GlobalPool());
        return;
    }
    object._Detach();
}

// The first GetPool of a guard: its sub-pool is made now, as a child of the
// global pool, while the library is up; it never brings the library up. A
// pool that cannot be had leaves the guard without one for good.
apr_pool_t* CAprPoolObject::_MakePoolOnUse() const {
    m_bMakeOnUse = false;
    apr_pool_t* pPool = nullptr;
    if (quarnapr_detail::Access::LibraryUp() &&
        TakeKeptOrNewPool(&pPool, quarnapr_detail::Access::GlobalPool()) == APR_SUCCESS) {
        _Attach(pPool);
        m_bOwnsPool = true;
    }
    return m_pSubPool;
}

CAprPoolObject& CAprPoolObject::operator=(const CAprPoolObject& other) {
    if (this != &other && GetPool() != other.GetPool()) {
        _Detach();
        _Attach(other.GetPool());
    }
    return *this;
}

void CAprPoolObject::ReSetPool() {
    m_bMakeOnUse = false;
    _Detach();
}

void CAprPoolObject::_Attach(apr_pool_t* pPool) const {
    m_pSubPool = pPool;
    if (pPool != nullptr) {
        apr_pool_cleanup_register(pPool, const_cast<CAprPoolObject*>(this), quarnapr_detail::Access::ForgetSubPool,
                                  apr_pool_cleanup_null);
    }
}

void CAprPoolObject::_Detach() {
    if (m_pSubPool != nullptr) {
        apr_pool_cleanup_kill(m_pSubPool, this, quarnapr_detail::Access::ForgetSubPool);
    }
    m_pSubPool = nullptr;
    m_bOwnsPool = false;
}

// ---- Records linked to the pools that hold APR objects ----

namespace {

// Serialises the links to pools other than the object's own sub-pool.
std::mutex g_SharedLinkMutex;

}  // namespace

// Forget: the pool that holds the record's object goes; APR has taken the
// clean-up off it already.
apr_status_t quarnapr_detail::Access::ForgetRecord(void* pData) {
    LinkedHandle* pRecord = static_cast<LinkedHandle*>(pData);
    pRecord->m_pHandle = nullptr;
    pRecord->m_pPool = nullptr;
    return APR_SUCCESS;
}

void quarnapr_detail::Access::LinkRecord(LinkedHandle& record, void* pHandle, apr_pool_t* pPool) {
    apr_pool_cleanup_register(pPool, &record, &ForgetRecord, apr_pool_cleanup_null);
    record.m_pHandle = pHandle;
    record.m_pPool = pPool;
}

void* quarnapr_detail::Access::UnlinkRecord(LinkedHandle& record) {
    if (record.m_pPool != nullptr) {
        apr_pool_cleanup_kill(record.m_pPool, &record, &ForgetRecord);
    }
    void* pHandle = record.m_pHandle;
    record.m_pHandle = nullptr;
    record.m_pPool = nullptr;
    return pHandle;
}

// A record still linked when it goes was linked by a constructor that threw
// afterwards; its pool may be another object's, so the shared links' mutex
// is taken.
quarnapr_detail::LinkedHandle::~LinkedHandle() {
    if (m_pPool != nullptr) {
        (void)Unlink(*this, true);
    }
}

void quarnapr_detail::Link(LinkedHandle& record, void* pHandle, apr_pool_t* pPool, bool bShared) {
    std::unique_lock<std::mutex> lock(g_SharedLinkMutex, std::defer_lock);
    if (bShared) {
        lock.lock();
    }
    Access::LinkRecord(record, pHandle, pPool);
}

void* quarnapr_detail::Unlink(LinkedHandle& record, bool bShared) {
    std::unique_lock<std::mutex> lock(g_SharedLinkMutex, std::defer_lock);
    if (bShared) {
        lock.lock();
    }
    return Access::UnlinkRecord(record);
}

void quarnapr_detail::ShareRecord(LinkedHandle& record, const LinkedHandle& source) {
    std::lock_guard<std::mutex> lock(g_SharedLinkMutex);
    apr_pool_t* pPool = Access::RecordPool(source);
    if (pPool != nullptr) {
        Access::LinkRecord(record, source.Get(), pPool);
    }
}
