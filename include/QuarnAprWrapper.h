// QuarnAprWrapper.h - C++ classes over the Apache Portable Runtime (APR 1.x).
//
// This is the library's one public header. It declares every exported class,
// grouped by subsystem:
//
//   ---- Runtime core ----          CAprError, CApr, CAprPoolObject
//   ---- Synchronisation ----       CAprLock, CAprThreadMutex, CAprProcMutex,
//                                   CAprRwLock, CAprMutexLock, CAprCondition,
//                                   IProtectedOperation, CAutoResetEvent
//   ---- Execution ----             CAprRunnable, CAprThread, CAprProcess,
//                                   CAprPooledThread, CAprThreadsPool
//   ---- File system ----           CAprFile, CAprFolder, CAprMmap, CAprDso
//   ---- Identifiers and time ----  CAprUuid, CAprTime
//
// General rules that hold for every class unless its own comment says
// otherwise:
//
// * The library brings APR up itself. While the module is loaded it holds one
//   CApr instance, so the library is up from load to unload. Every object
//   that allocates from APR derives from CAprPoolObject and owns one APR
//   sub-pool of the global pool; destroying the object releases everything
//   it allocated. Objects of the library are to be destroyed before the
//   library goes down (for the module's own instance: before the module is
//   unloaded). One that outlives it has lost its APR objects with the global
//   pool: it behaves as an object without them, and its destruction touches
//   nothing of APR's and does not bring the library up again.
// * Operations answer true/false (true exactly when APR answered success) or
//   a value. Constructors that cannot obtain their APR resource throw a typed
//   exception by value that carries the APR status in its m_nStatus field;
//   every such type derives from CAprError and through it from
//   std::exception, whose what() names the failure. std::bad_alloc is thrown
//   when memory runs out.
// * Durations are milliseconds in an unsigned long count; APR receives the
//   count times 1000 microseconds, computed in 64 bits. The count is an
//   unsigned 32-bit one: where unsigned long is wider, a count beyond
//   4294967295 (about 49.7 days) counts as 4294967295. A time-out of 0 never
//   blocks on the wait itself.
// * Precondition violations are reported through CApr's assertion handler
//   (see CApr::SetAssertHandler) in every build type; the operation then
//   continues as its comment says.

#ifndef QUARNAPRWRAPPER_H
#define QUARNAPRWRAPPER_H

#include <apr.h>
#include <apr_dso.h>
#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_mmap.h>
#include <apr_pools.h>
#include <apr_proc_mutex.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <apr_thread_rwlock.h>
#include <apr_time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

// ---- Export macro ----
//
// QUARNAPR_API marks the exported classes. The library's own build defines
// QUARNAPRWRAPPER_BUILDING; consumers define nothing.
#if defined(_WIN32)
#if defined(QUARNAPRWRAPPER_BUILDING)
#define QUARNAPR_API __declspec(dllexport)
#else
#define QUARNAPR_API __declspec(dllimport)
#endif
#else
#define QUARNAPR_API __attribute__((visibility("default")))
#endif

// ---- Thread-safety annotations ----
//
// Under Clang these expand to its capability attributes, so code built with
// -Wthread-safety has its use of the library's locks checked at compile time.
// Elsewhere they expand to nothing.
#if defined(__clang__)
#define QUARNAPR_TSA(x) __attribute__((x))
#else
#define QUARNAPR_TSA(x)
#endif

#define QUARNAPR_CAPABILITY(x) QUARNAPR_TSA(capability(x))
#define QUARNAPR_SCOPED_CAPABILITY QUARNAPR_TSA(scoped_lockable)
#define QUARNAPR_GUARDED_BY(x) QUARNAPR_TSA(guarded_by(x))
#define QUARNAPR_PT_GUARDED_BY(x) QUARNAPR_TSA(pt_guarded_by(x))
#define QUARNAPR_ACQUIRE(...) QUARNAPR_TSA(acquire_capability(__VA_ARGS__))
#define QUARNAPR_ACQUIRE_SHARED(...) QUARNAPR_TSA(acquire_shared_capability(__VA_ARGS__))
#define QUARNAPR_TRY_ACQUIRE(...) QUARNAPR_TSA(try_acquire_capability(__VA_ARGS__))
#define QUARNAPR_TRY_ACQUIRE_SHARED(...) QUARNAPR_TSA(try_acquire_shared_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE(...) QUARNAPR_TSA(release_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE_SHARED(...) QUARNAPR_TSA(release_shared_capability(__VA_ARGS__))
#define QUARNAPR_RELEASE_GENERIC(...) QUARNAPR_TSA(release_generic_capability(__VA_ARGS__))
#define QUARNAPR_REQUIRES(...) QUARNAPR_TSA(requires_capability(__VA_ARGS__))
#define QUARNAPR_EXCLUDES(...) QUARNAPR_TSA(locks_excluded(__VA_ARGS__))
#define QUARNAPR_NO_THREAD_SAFETY_ANALYSIS QUARNAPR_TSA(no_thread_safety_analysis)

// ---- Runtime core ----

// Internal to the library: the link through which an object forgets the APR
// objects of a pool that goes (see CAprPoolObject). The classes that keep
// handles to APR objects grant it access to them.
namespace quarnapr_detail {
struct PoolLink;
}  // namespace quarnapr_detail

// CAprError: the base of every exception type of the library (each class's
// CInitError and CAprLock::CLockTypeUnsupport), so that a program can catch
// them all as one, or as std::exception, and print them:
//
//     try { CAprMmap map(pszName, nSize, CAprMmap::MODE_READONLY); ... }
//     catch (const CAprError& e) { std::fprintf(stderr, "%s\n", e.what()); }
//
// what() answers APR's text for the status (apr_strerror) and the status
// number, for instance "No such file or directory (APR status 2)". A status
// of 0, which the library throws for an operation refused before any APR
// call (a lock without APR object, a map without a file name), reads
// "refused before any APR call (APR status 0)". A type whose status is no
// APR error answers a fixed text instead: CAprLock::CLockTypeUnsupport and
// CAprUuid::CInitError. Status() answers the status given at construction;
// the derived types keep it in their m_nStatus field as well, where a catcher
// of the derived type reads it as before.
//
// The text is made by the constructor and kept inside the object, at most 127
// characters (a longer one is cut, the status number kept): copying allocates
// nothing and throws nothing. Neither making one nor what() needs the library
// up. The class and the derived types are exported with their type
// information, so a catch in the program matches what the library throws.
// Threads: what() and Status() only read and may run on several threads
// at once.
class QUARNAPR_API CAprError : public std::exception {
public:
    // what() is APR's text for nStatus with the number, as above.
    explicit CAprError(apr_status_t nStatus);
    // what() is pszText (cut to 127 characters); a null pszText counts as
    // none given, as in the form above.
    CAprError(apr_status_t nStatus, const char* pszText);
    ~CAprError() override;

    const char* what() const noexcept override;
    apr_status_t Status() const noexcept { return m_nErrorStatus; }

private:
    apr_status_t m_nErrorStatus;
    char m_szWhat[128];
};

// CApr: the library's lifetime, by reference count, plus process-wide
// services.
//
// Lifetime. The first CApr brings APR up (apr_initialize), creates the one
// global pool and the table of saved signal handlers; every further instance
// only counts. Destroying the last instance puts the saved signal handlers
// back (most recent first), destroys the global pool - and with it every
// sub-pool still alive, whose owners then answer a null GetPool - and calls
// apr_terminate. Destroying a CApr when the count is already 0 does nothing.
//
// Module instance. On ELF platforms the library creates one CApr when it is
// loaded (an ELF constructor) and destroys it when it is unloaded (an ELF
// destructor). If that start-up fails, no exception leaves the loader and the
// process is not disturbed: the library simply stays down, and the start-up
// guard that every pool object's constructor runs brings it up on first use.
// An instance that the start-up guard had to create is kept for the rest of
// the process.
//
// Throws: CApr() throws CApr::CInitError carrying APR's status when
// apr_initialize or the creation of the global pool fails (the count stays 0
// and the next CApr() tries again), and std::bad_alloc when the signal table
// cannot be allocated.
//
// Threads: CApr instances are created and destroyed by one thread at a time,
// and not while other threads use the library. InitOK and GetPool only read;
// while the library is held up they are safe from any thread. SigInstall is
// called by one thread at a time. SigBlock, SigUnblock, SigRaise, Sleep,
// GetCurrentThreadId, snprintf and vsnprintf keep no state, do not need the
// library to be up, and are safe from any thread.
class QUARNAPR_API CApr {
public:
    // Thrown when APR cannot be brought up; m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // The kind of a file-system entry: APR's apr_filetype_e, number for
    // number (single codes, not bit flags: 127 follows 7).
    enum CAprFileType_t {
        FILETYPE_NOFILE = APR_NOFILE,
        FILETYPE_REG = APR_REG,
        FILETYPE_DIR = APR_DIR,
        FILETYPE_CHR = APR_CHR,
        FILETYPE_BLK = APR_BLK,
        FILETYPE_PIPE = APR_PIPE,
        FILETYPE_LNK = APR_LNK,
        FILETYPE_SOCK = APR_SOCK,
        FILETYPE_UKNFILE = APR_UNKFILE
    };

    // One saved signal handler: the signal and the handler that was in force
    // before SigInstall replaced it, exactly as signal() answered it.
    struct SigTable {
        int nSignal;
        void (*pfnOldHandler)(int);
    };

