// Interposed APR functions for the test executables; see FaultInjection.h.

#include "FaultInjection.h"

#include <apr_dso.h>
#include <apr_file_info.h>
#include <apr_file_io.h>
#include <apr_general.h>
#include <apr_mmap.h>
#include <apr_pools.h>
#include <apr_portable.h>
#include <apr_proc_mutex.h>
#include <apr_signal.h>
#include <apr_strings.h>
#include <apr_thread_cond.h>
#include <apr_thread_mutex.h>
#include <apr_thread_proc.h>
#include <apr_thread_rwlock.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace fault {

// The calls that the seam interposes, one entry each: the one list of its
// names. Each interposed function finds its slot here at compile time, and
// arming, disarming or counting a name that is not on the list stops the
// test executable at once, so a misspelt name cannot test nothing.
constexpr const char* kCalls[] = {
    "apr_initialize",
    "apr_pool_create_ex",
    "apr_allocator_create",
    "apr_pool_create_unmanaged_ex",
    "apr_pool_userdata_get",
    "apr_pool_userdata_setn",
    "apr_pool_destroy",
    "apr_pool_clear",
    "apr_pool_cleanup_register",
    "apr_terminate",
    "apr_signal_block",
    "apr_signal_unblock",
    "apr_os_thread_current",
    "apr_vsnprintf",
    "apr_sleep",
    "apr_thread_mutex_create",
    "apr_thread_mutex_lock",
    "apr_thread_mutex_trylock",
    "apr_thread_mutex_unlock",
    "apr_thread_mutex_destroy",
    "apr_proc_mutex_create",
    "apr_proc_mutex_lock",
    "apr_proc_mutex_trylock",
    "apr_proc_mutex_unlock",
    "apr_proc_mutex_destroy",
    "apr_thread_rwlock_create",
    "apr_thread_rwlock_rdlock",
    "apr_thread_rwlock_tryrdlock",
    "apr_thread_rwlock_wrlock",
    "apr_thread_rwlock_trywrlock",
    "apr_thread_rwlock_unlock",
    "apr_thread_rwlock_destroy",
    "apr_thread_cond_create",
    "apr_thread_cond_wait",
    "apr_thread_cond_timedwait",
    "apr_thread_cond_signal",
    "apr_thread_cond_broadcast",
    "apr_thread_cond_destroy",
    "apr_threadattr_create",
    "apr_threadattr_stacksize_set",
    "apr_thread_create",
    "apr_thread_detach",
    "apr_thread_join",
    "apr_procattr_create",
    "apr_procattr_error_check_set",
    "apr_proc_create",
    "posix_spawn",
    "apr_proc_wait",
    "apr_proc_kill",
    "pidfd_open",
    "apr_stat",
    "apr_file_copy",
    "apr_dir_open",
    "apr_dir_read",
    "apr_dir_rewind",
    "apr_file_open",
    "apr_file_info_get",
    "apr_file_read",
    "apr_file_write",
    "apr_file_datasync",
    "apr_file_rename",
    "apr_file_read_full",
    "apr_file_write_full",
    "apr_file_seek",
    "apr_file_flush",
    "apr_file_sync",
    "apr_file_close",
    "apr_file_link",
    "apr_os_file_put",
    "openat",
    "linkat",
    "apr_mmap_create",
    "apr_mmap_offset",
    "apr_mmap_delete",
    "apr_dso_load",
    "apr_dso_unload",
    "apr_dso_sym",
    "apr_os_uuid_get",
};
// The count sizes g_aSlots and, on Windows, g_aReplacements, so a name added to the list gets its
// storage without another edit.
constexpr int kCallCount = static_cast<int>(sizeof kCalls / sizeof kCalls[0]);

// A constexpr string comparison, because std::strcmp cannot be evaluated in the static_assert that
// finds each slot.
constexpr bool SameName(const char* pszFirst, const char* pszSecond) {
    // Stops at the first difference or at the end of pszFirst. Equal characters cannot both be the
    // terminator inside the loop, so neither pointer runs past its string.
    while (*pszFirst != '\0' && *pszFirst == *pszSecond) {
        ++pszFirst;
        ++pszSecond;
    }
    // The characters where the loop stopped decide. For "apr_stat" against "apr_sleep" they are
    // 't' and 'l', so the answer is false; for two equal names both are the terminator, so it is
    // true. A mere prefix fails, because its terminator meets an ordinary character.
    return *pszFirst == *pszSecond;
}

// The slot of pszName on the list; -1 when it is not there.
constexpr int IndexOf(const char* pszName) {
    // The position found is also the index into g_aSlots, so the order of the list may change
    // freely as long as both sides use this function. The interposed functions evaluate it while
    // compiling, SlotOf at run time.
    for (int i = 0; i < kCallCount; ++i) {
        if (SameName(kCalls[i], pszName)) {
            return i;
        }
    }
    return -1;
}

