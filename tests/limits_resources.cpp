// The library under exhausted resources: no descriptor left, no thread
// allowed, too little address space for a stack. Each scenario runs in a
// child process whose limits it lowers (setrlimit), expects the documented
// failure - the exception with its status, or the false answer - and expects
// that nothing is left behind: the same descriptors and threads as before,
// and the operation working again once the resource is there.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ChildTestUtil.h"
#include "ExecTestUtil.h"
#include "Sanitizers.h"
#include "TempDir.h"

using childtest::CReport;
using exectest::StatusThrownBy;
using exectest::WaitUntil;

namespace {

// ---- Descriptors ----

// The highest descriptor open now; -1 when /proc cannot be read.
int HighestDescriptor() {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        return -1;
    }
    int nHighest = -1;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') {
            nHighest = std::max(nHighest, std::atoi(pEntry->d_name));
        }
    }
    closedir(pDir);
    return nHighest;
}

// Takes every descriptor the process may open: lowers the soft descriptor
// limit to a little above the highest one open and fills the table with
// /dev/null (closed on exec, so a started program does not inherit it).
// Leave frees a chosen number again. The destructor closes them all and puts
// the limit back.
class CDescriptorsTaken {
public:
    CDescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(HighestDescriptor() + 16);
        m_bLowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~CDescriptorsTaken() {
        for (int fd : m_fds) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    CDescriptorsTaken(const CDescriptorsTaken&) = delete;
    CDescriptorsTaken& operator=(const CDescriptorsTaken&) = delete;

    bool Lowered() const { return m_bLowered; }

    // Takes every free descriptor and answers how many there were.
    int TakeAll() {
        int nTaken = 0;
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return errno == EMFILE ? nTaken : -1;
            }
            m_fds.push_back(fd);
            ++nTaken;
        }
    }
    // Leaves exactly nFree descriptors free.
    void Leave(int nFree) {
        TakeAll();
        for (int i = 0; i < nFree && !m_fds.empty(); ++i) {
            close(m_fds.back());
            m_fds.pop_back();
        }
    }

private:
    rlimit m_saved = {};
    bool m_bLowered = false;
    std::vector<int> m_fds;
};

// Runs step with exactly nFree descriptors free, then expects as many still
// free: whatever the step opened, it closed again.
void WithFree(CReport& report, CDescriptorsTaken& taken, int nFree, const std::string& what,
              const std::function<void()>& step) {
    taken.Leave(nFree);
    step();
    report.ExpectEq(nFree, taken.TakeAll(), "descriptors free after " + what);
}

// The files that the scenarios work on, made by the parent.
struct CFiles {
    TempDir dir;
    std::string source = dir / "source";
    std::string copy = dir / "copy";
    std::string fresh = dir / "fresh";

    CFiles() { WriteFile(source, "the source's contents"); }
};

struct CDescriptorCase {
    const char* pszName;
    void (*pfnScenario)(CReport&, CDescriptorsTaken&, const CFiles&);
};

// A process mutex opens a descriptor for a moment (to map its shared
// memory): without one the constructor throws with the open's status.
void ProcessMutex(CReport& report, CDescriptorsTaken& taken, const CFiles&) {
    WithFree(report, taken, 0, "a failed creation", [&] {
        report.ExpectEq(EMFILE, StatusThrownBy<CAprLock::CInitError>([] { CAprProcMutex mutex(nullptr); }),
                        "status of the process mutex built with no descriptor");
    });
    WithFree(report, taken, 1, "a creation", [&] {
        CAprProcMutex mutex(nullptr);
        report.Expect(synctest::Acquire(mutex) && synctest::Release(mutex), "the mutex locks");
    });
}

// A named process mutex opens its lock folder for a moment and keeps its lock
// file open: with fewer than two descriptors free the constructor throws
// with the open's status and leaves none open; a mutex that exists keeps one.
void NamedProcessMutex(CReport& report, CDescriptorsTaken& taken, const CFiles& files) {
    ::setenv("TMPDIR", files.dir.Path().c_str(), 1);
    for (int nFree = 0; nFree < 2; ++nFree) {
        WithFree(report, taken, nFree, "a failed creation", [&] {
            report.ExpectEq(EMFILE, StatusThrownBy<CAprLock::CInitError>([] { CAprProcMutex mutex("named"); }),
                            "status of the named mutex built with " + std::to_string(nFree) + " free");
        });
    }
    WithFree(report, taken, 2, "a creation", [&] {
        CAprProcMutex mutex("named");
        report.Expect(synctest::Acquire(mutex) && synctest::Release(mutex), "the mutex locks");
        report.ExpectEq(1, taken.TakeAll(), "descriptors free while the mutex exists");
        taken.Leave(1);
    });
}