    // Receives every failed precondition of the library: the expression text
    // (for instance "nSigNo >= 0"), the source file and the line. After the
    // handler returns, the operation continues as documented.
    typedef void (*AssertHandler_t)(const char* pszExpr, const char* pszFile, int nLine);

    // Installs pfnHandler (null restores the default handler, which writes
    // one line to stderr) and answers the previous handler. Safe from any
    // thread; the handler may be called on any thread.
    static AssertHandler_t SetAssertHandler(AssertHandler_t pfnHandler);

    CApr();
    virtual ~CApr();
    CApr(const CApr&) = delete;
    // Answers *this and changes nothing; the count is not touched.
    CApr& operator=(const CApr&);

    // APR's text for nStatus (apr_strerror), without the number, for the
    // answers that are only a status (CAprFolder::LastStatus): for instance
    // "No such file or directory" for APR_ENOENT, "Success" for APR_SUCCESS.
    // Needs no running library; safe from any thread. Throws std::bad_alloc.
    static std::string StatusText(apr_status_t nStatus);

    // True while the library is up: the count is above 0 and the global pool
    // exists.
    static bool InitOK();
    // The global pool; null while the library is down.
    static apr_pool_t* GetPool();

    // Installs pfnHandler for nSigNo with the platform's signal() and records
    // the previous handler in the table (as signal() answered it). Beside the
    // record the library keeps the signal's whole previous disposition - on
    // POSIX its sigaction, with the flags (SA_SIGINFO, SA_ONSTACK, ...) and
    // the mask - and the shut-down puts that back, not only the function. Does
    // nothing for a negative signal (assertion "nSigNo >= 0"), while the
    // library is down (assertion "m_pSigTable"), or once 10 handlers have been
    // recorded since the last start-up.
    static void SigInstall(int nSigNo, void (*pfnHandler)(int));
    // apr_signal_block / apr_signal_unblock; true on APR_SUCCESS.
    static bool SigBlock(int nSigNo);
    static bool SigUnblock(int nSigNo);
    // The standard raise(); its result is not passed on.
    static void SigRaise(int nSigNo);
    // Suspends the calling thread for ulMilliseconds (apr_sleep). A signal
    // that interrupts the sleep does not shorten it: the sleep resumes until
    // the whole duration has passed.
    static void Sleep(unsigned long ulMilliseconds);
    // The calling thread's identity: unique among the threads that live in
    // the process at the same time and the same on every call from one
    // thread - the kernel's thread id on Linux (gettid), the thread id on
    // Windows. A number may come again for a thread that starts after its
    // first holder has ended.
    static unsigned int GetCurrentThreadId();
    // apr_vsnprintf into a buffer of nLen bytes: APR's format language,
    // truncation and terminator; answers what apr_vsnprintf answers. A null
    // format is reported ("pszFormat") and formats as the empty one: only the
    // terminator is written (for nLen above 0) and the answer is 0.
    static int snprintf(char* pszBuf, size_t nLen, const char* pszFormat, ...);
    static int vsnprintf(char* pszBuf, size_t nLen, const char* pszFormat, va_list ap);

private:
    static void SigInit();
    static void SigRestore();
    static void SigSaveOldHandler(int nSigNo, void (*pfnHandler)(int));

    static apr_uint32_t m_ulRefCount;
    static int m_nEntry;
    static apr_pool_t* m_pPool;
    static SigTable* m_pSigTable;
};

// CAprPoolObject: base class that owns one APR sub-pool of the global pool.
//
// Ownership: the constructor runs the start-up guard (bringing the library up
// if nothing holds it up) and takes a sub-pool that no other live object
// owns: a new one, or one that an object destroyed earlier on the same thread
// gave back, cleared so that it is as a new one. Only that object releases
// it, in its destructor, which runs every clean-up registered on the pool and
// destroys every pool made under it; the thread keeps a few such pools for
// its next objects and destroys the rest, and its own when it ends. An object
// made by the copying constructor or by assignment names the source's
// sub-pool without owning it and never releases it. Every object that names a
// pool holds a clean-up registration of its own on it, so when the pool goes -
// released by its owner, destroyed by a caller through GetPool, or with the
// global pool at the library's shut-down - every object that named it answers
// a null GetPool afterwards and releases nothing. A pool destroyed from
// outside is never taken again.
// ReSetPool and assignment withdraw the registration from the pool that the
// object stops naming. Assignment does not destroy the target's former pool;
// it ends at the latest with the library's shut-down. Pool objects are to be
// destroyed before the library goes down: the APR objects that a derived
// class made in the pool end with it.
//
// Forgetting what went with a pool. The library's classes that keep handles
// to APR objects (the locks, CAprCondition, CAutoResetEvent, CAprMmap,
// CAprFolder, CAprDso) link the object to the one pool in which those APR
// objects live: their own sub-pool, or, for a copy of a lock or a condition,
// the owner's. When that pool goes - destroyed or cleared, by whoever: the
// owner's destruction, a caller through GetPool, the library's shut-down -
// the object forgets the handles at once, on the thread that destroys the
// pool, and from then on behaves exactly as an object without APR objects: it
// touches nothing of APR's again, also not when it is destroyed. ReSetPool
// and assignment of the pool part leave the link alone (the APR objects stay
// where they are); the object's destruction withdraws it first. The link is
// an APR clean-up on that pool, so whatever releases a pool only has to run
// its clean-ups (apr_pool_destroy or apr_pool_clear).
//
// Throws: CApr::CInitError with APR's status when the start-up guard or the
// sub-pool creation fails; std::bad_alloc.
//
// Threads: while the library is held up, distinct objects may be built and
// destroyed on any threads at once. An object whose start-up guard has to
// bring the library up creates a CApr, so it is built while no other thread
// uses the library. One object (and the objects sharing its pool) is not
// copied, assigned, reset or destroyed while another thread uses it.
class QUARNAPR_API CAprPoolObject {
public:
    CAprPoolObject();
    CAprPoolObject(const CAprPoolObject& other);
    virtual ~CAprPoolObject();
    CAprPoolObject& operator=(const CAprPoolObject& other);

    // Forgets the sub-pool without releasing it; it ends with the global pool.
    void ReSetPool();
    // The sub-pool the object names; null when it holds none.
    apr_pool_t* GetPool() const { return m_pSubPool; }

private:
    friend apr_status_t PoolObjectCleanup(void* pData);
    friend struct quarnapr_detail::PoolLink;
    void _Attach(apr_pool_t* pPool);
    void _Detach();

    apr_pool_t* m_pSubPool;
    bool m_bOwnsPool;
    // The library's record of the pool that holds the APR objects of a
    // derived class, and of the clean-up registered there.
    mutable apr_pool_t* m_pLinkPool;
    mutable apr_status_t (*m_pfnLinkForget)(void*);
};

// ---- Synchronisation ----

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
// answer false and leave the object unchanged.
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
// Creation. Should the library go down after a lock's pool part was built
// and its constructor's own start-up guard bring it up anew, the lock's
// sub-pool went with the old global pool: the constructor throws the kind's
// CInitError with APR_ENOPOOL and never hands APR a null pool. The same
// holds for CAprCondition and CAutoResetEvent with CAprLock::CInitError.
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
    virtual bool TryLock() const QUARNAPR_TRY_ACQUIRE(true);
    // Shared hold, blocking: reader-writer lock.
    virtual bool ReadLock() const QUARNAPR_ACQUIRE_SHARED();
    // Shared hold only if it can be had at once: reader-writer lock.
    virtual bool TryReadLock() const QUARNAPR_TRY_ACQUIRE_SHARED(true);
    // Exclusive hold, blocking: reader-writer lock.
    virtual bool WriteLock() const QUARNAPR_ACQUIRE();
    // Exclusive hold only if it can be had at once: reader-writer lock.
    virtual bool TryWriteLock() const QUARNAPR_TRY_ACQUIRE(true);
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
// pool part was built, CApr::CInitError when the pool part fails, and
// std::bad_alloc. Threads: as CAprLock.
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprThreadMutex : public CAprLock {
public:
    explicit CAprThreadMutex(unsigned int nFlags = APR_THREAD_MUTEX_UNNESTED);
    CAprThreadMutex(const CAprThreadMutex& other);
    CAprThreadMutex& operator=(const CAprThreadMutex& other);
    ~CAprThreadMutex() override;

    bool InitOK() const override;
    bool Lock() const override QUARNAPR_ACQUIRE();
    bool TryLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE();

private:
    // These hand m_pMutex to APR's condition waits.
    friend class CAprCondition;
    friend class CAutoResetEvent;
    friend class CAprPooledThread;
    // Clears the handle when the pool that holds the APR mutex goes.
    friend struct quarnapr_detail::PoolLink;

    void _CleanUp();

    apr_thread_mutex_t* m_pMutex;
    unsigned int m_nFlags;
};

