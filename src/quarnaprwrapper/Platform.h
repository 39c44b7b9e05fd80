// The platform layer: the few services that differ between Windows and POSIX.
// posix/Platform.cpp is built on POSIX systems, windows/Platform.cpp on
// Windows; each also holds the loader hooks of the module entry.
// Not installed.
#ifndef QUARNAPRWRAPPER_PLATFORM_H
#define QUARNAPRWRAPPER_PLATFORM_H

#include <apr_thread_proc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "QuarnAprWrapper.h"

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

// A descriptor on POSIX, a HANDLE on Windows; kNoHandle is none (-1 is
// INVALID_HANDLE_VALUE there).
typedef std::intptr_t Handle_t;
const Handle_t kNoHandle = -1;

// What a child gets at its start besides its program, opened by the parent
// beforehand: for each standard stream (0 stdin, 1 stdout, 2 stderr) the
// handle that becomes it (kNoHandle: the caller's stream is inherited) and
// the parent's end of a pipe to it, and the working folder (kNoHandle and
// null: the caller's). Every handle here is one that no child inherits
// (close-on-exec), and none is a standard stream's number.
struct ChildSetup {
    Handle_t anChild[3] = {kNoHandle, kNoHandle, kNoHandle};
    Handle_t anParent[3] = {kNoHandle, kNoHandle, kNoHandle};
    Handle_t nFolder = kNoHandle;
    const char* pszFolder = nullptr;
};

// Opens what stream nStream of the child is to be, as eMode and pszPath say
// (see CAprProcess::StreamMode), into setup; answers APR's status. Nothing is
// opened for STREAM_INHERIT, nor on a failure.
apr_status_t OpenChildStream(ChildSetup& setup, int nStream, CAprProcess::StreamMode eMode, const char* pszPath);

// Opens the folder pszFolder for the child to start in, into setup; answers
// APR's status.
apr_status_t OpenChildFolder(ChildSetup& setup, const char* pszFolder);

// Closes nHandle unless it is kNoHandle, and makes it kNoHandle.
void CloseStreamHandle(Handle_t& nHandle);

// Reads from nHandle until its end and appends what it read to strOut;
// answers APR's status (what was read before a failure stays appended).
apr_status_t ReadToEnd(Handle_t nHandle, std::string& strOut);

// Writes nSize bytes from pData to nHandle, all of them unless it fails;
// answers APR's status. A pipe whose reader has gone answers EPIPE and
// raises no signal.
apr_status_t WriteAll(Handle_t nHandle, const void* pData, size_t nSize);

// Waits until the child of proc has ended, for ulMilliseconds at most; may
// come back earlier, and at once when the wait cannot be made. The caller
// then looks with apr_proc_wait, which reaps the child: this wait does not.
void AwaitChildEnd(const apr_proc_t& proc, unsigned long ulMilliseconds);

// Starts pszProgram as a child with the argument and environment vectors
// given and what setup holds, and fills proc for apr_proc_wait; answers APR's
// status. pAttr and pPool are what apr_proc_create takes, where the platform
// starts through it.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, const ChildSetup& setup, apr_procattr_t* pAttr,
                          apr_pool_t* pPool);

}  // namespace quarnapr_platform

#endif  // QUARNAPRWRAPPER_PLATFORM_H