namespace {

// All of this is constant-initialised: the library's module entry calls APR
// before the test executable's own static initialisers run.
struct Slot {
    // The gate for the other settings: Arm sets it last with release order and Decide reads it
    // first with acquire order, so a call that sees true also sees the settings stored before it.
    std::atomic<bool> bArmed;
    // Matching calls still to be let through before the first injection; Decide counts it down.
    std::atomic<int> nSkip;
    // Injections still to be made. Zero means none are left, although the slot stays armed; a
    // negative value means no limit and is never counted down.
    std::atomic<int> nTimes;
    // The answer of an injected call. It may be APR_SUCCESS, which skips the real work but is not
    // recorded as a failure.
    std::atomic<apr_status_t> nStatus;
    // The thread whose calls are affected, as ThisThread gives it; zero means calls from any
    // thread.
    std::atomic<std::uintptr_t> uThread;
    // The key a call must carry to be affected; null accepts any key. It is only compared, not
    // dereferenced.
    std::atomic<const void*> pTarget;
    // Whether the real function runs before the injected status is returned, so that its side
    // effects happen although the caller is told otherwise.
    std::atomic<bool> bCallThrough;
    // Run after a call-through with the call's first pointer argument; null when there is nothing
    // to run.
    std::atomic<void (*)(void*)> pfnAfterCall;
    // Counts calls whether or not the slot is armed. Arming and disarming leave it alone;
    // ResetCounts sets it back to zero.
    std::atomic<long> nCalls;
    // Set when the name has been claimed for the record file and not cleared afterwards, which
    // keeps the record to one line per name.
    std::atomic<bool> bFailureRecorded;
};

// Runs parallel to kCalls: slot i belongs to name i. Static storage starts zeroed, so each slot
// begins disarmed with no calls counted.
Slot g_aSlots[kCallCount];
// Kept per thread, so a test reads the interval of its own last call even while other threads
// sleep. The value -1 means this thread has not slept yet.
thread_local apr_interval_time_t t_nLastSleep = -1;
thread_local apr_interval_time_t t_nLastTimedWait = -1;

// Turns the platform's thread identity into one integer type, so that it fits an atomic field and
// Decide can compare it without a platform branch.
std::uintptr_t ThisThread() {
#if defined(_WIN32)
    return static_cast<std::uintptr_t>(::GetCurrentThreadId());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
}

}  // namespace

// The run-time lookup behind Arm, Disarm and Calls. The result is always a valid index into
// g_aSlots, because an unknown name ends the process here.
int SlotOf(const char* pszName) {
    const int nIndex = IndexOf(pszName);
    if (nIndex < 0) {
        std::fprintf(stderr, "fault injection: %s is not an interposed call\n", pszName);
        std::abort();
    }
    return nIndex;
}

// QUARNAPR_FAULT_AT_LOAD=name=status arms one function, once and on any
// thread, before anything else runs: the library's start-up at load sees it.
void ArmFromEnvironment() {
    const char* pszSpec = std::getenv("QUARNAPR_FAULT_AT_LOAD");
    // The first '=' separates name and status. An unset variable and a text without '=' both end
    // as null, and nothing is armed.
    const char* pszEquals = pszSpec != nullptr ? std::strchr(pszSpec, '=') : nullptr;
    if (pszEquals == nullptr) {
        return;
    }
    static char s_szName[64];
    const size_t nLen = static_cast<size_t>(pszEquals - pszSpec);
    // An empty name is ignored, and so is one that would leave no room for the terminator: with 64
    // bytes the longest accepted name has 63 characters.
    if (nLen == 0 || nLen >= sizeof s_szName) {
        return;
    }
    std::memcpy(s_szName, pszSpec, nLen);
    s_szName[nLen] = '\0';
    Options options;
    // Makes Arm store zero as the thread, so the fault reaches whichever thread calls first, not
    // just the one that happens to read the environment.
    options.bThisThreadOnly = false;
    // For "apr_initialize=5" the '=' is at offset 14, so the name is the first 14 characters and
    // the status is 5. Text that is not a number gives 0, which is APR_SUCCESS. A name that is not
    // on the list aborts in SlotOf.
    Arm(s_szName, static_cast<apr_status_t>(std::atoi(pszEquals + 1)), options);
}

// QUARNAPR_FAULT_RECORD=<file>: the name of every function whose failure was
// injected (a status other than APR_SUCCESS answered) is appended to the
// file, a line each, once per process. Plain system calls, so that a forked
// child records too.
void RecordFailure(Slot& slot, apr_status_t nStatus) {
    // The variable is looked up on the first injected call and the pointer is kept, so later
    // changes to the environment are not looked up again.
    static const char* const s_pszRecord = std::getenv("QUARNAPR_FAULT_RECORD");
    // The exchange stands last on purpose: it marks the slot only when there is a file and a real
    // failure. An injected APR_SUCCESS therefore does not use up the slot's one record, and of
    // several threads failing together only one goes on.
    if (s_pszRecord == nullptr || nStatus == APR_SUCCESS || slot.bFailureRecorded.exchange(true)) {
        return;
    }
    char szLine[96];
    // The slot's distance from the start of g_aSlots is its index, which is also the index of its
    // name in kCalls.
    const int nLen = std::snprintf(szLine, sizeof szLine, "%s\n", kCalls[&slot - g_aSlots]);
#if defined(_WIN32)
    const int fd = _open(s_pszRecord, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, 0644);
    // snprintf answers the length it needed, so a value of sizeof szLine or more means the line
    // was cut; it is then reported instead of written.
    if (fd < 0 || nLen <= 0 || static_cast<size_t>(nLen) >= sizeof szLine ||
        _write(fd, szLine, static_cast<unsigned int>(nLen)) != nLen) {
        std::fprintf(stderr, "fault injection: cannot record in %s\n", s_pszRecord);
    }
    if (fd >= 0) {
        _close(fd);
    }
#else
    // O_APPEND puts each write at the current end of the file, so processes that share it do not
    // overwrite each other's lines. O_CLOEXEC keeps the descriptor out of a program started by
    // another thread meanwhile.
    const int fd = open(s_pszRecord, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || nLen <= 0 || static_cast<size_t>(nLen) >= sizeof szLine ||
        write(fd, szLine, static_cast<size_t>(nLen)) != nLen) {
        std::fprintf(stderr, "fault injection: cannot record in %s\n", s_pszRecord);
    }
    // The descriptor is closed on the failed-write path too; only a failed open leaves nothing to
    // close.
    if (fd >= 0) {
        close(fd);
    }
#endif
}