// CAprProcMutex: an APR process mutex (apr_proc_mutex_t) made with APR's
// default mechanism (APR_LOCK_DEFAULT). Whom it excludes, and whether a
// holder may take it again, follow that mechanism: the process-shared pthread
// mutex of Linux excludes other threads as well as other processes, whereas
// the file-based mechanisms of some platforms (flock, fcntl) need not exclude
// threads of one process.
//
// The name. pszName goes to apr_proc_mutex_create unchanged (null included);
// the object keeps no pointer to it. What the name does follows the
// mechanism: where APR's default is file-based (flock, fcntl) it names the
// lock file, and on Windows it names the mutex, so processes meet through it.
// On Linux the default is a process-shared pthread mutex in anonymous shared
// memory: there the name is ignored, two objects made with one name are two
// unrelated locks, and processes share a lock only by inheriting it - a child
// forked while the object exists locks the same mutex through its copy of the
// object. The class has no operation for attaching to a lock in a child
// process. A forked child must not destroy the inherited object (it would
// destroy the parent's lock): it ends with _exit or exec.
//
// Owns and shares as CAprLock says. Lock, TryLock and Unlock; ReadLock,
// TryReadLock, WriteLock and TryWriteLock throw CAprLock::CLockTypeUnsupport.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// apr_proc_mutex_create fails or the library cannot be brought up after the
// pool part was built, CApr::CInitError when the pool part fails, and
// std::bad_alloc. Threads: as CAprLock.
class QUARNAPR_API QUARNAPR_CAPABILITY("mutex") CAprProcMutex : public CAprLock {
public:
    explicit CAprProcMutex(const char* pszName);
    CAprProcMutex(const CAprProcMutex& other);
    CAprProcMutex& operator=(const CAprProcMutex& other);
    ~CAprProcMutex() override;

    bool InitOK() const override;
    bool Lock() const override QUARNAPR_ACQUIRE();
    bool TryLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE();

private:
    // Clears the handle when the pool that holds the APR mutex goes.
    friend struct quarnapr_detail::PoolLink;

    apr_proc_mutex_t* m_pMutex;
};

// CAprRwLock: an APR reader-writer lock (apr_thread_rwlock_t) for the threads
// of one process: any number of shared holds or one exclusive hold. Each hold
// is released with its own Unlock.
//
// Owns and shares as CAprLock says. ReadLock, TryReadLock, WriteLock,
// TryWriteLock and Unlock; Lock and TryLock throw CAprLock::CLockTypeUnsupport,
// so a CAprMutexLock cannot be built on it.
//
// Throws: the constructor throws CAprRwLock::CInitError with APR's status
// when apr_thread_rwlock_create fails or the library cannot be brought up
// after the pool part was built, CApr::CInitError when the pool part fails,
// and std::bad_alloc; a lock operation on a lock without APR object throws
// CAprRwLock::CInitError with status 0. Threads: as CAprLock.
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
    bool TryReadLock() const override QUARNAPR_TRY_ACQUIRE_SHARED(true);
    bool WriteLock() const override QUARNAPR_ACQUIRE();
    bool TryWriteLock() const override QUARNAPR_TRY_ACQUIRE(true);
    bool Unlock() const override QUARNAPR_RELEASE_GENERIC();

private:
    // Clears the handle when the pool that holds the APR lock goes.
    friend struct quarnapr_detail::PoolLink;

    apr_thread_rwlock_t* m_pRwLock;
};

// CAprMutexLock: holds a lock for the extent of a scope. The constructor
// takes the lock with its Lock and the destructor releases it, also when the
// scope is left by an exception. Works with every lock that offers Lock: the
// thread and the process mutex.
//
// The guard does not own the lock, which outlives it. A lock without APR
// object (InitOK false) is neither locked nor unlocked. The guard remembers
// whether its Lock succeeded and unlocks only then, so a failed Lock never
// leads to the release of a lock that the thread does not hold. The guard
// owns a sub-pool, like every pool object, which makes it markedly dearer
// than a bare Lock/Unlock pair.
//
// Throws: CApr::CInitError with APR's status when its sub-pool cannot be
// made, CAprLock::CLockTypeUnsupport for a reader-writer lock; nothing is
// locked then. Threads: built and destroyed by the thread that holds the
// lock; a thread that holds a non-nested mutex does not build a guard on it.
// Neither copyable nor assignable. Destroyed before the library goes down.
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
// kept for a later wait (but every Broadcast is counted for the pooled
// workers bound to the condition, see CAprPooledThread).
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
// apr_thread_cond_create fails, CApr::CInitError when the library or the
// sub-pool cannot be had, and std::bad_alloc. The waits that lock the mutex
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
    // The pooled worker and the pool wait on and broadcast m_pCond.
    friend class CAprPooledThread;
    friend class CAprThreadsPool;
    // Clears the handle when the pool that holds the APR condition goes.
    friend struct quarnapr_detail::PoolLink;

    void _CleanUp();

    // The count of Broadcasts given through the owner or any of its copies,
    // which pooled workers bound to it compare (see CAprPooledThread).
    apr_uint64_t _Broadcasts() const { return m_pBroadcasts->load(); }

    bool m_bCopy;
    apr_thread_cond_t* m_pCond;
    // The owner's count; a copy points to its owner's.
    std::atomic<apr_uint64_t> m_nBroadcasts{0};
    std::atomic<apr_uint64_t>* m_pBroadcasts = &m_nBroadcasts;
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
// Arrangement. m_StateMutex guards the two flags: m_bWaiting (a waiter has
// announced itself) and m_bSignaled (a set is pending). m_CondMutex goes with
// the condition wait. A waiter takes m_CondMutex before it looks at
// m_bSignaled and keeps it, except while APR has it asleep, until it has
// withdrawn its announcement; it looks and announces in one hold of
// m_StateMutex. A SetEvent that finds a waiter announced takes m_CondMutex
// and then m_StateMutex, the one order used everywhere, so the waiter is
// certainly asleep in the wait when SetEvent claims it (clears m_bWaiting) and
// signals; a waiter that finds itself claimed after its wait answers true
// whatever the wait answered, and one that finds itself unclaimed after a
// successful wait stays announced and waits again, holding m_CondMutex
// between the two waits. A SetEvent that finds nobody announced only sets
// m_bSignaled. A wait that leaves by an exception has withdrawn its
// announcement first; a set that had claimed it stays pending for the next
// wait.
//
// Owns: the condition, allocated from its own sub-pool, and two embedded
// thread mutexes (each with a sub-pool of its own); every locked step builds a
// scoped guard, so each operation creates and destroys sub-pools. Neither
// copyable nor assignable.
//
// Throws: the constructor throws CAprLock::CInitError with APR's status when
// apr_thread_cond_create or the creation of a mutex fails, CApr::CInitError
// when a sub-pool cannot be had, and std::bad_alloc. Wait, Timedwait and
// SetEvent throw CApr::CInitError when a guard's sub-pool cannot be had.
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
    // Clears m_pCond when the event's sub-pool goes.
    friend struct quarnapr_detail::PoolLink;

    void _CleanUp();
    bool _IsSignaled() const QUARNAPR_REQUIRES(m_StateMutex);
    void _BeforeWaiting() QUARNAPR_REQUIRES(m_StateMutex);
    bool _AfterWaiting() QUARNAPR_REQUIRES(m_StateMutex);
    bool _Wait(bool bTimed, apr_interval_time_t nTimeout);

    CAprThreadMutex m_CondMutex;
    apr_thread_cond_t* m_pCond;
    bool m_bWaiting QUARNAPR_GUARDED_BY(m_StateMutex);
    bool m_bSignaled QUARNAPR_GUARDED_BY(m_StateMutex);
    CAprThreadMutex m_StateMutex;
};

// ---- Execution ----

// CAprRunnable: the base of everything that is started and later waited for:
// threads (CAprThread, and through it the pooled worker CAprPooledThread) and
// child processes (CAprProcess).
//
// Start and StartDetach hand over to the subclass's StartRunning (false:
// joinable, true: detached) and answer what it answers. The run state
// m_nState is
//   0  not started;
//   1  started and joinable (for a pooled worker: its thread is alive);
//   2  ended: the thread has taken its exit, a Join succeeded, or the
//      runnable was started detached.
// The exit code is 0 at construction; a thread's Run sets it with
// ExitCode(int), CAprProcess::Join stores the child's there. The base's Join
// answers false and its Exit does nothing.
//
// Neither copyable nor assignable: two objects would release the same
// thread, child record and copied vectors.
//
// Threads: the state and the exit code are atomic, so they may be read on any
// thread while the runnable's own thread changes them. Every runnable owns one
// sub-pool, from which its APR objects are allocated, and is destroyed before
// the library goes down.
class QUARNAPR_API CAprRunnable : public CAprPoolObject {
public:
    ~CAprRunnable() override;
    CAprRunnable(const CAprRunnable&) = delete;
    CAprRunnable& operator=(const CAprRunnable&) = delete;

    // StartRunning(false) and StartRunning(true).
    bool Start();
    bool StartDetach();
    virtual bool Join();
    int ExitCode() const;
    void ExitCode(int nExitCode);

protected:
    // nState is the initial run state; the library's classes pass 0.
    explicit CAprRunnable(int nState);

    virtual bool StartRunning(bool bDetach) = 0;
    virtual void Run() = 0;
    virtual void Exit();

    std::atomic<int> m_nState;
    std::atomic<int> m_nExitCode;
};

