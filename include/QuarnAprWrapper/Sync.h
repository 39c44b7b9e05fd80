// QuarnAprWrapper/Sync.h - synchronisation: the locks, the scoped guard, the
// condition and the event
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_SYNC_H
#define QUARNAPRWRAPPER_SYNC_H

#include "Config.h"
#include "Error.h"
#include "Runtime.h"

#include <apr_errno.h>
#include <apr_proc_mutex.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_rwlock.h>

#include <atomic>

// CAprLock: the one interface of the library's three kinds of lock -
// CAprThreadMutex (threads of one process), CAprProcMutex (processes) and
// CAprRwLock (shared and exclusive holds) - so that code handed a CAprLock&,
// such as the scoped guard CAprMutexLock, works with every kind.
//
// Operations. Each kind implements the operations that fit it; the others
// keep this interface's default, which throws CAprLock::CLockTypeUnsupport
// and leaves the lock as it was. A lock operation on a lock without an APR
// object throws the kind's CInitError with status 0 and calls no APR
// function. Otherwise the operations answer true exactly when APR answered
// APR_SUCCESS; an APR failure, and for the Try forms a lock held elsewhere,
// answer false and leave the object unchanged. The answers of the Try forms
// say whether the lock is now held, so they are [[nodiscard]]: a program that
// ignores one does not compile cleanly.
//
// Ownership. A lock built by its creating constructor owns its APR lock
// (m_bCopy false) and destroys it; a lock made by copying or assignment
// shares the source's APR lock without owning it (m_bCopy true). The APR
// lock lives in its owner's sub-pool: when that pool goes - the owner is
// destroyed, a caller destroys the pool through GetPool, the library goes
// down - the owner and every copy forget the lock at once and behave as
// locks without APR object from then on (see CAprPoolObject). An owner that
// is assigned destroys its lock while its pool stays, so its copies are not
// used between that assignment and the owner's destruction. Assigning a lock
// from one that already shares its APR lock (its own copy) changes nothing.
// Every lock, a copy included, owns one sub-pool of its own, which holds no
// part of a shared lock. There is no assignment through this interface: each
// kind assigns only from its own kind.
//
// Threads: the lock operations and InitOK may run on one object from any
// number of threads at once. Construction, assignment and destruction are
// not synchronised with anything using the object or a copy of it, nor is
// the destruction of the pool that holds the lock.
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprLock : public CAprPoolObject {
public:
    // Thrown by a constructor that cannot create its APR lock (m_nStatus is
    // APR's status) and by a lock operation on a lock without APR object
    // (m_nStatus 0).
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // Thrown by an operation that the kind of lock does not offer. It has no
    // status of its own: Status() answers APR_ENOTIMPL and what() "the lock
    // does not offer this operation".
    class CLockTypeUnsupport : public CAprError {
    public:
        CLockTypeUnsupport() : CAprError(APR_ENOTIMPL, "the lock does not offer this operation") {}
    };

    virtual ~CAprLock();
    CAprLock(const CAprLock&) = delete;
    CAprLock& operator=(const CAprLock&) = delete;

    // True when the object has an APR lock.
    virtual bool InitOK() const = 0;
    // Exclusive hold, blocking: thread and process mutex.
    virtual bool Lock() const QUARNAPR_ACQUIRE();
    // Exclusive hold only if it can be had at once: thread and process mutex.
    [[nodiscard]] virtual bool TryLock() const QUARNAPR_TRY_ACQUIRE(true);
    // Shared hold, blocking: reader-writer lock.
    virtual bool ReadLock() const QUARNAPR_ACQUIRE_SHARED();
    // Shared hold only if it can be had at once: reader-writer lock.
    [[nodiscard]] virtual bool TryReadLock() const QUARNAPR_TRY_ACQUIRE_SHARED(true);
    // Exclusive hold, blocking: reader-writer lock.
    virtual bool WriteLock() const QUARNAPR_ACQUIRE();
    // Exclusive hold only if it can be had at once: reader-writer lock.
    [[nodiscard]] virtual bool TryWriteLock() const QUARNAPR_TRY_ACQUIRE(true);
    // Releases the calling thread's hold, of whichever mode.
    virtual bool Unlock() const QUARNAPR_RELEASE_GENERIC() = 0;

protected:
    // bCopy: false for a lock that creates its own APR lock, true for one
    // that takes over another object's. Builds a sub-pool of its own.
    explicit CAprLock(bool bCopy);

    bool m_bCopy;
};

