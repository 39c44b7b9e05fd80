// The lock interface, its three kinds and the scoped guard.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ChildTestUtil.h"
#include "ExecTestUtil.h"
#include "FaultInjection.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

using synctest::Acquire;
using synctest::FreeForOthers;
using synctest::Release;
using synctest::StatusThrownBy;
using synctest::TryAndRelease;

namespace {

using LockOp = bool (CAprLock::*)() const;

// One operation of a lock kind and the APR function beneath it.
struct Operation {
    const char* pszName;
    LockOp pfn;
    const char* pszApr;
};

// What the typed tests need to know of each kind of lock: its exclusive hold
// and try, the operations it offers and those it leaves to the interface.
struct ThreadMutexKind {
    using Lock_t = CAprThreadMutex;
    using Error_t = CAprLock::CInitError;
    static constexpr const char* kCreate = "apr_thread_mutex_create";
    static constexpr const char* kDestroy = "apr_thread_mutex_destroy";
    static constexpr LockOp kHold = &CAprLock::Lock;
    static constexpr LockOp kTry = &CAprLock::TryLock;
    static std::unique_ptr<Lock_t> Make() { return std::make_unique<Lock_t>(); }
    static std::vector<Operation> Acquiring() {
        return {{"Lock", &CAprLock::Lock, "apr_thread_mutex_lock"},
                {"TryLock", &CAprLock::TryLock, "apr_thread_mutex_trylock"}};
    }
    static constexpr const char* kUnlock = "apr_thread_mutex_unlock";
    static std::vector<LockOp> Unsupported() {
        return {&CAprLock::ReadLock, &CAprLock::TryReadLock, &CAprLock::WriteLock, &CAprLock::TryWriteLock};
    }
};

struct ProcMutexKind {
    using Lock_t = CAprProcMutex;
    using Error_t = CAprLock::CInitError;
    static constexpr const char* kCreate = "apr_proc_mutex_create";
    static constexpr const char* kDestroy = "apr_proc_mutex_destroy";
    static constexpr LockOp kHold = &CAprLock::Lock;
    static constexpr LockOp kTry = &CAprLock::TryLock;
    static std::unique_ptr<Lock_t> Make() { return std::make_unique<Lock_t>(nullptr); }
    static std::vector<Operation> Acquiring() {
        return {{"Lock", &CAprLock::Lock, "apr_proc_mutex_lock"},
                {"TryLock", &CAprLock::TryLock, "apr_proc_mutex_trylock"}};
    }
    static constexpr const char* kUnlock = "apr_proc_mutex_unlock";
    static std::vector<LockOp> Unsupported() { return ThreadMutexKind::Unsupported(); }
};

#if !defined(_WIN32)  // lock files: Windows names kernel mutexes
// The named locks of this executable live in a folder of its own: TMPDIR
// names it from before the first test on, for the tests and for the probe
// programs that they start, which inherit it.
struct CLockHome {
    TempDir dir;
    CLockHome() { ::setenv("TMPDIR", dir.Path().c_str(), 1); }
};
const CLockHome g_LockHome;
#endif

// A name that no other lock of the test run has, in this process or in
// another test process running at the same time (on Windows a name is one
// lock for every process that names it: there is no lock folder of the
// executable's).
std::string UniqueName() {
    static const std::string s_prefix = "quarnapr-test-" + std::to_string(std::random_device()()) + "-";
    static std::atomic<int> s_nNext{0};
    return s_prefix + std::to_string(s_nNext++);
}

// A named process mutex: the platform's lock behind a thread mutex, whose
// APR calls are what the fault seam reaches, as for a thread mutex.
struct NamedProcMutexKind : ThreadMutexKind {
    using Lock_t = CAprProcMutex;
    static std::unique_ptr<Lock_t> Make() { return std::make_unique<Lock_t>(UniqueName().c_str()); }
};

struct RwLockKind {
    using Lock_t = CAprRwLock;
    using Error_t = CAprRwLock::CInitError;
    static constexpr const char* kCreate = "apr_thread_rwlock_create";
    static constexpr const char* kDestroy = "apr_thread_rwlock_destroy";
    static constexpr LockOp kHold = &CAprLock::WriteLock;
    static constexpr LockOp kTry = &CAprLock::TryWriteLock;
    static std::unique_ptr<Lock_t> Make() { return std::make_unique<Lock_t>(); }
    static std::vector<Operation> Acquiring() {
        return {{"ReadLock", &CAprLock::ReadLock, "apr_thread_rwlock_rdlock"},
                {"TryReadLock", &CAprLock::TryReadLock, "apr_thread_rwlock_tryrdlock"},
                {"WriteLock", &CAprLock::WriteLock, "apr_thread_rwlock_wrlock"},
                {"TryWriteLock", &CAprLock::TryWriteLock, "apr_thread_rwlock_trywrlock"}};
    }
    static constexpr const char* kUnlock = "apr_thread_rwlock_unlock";
    static std::vector<LockOp> Unsupported() { return {&CAprLock::Lock, &CAprLock::TryLock}; }
};

bool Call(const CAprLock& lock, LockOp pfn) QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
    return (lock.*pfn)();
}