// CAprThread: an abstract APR thread. A subclass supplies Run, the thread's
// body; it may override Join and Exit (an override of Exit ends by calling
// CAprThread::Exit, which is what ends the thread).
//
// The constructor creates the thread attributes in the object's sub-pool with
// a stack of nStackSize bytes; 0 keeps APR's default size and makes no
// stack-size call. Start creates the APR thread, which runs Run and then
// Exit; Exit sets the state to 2, clears m_pThread and ends the thread with
// the exit code as its APR exit status. One object runs one thread at most:
//   state 0    Start -> 1, true;  StartDetach -> 2, true
//   state 1    the thread reaches Exit -> 2;  Join waits for it -> 2, true
//   state 1/2  Start, StartDetach -> false, nothing happens
// A failed detach is not reported: StartDetach answers true, the state stays
// 0 and the thread runs on, joinable; no further start is taken, since the
// object has its thread. Join answers false at once unless the state is 1 and
// the thread has not yet taken its exit, so a Join that comes after the
// thread ended answers false; a failed apr_thread_join answers false and
// changes nothing. Concurrent Joins: one waits, the others answer false.
//
// Reaping: a joinable thread that was never joined (it ended before Join, or
// nobody joined it) is joined by the destructor, so no thread outlives the
// object unreaped. The destructor therefore waits for a joinable thread that
// is still running.
//
// Lifetime: the thread uses the object, its subclass part included, until
// its exit step is over: after Run returns, the thread calls the virtual
// Exit, which sets the state to 2 and ends the thread. So a started object is
// destroyed only after Join has answered true (the safe way: Start, Join,
// then destroy), or after the state has become 2 (the destructor then reaps
// the thread). Anything that Run itself does last, such as setting a flag
// of the caller's, comes before the exit step: destroying the object on such
// a sign races with the exit step's call of Exit on the subclass. This
// class's destructor runs after the subclass's, too late to wait for either.
// Run must not throw.
//
// Detached threads and the end of the process: nothing tells the caller when
// a detached thread has finished with its object, so keep that object alive
// for good. The APR thread record, and the pool that APR makes for the
// thread, live in a pool of the object's own that is no part of the global
// pool (it hangs from a root of the library's own that is never destroyed)
// and that only the object's destructor releases: neither the library's
// shut-down nor apr_terminate touches them. So the process may exit, and the
// library may go down, while the thread of an object kept alive is still
// ending (its Run has returned). Not safe: a Run that still uses objects of
// the library when the library goes down (they go with it), and unloading
// the module while a thread of the library may still execute, since its code
// goes with the module (Join the joinable threads first).
//
// Throws: the constructor throws CAprThread::CInitError with APR's status
// when apr_threadattr_create or apr_threadattr_stacksize_set fails (for
// instance a stack size below the platform's minimum), with APR_ENOPOOL when
// the library went down while the object was built (its sub-pool went with
// it; APR is never handed a null pool), CApr::CInitError when the library or
// the sub-pool cannot be had, and std::bad_alloc. Start and
// StartDetach throw CAprThread::CInitError with APR's status when
// apr_thread_create fails; the state stays 0 and a later start may try again.
//
// Threads: Start, StartDetach, Join and the state may be used from any
// thread.
class QUARNAPR_API CAprThread : public CAprRunnable {
public:
    // Thrown when the thread attributes or the thread cannot be created;
    // m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    ~CAprThread() override;

    bool Join() override;

protected:
    explicit CAprThread(size_t nStackSize = 0);

    bool StartRunning(bool bDetach) override;
    void Exit() override;

    // The thread's body on the new thread: Run, then Exit.
    static void DummyFunc(apr_thread_t* pThread, CAprThread* pThis);

    // The running thread; null before the start and once it took its exit.
    std::atomic<apr_thread_t*> m_pThread;
    apr_threadattr_t* m_pThreadAttr;

private:
    friend class CAprPooledThread;

    static void* APR_THREAD_FUNC _ThreadMain(apr_thread_t* pThread, void* pData);
    // Creates m_pThreadAttr in the object's sub-pool.
    apr_status_t _CreateAttr();
    apr_status_t _CreateThread(apr_thread_start_t pfnEntry);
    void _PassStartGate();
    // Sets the state to 2 and takes the handle: the thread's exit step.
    apr_thread_t* _TakeHandle();
    void _Reap();

    // Held while a thread is created and its handle and state published; the
    // new thread passes it before it does anything else.
    std::mutex m_StartMutex;
    // The joinable thread that has not been joined yet.
    std::atomic<apr_thread_t*> m_pJoinHandle;
    // Holds the APR thread record, outside the global pool; made by the
    // start, released by the destructor.
    apr_pool_t* m_pRecordPool;
};

// CAprProcess: starts a program as a child process, waits for it and reads
// its exit code.
//
// The path is executed as given, with no shell and no search of PATH, with
// the argument vector ppszArgs (null-terminated, the program's name
// conventionally first) and the environment vector ppszEnv (null-terminated
// "NAME=value" entries). The object copies the path and both vectors at
// construction, so the caller's strings may go away at once. A null argument
// vector starts the program with no arguments, as an empty one (only the null
// entry) does; Linux since 5.18 gives such a program one empty argument. A
// null environment vector means that the child inherits the caller's
// environment; an empty one gives it an empty environment. No other
// attribute is set: the child shares the caller's standard streams and
// working folder.
//   state 0    Start -> 1, true;  StartDetach -> 2, true
//   state 1/2  Start, StartDetach -> false, nothing happens
// Join waits until the child has ended, stores its exit code (for a child
// ended by a signal, the signal's number), sets the state to 2 and answers
// true; a failed wait answers false and changes nothing. Join answers false at
// once when no child was started or the child has been waited for already. A
// child started detached is not kept for a wait, yet on POSIX it stays the
// caller's child, which nobody reaps unless Join is called: Join waits for it
// too. Without a program path (null) the start is not tried: Start and
// StartDetach answer false.
//
// Starting. On POSIX the child is started with posix_spawn, which shares the
// caller's memory until the program is executed: the cost of a start does
// not grow with the caller's size or with the number of its pool objects,
// and a failed exec comes back to Start. The child inherits every descriptor
// of the caller that is not close-on-exec (APR opens its own files
// close-on-exec), the caller's signal mask and ignored signals, with SIGCHLD
// at its default, as APR's own start gave it. On Windows the child is
// started with apr_proc_create and the object's process attributes, which
// elsewhere are only kept.
//
// Throws: the constructor throws CAprProcess::CInitError with APR's status
// when apr_procattr_create or apr_procattr_error_check_set fails (with
// APR_ENOPOOL when the library went down while the object was built),
// CApr::CInitError when the library or the sub-pool cannot be had, and
// std::bad_alloc. Start and StartDetach throw CAprProcess::CInitError when the
// child cannot be started, carrying the errno of the failure, the exec's
// included: a program that does not exist (ENOENT), cannot be executed
// (EACCES, also a folder), is in no executable format (ENOEXEC), or a script
// whose interpreter line names a missing program (ENOENT). No child is left
// behind; the state stays 0 and a later start may try again.
//
// Threads: the object holds no lock; one thread at a time uses it. The
// destructor neither waits for the child nor ends it.
class QUARNAPR_API CAprProcess : public CAprRunnable {
public:
    // Thrown when the process attributes or the child cannot be created;
    // m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    CAprProcess(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv);
    ~CAprProcess() override;

    bool Join() override;
    // True when the child that the last successful Join waited for was ended
    // by a signal (ExitCode is then the signal's number); false when it
    // exited by itself (ExitCode is its exit status), and before any such
    // Join. Always false on Windows.
    bool Signaled() const;

protected:
    bool StartRunning(bool bDetach) override;
    // Nothing: the work is the child program.
    void Run() override;

private:
    // Entries before the first null entry; the vector itself is not null.
    static size_t PtrPtrSize(const char* const* ppszVector);
    void InitParam(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv);
    void DestroyParam();

    apr_proc_t m_Proc;
    apr_procattr_t* m_pProcAttr;
    char* m_pszProgram;
    char** m_ppszArgs;
    char** m_ppszEnv;
    // m_Proc names a child that has not been waited for.
    bool m_bChild;
};