// CAprThreadMutex: an APR thread mutex (apr_thread_mutex_t) for the threads
// of one process; the mutex that the rest of the library builds on.
//
// nFlags goes to apr_thread_mutex_create unchanged: APR_THREAD_MUTEX_DEFAULT
// (0), APR_THREAD_MUTEX_NESTED (1) or APR_THREAD_MUTEX_UNNESTED (2, the
// default). Unless nested, a thread that holds the mutex does not lock it
// again; a nested mutex is unlocked as often as it was locked. The thread
// that holds the mutex releases it.
//
// Owns: its APR mutex, allocated from its own sub-pool (see CAprLock for
// copies). Assignment destroys the mutex that the target owned and makes the
// target share the source's; its sub-pool stays. Lock, TryLock and Unlock;
// ReadLock, TryReadLock, WriteLock and TryWriteLock throw
// CAprLock::CLockTypeUnsupport.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// apr_thread_mutex_create fails or the library cannot be brought up after the
// pool part was built. Threads: as CAprLock.
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprThreadMutex : public CAprLock {
public:
    explicit CAprThreadMutex(unsigned int nFlags = APR_THREAD_MUTEX_UNNESTED);
    CAprThreadMutex(const CAprThreadMutex& other);
    CAprThreadMutex& operator=(const CAprThreadMutex& other);
    ~CAprThreadMutex() override;

    bool InitOK() const override;
    bool Lock() const override QUARNAPR_ACQUIRE();
    [[nodiscard]] bool TryLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE();

private:
    // Hands m_pMutex to the condition waits.
    friend struct quarnapr_detail::Access;

    void _CleanUp();

    quarnapr_detail::Linked<apr_thread_mutex_t> m_pMutex;
    unsigned int m_nFlags;
};

namespace quarnapr_detail {
struct ProcLock;
}  // namespace quarnapr_detail

// CAprProcMutex: a mutex for processes as well as threads. What it is depends
// on the name that the constructor is given.
//
// A null name: APR's process mutex (apr_proc_mutex_t) made with APR's default
// mechanism (APR_LOCK_DEFAULT), shared by inheritance. On Linux that is a
// process-shared pthread mutex in anonymous shared memory: it excludes other
// threads as well as other processes, and a holder that dies is replaced by
// the next waiter (APR takes the mutex over as a robust mutex). Processes
// share it only by inheriting it - a child forked while the object exists
// locks the same mutex through its copy of the object; there is no operation
// for attaching to it otherwise. A forked child must not destroy the
// inherited object (it would destroy the parent's lock): it ends with _exit
// or exec. Elsewhere whom it excludes follows APR's default mechanism there.
//
// A name: one lock shared by every process of the user and every thread that
// makes a CAprProcMutex of that name - two objects of one name in one process
// exclude each other too - and released when a holder's process ends, however
// it ends (a killed holder's lock goes to a waiter). Any text is a name; a
// name that looks like a path (as APR's lock-file names do) names a lock like
// any other and creates nothing at that path.
//   On POSIX systems the lock is flock on a lock file of the user's: the
//   file <folder>/<64 lower-case hexadecimal digits of the SHA-256 digest of
//   the name>, in the folder <temporary folder>/quarnapr-<effective uid>,
//   where the temporary folder is $TMPDIR when that is an absolute path and
//   /tmp otherwise. The folder is made with mode 0700 and the file with mode
//   0600 (less the umask); the constructor refuses a folder that is a
//   symbolic link or no folder, belongs to another user, or lets others in
//   (mode bits beyond 0700), so no other user can plant or reach a lock of
//   the user's. Each owning object opens the file once (its own open file
//   description, closed on exec, so no program started afterwards holds the
//   lock) and keeps it open until it is destroyed or assigned; lock files
//   are never removed.
//   The limits: processes meet only where they see the same temporary folder
//   ($TMPDIR alike) and the same effective user; a lock file that someone
//   removes while it is in use splits the lock in two; on a network file
//   system (NFS) flock is emulated with byte-range locks, which do not
//   exclude two objects of one process from each other, so the folder
//   belongs on a local file system. A holder that forks shares its hold
//   with the child (the descriptor is copied): the lock is free again when
//   one of them unlocks it or when both have ended. A forked child makes its
//   own object of the name instead of using an inherited one (whose thread
//   mutex may look held in the child).
//   On Windows the name goes to APR, which makes it a kernel mutex that every
//   process naming it opens.
// A thread that holds the lock does not lock it again, through any object of
// that name (on Windows it would get it again through another object: a
// kernel mutex counts the holds of the thread that owns it); the thread that
// locked it unlocks it.
//
// Owns and shares as CAprLock says: a copy shares its owner's lock (for a
// name: its open file and its thread mutex). Lock, TryLock and Unlock;
// ReadLock, TryReadLock, WriteLock and TryWriteLock throw
// CAprLock::CLockTypeUnsupport. TryLock answers false at once when the lock
// is held, by another process or by another thread or object of this one.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// the lock cannot be made, or when the library cannot be brought up after the
// pool part was built. For a null name: apr_proc_mutex_create fails. For a
// name: the thread mutex cannot be made, or the lock folder or file cannot be
// made or opened, or is refused; on POSIX the status is the system's error -
// ENOTDIR for a symbolic link or a file in the folder's place, EACCES for
// another user's folder or one open to others, ELOOP for a symbolic link at
// the lock file's name. Only the constructor makes and opens the lock file:
// Lock, TryLock and Unlock never do, and answer false only when the lock is
// held (the Try form) or a lock call of APR's or the system's fails. Threads: as
// CAprLock. No child started by CAprProcess inherits a descriptor of a
// process mutex, not even while one is being made (see CAprProcess).
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprProcMutex : public CAprLock {
public:
    explicit CAprProcMutex(const char* pszName);
    CAprProcMutex(const CAprProcMutex& other);
    CAprProcMutex& operator=(const CAprProcMutex& other);
    ~CAprProcMutex() override;

    bool InitOK() const override;
    bool Lock() const override QUARNAPR_ACQUIRE();
    [[nodiscard]] bool TryLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE();

private:
    // What the object locks, in the pool that holds it (defined by the
    // library).
    quarnapr_detail::Linked<quarnapr_detail::ProcLock> m_pMutex;
};

