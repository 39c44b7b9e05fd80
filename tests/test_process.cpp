// The child process: starts, joins and exit codes, the copies of program,
// arguments and environment, the descriptors it inherits, programs that
// cannot be started, process control (pid, signals, timed joins, stops), the
// working folder and the child's standard streams, and every failure through
// the fault seam. Every child is the tests' child program (process_child),
// or on POSIX /bin/sh, /bin/true or the probe program, ends at once or when
// the test lets it, and is waited for.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include "ChildTestUtil.h"
#endif
#include "ExecTestUtil.h"
#include "FaultInjection.h"
#include "Sanitizers.h"
#include "TempDir.h"

using exectest::StatusThrownBy;
using exectest::WaitUntil;

namespace {

// The tests' child program (tests/extra/process_child.cpp) by its full path
// (on Windows the build's path lacks the drive, and a child's working folder
// may be on another), and the argument vector that has it run steps.
const std::string kChildPath = std::filesystem::absolute(QUARNAPR_TEST_PROCESS_CHILD).string();
const char* const kChild = kChildPath.c_str();

std::vector<const char*> ChildArgs(std::initializer_list<const char*> steps) {
    std::vector<const char*> args{"process_child"};
    args.insert(args.end(), steps);
    args.push_back(nullptr);
    return args;
}

class TestProcess : public CAprProcess {
public:
    using CAprProcess::CAprProcess;
    // The child program, running steps.
    explicit TestProcess(std::initializer_list<const char*> steps, const char* const* ppszEnv = nullptr)
        : CAprProcess(kChild, ChildArgs(steps).data(), ppszEnv) {}
    int State() const { return m_nState; }
};

// The call through which the library starts a child; whether a child killed
// by the object is reported as ended by a signal (on Windows a Kill ends it
// with the signal's number as its exit code, see CAprProcess); the handles
// that the caller holds for a started child besides its pipe ends.
#if defined(_WIN32)
const char kSpawnCall[] = "apr_proc_create";
const bool kSignals = false;
const int kProcessHandles = 1;  // the process handle, until the Join
#else
const char kSpawnCall[] = "posix_spawn";
const bool kSignals = true;
const int kProcessHandles = 0;
#endif

#if !defined(_WIN32)
// The shell, running pszScript.
const char kShell[] = "/bin/sh";
struct ShellArgs {
    explicit ShellArgs(const char* pszScript) : apszArgs{kShell, "-c", pszScript, nullptr} {}
    const char* apszArgs[4];
};
#endif

// The descriptors open in the calling process; on Windows its handles
// among the first 16384 values (GetProcessHandleCount counts none under
// Wine).
int OpenHandles() {
#if defined(_WIN32)
    // Windows keeps handles of its own open for good from the first start
    // of a child on: one is started (and joined) before the first count.
    static const bool s_bWarm = [] {
        CAprProcess child(kChild, nullptr, nullptr);
        return child.Start() && child.Join();
    }();
    (void)s_bWarm;
    int nCount = 0;
    for (std::uintptr_t nValue = 4; nValue < 65536; nValue += 4) {
        DWORD dwFlags = 0;
        nCount += ::GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags) ? 1 : 0;
    }
    return nCount;
#else
    return childtest::OpenDescriptors();
#endif
}

// Blocks until the child pid has ended, and leaves it to be waited for.
bool WaitEnded(pid_t nPid) {
#if defined(_WIN32)
    const HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(nPid));
    if (hProcess == nullptr) {
        return false;
    }
    const bool bEnded =
        ::WaitForSingleObject(hProcess, static_cast<DWORD>(exectest::kPatience.count())) == WAIT_OBJECT_0;
    ::CloseHandle(hProcess);
    return bEnded;
#else
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(nPid), &info, WEXITED | WNOWAIT) == 0;
#endif
}

// The child's stdout, read through its pipe to the end.
std::string Output(CAprProcess& process) {
    std::string text;
    EXPECT_TRUE(process.ReadOutput(text));
    return text;
}

// The status and the what() of the CAprProcess::CInitError that fn throws;
// 0 and empty if none.
struct Thrown {
    apr_status_t nStatus = 0;
    std::string what;
};

template <class F>
Thrown InitErrorThrownBy(F fn) {
    Thrown thrown;
    try {
        fn();
    } catch (const CAprProcess::CInitError& e) {
        thrown.nStatus = e.m_nStatus;
        thrown.what = e.what();
    }
    return thrown;
}

// The text of a CInitError for nStatus that names name.
std::string NamedText(const std::string& name, apr_status_t nStatus) {
    return name + ": " + CApr::StatusText(nStatus) + " (APR status " + std::to_string(nStatus) + ")";
}

#if !defined(_WIN32)
// The calling process's descriptors that a child would inherit (not
// close-on-exec).
std::set<int> InheritableDescriptors() {
    std::set<int> fds;
    for (int nFd = 0; nFd < 1024; ++nFd) {
        const int nFlags = ::fcntl(nFd, F_GETFD);
        if (nFlags >= 0 && (nFlags & FD_CLOEXEC) == 0) {
            fds.insert(nFd);
        }
    }
    return fds;
}

// Blocks until the child pid has stopped; its stop is left to be reported
// to the next wait for it.
bool WaitStopped(pid_t nPid) {
    siginfo_t info = {};
    return ::waitid(P_PID, static_cast<id_t>(nPid), &info, WSTOPPED | WNOWAIT) == 0 && info.si_code == CLD_STOPPED;
}
#endif

}  // namespace

TEST(CAprProcessTest, JoinWaitsForTheChildAndStoresItsExitCode) {
    TestProcess process({"exit=3"});
    EXPECT_EQ(0, process.State());
    fault::ResetCounts();
    ASSERT_TRUE(process.Start());
    EXPECT_EQ(1, process.State());
    EXPECT_FALSE(process.Start());
    EXPECT_FALSE(process.StartDetach());
    EXPECT_EQ(1, fault::Calls(kSpawnCall));

    EXPECT_FALSE(process.Signaled());
    EXPECT_TRUE(process.Join());
    EXPECT_EQ(3, process.ExitCode());
    EXPECT_FALSE(process.Signaled());
    EXPECT_EQ(2, process.State());
    // The child has been waited for: nothing is left to wait on.
    EXPECT_FALSE(process.Join());
    EXPECT_EQ(1, fault::Calls("apr_proc_wait"));
}