template <class TKind>
class CAprLockKindTest : public ::testing::Test {
protected:
    using Lock_t = typename TKind::Lock_t;
    using Error_t = typename TKind::Error_t;

    static bool Hold(const CAprLock& lock) { return Call(lock, TKind::kHold); }
    static bool FreeForOthersNow(const CAprLock& lock) { return FreeForOthers(lock, TKind::kTry); }

    // Every operation that the kind offers, Unlock included, throws its error
    // with status 0 and calls no APR function: a lock without APR object.
    static void ExpectOperationsThrowStatusZero(const CAprLock& lock) {
        fault::ResetCounts();
        std::vector<Operation> operations = TKind::Acquiring();
        operations.push_back({"Unlock", &CAprLock::Unlock, TKind::kUnlock});
        for (const Operation& op : operations) {
            SCOPED_TRACE(op.pszName);
            EXPECT_EQ(0, StatusThrownBy<Error_t>([&] { Call(lock, op.pfn); }));
            EXPECT_EQ(0, fault::Calls(op.pszApr));
        }
    }
};

using LockKinds = ::testing::Types<ThreadMutexKind, ProcMutexKind, NamedProcMutexKind, RwLockKind>;

class LockKindNames {
public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same<T, ThreadMutexKind>::value) {
            return "ThreadMutex";
        }
        if (std::is_same<T, ProcMutexKind>::value) {
            return "ProcMutex";
        }
        return std::is_same<T, NamedProcMutexKind>::value ? "NamedProcMutex" : "RwLock";
    }
};

TYPED_TEST_SUITE(CAprLockKindTest, LockKinds, LockKindNames);

}  // namespace

// ---- Behaviour common to the three kinds ----

TYPED_TEST(CAprLockKindTest, CreationFailureCarriesAprStatusAndReleasesTheSubPool) {
    fault::ResetCounts();
    fault::Scoped failing(TypeParam::kCreate, APR_ENOMEM);
    EXPECT_EQ(APR_ENOMEM, StatusThrownBy<typename TestFixture::Error_t>([] { TypeParam::Make(); }));
    // Released: destroyed, or cleared and kept for the next pool object.
    EXPECT_EQ(1, fault::Calls("apr_pool_destroy") + fault::Calls("apr_pool_clear"));
}

TYPED_TEST(CAprLockKindTest, LockAndUnlockAnswerTrue) {
    auto pLock = TypeParam::Make();
    ASSERT_TRUE(pLock->InitOK());
    for (const Operation& op : TypeParam::Acquiring()) {
        SCOPED_TRACE(op.pszName);
        EXPECT_TRUE(Call(*pLock, op.pfn));
        EXPECT_FALSE(TestFixture::FreeForOthersNow(*pLock));
        EXPECT_TRUE(Release(*pLock));
        EXPECT_TRUE(TestFixture::FreeForOthersNow(*pLock));
    }
}

TYPED_TEST(CAprLockKindTest, UnsupportedOperationsThrowAndLeaveTheLockAsItWas) {
    auto pLock = TypeParam::Make();
    for (LockOp pfn : TypeParam::Unsupported()) {
        EXPECT_THROW(Call(*pLock, pfn), CAprLock::CLockTypeUnsupport);
        EXPECT_TRUE(TestFixture::FreeForOthersNow(*pLock));
        ASSERT_TRUE(TestFixture::Hold(*pLock));
        EXPECT_THROW(Call(*pLock, pfn), CAprLock::CLockTypeUnsupport);
        EXPECT_FALSE(TestFixture::FreeForOthersNow(*pLock));
        EXPECT_TRUE(Release(*pLock));
    }
}

TYPED_TEST(CAprLockKindTest, AprFailureOfAnOperationAnswersFalse) {
    auto pLock = TypeParam::Make();
    for (const Operation& op : TypeParam::Acquiring()) {
        SCOPED_TRACE(op.pszName);
        {
            fault::Scoped failing(op.pszApr, APR_EINVAL);
            EXPECT_FALSE(Call(*pLock, op.pfn));
        }
        EXPECT_TRUE(TestFixture::FreeForOthersNow(*pLock));
    }
    ASSERT_TRUE(TestFixture::Hold(*pLock));
    {
        fault::Scoped failing(TypeParam::kUnlock, APR_EINVAL);
        EXPECT_FALSE(Release(*pLock));
    }
    EXPECT_TRUE(Release(*pLock));
    EXPECT_TRUE(TestFixture::FreeForOthersNow(*pLock));
}