// CAprPooledThread: a worker thread that lives as long as its object and runs
// Run once for each run request. A subclass supplies Run (the work) and Clone
// (a new worker of the subclass's own class, built on GetExitCondition(),
// never null). No job data is passed: the caller hands the job to the
// subclass before it starts the worker.
//
// The constructor starts the worker thread at once. Its loop:
//   1. clear the reservation (and wake the callers that wait for a free
//      worker or for the pool's jobs, see CAprThreadsPool);
//   2. if no run request is pending and the exit has been asked for
//      (IsExitSig), call Exit: the thread ends;
//   3. wait up to 100 ms for a run request (as WaitRunSig(100)); none: go to 2;
//   4. mark itself busy, take the request, call Run, mark itself idle, go to 1.
// The thread runs before the subclass's constructor has finished and touches
// nothing of the subclass before its first run: start a worker only once it
// is fully built.
//
// Run requests. Start and StartDetach (alike here) answer false once the
// exit has been asked for or the thread has ended; otherwise they record a
// run request under m_RunMutex, signal the run condition and answer true. A
// request given while the worker is not waiting is kept, and its next
// WaitRunSig takes it at once. Step 2 looks under the same mutex, so the
// worker never ends with a request pending: a Start that answered true leads
// to a run, even when the exit comes right after it. Requests are not
// counted: all those given before the worker takes one (several Starts during
// a Run, say) make one run, since a worker holds one job at a time.
// WaitRunSig answers true exactly when it took a request; a wake-up without
// one is no request, and once the exit has been asked for it no longer waits.
//
// Exit requests. The exit of a worker is asked for by every Broadcast of its
// exit condition, whoever gives it (the pool's Exit, or the caller itself for
// workers it runs without a pool), and by the worker's destructor for that
// worker alone. The exit condition counts its Broadcasts (one count for the
// condition and its copies); each worker takes the count when it is
// constructed, and IsExitSig answers true as soon as the count has changed.
// So a Broadcast reaches every worker bound to the condition at that moment,
// whatever the worker is doing, and none is lost; a worker constructed after
// a Broadcast does not see it. IsExitSig takes no lock and never waits.
// WaitExitSig waits up to the given time for the same answer, on the exit
// condition under m_ExitMutex, in slices of at most 100 ms (a Broadcast holds
// no mutex of the worker's, so one given just as the wait begins is found
// when the slice ends). An idle worker waits for work, not on the exit
// condition: a Broadcast from elsewhere ends it when its 100 ms wait ends,
// the pool's Exit wakes it at once. A long Run may poll IsExitSig to stop
// early; Run is never interrupted, and the worker ends after it returns.
//
// Flags, for the pool: Idle() is false while Run executes, true otherwise
// (also once ended). Reserved() is true from construction until the loop has
// begun, and from a reservation by the pool until the run that follows has
// returned; a worker reserved and never started stays reserved. IsTerm() is
// true once the worker has taken its exit. The worker clears its reservation
// after it has marked itself idle, so a worker of a pool is started only by
// the caller that reserved it: after a run started without a reservation (or
// a second Start during a run) the pool may hand the worker out just before
// it clears the reservation, and hand it out once more.
//
// Mutexes: m_IdleMutex guards m_bIdle, m_ReservedMutex m_bReserved,
// m_RunMutex the run request, the run wait and the decision to end,
// m_ExitMutex the exit wait; no operation of the worker holds two of them at
// once.
//
// Destruction: the destructor asks this worker to exit, wakes it and joins
// its thread, so the thread has ended and is reaped before the members go.
// It cannot wait for a Run or for the exit step, since the subclass is
// destroyed first. So a worker is destroyed only while it waits for work with
// no exit asked for (the exit step then runs this class's Exit), or once it
// has ended (IsTerm true, which the pool's Exit waits for); never while its
// Run may execute, nor between an exit request and its end. The exit
// condition, owned by the caller, outlives every worker bound to it.
//
// Throws: the constructor throws CAprThread::CInitError when the base's thread
// attributes cannot be created, CAprLock::CInitError when the run condition
// or one of the four mutexes cannot, CAprPooledThread::CInitError when its own
// thread attributes or the thread cannot, each with APR's status;
// CApr::CInitError and std::bad_alloc. The parts built so far are destroyed.
//
// Threads: Start, IsExitSig and the flags may be used from any thread.
class QUARNAPR_API CAprPooledThread : public CAprThread {
public:
    // Thrown when the worker's thread attributes or thread cannot be
    // created; m_nStatus is APR's status.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    ~CAprPooledThread() override;

    // The shared exit condition; Clone builds the new worker on it.
    CAprCondition& GetExitCondition() const { return m_ExitCond; }
    // True once the exit of this worker has been asked for; never blocks.
    bool IsExitSig();

protected:
    // Binds the exit condition and starts the worker thread.
    explicit CAprPooledThread(CAprCondition& exitCond);

    // CAprThread's join; the pool never joins a worker.
    bool Join() override;
    // Records a run request and signals the worker; bDetach is ignored.
    bool StartRunning(bool bDetach) override;
    void Exit() override;
    virtual CAprPooledThread* Clone() = 0;

    // Waits up to ulMilliseconds for a run request (true: one was taken) or
    // for the exit (true: it has been asked for). 0 does not block.
    bool WaitRunSig(unsigned long ulMilliseconds);
    bool WaitExitSig(unsigned long ulMilliseconds);
    // Signals the run condition, holding no mutex.
    void Signal();
    bool Idle() const;
    void Idle(bool bIdle);
    bool Reserved() const;
    void Reserved(bool bReserved);
    // True once the worker has taken its exit.
    bool IsTerm() const;

    // The worker loop.
    static void DummyFunc(apr_thread_t* pThread, CAprPooledThread* pThis);

private:
    friend class CAprThreadsPool;

    static void* APR_THREAD_FUNC _WorkerMain(apr_thread_t* pThread, void* pData);
    // The exit has been asked for: by the destructor, or by a Broadcast of
    // the exit condition since the worker was constructed.
    bool _ExitSeen() const;
    // True when the worker is to end now (step 2 of the loop).
    bool _MayEnd();
    // Waits like WaitRunSig; with bTake false a request found stays pending.
    bool _WaitRunRequest(unsigned long ulMilliseconds, bool bTake);
    // A run request is pending or Run executes.
    bool _HasWork();
    // Wakes the run wait, so that the worker looks at the exit at once.
    void _WakeRunWait();

    CAprCondition m_RunCond;
    CAprThreadMutex m_RunMutex;
    bool m_bIdle QUARNAPR_GUARDED_BY(m_IdleMutex);
    bool m_bReserved QUARNAPR_GUARDED_BY(m_ReservedMutex);
    CAprThreadMutex m_IdleMutex;
    CAprThreadMutex m_ReservedMutex;
    CAprCondition& m_ExitCond;
    CAprThreadMutex m_ExitMutex;
    bool m_bRunRequest QUARNAPR_GUARDED_BY(m_RunMutex);
    // Set by the destructor: this worker alone is to end.
    std::atomic<bool> m_bExitRequest;
    // The exit condition's count of Broadcasts when the worker was built.
    const apr_uint64_t m_nExitBase;
};

// CAprThreadsPool: a fixed number of pooled workers, made at construction from
// one template worker that the caller supplies: entry 0 is the template
// itself, entries 1 to nMax - 1 are its Clone results, in order. Every worker
// is bound to the caller's exit condition.
//
// GetIdleThread walks the table from entry 0 and reserves and returns the
// first worker that is idle and not reserved, or answers null at once; it
// never waits for a busy worker. The test and the reservation are one step
// under the pool's m_Mutex, so concurrent callers never get the same worker.
// The caller then hands its job to the worker and calls Start; the worker
// stays reserved until that run has returned. Right after construction the
// workers are reserved until their loops have begun, so an early call may
// answer null.
//
// Exit broadcasts the exit condition, wakes every worker from its wait for
// work and waits until every worker has ended, broadcasting again whenever
// 100 ms pass without that: it waits for every Run in progress, while an idle
// pool's Exit returns as soon as its workers have taken their exits. From the
// first broadcast on, Start answers false on every worker; a Start that
// answered true before still has its run. Once Exit has finished, it returns
// at once. An ended worker stays in the table: GetIdleThread may hand it out
// again, and its Start answers false.
//
// From one of the pool's own workers (inside its Run), Exit and the
// destructor would wait for their own thread. The call is reported
// (assertion "nCallingWorker < 0"), the other workers are still waited for,
// and the call returns without waiting for the calling worker, which ends
// after its Run has returned; Exit has then not finished, and a later Exit or
// the destructor on another thread waits for that worker too. The destructor
// called so destroys every clone but the calling one, which is left to end by
// itself and is never destroyed by the library.
//
// Owns: the table and the workers that it cloned; not the template, not the
// exit condition (both the caller's, and both outlive the pool). The
// destructor runs the exit sequence unless Exit has finished, destroys the
// clones (all ended by then), then the table and the mutex. A worker handed
// out stays valid while the pool exists (the template while its owner keeps
// it). When Clone throws in the constructor, the clones made so far are ended
// and destroyed and the exception goes on; the template is left running.
//
// nMax below 1 (assertion "nMax > 0") gives an empty table; a null template
// (assertion "pTemplate") leaves every entry empty. Empty entries are passed
// over by GetIdleThread and count as ended. GetCapacity answers nMax as given.
//
// Throws: the constructor throws CAprLock::CInitError when its mutex cannot
// be created, std::bad_alloc, and what Clone throws (for instance
// CAprPooledThread::CInitError).
//
// Threads: GetIdleThread may be called from any number of threads at once.
// Exit blocks its caller until every worker has ended (from a worker of the
// pool: every other worker); the destructor runs while no other thread uses
// the pool. Neither copyable nor assignable.
class QUARNAPR_API CAprThreadsPool {
public:
    CAprThreadsPool(int nMax, CAprCondition& exitCond, CAprPooledThread* pTemplate);
    ~CAprThreadsPool();
    CAprThreadsPool(const CAprThreadsPool&) = delete;
    CAprThreadsPool& operator=(const CAprThreadsPool&) = delete;

    CAprPooledThread* GetIdleThread();
    // GetIdleThread that waits up to ulMilliseconds (at most about 49.7 days)
    // for a worker to become free, asleep until a worker of any pool clears
    // its reservation; 0 only looks. Answers null when the time ran out.
    CAprPooledThread* GetIdleThread(unsigned long ulMilliseconds);
    // Waits, asleep, until no worker has a run request pending or a Run in
    // progress: every job whose Start answered true before the call has run
    // and returned. A worker handed out and not started is not waited for;
    // ended workers count as done. From one of the pool's workers the call
    // is reported (assertion "nCallingWorker < 0") and waits for the others.
    void WaitIdle();
    int GetCapacity() const { return m_nCapacity; }
    void Exit();

private:
    int _Entries() const { return m_nCapacity > 0 ? m_nCapacity : 0; }
    int _Exit();
    int _CallingWorker() const;
    bool _AwaitEnds(int nSkip) const;
    void _DestroyClones(int nKeep);

    CAprCondition& m_ExitCond;
    CAprThreadMutex m_Mutex;
    CAprPooledThread** m_pThreadsTab;
    int m_nCapacity;
    std::atomic<bool> m_bExited;
};