// A child that kills itself with a signal: POSIX's (see the Windows reading below).
#if !defined(_WIN32)
TEST(CAprProcessTest, ChildKilledByASignalIsJoinedWithTheSignalAsItsExitCode) {
    ShellArgs args("kill -KILL $$");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.Start());
    EXPECT_TRUE(process.Join());
    EXPECT_EQ(SIGKILL, process.ExitCode());
    EXPECT_TRUE(process.Signaled());
    EXPECT_EQ(2, process.State());
    EXPECT_FALSE(process.Join());
    EXPECT_TRUE(process.Signaled());
}
#endif

// Signals that end a child: POSIX's.
#if !defined(_WIN32)
// The same exit code, 9, from an exit and from SIGKILL: Signaled tells them
// apart; each object keeps its own answer.
TEST(CAprProcessTest, SignaledTellsAnExitFromAKillWithTheSameCode) {
    ShellArgs exitArgs("exit 9");
    ShellArgs killArgs("kill -KILL $$");
    TestProcess exited(kShell, exitArgs.apszArgs, nullptr);
    TestProcess killed(kShell, killArgs.apszArgs, nullptr);
    ASSERT_TRUE(exited.Start());
    ASSERT_TRUE(killed.Start());
    ASSERT_TRUE(killed.Join());
    ASSERT_TRUE(exited.Join());
    EXPECT_EQ(SIGKILL, killed.ExitCode());
    EXPECT_EQ(9, exited.ExitCode());
    EXPECT_TRUE(killed.Signaled());
    EXPECT_FALSE(exited.Signaled());
}
#endif

// Windows's reading of an exit code.
#if defined(_WIN32)
// A child whose exit code is one of the system's error statuses, as a crash
// leaves it, is reported as ended by a signal; other codes are not.
TEST(CAprProcessTest, ChildEndedWithAnErrorStatusIsReportedAsSignaled) {
    TestProcess crashed({"exit=-1073741819"});  // 0xC0000005, an access violation
    TestProcess exited({"exit=9"});
    ASSERT_TRUE(crashed.Start());
    ASSERT_TRUE(exited.Start());
    ASSERT_TRUE(crashed.Join());
    ASSERT_TRUE(exited.Join());
    EXPECT_TRUE(crashed.Signaled());
    EXPECT_EQ(static_cast<int>(0xC0000005u), crashed.ExitCode());
    EXPECT_FALSE(exited.Signaled());
    EXPECT_EQ(9, exited.ExitCode());
}
#endif

TEST(CAprProcessTest, DetachedChildCannotBeStartedAgainAndCanStillBeReaped) {
    TestProcess process({"exit=3"});
    ASSERT_TRUE(process.StartDetach());
    EXPECT_EQ(2, process.State());
    EXPECT_FALSE(process.Start());
    EXPECT_TRUE(process.Join());
    EXPECT_EQ(3, process.ExitCode());
}