// A create call that reports success but hands back no lock leaves an object
// without APR lock: every operation it offers throws status 0 and calls no
// APR function; the others still throw CLockTypeUnsupport.
TYPED_TEST(CAprLockKindTest, LockWithoutAprObjectThrowsStatusZero) {
    std::unique_ptr<typename TestFixture::Lock_t> pLock;
    {
        fault::Scoped noLock(TypeParam::kCreate, APR_SUCCESS);
        pLock = TypeParam::Make();
    }
    EXPECT_FALSE(pLock->InitOK());
    TestFixture::ExpectOperationsThrowStatusZero(*pLock);
    for (LockOp pfn : TypeParam::Unsupported()) {
        EXPECT_THROW(Call(*pLock, pfn), CAprLock::CLockTypeUnsupport);
    }
    pLock.reset();
    EXPECT_EQ(0, fault::Calls(TypeParam::kDestroy));
}

TYPED_TEST(CAprLockKindTest, CopySharesTheLockWithItsOwner) {
    auto pOwner = TypeParam::Make();
    typename TestFixture::Lock_t copy(*pOwner);
    EXPECT_NE(nullptr, copy.GetPool());
    EXPECT_NE(pOwner->GetPool(), copy.GetPool());
    const CAprLock* apLocks[] = {pOwner.get(), &copy};
    for (const CAprLock* pHolder : apLocks) {
        for (const CAprLock* pOther : apLocks) {
            ASSERT_TRUE(TestFixture::Hold(*pHolder));
            EXPECT_FALSE(TestFixture::FreeForOthersNow(*pOther));
            EXPECT_TRUE(Release(*pHolder));
            EXPECT_TRUE(TestFixture::FreeForOthersNow(*pOther));
        }
    }
}

TYPED_TEST(CAprLockKindTest, DestroyingACopyLeavesTheOwnersLockWorking) {
    auto pOwner = TypeParam::Make();
    fault::ResetCounts();
    { typename TestFixture::Lock_t copy(*pOwner); }
    EXPECT_EQ(0, fault::Calls(TypeParam::kDestroy));
    EXPECT_TRUE(TestFixture::Hold(*pOwner));
    EXPECT_FALSE(TestFixture::FreeForOthersNow(*pOwner));
    EXPECT_TRUE(Release(*pOwner));
}

TYPED_TEST(CAprLockKindTest, SelfAssignmentChangesNothing) {
    auto pLock = TypeParam::Make();
    typename TestFixture::Lock_t& alias = *pLock;
    fault::ResetCounts();
    *pLock = alias;
    EXPECT_EQ(0, fault::Calls(TypeParam::kDestroy));
    EXPECT_TRUE(TestFixture::Hold(*pLock));
    EXPECT_TRUE(Release(*pLock));
    pLock.reset();
    EXPECT_EQ(1, fault::Calls(TypeParam::kDestroy));
}

TYPED_TEST(CAprLockKindTest, AssignmentDropsTheOwnLockAndSharesTheSource) {
    auto pSource = TypeParam::Make();
    auto pTarget = TypeParam::Make();
    apr_pool_t* pTargetPool = pTarget->GetPool();
    fault::ResetCounts();
    *pTarget = *pSource;
    EXPECT_EQ(1, fault::Calls(TypeParam::kDestroy));
    EXPECT_EQ(pTargetPool, pTarget->GetPool());
    ASSERT_TRUE(TestFixture::Hold(*pTarget));
    EXPECT_FALSE(TestFixture::FreeForOthersNow(*pSource));
    EXPECT_TRUE(Release(*pTarget));
    pTarget.reset();
    EXPECT_EQ(1, fault::Calls(TypeParam::kDestroy));
    EXPECT_TRUE(TestFixture::Hold(*pSource));
    EXPECT_TRUE(Release(*pSource));
}

// The owner assigned from its own copy already shares that lock: nothing is
// destroyed, and the owner still owns it.
TYPED_TEST(CAprLockKindTest, AssignmentFromACopyOfItselfKeepsTheLock) {
    auto pOwner = TypeParam::Make();
    typename TestFixture::Lock_t copy(*pOwner);
    fault::ResetCounts();
    *pOwner = copy;
    ASSERT_EQ(0, fault::Calls(TypeParam::kDestroy));
    ASSERT_TRUE(TestFixture::Hold(copy));
    EXPECT_FALSE(TestFixture::FreeForOthersNow(*pOwner));
    EXPECT_TRUE(Release(copy));
    pOwner.reset();
    EXPECT_EQ(1, fault::Calls(TypeParam::kDestroy));
}

