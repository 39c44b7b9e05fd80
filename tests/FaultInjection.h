// Fault injection for the test executables.
//
// Each test executable links FaultInjection.cpp, which defines extern "C"
// functions with the names of the APR calls that the library makes. The
// ELF dynamic linker binds the library's calls to these definitions; each one
// forwards to the real APR function (found with dlsym(RTLD_NEXT, ...)) unless
// a test has armed it to fail with a chosen status. APR's calls to its own
// public functions are bound the same way, so an armed function also sees the
// calls that APR makes internally (apr_pool_create_ex inside apr_initialize,
// apr_thread_mutex_lock inside the pool allocator): use nSkip or pTarget to
// pick the call that matters.
//
// Arming apr_pool_create_ex also switches off the library's reuse of the
// sub-pools of destroyed pool objects until it is disarmed, so that every new
// pool object then creates its sub-pool and meets the armed fault.
//
// Besides APR, the seam interposes the system calls that the platform layer
// makes for files without a name (openat with O_TMPFILE, linkat) and the
// child start (posix_spawn); armed, they fail with the status as errno.
//
// The seam knows the names of the functions it interposes (one list in
// FaultInjection.cpp); Arm, Disarm, Calls and Scoped given any other name
// stop the executable at once with a message, so that a misspelt name never
// arms nothing.
//
// Every call is counted, armed or not, so a test can also check that an
// operation made no APR call at all.
//
// The environment variable QUARNAPR_FAULT_RECORD=<file> makes the seam
// append to that file, once per process, the name of every function whose
// failure it injected (a status other than APR_SUCCESS answered): the record
// that scripts/failpoints.sh reads.
//
// The environment variable QUARNAPR_FAULT_AT_LOAD=<function>=<status> arms
// one function once, on any thread, from the very first interposed call: the
// start-up that the library makes when it is loaded sees it.
//
// On Windows a DLL's calls are bound to the DLL that exports the function,
// so the seam interposes by rewriting import tables instead: when the test
// executable starts, the entries for these functions in its own import table
// and in the library DLL's point at the seam. It then sees every call that
// the program and the library make, but not APR's calls to its own
// functions, nor what the library does while it is loaded (its start-up runs
// before the executable's; QUARNAPR_FAULT_AT_LOAD arms nothing the load
// sees), nor posix_spawn, openat, linkat or apr_os_uuid_get, which the
// library does not call there (it starts children with apr_proc_create, makes
// no files without a name, takes GUIDs from CoCreateGuid).
#ifndef QUARNAPRWRAPPER_TESTS_FAULTINJECTION_H
#define QUARNAPRWRAPPER_TESTS_FAULTINJECTION_H

#include <apr.h>
#include <apr_errno.h>
#include <apr_time.h>

namespace fault {

struct Options {
    // Matching calls that pass before the first failure.
    int nSkip = 0;
    // Matching calls that fail after the skipped ones; -1 for every one.
    int nTimes = 1;
    // Only calls made on the thread that armed the fault match.
    bool bThisThreadOnly = true;
    // Only calls whose first argument (the handle, or the output pointer of a
    // create call) equals pTarget match; null matches every call.
    const void* pTarget = nullptr;
    // Run the real function first and then answer the injected status, so
    // its effects happen but the caller sees a failure.
    bool bCallThrough = false;
    // With bCallThrough: runs after the real function, with the call's first
    // argument (for instance the apr_finfo_t* of apr_dir_read), before the
    // injected status is answered, so a test can alter what the real call
    // delivered. Null runs nothing.
    void (*pfnAfterCall)(void* pFirstArg) = nullptr;
};

// Arms pszFunction (an APR function name such as "apr_pool_create_ex").
void Arm(const char* pszFunction, apr_status_t nStatus, const Options& options = Options());
// Disarms one function, or every function.
void Disarm(const char* pszFunction);
void DisarmAll();

// Calls of pszFunction from all threads since the last ResetCounts.
long Calls(const char* pszFunction);
void ResetCounts();

// The interval of the last apr_sleep call made by the calling thread. An
// armed apr_sleep records its interval and returns without sleeping.
apr_interval_time_t LastSleepInterval();

// The interval of the last apr_thread_cond_timedwait call made by the calling
// thread, armed or not; -1 before the first.
apr_interval_time_t LastTimedWaitInterval();

// Runs pfnAction once, right after the next apr_pool_cleanup_register call
// (on any thread) whose data pointer is pData; a later call replaces a
// pending one. CleanupActionPending answers whether it has not run yet;
// CancelCleanupAction drops it.
void AfterCleanupRegistration(const void* pData, void (*pfnAction)());
bool CleanupActionPending();
void CancelCleanupAction();

// Makes every apr_file_write call (on any thread) write at most nMax bytes
// and report that count, as a write cut short by the system does; 0 lifts
// the cap.
void CapWrites(apr_size_t nMax);

// Makes the calls of a library DLL loaded after the executable started
// (LoadLibrary) reach the seam: on Windows it points the loaded DLL's import
// table at the seam, as the start did for a DLL loaded with the executable;
// what the DLL's start-up did before is not seen. Does nothing under ELF,
// where the dynamic linker binds a library loaded later to the seam itself.
void InterposeLoadedLibrary();

// Arms a function for one scope and disarms it at the end.
class Scoped {
public:
    Scoped(const char* pszFunction, apr_status_t nStatus, const Options& options = Options())
        : m_pszFunction(pszFunction) {
        Arm(pszFunction, nStatus, options);
    }
    ~Scoped() { Disarm(m_pszFunction); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    const char* m_pszFunction;
};

}  // namespace fault

#endif  // QUARNAPRWRAPPER_TESTS_FAULTINJECTION_H