// A FIFO as the gate, and waitpid: POSIX's.
#if !defined(_WIN32)
TEST(CAprProcessTest, DestructorNeitherWaitsForNorEndsTheChild) {
    TempDir dir;
    const std::string gate = dir / "gate";
    ASSERT_EQ(0, ::mkfifo(gate.c_str(), 0600));
    // The child ends only once the test has written to the gate.
    const std::string script = "read line < '" + gate + "'; exit 7";
    ShellArgs args(script.c_str());
    auto process = std::make_unique<TestProcess>(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process->Start());

    const auto openGate = [&] {
        int nFd = -1;
        // Fails with ENXIO until the child has the gate open for reading.
        if (!WaitUntil([&] { return (nFd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) {
            return false;
        }
        const bool bWritten = ::write(nFd, "\n", 1) == 1;
        ::close(nFd);
        return bWritten;
    };
    synctest::CHelperThread destroyer([&] { process.reset(); });
    EXPECT_TRUE(destroyer.Join([&] { openGate(); }));
    // Still running, the child ends when the gate opens, with its own code.
    ASSERT_TRUE(openGate());
    int nWaitStatus = 0;
    ASSERT_GT(::waitpid(-1, &nWaitStatus, 0), 0);
    ASSERT_TRUE(WIFEXITED(nWaitStatus));
    EXPECT_EQ(7, WEXITSTATUS(nWaitStatus));
}
#endif

TEST(CAprProcessTest, NeverStartedJoinAnswersFalseWithoutWaiting) {
    TestProcess process({"exit=0"});
    fault::ResetCounts();
    EXPECT_FALSE(process.Join());
    EXPECT_EQ(0, fault::Calls("apr_proc_wait"));
}

TEST(CAprProcessTest, CopiesProgramAndArgumentsAtConstruction) {
    std::string program = kChild;
    std::vector<std::string> strings = {"process_child", "exit=5"};
    std::vector<const char*> argv;
    for (const std::string& s : strings) {
        argv.push_back(s.c_str());
    }
    argv.push_back(nullptr);
    TestProcess process(program.c_str(), argv.data(), nullptr);
    // The caller's strings change and go before the start.
    std::memset(&program[0], 'x', program.size());
    for (std::string& s : strings) {
        std::memset(&s[0], 'x', s.size());
    }
    strings.clear();
    argv.clear();
    program.clear();

    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(5, process.ExitCode());
}

// The child program without steps exits with 0.
TEST(CAprProcessTest, NullArgumentVectorStartsTheProgramWithNone) {
    TestProcess process(kChild, nullptr, nullptr);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(0, process.ExitCode());
}

// The child program writes its argument count and arguments, one per line.
struct ArgsCase {
    const char* pszName;
    bool bNullVector;
    std::vector<std::string> entries;  // the vector's entries before its null entry
};

class CAprProcessArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CAprProcessArgsTest, ProgramSeesExactlyTheArgumentsItWasGiven) {
    const ArgsCase& row = GetParam();
    TempDir dir;
    const std::string out = dir / "args";
    const std::string step = "QUARNAPR_CHILD=args=" + out;
    const char* const apszEnv[] = {step.c_str(), nullptr};
    std::vector<const char*> args;
    for (const std::string& s : row.entries) {
        args.push_back(s.c_str());
    }
    args.push_back(nullptr);
    TestProcess process(kChild, row.bNullVector ? nullptr : args.data(), apszEnv);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    ASSERT_EQ(0, process.ExitCode());

#if defined(_WIN32)
    // On Windows the command line that APR writes starts with the program's
    // own path, in place of the vector's first entry; without entries the
    // child gets that one. The child writes text with CR LF line ends.
    std::string seen = ReadFile(out);
    seen.erase(std::remove(seen.begin(), seen.end(), '\r'), seen.end());
    const size_t nFirstEnd = seen.find('\n');
    const size_t nPathEnd = nFirstEnd == std::string::npos ? std::string::npos : seen.find('\n', nFirstEnd + 1);
    ASSERT_NE(std::string::npos, nPathEnd) << seen;
    std::ostringstream expected;
    expected << std::max<size_t>(row.entries.size(), 1) << "\n";
    for (size_t i = 1; i < row.entries.size(); ++i) {
        expected << row.entries[i] << "\n";
    }
    EXPECT_EQ(expected.str(), seen.substr(0, nFirstEnd + 1) + seen.substr(nPathEnd + 1));
    EXPECT_NE(std::string::npos, seen.find("quarnapr_process_child", nFirstEnd)) << seen;
#else
    std::ostringstream expected;
    expected << row.entries.size() << "\n";
    for (const std::string& s : row.entries) {
        expected << s << "\n";
    }
    const std::string seen = ReadFile(out);
    if (row.entries.empty() && seen == "1\n\n") {
        // Linux since 5.18 gives a program started without arguments one
        // empty argument.
        return;
    }
    EXPECT_EQ(expected.str(), seen);
#endif
}

INSTANTIATE_TEST_SUITE_P(Vectors, CAprProcessArgsTest,
                         ::testing::Values(ArgsCase{"Null", true, {}}, ArgsCase{"Empty", false, {}},
                                           ArgsCase{"Given", false, {"probe", "two words", ""}}),
                         [](const ::testing::TestParamInfo<ArgsCase>& info) {
                             return std::string(info.param.pszName);
                         });

// Descriptors, their close-on-exec flag and their lists in /proc: POSIX's.
#if !defined(_WIN32)
TEST(CAprProcessTest, ChildInheritsTheCallersOpenDescriptors) {
    int aPipe[2] = {-1, -1};
    ASSERT_EQ(0, ::pipe(aPipe));
    // The child writes into the pipe's write end, which it has from the caller.
    const std::string script = "printf inherited >&" + std::to_string(aPipe[1]);
    ShellArgs args(script.c_str());
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    ::close(aPipe[1]);
    char szRead[32] = {};
    const ssize_t nRead = ::read(aPipe[0], szRead, sizeof szRead - 1);
    ::close(aPipe[0]);
    EXPECT_EQ(0, process.ExitCode());
    EXPECT_EQ(std::string("inherited"), std::string(szRead, nRead > 0 ? static_cast<size_t>(nRead) : 0));
}

namespace {

// The descriptors open in this process without close-on-exec, a line each as
// the probe's fds=<file> mode writes them: what a child may inherit.
std::string InheritableDescriptorList() {
    std::string list;
    const std::string folder = "/proc/self/fd";
    for (int nFd = 0; nFd < 1024; ++nFd) {
        const int nFlags = ::fcntl(nFd, F_GETFD);
        if (nFlags == -1 || (nFlags & FD_CLOEXEC) != 0) {
            continue;
        }
        char szTarget[4096] = {};
        const ssize_t nLength = ::readlink((folder + "/" + std::to_string(nFd)).c_str(), szTarget, sizeof szTarget - 1);
        list += std::to_string(nFd) + " " + (nLength > 0 ? szTarget : "?") + "\n";
    }
    return list;
}

// The lines of a descriptor list (as InheritableDescriptorList writes it)
// for the descriptors above the standard streams.
std::string AboveStandardStreams(const std::string& list) {
    std::istringstream lines(list);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (std::atoi(line.c_str()) > 2) {
            kept += line + "\n";
        }
    }
    return kept;
}

// The list without the pipes that it has beyond those of expected, in a
// build whose sanitizer type check opens pipes for a moment in any thread;
// the list as it is in other builds.
std::string WithoutSanitizerPipes(const std::string& list, const std::string& expected) {
    if (!UndefinedBehaviorSanitizerChecksTypes()) {
        return list;
    }
    std::istringstream lines(list);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const bool bPipe = line.find(" pipe:[") != std::string::npos;
        if (!bPipe || expected.find(line + "\n") != std::string::npos) {
            kept += line + "\n";
        }
    }
    return kept;
}

}  // namespace

// While another thread makes and destroys process mutexes - APR opens
// /dev/zero for a moment to make an unnamed one, a named one opens its lock
// file - no child that a start hands over inherits any of their descriptors:
// each child has exactly the caller's inheritable descriptors (and perhaps a
// pipe of the sanitizers' type check, in a build that has it).
TEST(CAprProcessTest, ChildInheritsNoDescriptorOfTheProcessMutexesMadeMeanwhile) {
    const int kChildren = 200;
    TempDir dir;
    const std::string expected = InheritableDescriptorList();
    std::atomic<bool> bStop{false};
    std::atomic<long> nMade{0};
    std::thread maker([&] {
        for (long i = 0; i < 10000000 && !bStop; ++i) {
            CAprProcMutex unnamed(nullptr);
            CAprProcMutex named("quarnapr-test-spawn");
            ++nMade;
        }
    });
    int nLeaks = 0;
    std::string firstLeak;
    for (int i = 0; i < kChildren; ++i) {
        const std::string out = dir / ("fds" + std::to_string(i));
        const std::string mode = "QUARNAPR_PROBE=fds=" + out;
        const char* const apszEnv[] = {mode.c_str(), nullptr};
        TestProcess process(QUARNAPR_TEST_EXEC_PROBE, nullptr, apszEnv);
        ASSERT_TRUE(process.Start());
        ASSERT_TRUE(process.Join());
        ASSERT_EQ(0, process.ExitCode());
        const std::string seen = WithoutSanitizerPipes(ReadFile(out), expected);
        if (seen != expected) {
            ++nLeaks;
            if (firstLeak.empty()) {
                firstLeak = seen;
            }
        }
    }
    bStop = true;
    maker.join();
    EXPECT_EQ(0, nLeaks) << "of " << kChildren << " children; expected\n" << expected << "one had\n" << firstLeak;
    EXPECT_LT(0, nMade.load());
}
#endif

