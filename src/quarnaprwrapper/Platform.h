// The platform layer: the few services that differ between Windows and POSIX.
// posix/Platform.cpp is built on POSIX systems, windows/Platform.cpp on
// Windows; each also holds the loader hooks of the module entry.
// Not installed.
#ifndef QUARNAPRWRAPPER_PLATFORM_H
#define QUARNAPRWRAPPER_PLATFORM_H

#include <apr_file_io.h>
#include <apr_thread_proc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "QuarnAprWrapper.h"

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

// Fills the 16 bytes at pOut with a newly generated unique identifier, each
// field most significant byte first (the order of the standard text). On
// failure the bytes are left as they were.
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

// The pools that a thread keeps for reuse (see PoolObject.cpp) and the
// number of the start-up under which they were kept; bEndArmed once the
// thread's end is arranged, bEnded once it has destroyed them (nothing is
// kept from then on). Plain data, zero-filled when a thread first asks for it.
struct KeptPools {
    static const int kCapacity = 4;
    apr_pool_t* apPools[kCapacity];
    int nCount;
    unsigned uGeneration;
    bool bEndArmed;
    bool bEnded;
};

// The calling thread's record. A thread whose record cannot be had (out of
// memory), or whose end has run already, gets one with bEnded set, which may
// be shared between threads: a record with bEnded set is never written.
KeptPools& ThreadKeep();

// The end of a thread. ArmThreadEnd makes the calling thread run pfnAtEnd on
// its record when it ends (the same pfnAtEnd on every call; arming twice runs
// it once); false when the platform could not arrange it. The record is
// reached through the argument, never through thread-local storage, which a
// thread's end may have taken down already. ForgetThreadEnds, run by the
// module's unload, withdraws it for every thread at once: no code of the
// library runs at a thread's end afterwards, and nothing of the library stays
// registered that would keep the module loaded.
bool ArmThreadEnd(void (*pfnAtEnd)(KeptPools&));
void ForgetThreadEnds();

// The program's switch for the reuse of kept sub-pools (see PoolObject.cpp), or
// null when the program has none. Fixed when the library is loaded, so that
// the pool cache tests it without a call.
typedef int (*PoolReuseSwitch_t)();
extern const PoolReuseSwitch_t kPoolReuseSwitch;

// Named locks, for CAprProcMutex: one lock that every process of the user
// reaches through its name (the public header says how each platform makes
// it and what it does not cover). A named lock lives in the pool it was
// opened for, until CloseNamedLock or until that pool goes; it holds no
// descriptor that a started child inherits. It does not exclude the threads
// of one process from each other: its user does that.
struct NamedLock;

// Opens the lock of pszName, making it where it does not exist yet, and sets
// pLock to it; answers APR's status (pLock is left as it was on a failure).
apr_status_t OpenNamedLock(NamedLock*& pLock, const char* pszName, apr_pool_t* pPool);

// Takes the lock; with bWait false only if it can be had at once, and
// APR_EBUSY answers a lock held elsewhere.
apr_status_t TakeNamedLock(NamedLock& lock, bool bWait);

// Gives the lock back.
apr_status_t ReleaseNamedLock(NamedLock& lock);

// Closes the lock now, which gives a hold back; the pool's clean-up of it is
// withdrawn.
void CloseNamedLock(NamedLock& lock);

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

// Sends nSignal to the child of proc, which has not been waited for yet (0
// only tests that it is there); answers APR's status. A child that has ended
// takes every signal until it is waited for. On Windows every other signal
// ends the child, with the signal's number as its exit code.
apr_status_t SignalChild(apr_proc_t& proc, int nSignal);

// The status that an open of a folder for reading and writing answers, with
// which a read-only map refuses a folder too: EISDIR on POSIX, the access
// denial (ERROR_ACCESS_DENIED) on Windows.
apr_status_t FolderOpenStatus();

