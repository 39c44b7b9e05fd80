// QuarnAprWrapper/Runtime.h - the runtime core: CApr and CAprPoolObject
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_RUNTIME_H
#define QUARNAPRWRAPPER_RUNTIME_H

#include "Config.h"
#include "Error.h"

#include <apr.h>
#include <apr_errno.h>
#include <apr_file_info.h>
#include <apr_pools.h>

#include <cstdarg>
#include <cstddef>
#include <string>

// Internal to the library: the one point through which its code reaches the
// private parts of the classes, and the record through which an object keeps
// an APR object that lives in a pool (see CAprPoolObject). Programs neither
// use nor change either; they appear here only as parts of the classes'
// layout.
namespace quarnapr_detail {
struct Access;

// One APR object that a library object keeps, and the pool that holds it:
// while the record names a pool it holds a clean-up on that pool, through
// which it forgets the object at once when the pool goes. Its steps are the
// library's own (PoolObject.h); it is neither copied nor assigned.
class LinkedHandle {
public:
    LinkedHandle() = default;
    LinkedHandle(const LinkedHandle&) = delete;
    LinkedHandle& operator=(const LinkedHandle&) = delete;
    // Withdraws a link that is still there.
    ~LinkedHandle();

    void* Get() const { return m_pHandle; }

private:
    friend struct Access;

    void* m_pHandle = nullptr;
    apr_pool_t* m_pPool = nullptr;
};

// The record for an APR object of type T.
template <class T>
class Linked : public LinkedHandle {
public:
    T* Get() const { return static_cast<T*>(LinkedHandle::Get()); }
};
}  // namespace quarnapr_detail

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
// destructor: also at the end of the process, with dlclose of the last
// module that holds it, and then nothing of the library stays registered
// with the C runtime or the threads). On Windows the DLL's entry does the
// same when it is loaded and when FreeLibrary unloads it; at the end of the
// process, when the system has ended every other thread already, it shuts
// nothing down. If that start-up fails, no exception leaves the loader and the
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

    // APR's text for nStatus (apr_strerror, without white space at its end),
    // without the number, for the answers that are only a status
    // (CAprFolder::LastStatus): for instance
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
    // apr_signal_block / apr_signal_unblock; true on APR_SUCCESS. APR on
    // Windows blocks no signal (APR_ENOTIMPL): there both answer false.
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
    // The start-up guard reads the count and the global pool.
    friend struct quarnapr_detail::Access;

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
// outside is never taken again. The scoped guard (CAprMutexLock) makes
// nothing in its sub-pool, so it takes its sub-pool only when GetPool first
// asks for it; from then on it is as every pool object's.
// ReSetPool and assignment withdraw the registration from the pool that the
// object stops naming. Assignment does not destroy the target's former pool;
// it ends at the latest with the library's shut-down.
//
// When the pool or the library goes. The library's classes keep each of
// their APR objects (locks, conditions, maps, directories, libraries, open files) in a
// record linked to the one pool in which the object lives: their own
// sub-pool, or, for a copy of a lock or a condition, the owner's. When that
// pool goes - destroyed or cleared, by whoever: the owner's destruction, a
// caller through GetPool, the library's shut-down - every record linked to it
// forgets its object at once, on the thread that destroys the pool, and the
// object from then on behaves exactly as one without APR objects (the rules
// are in QuarnAprWrapper.h). ReSetPool and assignment of the pool part leave
// the records alone (the APR objects stay where they are).
//
// Throws: what every pool object's constructor throws (see the general rules
// in QuarnAprWrapper.h).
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
    // The sub-pool the object names; null when it holds none (for a guard
    // first asked while the library was down, or whose pool could not be
    // made then: null from then on).
    apr_pool_t* GetPool() const { return m_bMakeOnUse ? _MakePoolOnUse() : m_pSubPool; }

private:
    // Forgets the sub-pool when it goes.
    friend struct quarnapr_detail::Access;
    // Builds the pool part of a guard: the sub-pool waits for GetPool.
    friend class CAprMutexLock;
    enum class EPool { kMadeOnFirstUse };
    explicit CAprPoolObject(EPool);
    apr_pool_t* _MakePoolOnUse() const;
    void _Attach(apr_pool_t* pPool) const;
    void _Detach();

    mutable apr_pool_t* m_pSubPool = nullptr;
    mutable bool m_bOwnsPool = false;
    mutable bool m_bMakeOnUse = false;
};

#endif  // QUARNAPRWRAPPER_RUNTIME_H