// A copy opens the source and the destination; whichever fails, the copy
// answers false and closes what it opened.
void FileCopy(CReport& report, CDescriptorsTaken& taken, const CFiles& files) {
    CAprFile file;
    report.Expect(file.Init(files.source.c_str()), "the source is found");
    for (int nFree = 0; nFree < 2; ++nFree) {
        WithFree(report, taken, nFree, "a failed copy", [&] {
            report.Expect(!file.CopyTo(files.copy.c_str()), "copy with " + std::to_string(nFree) + " free");
        });
    }
    WithFree(report, taken, 2, "a copy", [&] { report.Expect(file.CopyTo(files.copy.c_str()), "copy with 2 free"); });
    taken.Leave(1);
    report.Expect(ReadFile(files.copy) == ReadFile(files.source), "the copy has the source's contents");
}

// A map opens its file and closes it once the map is made; without a
// descriptor the constructor throws with the open's status.
void MapExistingFile(CReport& report, CDescriptorsTaken& taken, const CFiles& files) {
    WithFree(report, taken, 0, "a failed map", [&] {
        report.ExpectEq(EMFILE, StatusThrownBy<CAprMmap::CInitError>([&] { CAprMmap map(files.source.c_str(), 6); }),
                        "status of the map made with no descriptor");
    });
    WithFree(report, taken, 1, "a map", [&] {
        CAprMmap map(files.source.c_str(), 6);
        report.Expect(map.GetSize() == 6 && std::memcmp(map.GetData(), "the so", 6) == 0, "the map shows the file");
    });
}

// A map of a file that does not exist creates it first; without a
// descriptor nothing is created.
void MapNewFile(CReport& report, CDescriptorsTaken& taken, const CFiles& files) {
    WithFree(report, taken, 0, "a failed map", [&] {
        report.ExpectEq(EMFILE, StatusThrownBy<CAprMmap::CInitError>([&] { CAprMmap map(files.fresh.c_str(), 64); }),
                        "status of the new map made with no descriptor");
    });
    report.Expect(access(files.fresh.c_str(), F_OK) != 0, "no file was created");
    WithFree(report, taken, 1, "a new map", [&] {
        CAprMmap map(files.fresh.c_str(), 64);
        report.Expect(map.GetSize() == 64, "the new map has its size");
    });
}

// A folder that cannot be opened lists nothing; an open folder holds its
// descriptor until it is destroyed.
void FolderListing(CReport& report, CDescriptorsTaken& taken, const CFiles& files) {
    WithFree(report, taken, 0, "a folder that could not be opened", [&] {
        CAprFolder folder(files.dir.Path().c_str());
        report.Expect(folder.FindFirst() == nullptr, "nothing listed with no descriptor");
    });
    WithFree(report, taken, 1, "a listing", [&] {
        CAprFolder folder(files.dir.Path().c_str());
        int nEntries = 0;
        for (const CAprFile* pEntry = folder.FindFirst(); pEntry != nullptr; pEntry = folder.FindNext()) {
            ++nEntries;
        }
        report.Expect(nEntries >= 1, "the folder is listed");
    });
}

// A library that cannot be opened is not loaded, the loader's message is
// kept, and the same object loads it later.
void LibraryLoad(CReport& report, CDescriptorsTaken& taken, const CFiles&) {
    CAprDso dso(QUARNAPR_TEST_DSO_PATH, false);
    WithFree(report, taken, 0, "a failed load", [&] {
        report.Expect(!dso.Load(), "no load with no descriptor");
        void* pSymbol = nullptr;
        report.Expect(!dso.Symbol("quarnapr_probe_answer", pSymbol), "no symbol while not loaded");
    });
    report.Expect(!dso.LastError().empty() && dso.LastError() != "No Error",
                  "the loader's message: " + dso.LastError());
    WithFree(report, taken, 1, "a load", [&] {
        report.Expect(dso.Load(), "the load is retried");
        void* pSymbol = nullptr;
        report.Expect(dso.Symbol("quarnapr_probe_answer", pSymbol) && pSymbol != nullptr, "the symbol is found");
        report.Expect(dso.Unload(), "unloaded");
    });
}