// CAprFunctionThread: a ready-made pooled worker that runs a job given to
// Start(job), so a pool of it needs no subclass; Clone makes another one on
// the same exit condition. A worker handed out by the pool is cast to it:
//   static_cast<CAprFunctionThread*>(pool.GetIdleThread(1000))->Start(job);
// Start(job) keeps the job and starts the worker as Start does; it answers
// false, keeping nothing, for an empty job, while an earlier job has not yet
// been taken by a run, and when Start answers false. Each run takes the job
// kept and runs it, then destroys it (its captures too) before the worker
// marks itself idle; a run without a job does nothing. The job must not
// throw (as Run). Threads: Start(job) from any thread; destruction as for
// every pooled worker.
class QUARNAPR_API CAprFunctionThread : public CAprPooledThread {
public:
    explicit CAprFunctionThread(CAprCondition& exitCond);
    ~CAprFunctionThread() override;
    using CAprRunnable::Start;
    bool Start(std::function<void()> job);

protected:
    void Run() override;
    CAprPooledThread* Clone() override;

private:
    std::mutex m_JobMutex;
    std::function<void()> m_Job;
    bool m_bJobPending = false;
};

// ---- File system ----

// CAprFile: a record of one file-system entry - its name, its kind
// (CApr::CAprFileType_t), its size in bytes and its last modification time
// (an APR time: microseconds since 1970-01-01 00:00:00 UTC).
//
// Filling. Init asks the file system about a path (apr_stat for type, size
// and times; a symbolic link is reported as the entry it points to) and
// stores the path as given; Set and the four-argument constructor store the
// four values as supplied and touch no file. The name is kept in a fixed
// buffer of 260 bytes: at most 259 characters and the terminator. A name that
// does not fit is never cut (a cut name could name another file): Init
// answers false for it, Set and the constructor report it
// ("strlen(pszFilename) < 260"), and all three leave the entry as it was (the
// constructor a default entry). A default entry has type FILETYPE_UKNFILE (not
// FILETYPE_NOFILE), size 0, time 0 and an empty name. A relative name, such
// as the bare name of a listed entry (see CAprFolder), is resolved by Init
// and CopyTo against the process's working folder.
//
// Results: Init answers false for a null or empty path, for a path that does
// not fit, and whenever apr_stat does not answer APR_SUCCESS (APR_INCOMPLETE
// included); the entry then keeps its contents. CopyTo copies the named file
// (apr_file_copy) to pszTo, creating or truncating it, with the source's
// contents and permission bits (a newly created destination has the
// process's umask applied by the system). It answers false, without touching
// the destination, for an empty name, a null destination, a source that is
// not a regular file (a folder, a device, a FIFO; a link counts as what it
// points to) or cannot be opened for reading, and a destination that is the
// source file itself (the same name, another spelling of it or a link to it,
// which the copy would truncate); a copy that fails later answers false too.
// No status is passed back. A destination that is a FIFO can block the copy
// until a reader opens it. A null name given to Set or the constructor is
// reported ("pszFilename") and stored as the empty name; the other three
// values are stored all the same.
//
// Owns: one sub-pool, in which Init asks the file system. Every CopyTo works
// in a pool of its own, a child of that sub-pool, which it destroys before it
// returns, so repeated copies keep memory flat. The entry holds no open file.
// Not copyable.
//
// Throws: only the constructors, what CAprPoolObject() throws.
//
// Threads: every const operation (CopyTo, Filename, Type, Size, Time and the
// predicates) may run on several threads at once on one entry; filling it
// (Set, Init) while others use it is not supported. Destroyed before the
// library goes down; once its sub-pool is gone, Init and CopyTo answer false.
class QUARNAPR_API CAprFile : public CAprPoolObject {
public:
    CAprFile();
    CAprFile(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime);
    ~CAprFile() override;
    CAprFile(const CAprFile&) = delete;
    CAprFile& operator=(const CAprFile&) = delete;

    // Replaces all four fields; touches no file. A name that does not fit is
    // reported ("strlen(pszFilename) < 260") and changes nothing.
    void Set(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime);
    // Fills the entry from the file system; false leaves it unchanged.
    bool Init(const char* pszPath);
    // Copies the named regular file to pszTo; true on APR_SUCCESS.
    bool CopyTo(const char* pszTo) const;

    // A copy of the stored name.
    std::string Filename() const;
    // Writes the name into pBuf, using at most min(nBufSize, 260) bytes: the
    // name's characters, zero bytes up to that count, and always a terminator
    // in the last byte used, so a smaller buffer receives the name cut to
    // nBufSize - 1 characters. A size of 0 or a null pBuf writes nothing; bytes
    // beyond the 260th are never touched.
    void Filename(char* pBuf, apr_uint64_t nBufSize) const;

    CApr::CAprFileType_t Type() const { return m_eType; }
    apr_int64_t Size() const { return m_nSize; }
    apr_time_t Time() const { return m_nTime; }

    // Each is true exactly when the stored type is its own kind; all eight
    // are false for FILETYPE_NOFILE.
    bool IsReg() const { return m_eType == CApr::FILETYPE_REG; }
    bool IsDir() const { return m_eType == CApr::FILETYPE_DIR; }
    bool IsChr() const { return m_eType == CApr::FILETYPE_CHR; }
    bool IsBlk() const { return m_eType == CApr::FILETYPE_BLK; }
    bool IsPipe() const { return m_eType == CApr::FILETYPE_PIPE; }
    bool IsLnk() const { return m_eType == CApr::FILETYPE_LNK; }
    bool IsSock() const { return m_eType == CApr::FILETYPE_SOCK; }
    bool IsUknFile() const { return m_eType == CApr::FILETYPE_UKNFILE; }

private:
    CApr::CAprFileType_t m_eType;
    apr_int64_t m_nSize;
    apr_time_t m_nTime;
    char m_szFilename[260];
};

// CAprFolder: lists the entries of one folder, one at a time, through APR's
// directory reader (apr_dir_open, apr_dir_read), and offers two folder
// utilities that need no listing.
//
// Listing. The constructor opens the folder; a folder that cannot be opened
// (a null path, reported as "pszFolder", or an open that APR refuses) is not
// an error: it lists nothing, ever. FindFirst opens the folder again by its
// path and reads the first entry, so every listing starts from the beginning
// and sees the folder as it is then (a folder that can no longer be opened
// answers null, and the next FindFirst tries again); FindNext reads the next
// entry, and on a fresh folder the first. Every entry is delivered in one
// embedded CAprFile that the folder refills: the pointer answered is the same
// for every entry, stays valid while the folder lives and is never freed by
// the caller; its contents change with the next FindFirst or FindNext. An
// entry carries its bare name as APR reports it (not joined to the folder
// path, so Init or CopyTo on it resolves the name against the working folder,
// not against the listed one), its type (a symbolic link as FILETYPE_LNK),
// size and modification time. A name that does not fit the entry's 259
// characters is delivered as the empty name, with the other fields. Nothing
// is filtered: the entries for the folder itself and its parent come back
// where the platform reports them. An entry that APR could read only in part
// (APR_INCOMPLETE, for instance one removed between the read and its stat)
// is still delivered, with the name and those of type, size and time that APR
// filled (the others FILETYPE_UKNFILE and 0), and the listing goes on. Null
// is answered at the end of the folder, on a real read error, and by a folder
// that is not open; after the end, FindNext answers null until FindFirst.
//
// Why. LastStatus tells what the last step of the listing met, above all why
// a null came:
//   APR_SUCCESS     the folder is open and the last read delivered an entry
//                   (or nothing has been read yet);
//   APR_INCOMPLETE  the last read delivered an entry that APR read in part;
//   APR_EOF         the listing has reached the end of the folder (APR's
//                   directory reader says APR_ENOENT there; it is answered as
//                   APR_EOF so that it is not taken for a missing folder);
//   the open's      the folder could not be opened, by the constructor or by
//   status          the last FindFirst (APR_ENOENT for a missing folder,
//                   APR_EACCES, ENOTDIR, ...); APR_EINVAL for a null path;
//                   the status of the listing's pool when it could not be made;
//   the read's      the last read failed (a real read error);
//   status
//   APR_ENOPOOL     the folder's sub-pool has gone - destroyed or cleared
//                   through GetPool, or with the library, also while the
//                   folder was built - and with it the listing (see
//                   CAprPoolObject); it stays so for good.
// A folder whose constructor could not open it keeps that status until its
// sub-pool goes; a failed FindFirst keeps its status until a later FindFirst
// opens the folder.
// CApr::StatusText gives the text of any of them.
//
// Range. begin() and end() make the folder usable in a range-based for:
//
//     CAprFolder folder(pszPath);
//     for (const CAprFile& entry : folder) { ... entry.Filename() ... }
//     if (folder.LastStatus() != APR_EOF) { ... the listing broke off ... }
//
// begin() is FindFirst: it restarts the listing, and ++ is FindNext, so the
// range yields the same entries in the same order, and the listing ends as
// FindNext does (at the end, on a read error, at once for a folder that is
// not open). The iterators are input iterators over the one embedded entry:
// every dereference is the same CAprFile, refilled by each ++, so an entry
// kept past ++ shows the next one, and two iterators of one folder that are
// both at an entry compare equal. The range shares the listing position with
// FindFirst and FindNext: calling them inside the loop moves the loop too.
// An iterator is valid while its folder lives; ++ on the end iterator is not
// allowed.
//
// Utilities. IsPathExist answers whether a path exists, of any kind, following
// symbolic links: a link whose target is missing answers false. CreateFolder
// creates the last folder of a path whose parent exists, with the platform's
// default permissions less the umask (its second argument is ignored), and
// answers false for an existing entry or a missing parent. Both work on any
// folder object, open or not, and pass the path on as given.
//
// Owns: the path copy, its own sub-pool, and in a child of that pool the APR
// directory of the current listing together with what APR allocates while
// reading it; FindFirst clears that child pool (closing the directory) before
// it opens the folder again, so repeated listings keep memory flat. Also the
// embedded entry, with a sub-pool of its own. Not copyable.
//
// Throws: only the constructor, what CAprPoolObject() throws and
// std::bad_alloc.
//
// Threads: one thread at a time lists a given folder (LastStatus and the
// iterators included); distinct folders, also on the same path, are
// independent. Destroyed before the library goes down; once its sub-pool is
// gone, the listing answers null and LastStatus APR_ENOPOOL.
class QUARNAPR_API CAprFolder : public CAprPoolObject {
public:
    // The iterator of begin() and end(): FindFirst, then FindNext for each ++.
    class CIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CAprFile;
        using difference_type = std::ptrdiff_t;
        using pointer = const CAprFile*;
        using reference = const CAprFile&;