// CAprRwLock: an APR reader-writer lock (apr_thread_rwlock_t) for the threads
// of one process: any number of shared holds or one exclusive hold. Each hold
// is released with its own Unlock.
//
// Owns and shares as CAprLock says. ReadLock, TryReadLock, WriteLock,
// TryWriteLock and Unlock; Lock and TryLock throw CAprLock::CLockTypeUnsupport,
// so a CAprMutexLock cannot be built on it.
//
// Fairness: the platform's lock decides who goes first. On POSIX systems (a
// pthread reader-writer lock, which prefers readers) a new ReadLock is
// granted while readers hold the lock even when a writer waits, so readers
// whose holds overlap can keep a WriteLock waiting for ever; callers who need
// writers to get their turn make their readers pause.
//
// Throws: the constructor throws CAprRwLock::CInitError with APR's status
// when apr_thread_rwlock_create fails or the library cannot be brought up
// after the pool part was built; a lock operation on a lock without APR
// object throws CAprRwLock::CInitError with status 0. Threads: as CAprLock.
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprRwLock : public CAprLock {
public:
    // The reader-writer lock's own error; m_nStatus as CAprLock::CInitError.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    CAprRwLock();
    CAprRwLock(const CAprRwLock& other);
    CAprRwLock& operator=(const CAprRwLock& other);
    ~CAprRwLock() override;

    bool InitOK() const override;
    bool ReadLock() const override QUARNAPR_ACQUIRE_SHARED();
    [[nodiscard]] bool TryReadLock() const override QUARNAPR_TRY_ACQUIRE_SHARED(true);
    bool WriteLock() const override QUARNAPR_ACQUIRE();
    [[nodiscard]] bool TryWriteLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE_GENERIC();

private:
    quarnapr_detail::Linked<apr_thread_rwlock_t> m_pRwLock;
};

// CAprMutexLock: holds a lock for the extent of a scope. The constructor
// takes the lock with its Lock and the destructor releases it, also when the
// scope is left by an exception. Works with every lock that offers Lock: the
// thread and the process mutex.
//
// The guard does not own the lock, which outlives it. A lock without APR
// object (InitOK false) is neither locked nor unlocked. The guard remembers
// whether its Lock succeeded and unlocks only then, so a failed Lock never
// leads to the release of a lock that the thread does not hold. The guard is
// a pool object that makes nothing in its pool, so it takes its sub-pool only
// when GetPool first asks for one (see CAprPoolObject); a guard that is never
// asked costs its Lock/Unlock pair and touches no pool, and needs neither a
// running library nor a pool to be had.
//
// Throws: CAprLock::CLockTypeUnsupport for a reader-writer lock (nothing is
// locked then), and what the lock's own Lock throws; its pool part throws
// nothing. Threads: built, asked for its pool and destroyed by the thread that
// holds the lock; a thread that holds a non-nested mutex does not build a
// guard on it. Neither copyable nor assignable. Destroyed before the library
// goes down.
class QUARNAPR_API QUARNAPR_SCOPED_CAPABILITY CAprMutexLock : public CAprPoolObject {
public:
    explicit CAprMutexLock(CAprLock& lock) QUARNAPR_ACQUIRE(lock);
    ~CAprMutexLock() override QUARNAPR_RELEASE();
    CAprMutexLock(const CAprMutexLock&) = delete;
    CAprMutexLock& operator=(const CAprMutexLock&) = delete;