// Counts the call and decides whether it fails; *pStatus receives the
// injected status and *pbCallThrough whether the real function runs first.
bool Decide(int nIndex, const void* pKey, apr_status_t* pStatus, bool* pbCallThrough) {
    // Runs once, on the first interposed call of the process and before its slot is looked at, so
    // that even this first call can fail. ArmFromEnvironment must not reach an interposed function
    // itself, since that would enter this initialisation again.
    static const bool s_bEnvironmentRead = (ArmFromEnvironment(), true);
    (void)s_bEnvironmentRead;
    Slot& slot = g_aSlots[nIndex];
    // Counted before any filter, so calls from other threads, with other keys or within the skip
    // count are included. Relaxed order is enough because nothing else depends on the count.
    slot.nCalls.fetch_add(1, std::memory_order_relaxed);
    // Pairs with the release store at the end of Arm; the relaxed loads below rely on it.
    if (!slot.bArmed.load(std::memory_order_acquire)) {
        return false;
    }
    const std::uintptr_t uThread = slot.uThread.load(std::memory_order_relaxed);
    if (uThread != 0 && uThread != ThisThread()) {
        return false;
    }
    const void* pTarget = slot.pTarget.load(std::memory_order_relaxed);
    // A call whose interposed function passes a null key matches only when no target is set; with
    // a target set, such a function is not failed at all.
    if (pTarget != nullptr && pTarget != pKey) {
        return false;
    }
    int nSkip = slot.nSkip.load(std::memory_order_relaxed);
    while (nSkip > 0) {
        // Each matching call takes one skip, even when several threads arrive together: a lost
        // exchange reloads nSkip and the loop tests it again. With nSkip 2 and nTimes 1, calls one
        // and two pass, the third is injected and the fourth passes because nTimes is then 0.
        if (slot.nSkip.compare_exchange_weak(nSkip, nSkip - 1)) {
            return false;
        }
    }
    int nTimes = slot.nTimes.load(std::memory_order_relaxed);
    for (;;) {
        if (nTimes == 0) {
            return false;
        }
        // A negative count leaves the loop without a store and so lasts until the slot is
        // disarmed. A positive one is taken by exactly one caller per step; a failed exchange
        // reloads nTimes, and the zero test runs again.
        if (nTimes < 0 || slot.nTimes.compare_exchange_weak(nTimes, nTimes - 1)) {
            break;
        }
    }
    *pStatus = slot.nStatus.load(std::memory_order_relaxed);
    *pbCallThrough = slot.bCallThrough.load(std::memory_order_relaxed);
    // Written before the caller sees the failure, so the record exists even when that failure ends
    // the process.
    RecordFailure(slot, *pStatus);
    return true;
}

#if defined(_WIN32)
namespace {

// The interposed functions by APR's names, registered as they are defined.
struct Replacement {
    // Only the pointer is kept, so the text must outlive the table; the defining macro passes a
    // string literal.
    const char* pszName;
    void* pfn;
};
// One entry per listed call is enough, because each defined function must be on the list and
// registers once.
Replacement g_aReplacements[kCallCount];
// Constant-initialised, so it is already zero when the first registration runs during dynamic
// initialisation.
int g_nReplacements = 0;

// Points the import-table entries of hModule that name a registered function
// of libapr-1.dll at its replacement.
void PatchImports(HMODULE hModule) {
    // A module handle is the address at which the image is mapped; the offsets in its headers are
    // relative to this address.
    unsigned char* const pBase = reinterpret_cast<unsigned char*>(hModule);
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module without an import directory has no entries to redirect.
    if (imports.VirtualAddress == 0) {
        return;
    }
    for (const IMAGE_IMPORT_DESCRIPTOR* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + imports.VirtualAddress);
         pImport->Name != 0; ++pImport) {
        // Compared without regard to case, since the spelling of a DLL name in an import table
        // depends on how the module was linked.
        if (_stricmp(reinterpret_cast<const char*>(pBase + pImport->Name), "libapr-1.dll") != 0) {
            continue;
        }
        // Two tables of equal length are walked in step: this one still holds the imported names,
        // while the loader has filled the one at FirstThunk with function addresses.
        const IMAGE_THUNK_DATA* pNames = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + pImport->OriginalFirstThunk);
        IMAGE_THUNK_DATA* pEntries = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->FirstThunk);
        for (; pNames->u1.AddressOfData != 0; ++pNames, ++pEntries) {
            // An import by ordinal carries no name to compare, so it keeps its address.
            if (IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)) {
                continue;
            }
            const char* pszName = reinterpret_cast<const char*>(
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pNames->u1.AddressOfData)->Name);
            for (int i = 0; i < g_nReplacements; ++i) {
                if (std::strcmp(pszName, g_aReplacements[i].pszName) == 0) {
                    // The page holding the entry may be read-only, so it is made writable for the
                    // one store and then given back its former protection.
                    DWORD dwOld = 0;
                    ::VirtualProtect(&pEntries->u1.Function, sizeof pEntries->u1.Function, PAGE_READWRITE, &dwOld);
                    // Calls made through this table now reach the replacement. Real is not
                    // affected, because GetProcAddress reads the exports of libapr-1.dll and not
                    // this table.
                    pEntries->u1.Function = reinterpret_cast<ULONG_PTR>(g_aReplacements[i].pfn);
                    ::VirtualProtect(&pEntries->u1.Function, sizeof pEntries->u1.Function, dwOld, &dwOld);
                }
            }
        }
    }
}

}  // namespace

// Answers a value only so that a namespace-scope constant can be initialised with the call, which
// makes the registration run at start-up.
bool Register(const char* pszName, void* pfn) {
    g_aReplacements[g_nReplacements++] = Replacement{pszName, pfn};
    return true;
}

// Points the program's and the library's calls at the replacements.
void Interpose() {
    // A null name gives the module of the running program itself.
    PatchImports(::GetModuleHandleA(nullptr));
    InterposeLoadedLibrary();
}
#endif

void InterposeLoadedLibrary() {
#if defined(_WIN32)
    // Patches only a DLL that is already in the process and does nothing otherwise, so a test that
    // loads the library later can call this function again. Repeating it stores the same
    // addresses. On other platforms the body is empty, because the dynamic linker binds the calls
    // by name.
    if (const HMODULE hLibrary = ::GetModuleHandleA("QuarnAprWrapperDll.dll")) {
        PatchImports(hLibrary);
    }
#endif
}