        // An end iterator of no folder.
        CIterator() : m_pFolder(nullptr), m_pEntry(nullptr) {}

        reference operator*() const { return *m_pEntry; }
        pointer operator->() const { return m_pEntry; }
        CIterator& operator++() {
            m_pEntry = m_pFolder->FindNext();
            return *this;
        }
        // There is no earlier entry to answer: it has been refilled.
        void operator++(int) { ++*this; }
        // Equal when both are at the end, or both at the entry of one folder.
        bool operator==(const CIterator& other) const { return m_pEntry == other.m_pEntry; }
        bool operator!=(const CIterator& other) const { return m_pEntry != other.m_pEntry; }

    private:
        friend class CAprFolder;
        CIterator(CAprFolder* pFolder, const CAprFile* pEntry) : m_pFolder(pFolder), m_pEntry(pEntry) {}

        CAprFolder* m_pFolder;
        const CAprFile* m_pEntry;
    };

    explicit CAprFolder(const char* pszFolder);
    ~CAprFolder() override;
    CAprFolder(const CAprFolder&) = delete;
    CAprFolder& operator=(const CAprFolder&) = delete;

    const CAprFile* FindFirst();
    const CAprFile* FindNext();
    // What the last step of the listing met (see "Why" above).
    apr_status_t LastStatus() const;

    // Restarts the listing (FindFirst) and answers an iterator at its first
    // entry, or the end.
    CIterator begin() { return CIterator(this, FindFirst()); }
    CIterator end() { return CIterator(this, nullptr); }

    bool IsPathExist(const char* pszPath);
    bool CreateFolder(const char* pszPath, apr_uint16_t nMode);

protected:
    // Reads one entry into m_File: the common step of FindFirst and FindNext.
    const CAprFile* Read();

private:
    // Clears m_pDir when the folder's sub-pool goes.
    friend struct quarnapr_detail::PoolLink;

    char* m_pszFolder;
    apr_dir_t* m_pDir;
    CAprFile m_File;
};

// CAprMmap: maps the start of a file into memory, readable and writable (or
// readable only: see the read-only form below) and shared with the file, for
// the object's whole life.
//
// An existing file that opens for reading and writing is mapped from its
// first byte for nSize bytes or its whole size, whichever is smaller; the file
// keeps its length. A file that does not exist is made with nSize zero bytes
// first, so the caller obtains a zeroed region of that size: the zeros are
// written to the disk under a temporary name in the same folder
// (".quarnapr-map-" and 8 hexadecimal digits), which is then hard-linked
// under the name and removed, so the file appears only once it is complete
// and a full disk is reported. A process that dies meanwhile can leave such
// a temporary file behind. When several objects, in this process or
// others, create one file at once, the first link wins and every creator maps
// that one file as an existing file; none sees it short or empty. On a file
// system that refuses hard links the file is made in place instead, where a
// creator at the same moment can still find it short. Only a missing file is
// made: an existing one that cannot be opened for reading and writing is never
// overwritten and is reported with that open's status. What is written
// through GetData reaches the file. GetSize is the mapped length in bytes.
// A FIFO given as the name can block the open on some systems.
//
// Read-only form. CAprMmap(pFilename, nSize, MODE_READONLY) maps an existing
// file for reading only: it opens the file for reading alone, so a file that
// the caller may read but not write (mode 0444, a system file) maps, and it
// never makes, fills or changes a file. A file that does not exist is
// reported (ENOENT) and is not made. The mapped length is nSize or the file's
// whole size, whichever is smaller, as above; a length of 0 - wanted, or
// because the file is empty - is no error but an empty region: GetSize 0,
// GetData null, no map. Only a regular file (or a link to one) is mapped: a
// folder is refused with EISDIR, anything else (a device, a FIFO that opened)
// with APR_EINVAL. The region is mapped readable only: a write through
// GetData ends the process with a memory fault (SIGSEGV). What others write
// to the file meanwhile can show through the map. MODE_READWRITE, and the
// two-argument constructor, are the form described above.
//
// Throws: CAprMmap::CInitError when the file cannot be mapped, carrying the
// failed step's APR status: the open, the making of a new file (its creation,
// a write of the zeros - for instance APR_ENOSPC - or the link), the size
// query, apr_mmap_create - which refuses a length of 0, wanted or because the
// file is empty (APR_EINVAL) - or apr_mmap_offset; carrying 0 for a null
// name, which is reported ("pFilename") first. A new file of length 0 is not
// made (APR_EINVAL). std::bad_alloc when the block of zeros cannot be had, and
// for a new file longer than the largest file offset, which no zero-filling
// could reach; CApr::CInitError and std::bad_alloc from CAprPoolObject(). A
// new file that could not be completed is removed, and so is the temporary
// one; a complete new file stays even when a later step fails, for others
// may already use it. The read-only form throws CAprMmap::CInitError with the
// status of the open, the size query, apr_mmap_create or apr_mmap_offset, or
// EISDIR and APR_EINVAL as said, and 0 for a null name; a mode that is
// neither of the two is reported ("eMode is MODE_READWRITE or
// MODE_READONLY") and throws APR_EINVAL. In either form, a sub-pool that went
// with the library while the object was built throws CAprMmap::CInitError
// with APR_ENOPOOL; no file is opened then.
//
// Owns: the map, created in its own sub-pool, deleted by the destructor
// before the pool goes. A map whose pool has gone (destroyed through GetPool,
// or with the library) went with it: GetData and operator() answer null,
// GetSize 0, and the destructor deletes nothing. The file is closed once the
// map is made. Neither copyable nor assignable.
//
// Threads: no locking. The const operations (GetData, operator(), GetSize)
// only read and may run on several threads at once; the mapped memory is
// plain shared memory, and callers who reach it from several threads or
// processes synchronise themselves. Destroyed before the library goes down.
class QUARNAPR_API CAprMmap : public CAprPoolObject {
public:
    // Thrown when the file cannot be mapped; m_nStatus is APR's status of the
    // failed step, 0 for a null name.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // How the file is opened and mapped: for reading and writing, a missing
    // file made (MODE_READWRITE), or for reading only, nothing made
    // (MODE_READONLY). The underlying type is int, so any int value may be
    // passed; the others are refused as said above.
    enum Mode : int { MODE_READWRITE, MODE_READONLY };

    // The same as CAprMmap(pFilename, nSize, MODE_READWRITE).
    CAprMmap(const char* pFilename, size_t nSize);
    CAprMmap(const char* pFilename, size_t nSize, Mode eMode);
    ~CAprMmap() override;
    CAprMmap(const CAprMmap&) = delete;
    CAprMmap& operator=(const CAprMmap&) = delete;

    // The first mapped byte; null for an empty read-only region.
    void* GetData() const { return m_pData; }
    // The same as GetData.
    void* operator()() const { return m_pData; }
    // The mapped length in bytes.
    size_t GetSize() const { return m_nSize; }

protected:
    // The mapping steps of the constructor, for the wanted length in m_nSize;
    // answers 0 or the failed step's APR status. A failure before the map is
    // made leaves the fields unchanged; a failed apr_mmap_create clears them.
    // Called again by a derived class, it replaces the three fields and the
    // earlier map ends with the sub-pool. A null name is reported
    // ("pFilename") and answers APR_EINVAL; without sub-pool the answer is
    // APR_ENOPOOL.
    apr_status_t FileMapping(const char* pFilename);
    // The same steps in the mode given; FileMapping(pFilename) is
    // FileMapping(pFilename, MODE_READWRITE). In MODE_READONLY a length of 0
    // leaves the fields null and 0 and answers 0.
    apr_status_t FileMapping(const char* pFilename, Mode eMode);
    // Writes m_nSize zero bytes to pFile at its current position, in blocks
    // of at most 1 MiB, until all are written or a write fails; reports no
    // status. Throws std::bad_alloc when the block cannot be had.
    void Prepare(apr_file_t* pFile) const;

private:
    // Clears the map's fields when the sub-pool that holds it goes.
    friend struct quarnapr_detail::PoolLink;

    apr_mmap_t* m_pMmap;
    void* m_pData;
    size_t m_nSize;
};