namespace {

// Sets the variable in the calling process's environment, the one that a
// child inherits; a null value removes it.
void SetVariable(const char* pszName, const char* pszValue) {
#if defined(_WIN32)
    ASSERT_TRUE(::SetEnvironmentVariableA(pszName, pszValue));
#else
    ASSERT_EQ(0, pszValue != nullptr ? ::setenv(pszName, pszValue, 1) : ::unsetenv(pszName));
#endif
}

}  // namespace

// The child writes the value of QUARNAPR_CHILD_VALUE that it found.
struct EnvCase {
    const char* pszName;
    bool bNullVector;
    std::vector<std::string> entries;  // the vector's entries before its null entry
    const char* pszExpected;
};

class CAprProcessEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(CAprProcessEnvTest, ChildSeesTheEnvironmentItWasGiven) {
    const EnvCase& row = GetParam();
    std::vector<std::string> entries = row.entries;
    std::vector<const char*> env;
    for (const std::string& s : entries) {
        env.push_back(s.c_str());
    }
    env.push_back(nullptr);
    TestProcess process({"env=QUARNAPR_CHILD_VALUE"}, row.bNullVector ? nullptr : env.data());
    for (std::string& s : entries) {
        std::memset(&s[0], 'x', s.size());
    }
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));

    SetVariable("QUARNAPR_CHILD_VALUE", "inherited");
    const bool bStarted = process.Start();
    SetVariable("QUARNAPR_CHILD_VALUE", nullptr);
    ASSERT_TRUE(bStarted);
    EXPECT_EQ(row.pszExpected, Output(process));
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(0, process.ExitCode());
}

INSTANTIATE_TEST_SUITE_P(Vectors, CAprProcessEnvTest,
                         ::testing::Values(EnvCase{"Null", true, {}, "inherited"},
                                           EnvCase{"Given", false, {"QUARNAPR_CHILD_VALUE=given", "OTHER=1"}, "given"},
                                           EnvCase{"Empty", false, {}, "unset"}),
                         [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.pszName); });

TEST(CAprProcessTest, NullProgramNeverReachesApr) {
    TestProcess process(nullptr, ChildArgs({"exit=0"}).data(), nullptr);
    fault::ResetCounts();
    EXPECT_FALSE(process.Start());
    EXPECT_FALSE(process.StartDetach());
    EXPECT_EQ(0, process.State());
    EXPECT_FALSE(process.Join());
    EXPECT_EQ(0, fault::Calls("apr_proc_create"));
}

// Permission bits, interpreter lines and waitpid: POSIX's.
#if !defined(_WIN32)
TEST(CAprProcessTest, ProgramThatCannotBeExecutedFailsTheStart) {
    TempDir dir;
    const std::string notExecutable = dir / "not-executable";
    const std::string noFormat = dir / "no-format";
    const std::string missingInterpreter = dir / "missing-interpreter";
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    // Neither a binary nor a script with an interpreter line: the exec itself
    // refuses it, as it does the next two.
    WriteFile(noFormat, "exit 0\n");
    WriteFile(missingInterpreter, "#!/nonexistent-quarnapr/interpreter\nexit 0\n");
    ASSERT_EQ(0, ::chmod(notExecutable.c_str(), 0644));
    ASSERT_EQ(0, ::chmod(noFormat.c_str(), 0755));
    ASSERT_EQ(0, ::chmod(missingInterpreter.c_str(), 0755));

    const struct {
        const char* pszProgram;
        apr_status_t nStatus;
    } rows[] = {{"/nonexistent-quarnapr/program", APR_FROM_OS_ERROR(ENOENT)},
                {notExecutable.c_str(), APR_FROM_OS_ERROR(EACCES)},
                // Run as given: no search of PATH, no shell.
                {"sh", APR_FROM_OS_ERROR(ENOENT)},
                {noFormat.c_str(), APR_FROM_OS_ERROR(ENOEXEC)},
                {missingInterpreter.c_str(), APR_FROM_OS_ERROR(ENOENT)},
                {dir.Path().c_str(), APR_FROM_OS_ERROR(EACCES)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pszProgram);
        const char* apszArgs[] = {row.pszProgram, "-c", "exit 0", nullptr};
        TestProcess process(row.pszProgram, apszArgs, nullptr);
        EXPECT_EQ(row.nStatus, StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); }));
        EXPECT_EQ(0, process.State());
        EXPECT_FALSE(process.Join());
    }
    // No child was left behind to reap.
    EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}
#endif

TEST(CAprProcessTest, FailedProcessCreationThrowsItsStatusAndAllowsALaterStart) {
    TestProcess process({"exit=4"});
    {
        fault::Scoped failing(kSpawnCall, APR_ENOMEM, {0, -1});
        EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprProcess::CInitError>([&] { process.Start(); }));
        EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprProcess::CInitError>([&] { process.StartDetach(); }));
    }
    EXPECT_EQ(0, process.State());
    EXPECT_FALSE(process.Join());
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(4, process.ExitCode());
}