// Finds the function that an interposed one stands in front of. The callers keep the result in a
// function-local static, so the lookup happens once per function, on its first call.
void* Real(const char* pszName) {
#if defined(_WIN32)
    const HMODULE hApr = ::GetModuleHandleA("libapr-1.dll");
    void* pfn = hApr != nullptr ? reinterpret_cast<void*>(::GetProcAddress(hApr, pszName)) : nullptr;
#else
    // RTLD_NEXT searches the objects after this one. A default search could find the interposed
    // function of the same name, which would then call itself without end.
    void* pfn = dlsym(RTLD_NEXT, pszName);
#endif
    // Without the real function there is nothing to pass a call on to, so the process ends here
    // rather than at a call through null.
    if (pfn == nullptr) {
        std::fprintf(stderr, "fault injection: no real %s\n", pszName);
        std::abort();
    }
    return pfn;
}

namespace {

// The library reuses the sub-pools of destroyed pool objects, so a new object
// reaches apr_pool_create_ex only when its thread keeps none: while that
// function is armed, QuarnAprPoolReuseOff (below) switches the reuse off and
// every new object creates its pool.
std::atomic<bool> g_bPoolCreationArmed{false};

// Compares contents, since the name comes from the test or the environment and need not be the
// same pointer as the literal.
bool IsPoolCreation(const char* pszFunction) {
    return std::strcmp(pszFunction, "apr_pool_create_ex") == 0;
}

}  // namespace

// Replaces whatever the slot held before: settings of an earlier Arm do not accumulate. The call
// count goes on from its old value.
void Arm(const char* pszFunction, apr_status_t nStatus, const Options& options) {
    if (IsPoolCreation(pszFunction)) {
        // Raised before the slot is armed, so that once creation can fail, the library is already
        // told not to reuse a sub-pool.
        g_bPoolCreationArmed.store(true);
    }
    Slot& slot = g_aSlots[SlotOf(pszFunction)];
    // The slot is disarmed while its settings change, so a call that reads the flag in between
    // passes through instead of using a mix of old and new values.
    slot.bArmed.store(false, std::memory_order_release);
    slot.nSkip.store(options.nSkip);
    slot.nTimes.store(options.nTimes);
    slot.nStatus.store(nStatus);
    // Takes the identity of the thread that arms, so Arm has to run on the thread whose calls are
    // meant to fail unless bThisThreadOnly is off.
    slot.uThread.store(options.bThisThreadOnly ? ThisThread() : 0);
    slot.pTarget.store(options.pTarget);
    slot.bCallThrough.store(options.bCallThrough);
    slot.pfnAfterCall.store(options.pfnAfterCall);
    // Must stay the last store: it publishes the settings above to Decide.
    slot.bArmed.store(true, std::memory_order_release);
}

// Clears only the flag; the settings and the call count stay, so Calls can still be asked
// afterwards.
void Disarm(const char* pszFunction) {
    if (IsPoolCreation(pszFunction)) {
        g_bPoolCreationArmed.store(false);
    }
    g_aSlots[SlotOf(pszFunction)].bArmed.store(false, std::memory_order_release);
}

// Ends injection for the whole list. Call counts, the write cap, a pending cleanup action and the
// noted intervals are separate state and stay as they are.
void DisarmAll() {
    g_bPoolCreationArmed.store(false);
    for (int i = 0; i < kCallCount; ++i) {
        g_aSlots[i].bArmed.store(false, std::memory_order_release);
    }
}

// Includes calls that were answered with an injected status, from all threads, since the start or
// the last ResetCounts.
long Calls(const char* pszFunction) {
    return g_aSlots[SlotOf(pszFunction)].nCalls.load();
}

void ResetCounts() {
    for (int i = 0; i < kCallCount; ++i) {
        g_aSlots[i].nCalls.store(0);
    }
}

// Runs the armed function's Options::pfnAfterCall, if any, after a call-through.
void AfterCall(int nIndex, void* pFirstArg) {
    // Read from the slot when the real function has returned, so it is the hook set at that
    // moment, which a new Arm in the meantime may have changed.
    void (*pfnAfterCall)(void*) = g_aSlots[nIndex].pfnAfterCall.load(std::memory_order_relaxed);
    if (pfnAfterCall != nullptr) {
        pfnAfterCall(pFirstArg);
    }
}

// The first argument of an interposed call as an untyped pointer, for
// Options::pfnAfterCall; null when there is none or it is not a pointer.
inline void* FirstPointer() {
    // Chosen for an interposed function without parameters, whose argument list in the macro is
    // empty.
    return nullptr;
}

// Lets the macro reuse its parenthesised argument list to pick out the first value. For
// apr_pool_create_ex that is newpool, through which a hook reaches the created pool; for
// apr_signal_block it is an int, and the answer is null.
template <class TFirst, class... TRest>
void* FirstPointer(TFirst first, TRest...) {
    // The is_object test leaves out pointers to functions, which do not convert to const void*,
    // and also a plain void*, for which the answer is null.
    if constexpr (std::is_pointer_v<TFirst> && std::is_object_v<std::remove_pointer_t<TFirst>>) {
        // The static_cast accepts both const and non-const pointers; the const_cast then brings
        // them to the one type that the hook takes.
        return const_cast<void*>(static_cast<const void*>(first));
    } else {
        (void)first;
        return nullptr;
    }
}

namespace {
// Doubles as the pending mark: while it is null no action is waiting.
std::atomic<const void*> g_pCleanupTarget{nullptr};
std::atomic<void (*)()> g_pfnCleanupAction{nullptr};
}  // namespace