// CAprDso: one dynamic library, loaded through APR (apr_dso_load), its
// symbols looked up, unloaded, and the loader's last message.
//
// The object takes the file name at construction and loads the library at
// once (bLoad true) or later (Load). Its life runs one way:
//
//   state      event                        next state  answer
//   named      Load succeeds                loaded      true
//   named      Load fails                   named       false (may retry)
//   named      Unload                       unloaded    true
//   loaded     Load                         loaded      true, no APR call
//   loaded     Unload succeeds              unloaded    true
//   loaded     Unload fails                 loaded      false
//   unloaded   Load                         unloaded    false: never again
//   unloaded   Unload                       unloaded    true, no APR call
//
// A library that cannot be loaded is not an exception: the object stays
// named. Symbol answers true and stores the symbol's address only while
// loaded, for a non-null name that the library exports; the address is valid
// only while the library stays loaded, so not after Unload or the object's
// destruction. A null file name is reported ("pszFilename"); such an object
// is never loaded (Load answers false without calling APR). Destruction
// unloads a loaded library and frees the name. A FIFO given as the file name
// blocks the load until a writer opens it.
//
// A library whose initialiser (a constructor of a static object, or a
// function marked as constructor) throws ends the process through
// std::terminate, from inside Load or the loading constructor. The exception
// cannot be answered as a failed load: it would leave the system's loader in
// the middle of its work, holding its lock, so that every later load, unload
// or symbol look-up on another thread would block for ever.
//
// LastError answers the loader's message of the object's last failed load or
// symbol look-up ("No Error" after a successful load, empty before any load
// attempt). The message is taken when the failure happens, so later loader
// activity on the thread does not change or invalidate it; when no memory can
// be had for it, the message is empty.
//
// Owns: the name copy and the APR library handle, in its own sub-pool. A
// library whose pool has gone (destroyed through GetPool, or with the
// library) has been unloaded with it: the object is then unloaded for good
// (Load and Symbol answer false, Unload true) and touches nothing of APR's
// again. Neither copyable nor assignable.
//
// Throws: only the constructor, what CAprPoolObject() throws and
// std::bad_alloc.
//
// Threads: one thread at a time uses a given object, except that LastError,
// its one const operation, may be called on any objects from several threads
// at once. Destroyed before the library goes down.
class QUARNAPR_API CAprDso : public CAprPoolObject {
public:
    CAprDso(const char* pszFilename, bool bLoad);
    ~CAprDso() override;
    CAprDso(const CAprDso&) = delete;
    CAprDso& operator=(const CAprDso&) = delete;

    bool Load();
    bool Unload();
    bool Symbol(const char* pszSymbol, void*& pSymbol);
    std::string LastError() const;

private:
    void Init(const char* pszFilename);
    void Destroy();
    void _NoteLoaderMessage();
    // Clears the handle when the sub-pool that holds it goes.
    friend struct quarnapr_detail::PoolLink;

    apr_dso_handle_t* m_hDso;
    char* m_pszFilename;
    int m_nState;
    std::string m_strLastError;
};

// ---- Identifiers and time ----

// CAprUuid: a value type holding one 16-byte UUID.
//
// A default-constructed object holds a freshly generated UUID from the
// platform's GUID generator (apr_os_uuid_get on POSIX, CoCreateGuid on
// Windows), stored exactly as delivered. A failing generator is not reported:
// the object then holds the nil UUID (all 16 bytes zero).
//
// Text form: exactly 36 characters and a terminator (37 bytes), hexadecimal
// groups of 12, 8, 4, 4 and 4 digits - not the 8-4-4-4-12 grouping of the
// common GUID text:
//
//     000102030405-06070809-0A0B-0C0D-0E0F
//
// The 16 bytes appear in storage order, two digits each, high nibble first;
// no field is turned into a number first, so on a little-endian host the
// bytes of Data1, Data2 and Data3 appear reversed against their numeric value.
// Written in upper case; read in either case. Reading accepts a text only as
// a whole: every one of the 36 characters must be a hexadecimal digit, except
// that positions 12, 21, 26 and 31 may hold "-" instead (a digit there is
// accepted too, and ignored), and the 37th byte must be the terminator. A zero
// byte earlier, a longer text, or any other character rejects the text; the
// reader never looks beyond the first zero byte. A null text is rejected.
//
// Throws: only the text constructor and the text assignment, CInitError with
// m_nStatus 1 for a rejected text; the assignment then leaves the value as it
// was. Comparing with a rejected text answers false from operator== and true
// from operator!=, whatever the value.
//
// Needs no running library and holds no APR object; objects are freely
// copyable. Threads: no shared state; distinct objects may be used on
// different threads at once, and generation may run on several threads at
// once.
class QUARNAPR_API CAprUuid {
public:
    // Thrown by the text constructor and the text assignment for a rejected
    // text; m_nStatus is 1, which is no APR status: what() answers "not a
    // UUID text".
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus, "not a UUID text"), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // The 16-byte UUID record, laid out like the platform's GUID, with no
    // gaps. Data1, Data2 and Data3 are in host byte order, or in network
    // byte order after MarshallToNetwork; Data4 is never reordered. The text
    // form and the comparisons treat the record as 16 bytes in storage order.
    struct QUARNAPR_API UUID {
        apr_uint32_t Data1;
        apr_uint16_t Data2;
        apr_uint16_t Data3;
        unsigned char Data4[8];

        // The nil UUID: all 16 bytes zero.
        UUID() : Data1(0), Data2(0), Data3(0), Data4() {}
        UUID(const UUID& other) = default;
        UUID& operator=(const UUID& other) = default;

        // Convert Data1 (htonl / ntohl), Data2 and Data3 (htons / ntohs) in
        // place; Data4 is left alone. Identities on a big-endian host. Nothing
        // else in the class applies them: the text of a marshalled record
        // shows the reordered bytes.
        static void MarshallToNetwork(UUID& uuid);
        static void MarshallToHost(UUID& uuid);
    };

    // Zeroes the record, then generates a new UUID (nil if generation fails).
    CAprUuid();
    CAprUuid(const CAprUuid& other) = default;
    // Reads the text form; throws CInitError(1) for a rejected text.
    CAprUuid(const char* pszUuid);
    CAprUuid(const UUID& uuid);

    CAprUuid& operator=(const CAprUuid& other) = default;
    // Reads the text form into this object; throws CInitError(1) for a
    // rejected text and leaves the value unchanged.
    CAprUuid& operator=(const char* pszUuid);
    CAprUuid& operator=(const UUID& uuid);

    // Equality of all 16 bytes. For a text: with the UUID the text denotes;
    // a rejected text is equal to nothing. There is no ordering.
    bool operator==(const CAprUuid& other) const;
    bool operator==(const UUID& uuid) const;
    bool operator==(const char* pszUuid) const;
    bool operator!=(const CAprUuid& other) const;
    bool operator!=(const UUID& uuid) const;
    bool operator!=(const char* pszUuid) const;

    // The 36-character text form, upper case.
    std::string GetString() const;
    // Writes the text form and its terminator (exactly 37 bytes) into pBuf
    // and answers true when nBufSize is at least 37; otherwise, or for a null
    // pBuf, writes nothing and answers false.
    bool GetString(char* pBuf, apr_uint64_t nBufSize) const;
    // The same as GetString().
    operator std::string() const;

    // A copy of the record.
    UUID GetUuid() const;

private:
    UUID m_uuid;
};

static_assert(sizeof(CAprUuid::UUID) == 16, "CAprUuid::UUID must be exactly 16 bytes");

// CAprTime: a value type holding one APR time, a signed 64-bit count of
// microseconds: a point in time (microseconds since 1970-01-01 00:00:00 UTC)
// or the difference between two points.
//
// The clock is read with apr_time_now, which needs no pool: the class needs
// no running library and holds no APR object. A value is read only through
// GetTimeByPrec; there is no constructor from a number and no accessor.
// m_time is protected, so a derived class may set a value of its own.
//
// Nothing fails and nothing throws. Threads: no shared state; distinct objects
// may be used on different threads at once, and the const operations
// (DiffTime, GetTimeByPrec) only read, so they may run on several threads at
// once on one object.
class QUARNAPR_API CAprTime {
public:
    // What GetTimeByPrec reports. The underlying type is int, so any int
    // value may be passed; values other than these three answer -1.
    enum TimePrecision : int {
        PREC_USEC = 1,  // the microseconds within the second: m_time % 1000000
        PREC_MSEC = 2,  // whole milliseconds: m_time / 1000
        PREC_SEC = 3    // whole seconds: m_time / 1000000
    };

    // The current time.
    CAprTime();
    CAprTime(const CAprTime& other) = default;
    virtual ~CAprTime();
    CAprTime& operator=(const CAprTime& other) = default;

    // Sets the value to the current time; answers this object.
    CAprTime& SetTimeToCurrent();
    // A new value: this object's time minus other's, positive when this
    // object is the later time. A difference beyond the signed 64-bit range
    // saturates: it is the largest or the smallest count of microseconds
    // (about 292,000 years either way).
    const CAprTime DiffTime(const CAprTime& other) const;

    // The value at the chosen precision, divisions truncated toward zero (so
    // a negative value gives a PREC_USEC result between -999999 and 0). Only
    // the low 32 bits of the 64-bit result are answered: the milliseconds
    // since 1970 come back reduced to their low 32 bits, seconds since 1970
    // fit until 2038, differences fit up to about 24.8 days at PREC_MSEC and
    // about 68 years at PREC_SEC. An unlisted precision answers -1, which is
    // also a possible result (a difference of -1 ms or -1 s).
    static apr_int32_t GetTimeByPrec(const CAprTime& value, const TimePrecision& ePrecision);

protected:
    apr_time_t m_time;
};

#endif  // QUARNAPRWRAPPER_H