// The lock's pool destroyed from outside takes the APR lock with it: the
// object forgets it at once and behaves as a lock without APR object. A lock
// made afterwards may be given the same memory; destroying the first must not
// destroy the second's lock.
TYPED_TEST(CAprLockKindTest, PoolDestroyedFromOutsideForgetsTheLock) {
    auto pLock = TypeParam::Make();
    apr_pool_destroy(pLock->GetPool());
    EXPECT_FALSE(pLock->InitOK());
    auto pNext = TypeParam::Make();
    TestFixture::ExpectOperationsThrowStatusZero(*pLock);
    pLock.reset();
    EXPECT_EQ(0, fault::Calls(TypeParam::kDestroy));
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
    ASSERT_TRUE(TestFixture::Hold(*pNext));
    EXPECT_FALSE(TestFixture::FreeForOthersNow(*pNext));
    EXPECT_TRUE(Release(*pNext));
}

// Copies share the owner's APR lock, which lives in the owner's pool. When the
// owner goes, every copy - made by copying, from a copy, or by assignment -
// forgets it and behaves as a lock without APR object; destroying them then
// destroys nothing. The copy's own pool holds no part of the lock: destroying
// it from outside leaves the copy working.
TYPED_TEST(CAprLockKindTest, CopiesForgetTheLockWhenTheOwnerGoes) {
    using Lock_t = typename TestFixture::Lock_t;
    auto pOwner = TypeParam::Make();
    auto pCopy = std::make_unique<Lock_t>(*pOwner);
    auto pCopyOfCopy = std::make_unique<Lock_t>(*pCopy);
    auto pAssigned = TypeParam::Make();
    *pAssigned = *pCopy;
    apr_pool_destroy(pCopy->GetPool());
    ASSERT_TRUE(pCopy->InitOK());
    ASSERT_TRUE(TestFixture::Hold(*pCopy));
    EXPECT_FALSE(TestFixture::FreeForOthersNow(*pAssigned));
    EXPECT_TRUE(Release(*pCopy));

    pOwner.reset();
    for (Lock_t* pSharer : {pCopy.get(), pCopyOfCopy.get(), pAssigned.get()}) {
        EXPECT_FALSE(pSharer->InitOK());
        TestFixture::ExpectOperationsThrowStatusZero(*pSharer);
    }
    fault::ResetCounts();
    pCopy.reset();
    pCopyOfCopy.reset();
    pAssigned.reset();
    EXPECT_EQ(0, fault::Calls(TypeParam::kDestroy));
}

// ---- CAprThreadMutex ----

TEST(CAprThreadMutexTest, FlagsDecideWhetherTheHolderMayLockAgain) {
    const struct {
        const char* pszName;
        std::unique_ptr<CAprThreadMutex> pMutex;
        bool bReentrant;
    } aCases[] = {
        {"default", std::make_unique<CAprThreadMutex>(), false},
        {"unnested", std::make_unique<CAprThreadMutex>(APR_THREAD_MUTEX_UNNESTED), false},
        {"nested", std::make_unique<CAprThreadMutex>(APR_THREAD_MUTEX_NESTED), true},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(Acquire(*c.pMutex));
        EXPECT_EQ(c.bReentrant, TryAndRelease(*c.pMutex, &CAprLock::TryLock));
        EXPECT_FALSE(FreeForOthers(*c.pMutex));
        EXPECT_TRUE(Release(*c.pMutex));
        EXPECT_TRUE(FreeForOthers(*c.pMutex));
    }
}

// ---- CAprProcMutex ----

#if defined(_WIN32)
// On Windows the name names the mutex: two objects made with one name are one
// lock, which excludes the other object's users on other threads too.
TEST(CAprProcMutexTest, OneNameMakesOneLock) {
    const std::string name = UniqueName();
    CAprProcMutex first(name.c_str());
    CAprProcMutex second(name.c_str());
    CAprProcMutex other(UniqueName().c_str());
    ASSERT_TRUE(Acquire(first));
    EXPECT_FALSE(FreeForOthers(second));
    EXPECT_TRUE(FreeForOthers(other));
    EXPECT_TRUE(Release(first));
    EXPECT_TRUE(FreeForOthers(second));
}
#else
namespace {

// Waits at most the deadline for fd to become readable (data or end of file).
bool ReadableWithin(int fd) {
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(synctest::kDeadline).count())) == 1;
}

}  // namespace