void AfterCleanupRegistration(const void* pData, void (*pfnAction)()) {
    // The action is stored before the target, because a matching target is what lets another
    // thread fetch the action.
    g_pfnCleanupAction.store(pfnAction);
    g_pCleanupTarget.store(pData);
}

bool CleanupActionPending() {
    return g_pCleanupTarget.load() != nullptr;
}

void CancelCleanupAction() {
    // The target goes first, so that no further registration can match while the action is being
    // removed.
    g_pCleanupTarget.store(nullptr);
    g_pfnCleanupAction.store(nullptr);
}

void NoteCleanupRegistered(const void* pData) {
    const void* pExpected = pData;
    // A match also clears the target, so the action runs for one registration only, even when two
    // threads register the same pointer. Null is refused first, because a null target means that
    // nothing is pending and would otherwise compare equal.
    if (pData != nullptr && g_pCleanupTarget.compare_exchange_strong(pExpected, nullptr)) {
        // Both values are empty before the action runs, so it may register cleanups or set up a
        // new action without triggering itself.
        if (void (*pfnAction)() = g_pfnCleanupAction.exchange(nullptr)) {
            pfnAction();
        }
    }
}

namespace {
// Zero means no cap. The value applies to apr_file_write from every thread.
std::atomic<apr_size_t> g_nWriteCap{0};
}  // namespace

void CapWrites(apr_size_t nMax) {
    g_nWriteCap.store(nMax);
}

// The count of an apr_file_write call, cut to the cap; answers nbytes.
apr_size_t* CappedWrite(apr_size_t* nbytes) {
    // The count is changed in place, so the real apr_file_write sees the smaller value: with a cap
    // of 4 a request for 10 bytes becomes 4, and one for 3 stays 3. The expression is evaluated
    // again for the hook after a call-through, which does no harm because a count within the cap
    // is left as it is.
    const apr_size_t nCap = g_nWriteCap.load();
    if (nCap != 0 && nbytes != nullptr && *nbytes > nCap) {
        *nbytes = nCap;
    }
    return nbytes;
}

// Answers for the calling thread only; another thread's sleep is not visible here.
apr_interval_time_t LastSleepInterval() {
    return t_nLastSleep;
}

void NoteSleep(apr_interval_time_t nInterval) {
    t_nLastSleep = nInterval;
}

// Like LastSleepInterval, it answers for the calling thread, and -1 until that thread has made a
// timed wait.
apr_interval_time_t LastTimedWaitInterval() {
    return t_nLastTimedWait;
}

void NoteTimedWait(apr_interval_time_t nInterval) {
    t_nLastTimedWait = nInterval;
}

}  // namespace fault

// Asked by the library before it keeps or takes again a sub-pool; non-zero
// switches its reuse off (see g_bPoolCreationArmed).
#if defined(_WIN32)
extern "C" __declspec(dllexport) int QuarnAprPoolReuseOff();
#endif
// C linkage keeps the name unmangled, so that the library can find it by this name. The answer
// stays 1 until apr_pool_create_ex is disarmed, even when its injections are used up.
extern "C" int QuarnAprPoolReuseOff() {
    return fault::g_bPoolCreationArmed.load() ? 1 : 0;
}

// The definition of an interposed function. Under ELF it is APR's own name,
// which the dynamic linker binds the library's calls to. On Windows it is a
// function of this file, registered under APR's name: at start-up the
// import tables of the program and of the library's DLL are made to point
// at it (see the end of this file).
#if defined(_WIN32)
#define QUARNAPR_SEAM_DEFINE(ret, name, params)                                                \
    ret Seam_##name params;                                                                    \
    const bool g_bSeam_##name = fault::Register(#name, reinterpret_cast<void*>(&Seam_##name)); \
    ret Seam_##name params
#else
// C linkage is what makes the symbol equal to APR's own; a mangled name would not take the place
// of the real function.
#define QUARNAPR_SEAM_DEFINE(ret, name, params) extern "C" ret name params
#endif

// The slot of an interposed function, found on the list at compile time.
#define QUARNAPR_FAULT_SLOT(text)                                                       \
    static_assert(fault::IndexOf(text) >= 0, "an interposed call missing from kCalls"); \
    constexpr int s_nSlot = fault::IndexOf(text)