// The status with which a listing reports that apr_dir_open refused
// pszFolder with nStatus: nStatus itself, except on Windows for a path that
// names an entry which is no folder, where the system's answer varies (one
// is ERROR_INVALID_NAME, which APR_STATUS_IS_ENOTDIR does not recognise):
// APR_ENOTDIR there, as on POSIX.
apr_status_t ListingOpenStatus(apr_status_t nStatus, const char* pszFolder);

// Prepares the attributes of a child's start (pAttr fresh from
// apr_procattr_create); answers APR's status. Where the start goes through
// APR's fork and exec, a program that cannot be executed must fail the start
// instead of starting a child that exits at once.
apr_status_t PrepareProcessAttributes(apr_procattr_t* pAttr);

// Starts pszProgram as a child with the argument and environment vectors
// given and what setup holds, and fills proc for apr_proc_wait; answers APR's
// status. pAttr and pPool are the object's process attributes and pool.
// POSIX starts with posix_spawn and uses neither; Windows starts through
// apr_proc_create with attributes made for that start in a child pool of
// pPool, and only keeps pAttr.
apr_status_t SpawnProcess(apr_proc_t& proc, const char* pszProgram, const char* const* ppszArgs,
                          const char* const* ppszEnv, const ChildSetup& setup, apr_procattr_t* pAttr,
                          apr_pool_t* pPool);

// ---- Files that get their name once they are complete ----

// Opens a new file without a name in the folder pszFolder, for reading and
// writing, with the permission bits nPerms (APR_FPROT_OS_DEFAULT: those of a
// new file, 0666 less the umask on POSIX), into pFile in pPool; the file is
// closed by apr_file_close and not by the pool. A process that dies before
// the file is named leaves nothing of it. Answers APR_ENOTIMPL where the
// system or the folder's file system offers no such file (Linux's O_TMPFILE;
// never on Windows), otherwise the open's status.
apr_status_t OpenUnnamedFile(apr_file_t*& pFile, const char* pszFolder, apr_fileperms_t nPerms, apr_pool_t* pPool);

// Gives the file of OpenUnnamedFile the name pszName in its folder, which
// must not exist (APR_EEXIST when it does); the file stays open. Answers
// APR_ENOTIMPL where the platform cannot name such a file.
apr_status_t LinkUnnamedFile(apr_file_t* pFile, const char* pszName);

// Marks the open file pFile as in the making for as long as this process
// holds it open, so that RemoveAbandonedTemporaries leaves it alone (on POSIX
// an exclusive flock on it, which the system drops when the process dies).
// With pszName, the name that the caller has just created exclusively,
// answers false when the name no longer refers to pFile - another maker's
// clean-up in the folder took it - so that the caller takes another name. A
// file system without such locks marks nothing and answers true.
bool ClaimTemporary(apr_file_t* pFile, const char* pszName);

// Removes from pszFolder the regular files of the calling user whose names
// are pszTag followed by exactly 8 hexadecimal digits and that nobody holds
// claimed (ClaimTemporary): the temporaries of makers that died before they
// were done. Does nothing on Windows.
void RemoveAbandonedTemporaries(const char* pszFolder, const char* pszTag);

// Gives the open file pTo the permission bits of the open file pFrom
// (exactly, without the umask); answers the status of doing so. Carries
// nothing on Windows, where APR cannot read a file's permissions in full.
apr_status_t CopyPermissions(apr_file_t* pFrom, apr_file_t* pTo);

// Answers 0 when a new file of nSize bytes in pszFolder could be made and
// mapped whole, and otherwise, before anything is written: APR_ENOMEM when
// the process cannot map that many bytes (its address space, or its limit of
// it), EFBIG when the folder's file system or the process's limit of a
// file's size cannot hold it (POSIX only), APR_ENOSPC when the folder's file
// system has not that much free space.
apr_status_t CheckNewFileLength(const char* pszFolder, apr_uint64_t nSize);

}  // namespace quarnapr_platform

#endif  // QUARNAPRWRAPPER_PLATFORM_H