    // True when the guard holds the lock: its Lock succeeded. False for a
    // lock without APR object and for a failed Lock; nothing is held then.
    bool Locked() const { return m_bLocked; }

private:
    CAprLock& m_Lock;
    bool m_bLocked;
};

// IProtectedOperation: a check that CAprCondition's waits run while their
// mutex is held, just before they wait. Execute answers true when the wait is
// to take place now and false when no wait is needed. Execute must not lock
// the condition's mutex again. Implemented by the callers of the waits.
class QUARNAPR_API IProtectedOperation {
public:
    IProtectedOperation() = default;
    IProtectedOperation(const IProtectedOperation&) = default;
    IProtectedOperation& operator=(const IProtectedOperation&) = default;
    virtual ~IProtectedOperation();

    virtual bool Execute() = 0;
};

// CAprCondition: an APR condition variable (apr_thread_cond_t), waited on
// together with a CAprThreadMutex and woken by Signal (one waiter) or
// Broadcast (every waiter).
//
// The waits:
//   Wait(mutex)                    locks the mutex, waits, unlocks
//   Wait_AlreadyInCS(mutex)        the caller holds the mutex before and after
//   Wait(mutex, op)                locks, runs op.Execute(), waits only if it
//                                  answered true, unlocks
//   Timedwait(mutex, ms)           as Wait(mutex), at most ms milliseconds;
//                                  true when woken, false on time-out or an
//                                  APR failure
//   Timedwait(mutex, ms, op)       as Wait(mutex, op) with a time-out; true
//                                  at once when op answered false
// Each waits once and does not loop: a wake-up may come without a Signal, so a
// caller that needs its state to hold tests it again. The protected operation
// runs once, before the wait, with the mutex held, and the mutex is not let
// go between that test and the start of the wait. The time-out is an unsigned
// count of milliseconds (up to about 49.7 days). 0 does not wait on the
// condition at all and answers at once: false, or true when the operation
// answered false (the mutex is still locked first, without bound, and the
// operation runs under it); a wake-up reaches only a thread asleep in the
// wait, so a wait of 0 never has one. Signal and
// Broadcast need not hold the mutex; one that finds no thread waiting is not
// kept for a later wait (but every Broadcast still reaches the pooled
// workers bound to this very object, see CAprPooledThread: the object counts
// its own Broadcasts, a copy and its source each their own, and neither a
// copy, an assignment nor the end of the owner changes an object's count).
//
// If Execute throws, the exception passes to the caller with the mutex still
// locked: the caller unlocks it.
//
// Owns: its APR condition, allocated from its own sub-pool. A copy (copy
// constructor or assignment) shares the source's condition without owning it;
// the copy has a sub-pool of its own. When the pool that holds the condition
// goes (the owner is destroyed, the pool is destroyed through GetPool, the
// library goes down), the owner and every copy forget it at once (see
// CAprPoolObject). An owner that is assigned destroys its condition while its
// pool stays, so its copies are not used between that assignment and the
// owner's destruction. Assignment destroys the condition that the target
// owned, except from a source that already shares it (a copy of the target),
// which changes nothing. A condition without APR condition does nothing: the
// waits neither lock the mutex nor run the operation, Timedwait answers
// false, and its destruction touches nothing of APR's.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// apr_thread_cond_create fails. The waits that lock the mutex
// pass on what its Lock throws (CAprLock::CInitError with status 0 for a
// mutex without APR mutex); nothing has waited then.
//
// Threads: any number of threads may wait, signal and broadcast at once.
// Construction, assignment and destruction are not synchronised with them;
// no thread waits while the owner is destroyed or assigned, or while the
// pool that holds the condition goes.
class QUARNAPR_API CAprCondition : public CAprPoolObject {
public:
    CAprCondition();
    CAprCondition(const CAprCondition& other);
    CAprCondition& operator=(const CAprCondition& other);
    ~CAprCondition() override;