// An interposed APR function that answers an apr_status_t. key is the value
// that Options::pTarget is compared with.
#define QUARNAPR_FAULT(name, key, params, args)                               \
    QUARNAPR_SEAM_DEFINE(apr_status_t, name, params) {                        \
        using Fn = apr_status_t(*) params;                                    \
        QUARNAPR_FAULT_SLOT(#name);                                           \
        static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real(#name)); \
        apr_status_t nInjected = APR_SUCCESS;                                 \
        bool bCallThrough = false;                                            \
        if (fault::Decide(s_nSlot, (key), &nInjected, &bCallThrough)) {       \
            if (bCallThrough) {                                               \
                s_pfnReal args;                                               \
                fault::AfterCall(s_nSlot, fault::FirstPointer args);          \
            }                                                                 \
            return nInjected;                                                 \
        }                                                                     \
        return s_pfnReal args;                                                \
    }

// Interposed functions that answer no status: counted, never failed.
#define QUARNAPR_COUNT(ret, name, params, args)                               \
    QUARNAPR_SEAM_DEFINE(ret, name, params) {                                 \
        using Fn = ret(*) params;                                             \
        QUARNAPR_FAULT_SLOT(#name);                                           \
        static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real(#name)); \
        apr_status_t nIgnored;                                                \
        bool bIgnored;                                                        \
        fault::Decide(s_nSlot, nullptr, &nIgnored, &bIgnored);                \
        return s_pfnReal args;                                                \
    }

// ---- Runtime core ----
QUARNAPR_FAULT(apr_initialize, nullptr, (void), ())
QUARNAPR_FAULT(apr_pool_create_ex, newpool,
               (apr_pool_t * *newpool, apr_pool_t* parent, apr_abortfunc_t abort_fn, apr_allocator_t* allocator),
               (newpool, parent, abort_fn, allocator))
QUARNAPR_FAULT(apr_allocator_create, allocator, (apr_allocator_t * *allocator), (allocator))
QUARNAPR_FAULT(apr_pool_create_unmanaged_ex, newpool,
               (apr_pool_t * *newpool, apr_abortfunc_t abort_fn, apr_allocator_t* allocator),
               (newpool, abort_fn, allocator))
QUARNAPR_FAULT(apr_pool_userdata_get, data, (void** data, const char* key, apr_pool_t* pool), (data, key, pool))
QUARNAPR_FAULT(apr_pool_userdata_setn, data,
               (const void* data, const char* key, apr_status_t (*cleanup)(void*), apr_pool_t* pool),
               (data, key, cleanup, pool))
QUARNAPR_COUNT(void, apr_pool_destroy, (apr_pool_t * p), (p))
QUARNAPR_COUNT(void, apr_pool_clear, (apr_pool_t * p), (p))

QUARNAPR_SEAM_DEFINE(void, apr_pool_cleanup_register,
                     (apr_pool_t * p, const void* data, apr_status_t (*plain_cleanup)(void*),
                      apr_status_t (*child_cleanup)(void*))) {
    using Fn = void (*)(apr_pool_t*, const void*, apr_status_t (*)(void*), apr_status_t (*)(void*));
    // Written out instead of using QUARNAPR_COUNT, because this function has a step to do after
    // the real call.
    QUARNAPR_FAULT_SLOT("apr_pool_cleanup_register");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("apr_pool_cleanup_register"));
    apr_status_t nIgnored;
    bool bIgnored;
    // Called for its count alone. The function returns no status through which a failure could be
    // told, so the real registration runs whatever Decide answers.
    fault::Decide(s_nSlot, nullptr, &nIgnored, &bIgnored);
    s_pfnReal(p, data, plain_cleanup, child_cleanup);
    // Comes after the real call, so the cleanup is already in the pool when the pending action
    // runs.
    fault::NoteCleanupRegistered(data);
}
QUARNAPR_COUNT(void, apr_terminate, (void), ())
QUARNAPR_FAULT(apr_signal_block, nullptr, (int signum), (signum))
QUARNAPR_FAULT(apr_signal_unblock, nullptr, (int signum), (signum))
QUARNAPR_COUNT(apr_os_thread_t, apr_os_thread_current, (void), ())
QUARNAPR_COUNT(int, apr_vsnprintf, (char* buf, apr_size_t len, const char* format, va_list ap), (buf, len, format, ap))

QUARNAPR_SEAM_DEFINE(void, apr_sleep, (apr_interval_time_t t)) {
    using Fn = void (*)(apr_interval_time_t);
    QUARNAPR_FAULT_SLOT("apr_sleep");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("apr_sleep"));
    apr_status_t nIgnored;
    bool bIgnored;
    // Noted before the decision, so the interval is kept for real and for suppressed sleeps alike.
    // An armed sleep of 5000000 returns without waiting, and LastSleepInterval then answers
    // 5000000.
    fault::NoteSleep(t);
    // An armed apr_sleep records its interval and returns at once.
    if (!fault::Decide(s_nSlot, nullptr, &nIgnored, &bIgnored)) {
        s_pfnReal(t);
    }
}

// ---- Synchronisation ----
QUARNAPR_FAULT(apr_thread_mutex_create, mutex, (apr_thread_mutex_t * *mutex, unsigned int flags, apr_pool_t* pool),
               (mutex, flags, pool))
QUARNAPR_FAULT(apr_thread_mutex_lock, mutex, (apr_thread_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_thread_mutex_trylock, mutex, (apr_thread_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_thread_mutex_unlock, mutex, (apr_thread_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_thread_mutex_destroy, mutex, (apr_thread_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_proc_mutex_create, mutex,
               (apr_proc_mutex_t * *mutex, const char* fname, apr_lockmech_e mech, apr_pool_t* pool),
               (mutex, fname, mech, pool))
QUARNAPR_FAULT(apr_proc_mutex_lock, mutex, (apr_proc_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_proc_mutex_trylock, mutex, (apr_proc_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_proc_mutex_unlock, mutex, (apr_proc_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_proc_mutex_destroy, mutex, (apr_proc_mutex_t * mutex), (mutex))
QUARNAPR_FAULT(apr_thread_rwlock_create, rwlock, (apr_thread_rwlock_t * *rwlock, apr_pool_t* pool), (rwlock, pool))
QUARNAPR_FAULT(apr_thread_rwlock_rdlock, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_rwlock_tryrdlock, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_rwlock_wrlock, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_rwlock_trywrlock, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_rwlock_unlock, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_rwlock_destroy, rwlock, (apr_thread_rwlock_t * rwlock), (rwlock))
QUARNAPR_FAULT(apr_thread_cond_create, cond, (apr_thread_cond_t * *cond, apr_pool_t* pool), (cond, pool))
QUARNAPR_FAULT(apr_thread_cond_wait, cond, (apr_thread_cond_t * cond, apr_thread_mutex_t* mutex), (cond, mutex))
// As QUARNAPR_FAULT, and the interval is recorded for the calling thread.
QUARNAPR_SEAM_DEFINE(apr_status_t, apr_thread_cond_timedwait,
                     (apr_thread_cond_t * cond, apr_thread_mutex_t* mutex, apr_interval_time_t timeout)) {
    using Fn = apr_status_t (*)(apr_thread_cond_t*, apr_thread_mutex_t*, apr_interval_time_t);
    QUARNAPR_FAULT_SLOT("apr_thread_cond_timedwait");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("apr_thread_cond_timedwait"));
    // Noted first, so that LastTimedWaitInterval is right even when the wait itself is skipped.
    fault::NoteTimedWait(timeout);
    apr_status_t nInjected = APR_SUCCESS;
    bool bCallThrough = false;
    // The condition variable is the key, so a test can fail the waits on one object and leave
    // others alone. Without call-through the caller's mutex is not released at all during the
    // call.
    if (fault::Decide(s_nSlot, cond, &nInjected, &bCallThrough)) {
        if (bCallThrough) {
            // The wait really happens, with the mutex given up and taken again, but its own result
            // is dropped in favour of the injected one.
            s_pfnReal(cond, mutex, timeout);
            fault::AfterCall(s_nSlot, cond);
        }
        return nInjected;
    }
    return s_pfnReal(cond, mutex, timeout);
}
QUARNAPR_FAULT(apr_thread_cond_signal, cond, (apr_thread_cond_t * cond), (cond))
QUARNAPR_FAULT(apr_thread_cond_broadcast, cond, (apr_thread_cond_t * cond), (cond))
QUARNAPR_FAULT(apr_thread_cond_destroy, cond, (apr_thread_cond_t * cond), (cond))

// ---- Execution ----
QUARNAPR_FAULT(apr_threadattr_create, new_attr, (apr_threadattr_t * *new_attr, apr_pool_t* cont), (new_attr, cont))
QUARNAPR_FAULT(apr_threadattr_stacksize_set, attr, (apr_threadattr_t * attr, apr_size_t stacksize), (attr, stacksize))
QUARNAPR_FAULT(apr_thread_create, new_thread,
               (apr_thread_t * *new_thread, apr_threadattr_t* attr, apr_thread_start_t func, void* data,
                apr_pool_t* cont),
               (new_thread, attr, func, data, cont))
QUARNAPR_FAULT(apr_thread_detach, thd, (apr_thread_t * thd), (thd))
QUARNAPR_FAULT(apr_thread_join, thd, (apr_status_t * retval, apr_thread_t* thd), (retval, thd))
QUARNAPR_FAULT(apr_procattr_create, new_attr, (apr_procattr_t * *new_attr, apr_pool_t* cont), (new_attr, cont))
QUARNAPR_FAULT(apr_procattr_error_check_set, attr, (apr_procattr_t * attr, apr_int32_t chk), (attr, chk))
QUARNAPR_FAULT(apr_proc_create, new_proc,
               (apr_proc_t * new_proc, const char* progname, const char* const* args, const char* const* env,
                apr_procattr_t* attr, apr_pool_t* pool),
               (new_proc, progname, args, env, attr, pool))

#if !defined(_WIN32)
// The child start on POSIX (it answers an errno, which an armed call takes
// from the injected status).
extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* file_actions,
                           const posix_spawnattr_t* attrp, char* const argv[], char* const envp[]) {
    using Fn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                       char* const[]);
    QUARNAPR_FAULT_SLOT("posix_spawn");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("posix_spawn"));
    apr_status_t nInjected = APR_SUCCESS;
    bool bCallThrough = false;
    // The key is the address that receives the process id, since the child does not exist yet when
    // the call is decided.
    if (fault::Decide(s_nSlot, pid, &nInjected, &bCallThrough)) {
        if (bCallThrough) {
            // With call-through the child is really started while the caller is told of an error.
            // The hook gets the same pid pointer, through which it can reach that child.
            s_pfnReal(pid, path, file_actions, attrp, argv, envp);
            fault::AfterCall(s_nSlot, pid);
        }
        // posix_spawn hands back its error as the return value and not through errno, so the
        // status is returned directly.
        return nInjected;
    }
    return s_pfnReal(pid, path, file_actions, attrp, argv, envp);
}
#endif
QUARNAPR_FAULT(apr_proc_wait, proc, (apr_proc_t * proc, int* exitcode, apr_exit_why_e* exitwhy, apr_wait_how_e waithow),
               (proc, exitcode, exitwhy, waithow))
QUARNAPR_FAULT(apr_proc_kill, proc, (apr_proc_t * proc, int sig), (proc, sig))

// The process descriptor of a timed join on Linux (an armed call fails with
// the injected status as its errno).
extern "C" int pidfd_open(pid_t pid, unsigned int flags) {
    using Fn = int (*)(pid_t, unsigned int);
    QUARNAPR_FAULT_SLOT("pidfd_open");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("pidfd_open"));
    apr_status_t nInjected = APR_SUCCESS;
    bool bCallThrough = false;
    // The key is null, so an armed call with a target set does not match. bCallThrough is received
    // but not acted on: an injected failure opens no descriptor, and no hook runs.
    if (fault::Decide(s_nSlot, nullptr, &nInjected, &bCallThrough)) {
        errno = nInjected;
        return -1;
    }
    return s_pfnReal(pid, flags);
}

// ---- File system ----
QUARNAPR_FAULT(apr_stat, finfo, (apr_finfo_t * finfo, const char* fname, apr_int32_t wanted, apr_pool_t* pool),
               (finfo, fname, wanted, pool))
QUARNAPR_FAULT(apr_file_copy, nullptr,
               (const char* from_path, const char* to_path, apr_fileperms_t perms, apr_pool_t* pool),
               (from_path, to_path, perms, pool))
QUARNAPR_FAULT(apr_dir_open, new_dir, (apr_dir_t * *new_dir, const char* dirname, apr_pool_t* pool),
               (new_dir, dirname, pool))
QUARNAPR_FAULT(apr_dir_read, thedir, (apr_finfo_t * finfo, apr_int32_t wanted, apr_dir_t* thedir),
               (finfo, wanted, thedir))
QUARNAPR_FAULT(apr_dir_rewind, thedir, (apr_dir_t * thedir), (thedir))
QUARNAPR_FAULT(apr_file_open, newf,
               (apr_file_t * *newf, const char* fname, apr_int32_t flag, apr_fileperms_t perm, apr_pool_t* pool),
               (newf, fname, flag, perm, pool))
QUARNAPR_FAULT(apr_file_info_get, thefile, (apr_finfo_t * finfo, apr_int32_t wanted, apr_file_t* thefile),
               (finfo, wanted, thefile))
QUARNAPR_FAULT(apr_file_write, thefile, (apr_file_t * thefile, const void* buf, apr_size_t* nbytes),
               (thefile, buf, fault::CappedWrite(nbytes)))
QUARNAPR_FAULT(apr_file_read, thefile, (apr_file_t * thefile, void* buf, apr_size_t* nbytes), (thefile, buf, nbytes))
QUARNAPR_FAULT(apr_file_datasync, thefile, (apr_file_t * thefile), (thefile))
QUARNAPR_FAULT(apr_file_rename, nullptr, (const char* from_path, const char* to_path, apr_pool_t* pool),
               (from_path, to_path, pool))
QUARNAPR_FAULT(apr_file_read_full, thefile,
               (apr_file_t * thefile, void* buf, apr_size_t nbytes, apr_size_t* bytes_read),
               (thefile, buf, nbytes, bytes_read))
QUARNAPR_FAULT(apr_file_write_full, thefile,
               (apr_file_t * thefile, const void* buf, apr_size_t nbytes, apr_size_t* bytes_written),
               (thefile, buf, nbytes, bytes_written))
QUARNAPR_FAULT(apr_file_seek, thefile, (apr_file_t * thefile, apr_seek_where_t where, apr_off_t* offset),
               (thefile, where, offset))
QUARNAPR_FAULT(apr_file_flush, thefile, (apr_file_t * thefile), (thefile))
QUARNAPR_FAULT(apr_file_sync, thefile, (apr_file_t * thefile), (thefile))
QUARNAPR_FAULT(apr_file_close, file, (apr_file_t * file), (file))
QUARNAPR_FAULT(apr_file_link, nullptr, (const char* from_path, const char* to_path), (from_path, to_path))
QUARNAPR_FAULT(apr_os_file_put, file, (apr_file_t * *file, apr_os_file_t* thefile, apr_int32_t flags, apr_pool_t* cont),
               (file, thefile, flags, cont))

#if !defined(_WIN32)
// The system calls of the platform layer that make and name a file without a
// name. Of openat, only such opens (O_TMPFILE) are counted and armed: others
// call it too (the standard library's folder listing). An armed call answers
// -1 with the injected status as errno.
extern "C" int openat(int dirfd, const char* pathname, int flags, ...) {
    using Fn = int (*)(int, const char*, int, ...);
    QUARNAPR_FAULT_SLOT("openat");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("openat"));
    mode_t nMode = 0;
    // The mode argument is present only with these flags, and reading it otherwise is undefined.
    // O_TMPFILE consists of several bits, one of them shared with O_DIRECTORY, so the whole mask
    // is compared; a test for non-zero would also take an ordinary folder open.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        // Read as unsigned int, the type in which the argument arrives after the default
        // promotions; the cast brings it back to mode_t.
        nMode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    apr_status_t nInjected = APR_SUCCESS;
    bool bCallThrough = false;
    // The flag test stands first, so that for other opens Decide does not run at all and neither
    // the count nor the skip and injection numbers move.
    if ((flags & O_TMPFILE) == O_TMPFILE && fault::Decide(s_nSlot, nullptr, &nInjected, &bCallThrough)) {
        errno = static_cast<int>(nInjected);
        return -1;
    }
    // The mode is passed on in every case; when the flags ask for none it is 0 and is ignored.
    return s_pfnReal(dirfd, pathname, flags, nMode);
}

extern "C" int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    using Fn = int (*)(int, const char*, int, const char*, int);
    QUARNAPR_FAULT_SLOT("linkat");
    static const Fn s_pfnReal = reinterpret_cast<Fn>(fault::Real("linkat"));
    apr_status_t nInjected = APR_SUCCESS;
    bool bCallThrough = false;
    // An injected failure returns before the real call, so no new name appears in the file system.
    // As in openat, the call-through setting has no effect.
    if (fault::Decide(s_nSlot, nullptr, &nInjected, &bCallThrough)) {
        errno = static_cast<int>(nInjected);
        return -1;
    }
    return s_pfnReal(olddirfd, oldpath, newdirfd, newpath, flags);
}
#endif
// Here the key is the caller's output pointer, because the mapping does not exist when the call is
// decided. apr_mmap_offset and apr_mmap_delete below use the mapping itself.
QUARNAPR_FAULT(apr_mmap_create, newmmap,
               (apr_mmap_t * *newmmap, apr_file_t* file, apr_off_t offset, apr_size_t size, apr_int32_t flag,
                apr_pool_t* cntxt),
               (newmmap, file, offset, size, flag, cntxt))
QUARNAPR_FAULT(apr_mmap_offset, mm, (void** addr, apr_mmap_t* mm, apr_off_t offset), (addr, mm, offset))
QUARNAPR_FAULT(apr_mmap_delete, mm, (apr_mmap_t * mm), (mm))
QUARNAPR_FAULT(apr_dso_load, res_handle, (apr_dso_handle_t * *res_handle, const char* path, apr_pool_t* ctx),
               (res_handle, path, ctx))
QUARNAPR_FAULT(apr_dso_unload, handle, (apr_dso_handle_t * handle), (handle))
QUARNAPR_FAULT(apr_dso_sym, handle, (apr_dso_handle_sym_t * ressym, apr_dso_handle_t* handle, const char* symname),
               (ressym, handle, symname))

// ---- Identifiers and time ----
QUARNAPR_FAULT(apr_os_uuid_get, nullptr, (unsigned char* uuid_data), (uuid_data))

#if defined(_WIN32)
// Defined after every registration of this file, so initialised after them.
namespace {
// Initialisation within one source file follows the order of definition, so the replacement table
// is complete when Interpose walks it. Moved further up, this line would leave the imports of
// functions registered later untouched.
const bool g_bInterposed = (fault::Interpose(), true);
}  // namespace
#endif
