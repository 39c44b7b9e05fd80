// The pool object's lifetime in one place: the start-up guard, the sub-pool
// of every object, and the records through which objects keep their APR
// objects (quarnapr_detail::LinkedHandle, declared in Runtime.h). Not
// installed.
//
// The rule every class follows: an object owns a sub-pool, and its APR
// objects live in a pool - its own sub-pool, or, for a copy of a lock or a
// condition, its owner's. Each APR object is kept in a record linked to that
// pool by an APR clean-up; when the pool goes (destroyed, cleared, or with
// the global pool at the library's shut-down) the clean-up makes the record
// forget the object, and the class, which looks at its records only, then
// behaves as an object without APR objects. No class registers clean-ups
// itself.
//
// The steps of a record, one verb each:
//   Make         runs the creation of its APR object in a pool and links the
//                record to that pool; answers the creation's status, and
//                APR_ENOPOOL without any APR call when there is no pool.
//   MakeOrThrow  the constructors' form: runs the start-up guard, then Make,
//                and throws the class's error for any status but success.
//   Share        names the APR object of another record (a copy's), linked
//                to the pool that holds it.
//   Assign       the assignment's form: gives up the record's own object and
//                shares another record's instead; nothing when it names that
//                object already.
//   Release      unlinks the record, destroys the object when the record owns
//                it, and forgets it.
//   Drop         unlinks a record of the object's own sub-pool and forgets
//                its object without destroying it (APR destroyed it already,
//                or it is a failed load's record, which goes with the pool).
//   (Forget      the clean-up itself: the pool went, the record names
//                nothing.)
// A record owns its object unless it was filled by Share or Assign; the
// class says which when it releases, as it knows whether it is a copy. A
// record that is still linked when it is destroyed unlinks itself (a
// constructor that threw after Make), so no clean-up outlives its record.
//
// Threads. A record linked to its object's own sub-pool is made and released
// by the object's own construction and destruction, which nothing else runs
// alongside, so it takes no lock. A record linked to another object's pool
// (Share, Assign, the release of such a record) takes one mutex of the
// library, since copies of one owner may be made and destroyed on several
// threads at once and APR's clean-up list is not synchronised. The clean-up
// runs on the thread that destroys or clears the pool, while no other thread
// uses the object.
#ifndef QUARNAPRWRAPPER_POOLOBJECT_H
#define QUARNAPRWRAPPER_POOLOBJECT_H

#include <type_traits>

#include "Internal.h"

namespace quarnapr_detail {

// Creates the CApr of the start-up guard, on the heap, kept for the rest of
// the process. Throws what CApr() throws.
void BringLibraryUp();

// The start-up guard: nothing when the library is up (CApr::InitOK());
// otherwise BringLibraryUp.
inline void RunStartupGuard() {
    if (!Access::LibraryUp()) {
        BringLibraryUp();
    }
}

// The start-up guard for the constructors that convert its CApr::CInitError
// into their own exception type with the same status; std::bad_alloc passes.
// TError void leaves it unconverted.
template <class TError>
void RunStartupGuardAs() {
    if constexpr (std::is_void_v<TError>) {
        RunStartupGuard();
    } else {
        try {
            RunStartupGuard();
        } catch (const CApr::CInitError& e) {
            throw TError(e.m_nStatus);
        }
    }
}

// The library is going down: the pools that threads keep for reuse are void
// from now on (they go with the global pool).
void InvalidateKeptPools();

// The non-template half of the steps, in PoolObject.cpp. bShared: the pool is
// not the object's own sub-pool, so the mutex of shared links is taken.
void Link(LinkedHandle& record, void* pHandle, apr_pool_t* pPool, bool bShared);
// Unlinks and forgets the record; answers the handle it named.
void* Unlink(LinkedHandle& record, bool bShared);
// Links the empty record to source's object and pool.
void ShareRecord(LinkedHandle& record, const LinkedHandle& source);

// Make: pool is the object's own sub-pool; create(&pHandle) makes the APR
// object there. A handle that create leaves behind is linked even when it
// answers a failure (a failed load's record of the failure lives in the pool
// too).
template <class T, class TCreate>
apr_status_t Make(Linked<T>& record, apr_pool_t* pPool, TCreate create) {
    if (pPool == nullptr) {
        return APR_ENOPOOL;
    }
    T* pHandle = nullptr;
    const apr_status_t nStatus = create(&pHandle, pPool);
    if (pHandle != nullptr) {
        Link(record, pHandle, pPool, false);
    }
    return nStatus;
}

// MakeOrThrow: the start-up guard (converted into TGuardError unless void),
// then Make in the object's sub-pool; any status but success is thrown as
// TError. An object whose sub-pool went with the library after its pool part
// was built meets APR_ENOPOOL.
template <class TError, class TGuardError = void, class T, class TCreate>
void MakeOrThrow(Linked<T>& record, const CAprPoolObject& owner, TCreate create) {
    RunStartupGuardAs<TGuardError>();
    const apr_status_t nStatus = Make(record, owner.GetPool(), create);
    if (nStatus != APR_SUCCESS) {
        throw TError(nStatus);
    }
}

// Share: the record, empty so far, names source's object.
template <class T>
void Share(Linked<T>& record, const Linked<T>& source) {
    ShareRecord(record, source);
}

// Release: bOwned says whether the record owns its object; destroy's status
// is of no use.
template <class T>
void Release(Linked<T>& record, bool bOwned, apr_status_t (*pfnDestroy)(T*)) {
    T* pHandle = static_cast<T*>(Unlink(record, !bOwned));
    if (bOwned && pHandle != nullptr) {
        (void)pfnDestroy(pHandle);
    }
}

inline void Drop(LinkedHandle& record) {
    (void)Unlink(record, false);
}

// Assign: answers whether the record changed; bOwned as for Release. A
// shortage of memory in the link leaves the record as it was.
template <class T>
bool Assign(Linked<T>& record, bool bOwned, const Linked<T>& source, apr_status_t (*pfnDestroy)(T*)) {
    if (record.Get() == source.Get()) {
        return false;
    }
    Release(record, bOwned, pfnDestroy);
    Share(record, source);
    return true;
}

// Runs create, the APR call that makes an object's APR object that no
// record keeps (thread and process attributes: they are used only while the
// sub-pool that holds them is there), in pPool, the object's own sub-pool;
// answers APR_ENOPOOL without a call when there is none.
template <class TCreate>
apr_status_t CreateInPool(apr_pool_t* pPool, TCreate create) {
    return pPool != nullptr ? create() : APR_ENOPOOL;
}

// CreateInPool after the start-up guard, any status but success thrown as
// TError.
template <class TError, class TCreate>
void CreateInPoolOrThrow(const CAprPoolObject& owner, TCreate create) {
    RunStartupGuard();
    const apr_status_t nStatus = CreateInPool(owner.GetPool(), create);
    if (nStatus != APR_SUCCESS) {
        throw TError(nStatus);
    }
}

}  // namespace quarnapr_detail

#endif  // QUARNAPRWRAPPER_POOLOBJECT_H