// With a null name the mutex is APR's default, a process-shared mutex here: a
// forked child locks the parent's mutex through its inherited copy of the
// object.
TEST(CAprProcMutexTest, UnnamedExcludesAForkedChild) {
    CAprProcMutex mutex(nullptr);
    int aToParent[2];
    ASSERT_EQ(0, pipe(aToParent));
    ASSERT_TRUE(Acquire(mutex));
    const pid_t pid = fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
        // The child: the mutex is the parent's, so TryLock fails until the
        // parent lets it go; then Lock succeeds. Exit code 0 when both held.
        close(aToParent[0]);
        const bool bTriedWhileHeld = TryAndRelease(mutex, &CAprLock::TryLock);
        const char cReady = 'r';
        const bool bReported = write(aToParent[1], &cReady, 1) == 1;
        const bool bLocked = bReported && Acquire(mutex) && Release(mutex);
        _exit(!bTriedWhileHeld && bLocked ? 0 : 1);
    }
    close(aToParent[1]);
    char cReady = 0;
    const bool bChildTried = ReadableWithin(aToParent[0]) && read(aToParent[0], &cReady, 1) == 1;
    EXPECT_TRUE(Release(mutex));
    // The write end closes when the child ends.
    const bool bChildEnded = bChildTried && ReadableWithin(aToParent[0]);
    close(aToParent[0]);
    if (!bChildEnded) {
        kill(pid, SIGKILL);
    }
    int nStatus = 0;
    ASSERT_EQ(pid, waitpid(pid, &nStatus, 0));
    EXPECT_TRUE(bChildTried);
    ASSERT_TRUE(bChildEnded) << "child did not end in time";
    ASSERT_TRUE(WIFEXITED(nStatus));
    EXPECT_EQ(0, WEXITSTATUS(nStatus));
    EXPECT_TRUE(FreeForOthers(mutex));
}

namespace {

// The probe's exit code for TryLock on the lock of name: 0 when it took the
// lock, 4 when the lock was held.
int ProbeTryLock(const std::string& name) {
    return exectest::CProbe(QUARNAPR_TEST_EXEC_PROBE, "trylock=" + name).ExitCode();
}

// Sets TMPDIR for the scope of the object and puts the earlier value back.
class CScopedTmpDir {
public:
    explicit CScopedTmpDir(const std::string& path) : m_before(std::getenv("TMPDIR")) {
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~CScopedTmpDir() { ::setenv("TMPDIR", m_before.c_str(), 1); }
    CScopedTmpDir(const CScopedTmpDir&) = delete;
    CScopedTmpDir& operator=(const CScopedTmpDir&) = delete;

private:
    std::string m_before;
};

// The user's lock folder under the temporary folder home.
std::string LockFolderIn(const TempDir& home) {
    return home / ("quarnapr-" + std::to_string(geteuid()));
}

}  // namespace

// Processes started apart meet on one lock through its name: while one holds
// it, TryLock answers false in every other, and once it has let go the lock
// is free for each of them.
TEST(CAprProcMutexTest, ANameIsOneLockForSeparatelyStartedProcesses) {
    const std::string name = UniqueName();
    CAprProcMutex mutex(name.c_str());
    {
        exectest::CProbe holder(QUARNAPR_TEST_EXEC_PROBE, "hold=" + name);
        ASSERT_TRUE(holder.Reads('L'));
        EXPECT_EQ(4, ProbeTryLock(name));
        EXPECT_FALSE(TryAndRelease(mutex, &CAprLock::TryLock));
        holder.EndInput();
        EXPECT_EQ(0, holder.ExitCode());
    }
    EXPECT_EQ(0, ProbeTryLock(name));
    ASSERT_TRUE(Acquire(mutex));
    EXPECT_EQ(4, ProbeTryLock(name));
    EXPECT_TRUE(Release(mutex));
    EXPECT_EQ(0, ProbeTryLock(name));
}

// A holder that is killed gives the lock up with its process: a thread
// blocked in Lock then takes it.
TEST(CAprProcMutexTest, AKilledHoldersLockGoesToAWaiter) {
    const std::string name = UniqueName();
    CAprProcMutex mutex(name.c_str());
    exectest::CProbe holder(QUARNAPR_TEST_EXEC_PROBE, "hold=" + name);
    ASSERT_TRUE(holder.Reads('L'));
    std::atomic<bool> bLocked{false};
    synctest::CHelperThread waiter([&] { bLocked = Acquire(mutex) && Release(mutex); });
    // Still waiting, as long as the holder lives.
    EXPECT_FALSE(waiter.EndsWithin(std::chrono::milliseconds(200)));
    holder.Kill();
    EXPECT_TRUE(waiter.Join());
    EXPECT_TRUE(bLocked);
    const int nStatus = holder.WaitStatus();
    EXPECT_TRUE(nStatus != -1 && WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL);
}

// Two objects of one name are one lock within a process too: a holder keeps
// out the other object, on its own thread and on others, as well as other
// threads on its own object; a thread blocked on the other object goes on
// once the holder lets go. Different names are different locks.
TEST(CAprProcMutexTest, TwoObjectsOfOneNameExcludeEachOther) {
    const std::string name = UniqueName();
    CAprProcMutex first(name.c_str());
    CAprProcMutex second(name.c_str());
    CAprProcMutex other(UniqueName().c_str());
    const struct {
        const char* pszName;
        const CAprProcMutex& holder;
        const CAprProcMutex& waiter;
    } aCases[] = {{"first holds", first, second}, {"second holds", second, first}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(Acquire(c.holder));
        EXPECT_FALSE(TryAndRelease(c.waiter, &CAprLock::TryLock));
        EXPECT_FALSE(FreeForOthers(c.waiter));
        EXPECT_FALSE(FreeForOthers(c.holder));
        EXPECT_TRUE(FreeForOthers(other));
        std::atomic<bool> bLocked{false};
        synctest::CHelperThread waiter([&] { bLocked = Acquire(c.waiter) && Release(c.waiter); });
        EXPECT_FALSE(waiter.EndsWithin(std::chrono::milliseconds(100)));
        EXPECT_TRUE(Release(c.holder));
        EXPECT_TRUE(waiter.Join());
        EXPECT_TRUE(bLocked);
        EXPECT_TRUE(FreeForOthers(c.holder));
    }
}

// Any text is a name of its own lock, one that looks like a path included:
// nothing is made at that path, or in a folder it names.
TEST(CAprProcMutexTest, AnyTextNamesALockAndAPathNameMakesNothingThere) {
    TempDir dir;
    const std::vector<std::string> names = {
        dir / "app.lock", dir / "missing/folder/app.lock", "", "a/../b", "line\nbreak",
        "\xff\xfe",       std::string(5000, 'n'),
    };
    std::vector<std::unique_ptr<CAprProcMutex> > holders;
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 80));
        holders.push_back(std::make_unique<CAprProcMutex>(name.c_str()));
        ASSERT_TRUE(Acquire(*holders.back()));
        CAprProcMutex second(name.c_str());
        EXPECT_FALSE(TryAndRelease(second, &CAprLock::TryLock));
    }
    EXPECT_FALSE(::access((dir / "app.lock").c_str(), F_OK) == 0);
    EXPECT_FALSE(::access((dir / "missing").c_str(), F_OK) == 0);
    for (const auto& pHolder : holders) {
        EXPECT_TRUE(Release(*pHolder));
    }
}

