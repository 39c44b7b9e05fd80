// QuarnAprWrapper.h - C++ classes over the Apache Portable Runtime (APR 1.x).
//
// This is the library's one public header. It declares every exported class,
// grouped by subsystem:
//
//   ---- Runtime core ----          CApr, CAprPoolObject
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
//   it allocated. Objects of the library must be destroyed before the library
//   goes down (for the module's own instance: before the module is unloaded).
// * Operations answer true/false (true exactly when APR answered success) or
//   a value. Constructors that cannot obtain their APR resource throw a typed
//   exception by value that carries the APR status in its m_nStatus field.
//   std::bad_alloc is thrown when memory runs out.
// * Durations are milliseconds in an unsigned long count; APR receives the
//   count times 1000 microseconds, computed in 64 bits. A time-out of 0 never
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
    class CInitError {
    public:
        explicit CInitError(apr_status_t nStatus) : m_nStatus(nStatus) {}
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

    // True while the library is up: the count is above 0 and the global pool
    // exists.
    static bool InitOK();
    // The global pool; null while the library is down.
    static apr_pool_t* GetPool();

    // Installs pfnHandler for nSigNo with the platform's signal() and records
    // the previous handler, which is put back when the library shuts down.
    // Does nothing for a negative signal (assertion "nSigNo >= 0"), while the
    // library is down (assertion "m_pSigTable"), or once 10 handlers have been
    // recorded since the last start-up.
    static void SigInstall(int nSigNo, void (*pfnHandler)(int));
    // apr_signal_block / apr_signal_unblock; true on APR_SUCCESS.
    static bool SigBlock(int nSigNo);
    static bool SigUnblock(int nSigNo);
    // The standard raise(); its result is not passed on.
    static void SigRaise(int nSigNo);
    // Suspends the calling thread for ulMilliseconds (apr_sleep).
    static void Sleep(unsigned long ulMilliseconds);
    // apr_os_thread_current() of the calling thread, reduced to 32 bits.
    static unsigned int GetCurrentThreadId();
    // apr_vsnprintf into a buffer of nLen bytes: APR's format language,
    // truncation and terminator; answers what apr_vsnprintf answers.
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
// if nothing holds it up) and creates the sub-pool; only that object destroys
// it, in its destructor. An object made by the copying constructor or by
// assignment names the source's sub-pool without owning it and never destroys
// it. Every object that names a pool holds a clean-up registration of its own
// on it, so when the pool goes - destroyed by its owner, by a caller through
// GetPool, or with the global pool at the library's shut-down - every object
// that named it answers a null GetPool afterwards and releases nothing.
// ReSetPool and assignment withdraw the registration from the pool that the
// object stops naming. Assignment does not destroy the target's former pool;
// it ends at the latest with the library's shut-down.
//
// Throws: CApr::CInitError with APR's status when the start-up guard or the
// sub-pool creation fails; std::bad_alloc.
//
// Threads: distinct objects may be built and destroyed on any threads at once.
// One object (and the objects sharing its pool) is not copied, assigned,
// reset or destroyed while another thread uses it.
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
    void _Attach(apr_pool_t* pPool);
    void _Detach();

    apr_pool_t* m_pSubPool;
    bool m_bOwnsPool;
};

// ---- Synchronisation ----

// ---- Execution ----

// ---- File system ----

// ---- Identifiers and time ----

#endif  // QUARNAPRWRAPPER_H