TEST(CAprProcessTest, FailedWaitAnswersFalseAndLeavesTheChildToWaitFor) {
    TestProcess process({"exit=6"});
    ASSERT_TRUE(process.Start());
    {
        fault::Scoped failing("apr_proc_wait", APR_FROM_OS_ERROR(EINTR));
        EXPECT_FALSE(process.Join());
    }
    {
        // A timed Join answers the failure too, without waiting on.
        fault::Scoped failing("apr_proc_wait", APR_FROM_OS_ERROR(EINTR));
        EXPECT_FALSE(process.Join(static_cast<unsigned long>(exectest::kPatience.count())));
    }
    EXPECT_EQ(1, process.State());
    EXPECT_EQ(0, process.ExitCode());
    EXPECT_TRUE(process.Join());
    EXPECT_EQ(6, process.ExitCode());
}

TEST(CAprProcessTest, AttributeFailuresMakeTheConstructorThrowTheStatus) {
#if defined(_WIN32)
    // Windows sets no error check (see Platform.h).
    for (const char* pszFunction : {"apr_procattr_create"}) {
#else
    for (const char* pszFunction : {"apr_procattr_create", "apr_procattr_error_check_set"}) {
#endif
        SCOPED_TRACE(pszFunction);
        fault::Scoped failing(pszFunction, APR_ENOMEM);
        EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprProcess::CInitError>([&] { TestProcess process({"exit=0"}); }));
    }
}

// SIGSTOP and SIGCONT: POSIX's.
#if !defined(_WIN32)
// A child that stops itself is reported to the wait as stopped (APR asks for
// stops): Join must wait on until the child, continued by the test, exits,
// and answer its real code. The test continues the child only once Join has
// seen the stop and waits again.
TEST(CAprProcessTest, JoinWaitsThroughAStopUntilTheChildEnds) {
    ShellArgs args("kill -STOP $$; exit 5");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(WaitStopped(process.Pid()));
    fault::ResetCounts();
    bool bWaitedAgain = false;
    std::atomic<bool> bReturned{false};
    synctest::CHelperThread continuer([&] {
        WaitUntil([&] { return bReturned || fault::Calls("apr_proc_wait") >= 2; });
        bWaitedAgain = !bReturned;
        ::kill(process.Pid(), SIGCONT);
    });
    const bool bJoined = process.Join();
    bReturned = true;
    EXPECT_TRUE(continuer.Join());
    EXPECT_TRUE(bWaitedAgain);
    EXPECT_TRUE(bJoined);
    if (!bJoined) {
        process.Join();
    }
    EXPECT_EQ(5, process.ExitCode());
    EXPECT_FALSE(process.Signaled());
    EXPECT_EQ(2, process.State());
}
#endif

// A timed Join waits on the child's process descriptor where the system has
// one, and otherwise looks at the child in short steps: both ways, the
// second with process descriptors refused (Windows waits on the process
// handle, the one way there).
class CAprProcessTimedJoinTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            fault::Options options;
            options.nTimes = -1;
            m_pRefused = std::make_unique<fault::Scoped>("pidfd_open", APR_FROM_OS_ERROR(ENOSYS), options);
        }
    }
    std::unique_ptr<fault::Scoped> m_pRefused;
};

TEST_P(CAprProcessTimedJoinTest, AnswersFalseOnTimeOutAndKeepsTheChild) {
    TestProcess process({"cat", "exit=4"});
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    EXPECT_FALSE(process.Join(0));
    ASSERT_TRUE(process.Start());
    EXPECT_FALSE(process.Join(0));
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(process.Join(50));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(50));
    EXPECT_EQ(1, process.State());
    EXPECT_EQ(0, process.ExitCode());

    ASSERT_TRUE(process.CloseInput());
    EXPECT_TRUE(process.Join(static_cast<unsigned long>(exectest::kPatience.count())));
    EXPECT_EQ(4, process.ExitCode());
    EXPECT_EQ(2, process.State());
    EXPECT_FALSE(process.Join(0));
    EXPECT_FALSE(process.Join());
}

// SIGSTOP and SIGCONT: POSIX's.
#if !defined(_WIN32)
// A stopped child has not ended: a timed Join runs out on it, and once the
// child is continued a timed Join answers its code.
TEST_P(CAprProcessTimedJoinTest, WaitsThroughAStop) {
    ShellArgs args("kill -STOP $$; exit 6");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(WaitStopped(process.Pid()));
    EXPECT_FALSE(process.Join(20));
    EXPECT_EQ(1, process.State());
    ASSERT_EQ(0, ::kill(process.Pid(), SIGCONT));
    EXPECT_TRUE(process.Join(static_cast<unsigned long>(exectest::kPatience.count())));
    EXPECT_EQ(6, process.ExitCode());
    EXPECT_FALSE(process.Signaled());
}
#endif

#if defined(_WIN32)
const bool kRefusedDescriptors[] = {false};
#else
const bool kRefusedDescriptors[] = {false, true};
#endif
INSTANTIATE_TEST_SUITE_P(Waits, CAprProcessTimedJoinTest, ::testing::ValuesIn(kRefusedDescriptors),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InSteps" : "OnTheProcessDescriptor");
                         });

TEST(CAprProcessTest, PidNamesTheChildFromItsStartOn) {
    TestProcess process({"pid"});
    EXPECT_EQ(-1, process.Pid());
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    EXPECT_GT(process.Pid(), 0);
    EXPECT_EQ(std::to_string(process.Pid()) + "\n", Output(process));
    const pid_t nPid = process.Pid();
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(nPid, process.Pid());
}

// Kill(0) leaves the child running; an ended child that is not yet joined
// takes every signal and keeps its outcome.
TEST(CAprProcessTest, KillSignalsTheChildUntilItIsJoined) {
    for (const bool bDetach : {false, true}) {
        SCOPED_TRACE(bDetach ? "detached" : "joinable");
        // The child waits for input that never comes.
        TestProcess process({"cat"});
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        EXPECT_FALSE(process.Kill(SIGTERM));
        ASSERT_TRUE(bDetach ? process.StartDetach() : process.Start());
        EXPECT_TRUE(process.Kill(0));
        EXPECT_FALSE(process.Join(0));
        EXPECT_TRUE(process.Kill(SIGTERM));
        ASSERT_TRUE(WaitEnded(process.Pid()));
        EXPECT_TRUE(process.Kill(0));
        EXPECT_TRUE(process.Kill(SIGINT));
        ASSERT_TRUE(process.Join());
        EXPECT_EQ(kSignals, process.Signaled());
        EXPECT_EQ(SIGTERM, process.ExitCode());
        EXPECT_FALSE(process.Kill(0));
    }
}