// The lock file of a name is in the user's own folder under the temporary
// folder, made with mode 0700, and is named by the SHA-256 digest of the
// name (here of "abc"), with mode 0600: the rule by which processes meet,
// whatever version of the library each has.
TEST(CAprProcMutexTest, TheLockFileIsTheNamesDigestInTheUsersFolder) {
    TempDir home;
    {
        CScopedTmpDir tmpDir(home.Path());
        CAprProcMutex mutex("abc");
    }
    struct stat folder = {};
    ASSERT_EQ(0, ::lstat(LockFolderIn(home).c_str(), &folder));
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    EXPECT_EQ(geteuid(), folder.st_uid);
    struct stat file = {};
    const std::string path = LockFolderIn(home) + "/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    ASSERT_EQ(0, ::lstat(path.c_str(), &file));
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(0600u, file.st_mode & 07777);
}

// The constructor refuses a lock folder that is not the user's own and a
// link planted at the lock file's name, with the system's error, and makes
// nothing through them.
TEST(CAprProcMutexTest, ALockFolderThatIsNotTheUsersOwnIsRefused) {
    const struct {
        const char* pszName;
        apr_status_t nStatus;
        // Plants what is refused, given the lock folder's path and a folder
        // elsewhere; answers false where it cannot be planted here.
        bool (*pfnPlant)(const std::string& folder, const std::string& elsewhere);
    } aCases[] = {
        {"a link to a folder", ENOTDIR,
         [](const std::string& folder, const std::string& elsewhere) {
             return ::symlink(elsewhere.c_str(), folder.c_str()) == 0;
         }},
        {"a plain file", ENOTDIR,
         [](const std::string& folder, const std::string&) {
             WriteFile(folder, "");
             return true;
         }},
        {"a folder open to others", EACCES,
         [](const std::string& folder, const std::string&) {
             return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0755) == 0;
         }},
        {"another user's folder", EACCES,
         [](const std::string& folder, const std::string&) {
             return geteuid() == 0 && ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
         }},
        {"a link at the lock file's name", ELOOP,
         [](const std::string& folder, const std::string& elsewhere) {
             const std::string file = folder + "/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
             return ::mkdir(folder.c_str(), 0700) == 0 && ::symlink((elsewhere + "/target").c_str(), file.c_str()) == 0;
         }},
    };
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        TempDir home;
        TempDir elsewhere;
        if (!c.pfnPlant(LockFolderIn(home), elsewhere.Path())) {
            std::printf("not planted here: %s\n", c.pszName);
            continue;
        }
        CScopedTmpDir tmpDir(home.Path());
        EXPECT_EQ(c.nStatus, StatusThrownBy<CAprLock::CInitError>([] { CAprProcMutex mutex("abc"); }));
        EXPECT_EQ(0, childtest::CountEntries(elsewhere.Path().c_str()));
    }
}
#endif

// ---- CAprRwLock ----

