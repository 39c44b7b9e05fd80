// The platform layer: the few services that differ between Windows and POSIX.
// posix/Platform.cpp is built on POSIX systems, windows/Platform.cpp on
// Windows; each also holds the loader hooks of the module entry.
// Not installed.
#ifndef QUARNAPRWRAPPER_PLATFORM_H
#define QUARNAPRWRAPPER_PLATFORM_H

#include <apr_thread_proc.h>

// A function that runs rarely (an error path, such as a throw): kept out of
// line and away from the code around its call.
#if defined(__GNUC__)
#define QUARNAPR_COLD __attribute__((noinline, cold))
#elif defined(_MSC_VER)
#define QUARNAPR_COLD __declspec(noinline)
#else
#define QUARNAPR_COLD
#endif

namespace quarnapr_platform {

// True when pszPath exists, of any kind (an existence-only access test).
bool PathExists(const char* pszPath);

// Creates the one folder pszPath names (its parent must exist); true on
// success. An existing entry or a missing parent answers false.
bool MakeFolder(const char* pszPath);

// Fills the 16 bytes at pOut with a newly generated unique identifier, as the
// platform delivers it. On failure the bytes are left as they were.
void GenerateGuid(unsigned char* pOut);

// The calling thread's identity: a 32-bit number unique among the threads
// that live in the process at the same time, and the same on every call from
// one thread (the kernel's thread id on Linux, the thread id on Windows). A
// number may be given again to a thread that starts after its first holder
// ended.
unsigned int CurrentThreadId();

// Signal dispositions. CApr's table of saved signal handlers has
// kSignalSlots entries; beside each entry the platform layer keeps the whole
// disposition that the signal had before (on POSIX its sigaction: handler,
// flags and mask), so that shut-down puts back exactly what was there.
const int kSignalSlots = 10;

typedef void (*SignalHandler_t)(int);

// Saves the whole disposition of nSigNo in slot nSlot, then installs
// pfnHandler with the standard signal() and answers what signal() answered
// (SIG_ERR when the platform refused the handler).
SignalHandler_t InstallSignalHandler(int nSigNo, SignalHandler_t pfnHandler, int nSlot);

// Puts back the disposition of nSigNo saved in slot nSlot; where none could be
// saved, hands pfnOldHandler (what signal() answered) back to signal().
void RestoreSignalDisposition(int nSigNo, SignalHandler_t pfnOldHandler, int nSlot);

// The program's switch for the reuse of kept sub-pools (see PoolCache.h), or
// null when the program has none. Fixed when the library is loaded, so that
// the pool cache tests it without a call.
typedef int (*PoolReuseSwitch_t)();
extern const PoolReuseSwitch_t kPoolReuseSwitch;

// What a child gets for a null environment vector, so that it inherits the
// caller's environment: the caller's own vector where APR would start the
// child with an empty one, null where APR passes it on by itself.
const char* const* InheritedEnvironment();

// The status that an open of a folder for reading and writing answers, with
// which a read-only map refuses a folder too: EISDIR on POSIX, the access
// denial (ERROR_ACCESS_DENIED) on Windows.
apr_status_t FolderOpenStatus();

// Prepares the attributes of a child's start (pAttr fresh from
// apr_procattr_create); answers APR's status. Where the start goes through
// APR's fork and exec, a program that cannot be executed must fail the start
// instead of starting a child that exits at once.
apr_status_t PrepareProcessAttributes(apr_procattr_t* pAttr);

// Starts pszProgram as a child with the argument and environment vectors
// given and fills proc for apr_proc_wait; answers APR's status. pAttr and
// pPool are what apr_proc_create takes, where the platform starts through it.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, apr_procattr_t* pAttr, apr_pool_t* pPool);

}  // namespace quarnapr_platform

#endif  // QUARNAPRWRAPPER_PLATFORM_H