// Starting a child takes no descriptor of the caller's: with none free the
// child still starts and is waited for.
void ChildStart(CReport& report, CDescriptorsTaken& taken, const CFiles&) {
    const char* const apszArgs[] = {"/bin/true", nullptr};
    WithFree(report, taken, 0, "a child's start", [&] {
        CAprProcess process("/bin/true", apszArgs, nullptr);
        const apr_status_t nStatus = StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); });
        report.ExpectEq(synctest::kNothingThrown, nStatus, "status of the start with no descriptor");
        report.Expect(process.Join() && process.ExitCode() == 0, "the child ran and was waited for");
    });
}

// A child's two pipes take two descriptors each: one short of them, the
// start throws the pipe's status and closes the pipe it had made; with them,
// the child runs with its pipes.
void ChildStartWithPipes(CReport& report, CDescriptorsTaken& taken, const CFiles&) {
    const char* const apszArgs[] = {"/bin/sh", "-c", "cat", nullptr};
    for (const int nFree : {3, 4}) {
        WithFree(report, taken, nFree, std::to_string(nFree) + " descriptors for two pipes", [&] {
            CAprProcess process("/bin/sh", apszArgs, nullptr);
            process.SetStdin(CAprProcess::STREAM_PIPE);
            process.SetStdout(CAprProcess::STREAM_PIPE);
            const apr_status_t nStatus = StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); });
            if (nFree < 4) {
                report.ExpectEq(EMFILE, nStatus, "status of the start one descriptor short");
                return;
            }
            report.ExpectEq(synctest::kNothingThrown, nStatus, "status of the start with its descriptors");
            std::string out;
            report.Expect(process.WriteInput("x", 1) && process.CloseInput() && process.ReadOutput(out) && out == "x",
                          "the child's pipes carried its input and output");
            report.Expect(process.Join() && process.ExitCode() == 0, "the child ran and was waited for");
        });
    }
}

// Names the case in the test names and messages.
void PrintTo(const CDescriptorCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

class DescriptorsExhaustedTest : public ::testing::TestWithParam<CDescriptorCase> {};

}  // namespace