TEST(CAprRwLockTest, SharedHoldAdmitsReadersAndExclusiveHoldAdmitsNobody) {
    const struct {
        const char* pszName;
        LockOp pfnHold;
        bool bReaderAdmitted;
        bool bWriterAdmitted;
    } aCases[] = {
        {"shared", &CAprLock::ReadLock, true, false},
        {"exclusive", &CAprLock::WriteLock, false, false},
    };
    CAprRwLock lock;
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pszName);
        ASSERT_TRUE(Call(lock, c.pfnHold));
        EXPECT_EQ(c.bReaderAdmitted, FreeForOthers(lock, &CAprLock::TryReadLock));
        EXPECT_EQ(c.bWriterAdmitted, FreeForOthers(lock, &CAprLock::TryWriteLock));
        EXPECT_TRUE(Release(lock));
        EXPECT_TRUE(FreeForOthers(lock, &CAprLock::TryWriteLock));
    }
}

// ---- CAprMutexLock ----

TEST(CAprMutexLockTest, HoldsTheLockForItsScope) {
    CAprThreadMutex threadMutex;
    CAprProcMutex procMutex(nullptr);
    CAprLock* apLocks[] = {&threadMutex, &procMutex};
    for (CAprLock* pLock : apLocks) {
        {
            CAprMutexLock guard(*pLock);
            EXPECT_TRUE(guard.Locked());
            EXPECT_FALSE(FreeForOthers(*pLock));
        }
        EXPECT_TRUE(FreeForOthers(*pLock));
    }
}

TEST(CAprMutexLockTest, ReleasesTheLockWhenAnExceptionLeavesTheScope) {
    CAprThreadMutex mutex;
    EXPECT_THROW(
        {
            CAprMutexLock guard(mutex);
            throw std::runtime_error("leaving");
        },
        std::runtime_error);
    EXPECT_TRUE(FreeForOthers(mutex));
}

// A guard registers its pool only when GetPool first hands it out; from then
// on the pool behaves as every pool object's: its own, a child of the global
// pool, its clean-ups run when the guard goes, and a pool destroyed through
// GetPool is forgotten and not released again.
TEST(CAprMutexLockTest, PoolHandedOutBehavesAsEveryPoolObjects) {
    CAprThreadMutex mutex;
    CAprThreadMutex other;
    struct Probe {
        int nRuns = 0;
        static apr_status_t Run(void* pData) {
            ++static_cast<Probe*>(pData)->nRuns;
            return APR_SUCCESS;
        }
    } probe;
    {
        CAprMutexLock unasked(other);
        CAprMutexLock guard(mutex);
        CAprPoolObject object;
        apr_pool_t* pPool = guard.GetPool();
        ASSERT_NE(nullptr, pPool);
        EXPECT_EQ(pPool, guard.GetPool());
        EXPECT_EQ(CApr::GetPool(), apr_pool_parent_get(pPool));
        EXPECT_NE(object.GetPool(), pPool);
        apr_pool_cleanup_register(pPool, &probe, Probe::Run, apr_pool_cleanup_null);
        CAprPoolObject copy(guard);
        EXPECT_EQ(pPool, copy.GetPool());
    }
    EXPECT_EQ(1, probe.nRuns);

    auto pGuard = std::make_unique<CAprMutexLock>(mutex);
    apr_pool_destroy(pGuard->GetPool());
    EXPECT_EQ(nullptr, pGuard->GetPool());
    fault::ResetCounts();
    pGuard.reset();
    EXPECT_EQ(0, fault::Calls("apr_pool_destroy"));
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST(CAprMutexLockTest, ConstructorThrowsAndLocksNothing) {
    CAprRwLock rwLock;
    EXPECT_THROW(CAprMutexLock guard(rwLock), CAprLock::CLockTypeUnsupport);
    EXPECT_TRUE(FreeForOthers(rwLock, &CAprLock::TryWriteLock));
}

// A guard makes no pool until GetPool asks for one: it locks and unlocks
// while no pool can be made, and a pool that cannot be made then is answered
// as null, for good.
TEST(CAprMutexLockTest, GuardNeedsNoPoolUntilAskedAndAnswersNullWhenNoneCanBeMade) {
    CAprThreadMutex mutex;
    fault::ResetCounts();
    {
        fault::Scoped noPool("apr_pool_create_ex", APR_ENOMEM, {0, -1});
        CAprMutexLock guard(mutex);
        EXPECT_TRUE(guard.Locked());
        EXPECT_FALSE(FreeForOthers(mutex));
        EXPECT_EQ(nullptr, guard.GetPool());
        EXPECT_EQ(nullptr, guard.GetPool());
    }
    EXPECT_EQ(1, fault::Calls("apr_pool_create_ex"));
    EXPECT_TRUE(FreeForOthers(mutex));
}

namespace {

// A lock that records what the guard does with it.
class CRecordingLock : public CAprLock {
public:
    CRecordingLock(bool bReady, bool bLockAnswer) : CAprLock(false), m_bReady(bReady), m_bLockAnswer(bLockAnswer) {}
    bool InitOK() const override { return m_bReady; }
    bool Lock() const override QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        ++m_nLocks;
        return m_bLockAnswer;
    }
    bool Unlock() const override QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        ++m_nUnlocks;
        return true;
    }

    bool m_bReady;
    bool m_bLockAnswer;
    mutable int m_nLocks = 0;
    mutable int m_nUnlocks = 0;
};

}  // namespace