TEST(CAprProcessTest, RefusedKillAnswersFalseAndLeavesTheChild) {
    TestProcess process({"cat", "exit=2"});
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    {
        fault::Scoped failing("apr_proc_kill", APR_FROM_OS_ERROR(EPERM));
        EXPECT_FALSE(process.Kill(SIGTERM));
    }
    ASSERT_TRUE(process.CloseInput());
    ASSERT_TRUE(process.Join());
    EXPECT_FALSE(process.Signaled());
    EXPECT_EQ(2, process.ExitCode());
}

TEST(CAprProcessTest, PipesCarryTheChildsStandardStreams) {
    TestProcess process({"cat", "err=err", "exit=3"});
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
    EXPECT_FALSE(process.WriteInput("x", 1));
    const int nOpenBefore = OpenHandles();
    ASSERT_TRUE(process.Start());
    // The caller keeps its three ends, and none of the child's: a child's
    // end left open would keep its pipe from ever reaching its end.
    ASSERT_EQ(nOpenBefore + 3 + kProcessHandles, OpenHandles());
    const std::string input("in\0put\n", 7);
    EXPECT_TRUE(process.WriteInput(input.data(), input.size()));
    EXPECT_TRUE(process.CloseInput());
    EXPECT_FALSE(process.CloseInput());
    EXPECT_FALSE(process.WriteInput("x", 1));

    EXPECT_EQ(input, Output(process));
    std::string error = "before:";
    EXPECT_TRUE(process.ReadError(error));
    EXPECT_EQ("before:err", error);
    // Read to their end, the pipes are gone.
    EXPECT_FALSE(process.ReadOutput(error));
    EXPECT_FALSE(process.ReadError(error));
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(3, process.ExitCode());
}