TEST_P(DescriptorsExhaustedTest, FailsAsDocumentedAndLeavesNoDescriptorBehind) {
    if (UndefinedBehaviorSanitizerChecksTypes()) {
        GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check opens a pipe to probe memory: with no descriptor left "
                        "it reports a type error that is not there";
    }
    const CFiles files;
    const auto pfnScenario = GetParam().pfnScenario;
    QUARNAPR_EXPECT_CHILD_PASSES([&](CReport& report) {
        const int nBefore = childtest::OpenDescriptors();
        {
            CDescriptorsTaken taken;
            report.Expect(taken.Lowered(), "the descriptor limit was lowered");
            pfnScenario(report, taken, files);
        }
        report.ExpectEq(nBefore, childtest::OpenDescriptors(), "descriptors open at the end");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DescriptorsExhaustedTest,
    ::testing::Values(CDescriptorCase{"ProcessMutex", &ProcessMutex},
                      CDescriptorCase{"NamedProcessMutex", &NamedProcessMutex}, CDescriptorCase{"FileCopy", &FileCopy},
                      CDescriptorCase{"MapExistingFile", &MapExistingFile}, CDescriptorCase{"MapNewFile", &MapNewFile},
                      CDescriptorCase{"FolderListing", &FolderListing}, CDescriptorCase{"LibraryLoad", &LibraryLoad},
                      CDescriptorCase{"ChildStart", &ChildStart},
                      CDescriptorCase{"ChildStartWithPipes", &ChildStartWithPipes}),
    [](const ::testing::TestParamInfo<CDescriptorCase>& info) { return info.param.pszName; });

namespace {

// ---- Threads ----

class CIdleThread : public CAprThread {
public:
    explicit CIdleThread(size_t nStackSize = 0) : CAprThread(nStackSize) {}
    int State() const { return m_nState; }
    // Starts the thread and sees it end. Run returns at once, so the thread
    // may take its exit before Join is called; Join then answers false by
    // contract and the state already says ended.
    bool StartAndSeeItEnd() { return Start() && (Join() || State() == 2); }

protected:
    void Run() override {}
};

class CCountingWorker : public CAprPooledThread {
public:
    CCountingWorker(CAprCondition& exitCond, std::atomic<int>& nRuns) : CAprPooledThread(exitCond), m_nRuns(nRuns) {}

protected:
    void Run() override { ++m_nRuns; }
    CAprPooledThread* Clone() override { return new CCountingWorker(GetExitCondition(), m_nRuns); }

private:
    std::atomic<int>& m_nRuns;
};

// Root is not held to the per-user limit of threads: the child takes a user
// id that nothing else on the machine runs as (derived from its process id,
// far above the ids that systems hand out), so the limit counts this
// process's threads and no other.
bool BecomeUnusedUser(CReport& report) {
    if (geteuid() != 0) {
        report.Skip(
            "needs root: the per-user thread limit then counts only this process's threads; under another user "
            "it counts every process of that user, which come and go");
        return false;
    }
    const uid_t nUser = static_cast<uid_t>(3000000000u + static_cast<unsigned>(getpid()));
    if (setresgid(nUser, nUser, nUser) != 0 || setresuid(nUser, nUser, nUser) != 0) {
        report.Skip(std::string("cannot switch to an unused user: ") + std::strerror(errno));
        return false;
    }
    return true;
}

// Allows nMore threads beside the ones the process has now.
bool AllowMoreThreads(int nMore) {
    rlimit limit = {};
    getrlimit(RLIMIT_NPROC, &limit);
    limit.rlim_cur = static_cast<rlim_t>(childtest::Threads() + nMore);
    return setrlimit(RLIMIT_NPROC, &limit) == 0;
}

struct CThreadCase {
    const char* pszName;
    void (*pfnScenario)(CReport&);
};

// A thread that cannot be created fails the start with APR's status; the
// object stays unstarted and starts once a thread may be had.
void ThreadStart(CReport& report) {
    CIdleThread thread;
    report.Expect(AllowMoreThreads(0), "the limit was lowered");
    report.ExpectEq(EAGAIN, StatusThrownBy<CAprThread::CInitError>([&] { thread.Start(); }), "status of the start");
    report.ExpectEq(0, thread.State(), "state after the failed start");
    report.Expect(AllowMoreThreads(8), "the limit was raised");
    report.Expect(thread.StartAndSeeItEnd(), "the start is retried");
}

// A worker whose thread cannot be created throws from its constructor and
// leaves nothing of itself.
void WorkerConstruction(CReport& report) {
    CAprCondition exitCond;
    std::atomic<int> nRuns{0};
    report.Expect(AllowMoreThreads(0), "the limit was lowered");
    report.ExpectEq(EAGAIN,
                    StatusThrownBy<CAprPooledThread::CInitError>([&] { CCountingWorker worker(exitCond, nRuns); }),
                    "status of the worker's construction");
}

// The per-user limit counts processes too: a child that cannot be forked
// fails the start with APR's status, and the object starts it later.
void ProcessStart(CReport& report) {
    const char* const apszArgs[] = {"/bin/true", nullptr};
    CAprProcess process("/bin/true", apszArgs, nullptr);
    report.Expect(AllowMoreThreads(0), "the limit was lowered");
    report.ExpectEq(EAGAIN, StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); }), "status of the start");
    report.Expect(AllowMoreThreads(8), "the limit was raised");
    report.Expect(process.Start() && process.Join() && process.ExitCode() == 0, "the start is retried");
}

// The pool's second clone finds no thread: the pool's constructor passes the
// exception on, the clone made before has ended and gone, and the template
// runs on.
void PoolWhoseLaterClonesFail(CReport& report) {
    CAprCondition exitCond;
    std::atomic<int> nRuns{0};
    report.Expect(AllowMoreThreads(2), "the limit was lowered");
    const int nBefore = childtest::Threads();
    {
        CCountingWorker worker(exitCond, nRuns);
        report.ExpectEq(
            EAGAIN, StatusThrownBy<CAprPooledThread::CInitError>([&] { CAprThreadsPool pool(4, exitCond, &worker); }),
            "status of the pool's construction");
        report.Expect(WaitUntil([&] { return childtest::Threads() == nBefore + 1; }),
                      "only the template's thread left");
        report.Expect(worker.Start() && WaitUntil([&] { return nRuns == 1; }), "the template still runs");
    }
}

// Names the case in the test names and messages.
void PrintTo(const CThreadCase& c, std::ostream* pStream) {
    *pStream << c.pszName;
}

class ThreadsExhaustedTest : public ::testing::TestWithParam<CThreadCase> {};

}  // namespace