// A lock without APR object is neither locked nor unlocked; a Lock that
// failed is not followed by an Unlock. Locked tells which happened.
TEST(CAprMutexLockTest, UnlocksOnlyWhatItLocked) {
    const struct {
        bool bReady;
        bool bLockAnswer;
        int nLocks;
        int nUnlocks;
        bool bLocked;
    } aCases[] = {{true, true, 1, 1, true}, {true, false, 1, 0, false}, {false, true, 0, 0, false}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(::testing::Message() << "ready " << c.bReady << ", lock answers " << c.bLockAnswer);
        CRecordingLock lock(c.bReady, c.bLockAnswer);
        {
            CAprMutexLock guard(lock);
            EXPECT_EQ(c.bLocked, guard.Locked());
        }
        EXPECT_EQ(c.nLocks, lock.m_nLocks);
        EXPECT_EQ(c.nUnlocks, lock.m_nUnlocks);
    }
}

namespace {

// A thread mutex of a derived class that counts the calls and forwards them.
class CCountingThreadMutex : public CAprThreadMutex {
public:
    bool Lock() const override QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        ++m_nLocks;
        return CAprThreadMutex::Lock();
    }
    bool Unlock() const override QUARNAPR_NO_THREAD_SAFETY_ANALYSIS {
        ++m_nUnlocks;
        return CAprThreadMutex::Unlock();
    }

    mutable int m_nLocks = 0;
    mutable int m_nUnlocks = 0;
};

}  // namespace

// The guard takes a short way for a plain CAprThreadMutex; a derived class
// still has its own Lock and Unlock called, and a plain mutex whose pool went
// is not locked.
TEST(CAprMutexLockTest, ThreadMutexOfADerivedClassIsUsedThroughItsOverrides) {
    CCountingThreadMutex counting;
    {
        CAprMutexLock guard(counting);
        EXPECT_TRUE(guard.Locked());
        EXPECT_FALSE(FreeForOthers(counting));
    }
    EXPECT_EQ(1, counting.m_nLocks);
    EXPECT_EQ(1, counting.m_nUnlocks);
    EXPECT_TRUE(FreeForOthers(counting));

    CAprThreadMutex forgotten;
    apr_pool_destroy(forgotten.GetPool());
    ASSERT_FALSE(forgotten.InitOK());
    {
        CAprMutexLock guard(forgotten);
        EXPECT_FALSE(guard.Locked());
    }
}

// ---- Compile-time lock checking ----

namespace {

// Built with Clang's -Wthread-safety -Werror: a caller's correct use of the
// locks, bare and through the guard, compiles without a warning.
class CGuardedCounter {
public:
    void AddWithLock() {
        m_Mutex.Lock();
        ++m_nValue;
        m_Mutex.Unlock();
    }
    void AddWithGuard() {
        CAprMutexLock guard(m_Mutex);
        AddLocked();
    }
    bool TryAdd() {
        if (!m_Mutex.TryLock()) {
            return false;
        }
        ++m_nValue;
        m_Mutex.Unlock();
        return true;
    }
    void SetMax(int nMax) {
        m_RwLock.WriteLock();
        m_nMax = nMax;
        m_RwLock.Unlock();
    }
    int Max() const {
        m_RwLock.ReadLock();
        const int nMax = m_nMax;
        m_RwLock.Unlock();
        return nMax;
    }
    int Value() {
        CAprMutexLock guard(m_Mutex);
        return m_nValue;
    }

private:
    void AddLocked() QUARNAPR_REQUIRES(m_Mutex) { ++m_nValue; }

    CAprThreadMutex m_Mutex;
    int m_nValue QUARNAPR_GUARDED_BY(m_Mutex) = 0;
    CAprRwLock m_RwLock;
    int m_nMax QUARNAPR_GUARDED_BY(m_RwLock) = 0;
};

}  // namespace

TEST(CAprLockAnnotationTest, CorrectUseCompilesAndWorks) {
    CGuardedCounter counter;
    counter.AddWithLock();
    counter.AddWithGuard();
    EXPECT_TRUE(counter.TryAdd());
    counter.SetMax(7);
    EXPECT_EQ(7, counter.Max());
    EXPECT_EQ(3, counter.Value());
}