// More than a pipe holds, read before the Join; and what a child wrote stays
// in its pipe for a read after the Join.
TEST(CAprProcessTest, OutputIsReadBeforeOrAfterTheJoin) {
    TestProcess first({"zeros=1000000"});
    ASSERT_TRUE(first.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(first.Start());
    EXPECT_EQ(std::string(1000000, '\0'), Output(first));
    ASSERT_TRUE(first.Join());

    TestProcess second({"out=late"});
    ASSERT_TRUE(second.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(second.Join());
    EXPECT_EQ("late", Output(second));
}

// Writing to a child that has closed its input answers false; the caller is
// not ended by SIGPIPE.
TEST(CAprProcessTest, InputToAChildThatClosedItAnswersFalse) {
    TestProcess process({"exit=0"});
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_FALSE(process.WriteInput("lost", 4));
#if !defined(_WIN32)  // SIGPIPE is POSIX's
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
#endif
}

// Output streams to files: created or truncated, or appended to.
struct FileCase {
    const char* pszName;
    int nStream;  // 1 stdout, 2 stderr
    CAprProcess::StreamMode eMode;
    bool bExisting;  // the file holds "old " before
    const char* pszExpected;
};

class CAprProcessFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(CAprProcessFileTest, OutputGoesToTheFile) {
    const FileCase& row = GetParam();
    TempDir dir;
    std::string path = dir / "out";
    if (row.bExisting) {
        WriteFile(path, "old ");
    }
    TestProcess process({row.nStream == 1 ? "out=new" : "err=new"});
    ASSERT_TRUE(row.nStream == 1 ? process.SetStdout(row.eMode, path.c_str())
                                 : process.SetStderr(row.eMode, path.c_str()));
    const std::string kept = path;
    std::memset(&path[0], 'x', path.size());
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(row.pszExpected, ReadFile(kept));
#if !defined(_WIN32)  // permission bits and the umask are POSIX's
    if (!row.bExisting) {
        const mode_t nMask = ::umask(022);
        ::umask(nMask);
        struct stat info = {};
        ASSERT_EQ(0, ::stat(kept.c_str(), &info));
        EXPECT_EQ(0666 & ~nMask, info.st_mode & 0777);
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CAprProcessFileTest,
    ::testing::Values(FileCase{"StdoutTruncates", 1, CAprProcess::STREAM_FILE, true, "new"},
                      FileCase{"StdoutCreates", 1, CAprProcess::STREAM_FILE, false, "new"},
                      FileCase{"StdoutAppends", 1, CAprProcess::STREAM_APPEND, true, "old new"},
                      FileCase{"StderrTruncates", 2, CAprProcess::STREAM_FILE, true, "new"},
                      FileCase{"StderrAppendCreates", 2, CAprProcess::STREAM_APPEND, false, "new"}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.pszName); });

TEST(CAprProcessTest, StdinReadsItsFileAndTheNullDeviceServesEveryStream) {
    TempDir dir;
    const std::string input = dir / "in";
    WriteFile(input, "from the file");
    TestProcess reader({"cat"});
    ASSERT_TRUE(reader.SetStdin(CAprProcess::STREAM_FILE, input.c_str()));
    ASSERT_TRUE(reader.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(reader.Start());
    EXPECT_EQ("from the file", Output(reader));
    ASSERT_TRUE(reader.Join());

    // The null device as stdin and stdout; what the child wrote to stderr,
    // read through its pipe.
    const auto errorBesideTheNullDevice = [](TestProcess& process) {
        EXPECT_TRUE(process.SetStdin(CAprProcess::STREAM_NULL));
        EXPECT_TRUE(process.SetStdout(CAprProcess::STREAM_NULL));
        EXPECT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
        std::string text;
        EXPECT_TRUE(process.Start() && process.ReadError(text) && process.Join());
        EXPECT_EQ(0, process.ExitCode());
        return text;
    };
    // Input that ends at once, output that is taken.
    TestProcess nulled({"cat", "out=gone", "err=done"});
    EXPECT_EQ("done", errorBesideTheNullDevice(nulled));

#if !defined(_WIN32)  // what a descriptor refers to, read through /proc
    // The shell's own streams, read where no redirection of the shell's is in
    // force.
    ShellArgs args("cat; seen=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); printf '%s\\n' \"$seen\" >&2");
    TestProcess process(kShell, args.apszArgs, nullptr);
    EXPECT_EQ("/dev/null\n/dev/null\n", errorBesideTheNullDevice(process));
#endif
}

// A refused setting changes nothing, and after the start nothing is taken.
TEST(CAprProcessTest, SettingsRefuseWhatTheyCannotTake) {
    TestProcess process({"cwd"});
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    EXPECT_FALSE(process.SetStdout(CAprProcess::STREAM_FILE, nullptr));
    EXPECT_FALSE(process.SetStdout(CAprProcess::STREAM_APPEND, nullptr));
    EXPECT_FALSE(process.SetStdout(static_cast<CAprProcess::StreamMode>(99)));
    EXPECT_FALSE(process.SetStdin(CAprProcess::STREAM_APPEND, "in"));
    EXPECT_TRUE(process.SetStderr(CAprProcess::STREAM_INHERIT, "ignored"));
    ASSERT_TRUE(process.Start());
    for (const auto eMode : {CAprProcess::STREAM_INHERIT, CAprProcess::STREAM_NULL, CAprProcess::STREAM_PIPE}) {
        EXPECT_FALSE(process.SetStdin(eMode));
        EXPECT_FALSE(process.SetStdout(eMode));
        EXPECT_FALSE(process.SetStderr(eMode));
    }
    EXPECT_FALSE(process.SetWorkingFolder("/"));
    EXPECT_EQ(std::filesystem::current_path().string() + "\n", Output(process));
    ASSERT_TRUE(process.Join());
}

namespace {

// Whether the working folder that a child wrote (with a newline after it) is
// folder.
bool IsFolder(const std::string& written, const std::string& folder) {
    std::error_code error;
    return !written.empty() && written.back() == '\n' &&
           std::filesystem::equivalent(written.substr(0, written.size() - 1), folder, error);
}

}  // namespace

TEST(CAprProcessTest, ChildStartsInItsWorkingFolder) {
    TempDir dir;
    TestProcess process({"cwd"});
    std::string folder = dir.Path();
    ASSERT_TRUE(process.SetWorkingFolder(folder.c_str()));
    std::memset(&folder[0], 'x', folder.size());
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    const std::string written = Output(process);
    EXPECT_TRUE(IsFolder(written, dir.Path())) << written;
    ASSERT_TRUE(process.Join());

    // A null folder is the caller's again.
    TestProcess again({"cwd"});
    ASSERT_TRUE(again.SetWorkingFolder(dir.Path().c_str()));
    ASSERT_TRUE(again.SetWorkingFolder(nullptr));
    ASSERT_TRUE(again.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(again.Start());
    const std::string writtenAgain = Output(again);
    EXPECT_TRUE(IsFolder(writtenAgain, std::filesystem::current_path().string())) << writtenAgain;
    ASSERT_TRUE(again.Join());

    // A relative program path is found from the child's folder.
    std::filesystem::copy_file(kChild, dir / "program");
    TestProcess relative("./program", ChildArgs({"exit=9"}).data(), nullptr);
    ASSERT_TRUE(relative.SetWorkingFolder(dir.Path().c_str()));
    ASSERT_TRUE(relative.Start());
    ASSERT_TRUE(relative.Join());
    EXPECT_EQ(9, relative.ExitCode());
}

// What could not be opened or executed is named in the error; nothing is
// left open or running, and the object starts once the cause is gone.
TEST(CAprProcessTest, FailedStartNamesWhatFailedAndLeavesNothingOpen) {
    TempDir dir;
    const std::string missing = dir / "missing";
    const std::string program = dir / "program";
    const auto writeProgram = [&] { return std::filesystem::copy_file(kChild, program); };
    const auto makeFolder = [&] { return std::filesystem::create_directory(missing); };
    const std::string out = missing + "/out";
    const std::string err = missing + "/err";
    struct Row {
        const char* pszName;
        std::function<void(CAprProcess&)> set;  // beside a stdin and a stdout pipe
        const std::string& named;
        std::function<bool()> remedy;
    };
    const Row rows[] = {
        {"program", [](CAprProcess&) {}, program, writeProgram},
        {"stdin file", [&](CAprProcess& p) { p.SetStdin(CAprProcess::STREAM_FILE, missing.c_str()); }, missing,
         [&] {
             WriteFile(missing, "");
             return true;
         }},
        {"stdout file", [&](CAprProcess& p) { p.SetStdout(CAprProcess::STREAM_FILE, out.c_str()); }, out, makeFolder},
        {"stderr file", [&](CAprProcess& p) { p.SetStderr(CAprProcess::STREAM_APPEND, err.c_str()); }, err, makeFolder},
        {"working folder", [&](CAprProcess& p) { p.SetWorkingFolder(missing.c_str()); }, missing, makeFolder},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::filesystem::remove_all(missing);
        std::filesystem::remove(program);
        if (&row.named != &program) {
            ASSERT_TRUE(writeProgram());
        }
        TestProcess process(program.c_str(), ChildArgs({"exit=8"}).data(), nullptr);
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
        row.set(process);
        const int nOpenBefore = OpenHandles();
        const Thrown thrown = InitErrorThrownBy([&] { process.Start(); });
        // On Windows a missing file or folder answers one of the statuses
        // that APR_STATUS_IS_ENOENT accepts.
        EXPECT_TRUE(APR_STATUS_IS_ENOENT(thrown.nStatus)) << thrown.nStatus;
        EXPECT_EQ(NamedText(row.named, thrown.nStatus), thrown.what);
        EXPECT_EQ(nOpenBefore, OpenHandles());
        EXPECT_EQ(0, process.State());
#if !defined(_WIN32)  // waitpid for any child is POSIX's
        EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
#endif

        ASSERT_TRUE(row.remedy());
        ASSERT_TRUE(process.Start());
        ASSERT_TRUE(process.Join());
        EXPECT_EQ(8, process.ExitCode());
    }
}

// The text is cut to 127 characters in the name, the status text kept.
TEST(CAprProcessTest, LongProgramNameIsCutBeforeTheStatus) {
    const std::string program = "/nonexistent-quarnapr/" + std::string(200, 'p');
    TestProcess process(program.c_str(), nullptr, nullptr);
    const Thrown thrown = InitErrorThrownBy([&] { process.Start(); });
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(thrown.nStatus)) << thrown.nStatus;
    const std::string tail = NamedText("", thrown.nStatus);
    ASSERT_EQ(127u, thrown.what.size());
    EXPECT_EQ(program.substr(0, 127 - tail.size()) + tail, thrown.what);
}

// Descriptor lists and close-on-exec flags: POSIX's.
#if !defined(_WIN32)
// The library's files and pipes are close-on-exec in the caller: a child
// gets its own as its standard streams and nothing else, a child started
// while another's pipes are open gets none of them, and the caller holds
// only its pipe ends after the start, none once they are closed.
TEST(CAprProcessTest, StartHandlesReachOnlyTheirOwnChild) {
    TempDir dir;
    const std::string errors = dir / "err";
    const char* const apszEnv[] = {"QUARNAPR_PROBE=fds", nullptr};
    const std::set<int> inheritable = InheritableDescriptors();
    const std::string allowed = AboveStandardStreams(InheritableDescriptorList());
    const int nOpenBefore = childtest::OpenDescriptors();
    TestProcess first(QUARNAPR_TEST_EXEC_PROBE, nullptr, apszEnv);
    ASSERT_TRUE(first.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(first.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(first.SetStderr(CAprProcess::STREAM_FILE, errors.c_str()));
    ASSERT_TRUE(first.SetWorkingFolder(dir.Path().c_str()));
    ASSERT_TRUE(first.Start());
    // The stdin pipe's write end and the stdout pipe's read end. A child's
    // end left open here would hold its pipe open: no read would end.
    ASSERT_EQ(nOpenBefore + 2, childtest::OpenDescriptors());
    EXPECT_EQ(inheritable, InheritableDescriptors());

    TestProcess second(QUARNAPR_TEST_EXEC_PROBE, nullptr, apszEnv);
    ASSERT_TRUE(second.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(second.Start());
    ASSERT_EQ(nOpenBefore + 3, childtest::OpenDescriptors());
    EXPECT_EQ(allowed, AboveStandardStreams(Output(second)));
    ASSERT_TRUE(second.Join());

    EXPECT_EQ(allowed, AboveStandardStreams(Output(first)));
    EXPECT_EQ(nOpenBefore + 1, childtest::OpenDescriptors());
    EXPECT_TRUE(first.CloseInput());
    EXPECT_EQ(nOpenBefore, childtest::OpenDescriptors());
    ASSERT_TRUE(first.Join());
    EXPECT_EQ(0, first.ExitCode());
}

#endif

// The pipe's ends that the destructor closes.
TEST(CAprProcessTest, DestructorClosesThePipeEnds) {
    const int nOpenBefore = OpenHandles();
    {
        TestProcess process({"out=unread"});
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.Start());
        EXPECT_EQ(nOpenBefore + 3 + kProcessHandles, OpenHandles());
        ASSERT_TRUE(process.Join());
    }
    EXPECT_EQ(nOpenBefore, OpenHandles());
}

// SIGCHLD, and closed standard streams in a forked child: POSIX's.
#if !defined(_WIN32)

// posix_spawn puts SIGCHLD back to its default in the child: a child of a
// caller that ignores SIGCHLD would otherwise inherit the ignoring, and its
// own children would vanish from its waits. The child waits for its input,
// so that it has not ended (and been reaped by the system) before the
// caller's disposition is back.
TEST(CAprProcessTest, ChildStartedWhileSigchldIsIgnoredSeesItAtItsDefault) {
    const char* const apszEnv[] = {"QUARNAPR_PROBE=sigchld", nullptr};
    TestProcess process(QUARNAPR_TEST_EXEC_PROBE, nullptr, apszEnv);
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old = {};
    ASSERT_EQ(0, ::sigaction(SIGCHLD, &ignore, &old));
    const bool bStarted = process.Start();
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(process.CloseInput());
    EXPECT_EQ("default", Output(process));
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(0, process.ExitCode());
}

// A caller whose standard streams are closed: the library's pipe ends do not
// take their numbers (the caller's next open of a stream would write into a
// child's pipe), and the child still gets its streams. In a forked child,
// whose streams may be closed.
TEST(CAprProcessTest, PipeEndsKeepClearOfTheCallersClosedStandardStreams) {
    QUARNAPR_EXPECT_CHILD_PASSES([](childtest::CReport& report) {
        for (int nFd = 0; nFd <= 2; ++nFd) {
            ::close(nFd);
        }
        ShellArgs args("cat; printf err >&2");
        CAprProcess process(kShell, args.apszArgs, nullptr);
        process.SetStdin(CAprProcess::STREAM_PIPE);
        process.SetStdout(CAprProcess::STREAM_PIPE);
        process.SetStderr(CAprProcess::STREAM_PIPE);
        report.Expect(process.Start(), "started");
        for (int nFd = 0; nFd <= 2; ++nFd) {
            report.Expect(::fcntl(nFd, F_GETFD) < 0, "descriptor " + std::to_string(nFd) + " stays closed");
        }
        report.Expect(process.WriteInput("out", 3) && process.CloseInput(), "input written");
        std::string out;
        std::string err;
        report.Expect(process.ReadOutput(out) && process.ReadError(err), "output read");
        report.Expect(out == "out" && err == "err", "output is " + out + ", " + err);
        report.Expect(process.Join() && process.ExitCode() == 0, "joined");
    });
}
#endif