TEST_P(ThreadsExhaustedTest, FailsAsDocumentedAndLeavesNoThreadBehind) {
    const auto pfnScenario = GetParam().pfnScenario;
    QUARNAPR_EXPECT_CHILD_PASSES([&](CReport& report) {
        if (!BecomeUnusedUser(report)) {
            return;
        }
        // The first thread started in a forked child may bring up a helper
        // thread of the sanitizer's; it is counted before the limit is set.
        std::thread([] {}).join();
        const int nBefore = childtest::Threads();
        pfnScenario(report);
        report.Expect(
            WaitUntil([&] { return childtest::Threads() == nBefore; }),
            "threads at the end: " + std::to_string(childtest::Threads()) + ", " + std::to_string(nBefore) + " before");
    });
}

INSTANTIATE_TEST_SUITE_P(Operations, ThreadsExhaustedTest,
                         ::testing::Values(CThreadCase{"ThreadStart", &ThreadStart},
                                           CThreadCase{"WorkerConstruction", &WorkerConstruction},
                                           CThreadCase{"PoolWhoseLaterClonesFail", &PoolWhoseLaterClonesFail},
                                           CThreadCase{"ProcessStart", &ProcessStart}),
                         [](const ::testing::TestParamInfo<CThreadCase>& info) { return info.param.pszName; });

namespace {

// ---- Address space ----

// Leaves about nSpareMb megabytes of address space beside what is mapped
// now; one malloc arena, so that a new thread's malloc does not reserve an
// arena of its own.
bool LeaveAddressSpace(long nSpareMb) {
    mallopt(M_ARENA_MAX, 1);
    rlimit limit = {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>((exectest::ProcStatus("VmSize") + nSpareMb * 1024) * 1024);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

bool LiftAddressSpaceLimit() {
    rlimit limit = {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

class AddressSpaceExhaustedTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef QUARNAPR_TEST_SANITIZED
        GTEST_SKIP() << "the sanitizers reserve terabytes of address space for their shadow memory, so no "
                        "address-space limit can be set under them";
#endif
    }
};

}  // namespace

// With 64 MB of address space left, a thread asking for a 1 GB stack cannot
// start: Start throws with APR's status and the object stays unstarted,
// while a thread with a small stack starts under the same limit.
TEST_F(AddressSpaceExhaustedTest, StackLargerThanTheSpaceLeftFailsTheStart) {
    QUARNAPR_EXPECT_CHILD_PASSES([](CReport& report) {
        const int nBefore = childtest::Threads();
        {
            CIdleThread large(size_t{1} << 30);
            CIdleThread small(256 * 1024);
            report.Expect(LeaveAddressSpace(64), "the limit was set");
            report.ExpectEq(EAGAIN, StatusThrownBy<CAprThread::CInitError>([&] { large.Start(); }),
                            "status of the start");
            report.ExpectEq(0, large.State(), "state after the failed start");
            report.Expect(small.StartAndSeeItEnd(), "a small stack still fits");
            report.Expect(LiftAddressSpaceLimit(), "the limit was lifted");
        }
        report.ExpectEq(nBefore, childtest::Threads(), "threads at the end");
    });
}

// A worker needs the platform's default stack; with less address space left
// its constructor throws and leaves no thread.
TEST_F(AddressSpaceExhaustedTest, WorkerWithoutSpaceForItsStackFailsItsConstruction) {
    QUARNAPR_EXPECT_CHILD_PASSES([](CReport& report) {
        const int nBefore = childtest::Threads();
        CAprCondition exitCond;
        std::atomic<int> nRuns{0};
        rlimit stack = {};
        getrlimit(RLIMIT_STACK, &stack);
        if (stack.rlim_cur == RLIM_INFINITY || stack.rlim_cur < 4 * 1024 * 1024) {
            report.Skip("the default stack is not known to be large enough to exceed the space left");
            return;
        }
        report.Expect(LeaveAddressSpace(static_cast<long>(stack.rlim_cur / (1024 * 1024) / 2)), "the limit was set");
        report.ExpectEq(EAGAIN,
                        StatusThrownBy<CAprPooledThread::CInitError>([&] { CCountingWorker worker(exitCond, nRuns); }),
                        "status of the worker's construction");
        report.Expect(LiftAddressSpaceLimit(), "the limit was lifted");
        report.ExpectEq(nBefore, childtest::Threads(), "threads at the end");
    });
}