    void Wait(CAprThreadMutex& mutex) QUARNAPR_EXCLUDES(mutex);
    void Wait_AlreadyInCS(CAprThreadMutex& mutex) QUARNAPR_REQUIRES(mutex);
    void Wait(CAprThreadMutex& mutex, IProtectedOperation& operation) QUARNAPR_EXCLUDES(mutex);
    bool Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds) QUARNAPR_EXCLUDES(mutex);
    bool Timedwait(CAprThreadMutex& mutex, unsigned long ulMilliseconds, IProtectedOperation& operation)
        QUARNAPR_EXCLUDES(mutex);
    void Signal();
    void Broadcast();

private:
    // Hands m_pCond and the count of Broadcasts to the pooled worker.
    friend struct quarnapr_detail::Access;

    void _CleanUp();

    bool m_bCopy;
    quarnapr_detail::Linked<apr_thread_cond_t> m_pCond;
    // The Broadcasts of this object (not of its copies or its source).
    std::atomic<apr_uint64_t> m_nBroadcasts;
};

// CAutoResetEvent: one thread waits until another sets the event. SetEvent
// wakes the thread that waits; when none waits it leaves the event set, and
// the next wait returns at once and resets it. A set is taken by one wait;
// sets that find the event already set are not counted. No SetEvent is lost,
// however it meets a waiter: set before the wait, during its start, or as
// its time-out expires.
//
//   state     event                      next state  effect
//   idle      SetEvent                   set         nobody is woken
//   set       SetEvent                   set         nothing: sets are not counted
//   set       Wait / Timedwait           idle        returns at once (true)
//   idle      Wait / Timedwait           waiting     the caller blocks
//   waiting   SetEvent                   idle        the waiter returns (true),
//                                                    even if its time-out expires
//                                                    meanwhile
//   waiting   time-out of Timedwait      idle        Timedwait answers false
//   waiting   wake-up without SetEvent   waiting     the waiter waits again (for
//                                                    what is left of its time-out)
//
// Wait returns and Timedwait answers true only for a real set: a set taken at
// once, or a SetEvent that claimed the waiter. A failed wait ends Wait, and
// Timedwait answers false for it.
//
// The time-out of Timedwait is an unsigned count of milliseconds (up to about
// 49.7 days). Timedwait(0) only looks: it takes a pending set (true) or
// answers false at once, without announcing itself or waiting on the
// condition. Timedwait answers false on time-out and on an APR failure of the
// wait.
//
// Owns: the condition, allocated from its own sub-pool, and two embedded
// thread mutexes (each with a sub-pool of its own); every locked step holds a
// scoped guard, which makes no pool. Neither copyable nor assignable.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// apr_thread_cond_create or the creation of a mutex fails. The operations
// throw nothing.
//
// Threads: any number of threads may call SetEvent; one thread at a time
// waits (the event tracks a single announced waiter, and a waiter whose
// announcement another waiter has withdrawn is not woken by a later
// SetEvent). Not destroyed while a thread is inside one of its operations,
// and its pool does not go then. An event whose pool has gone (destroyed
// through GetPool, or with the library) has forgotten its condition: Wait
// returns at once, Timedwait answers false, SetEvent does nothing, and its
// destruction touches nothing of APR's and builds no guard.
class QUARNAPR_API CAutoResetEvent : public CAprPoolObject {
public:
    CAutoResetEvent();
    ~CAutoResetEvent() override;
    CAutoResetEvent(const CAutoResetEvent&) = delete;
    CAutoResetEvent& operator=(const CAutoResetEvent&) = delete;

    void Wait();
    bool Timedwait(unsigned long ulMilliseconds);
    void SetEvent();

private:
    void _CleanUp();
    bool _IsSignaled() const QUARNAPR_REQUIRES(m_StateMutex);
    void _BeforeWaiting() QUARNAPR_REQUIRES(m_StateMutex);
    bool _AfterWaiting() QUARNAPR_REQUIRES(m_StateMutex);
    bool _Wait(bool bTimed, apr_interval_time_t nTimeout);

    CAprThreadMutex m_CondMutex;
    quarnapr_detail::Linked<apr_thread_cond_t> m_pCond;
    bool m_bWaiting QUARNAPR_GUARDED_BY(m_StateMutex);
    bool m_bSignaled QUARNAPR_GUARDED_BY(m_StateMutex);
    CAprThreadMutex m_StateMutex;
};

#endif  // QUARNAPRWRAPPER_SYNC_H
