// The child process: starts, joins and exit codes, the copies of program,
// arguments and environment, the descriptors it inherits, programs that
// cannot be started, process control (pid, signals, timed joins, stops), the
// working folder and the child's standard streams, and every failure through
// the fault seam. Every child is /bin/sh, /bin/true or the probe program,
// ends at once or when the test lets it, and is waited for.

#include <gtest/gtest.h>

#if !defined(_WIN32)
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
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildTestUtil.h"
#include "ExecTestUtil.h"
#include "FaultInjection.h"
#include "Sanitizers.h"
#include "TempDir.h"

using exectest::StatusThrownBy;
using exectest::WaitUntil;

namespace {

class TestProcess : public CAprProcess {
public:
    using CAprProcess::CAprProcess;
    int State() const { return m_nState; }
};

// The system's command shell, and its flag for a script on the command line;
// the call through which the library starts a child.
#if defined(_WIN32)
const char kShell[] = "C:\\Windows\\System32\\cmd.exe";
const char kShellName[] = "cmd.exe";
const char kScriptFlag[] = "/c";
const char kSpawnCall[] = "apr_proc_create";
#else
const char kShell[] = "/bin/sh";
const char kShellName[] = "/bin/sh";
const char kScriptFlag[] = "-c";
const char kSpawnCall[] = "posix_spawn";
#endif

// A shell that runs pszScript.
struct ShellArgs {
    explicit ShellArgs(const char* pszScript) : apszArgs{kShellName, kScriptFlag, pszScript, nullptr} {}
    const char* apszArgs[4];
};

// The child's stdout, read through its pipe to the end.
std::string Output(CAprProcess& process) {
    std::string text;
    EXPECT_TRUE(process.ReadOutput(text));
    return text;
}

// The what() of the CAprProcess::CInitError that fn throws; empty if none.
template <class F>
std::string WhatThrownBy(F fn) {
    try {
        fn();
    } catch (const CAprProcess::CInitError& e) {
        return e.what();
    }
    return std::string();
}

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

}  // namespace

TEST(CAprProcessTest, JoinWaitsForTheChildAndStoresItsExitCode) {
    ShellArgs args("exit 3");
    TestProcess process(kShell, args.apszArgs, nullptr);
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

// Windows has no signals that end a child: Signaled is false there.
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

// Windows has no signals that end a child.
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

TEST(CAprProcessTest, DetachedChildCannotBeStartedAgainAndCanStillBeReaped) {
    ShellArgs args("exit 3");
    TestProcess process(kShell, args.apszArgs, nullptr);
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
    ShellArgs args("exit 0");
    TestProcess process(kShell, args.apszArgs, nullptr);
    fault::ResetCounts();
    EXPECT_FALSE(process.Join());
    EXPECT_EQ(0, fault::Calls("apr_proc_wait"));
}

TEST(CAprProcessTest, CopiesProgramAndArgumentsAtConstruction) {
    std::string program = kShell;
    std::vector<std::string> strings = {kShellName, kScriptFlag, "exit 5"};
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

// /bin/true: POSIX's.
#if !defined(_WIN32)
TEST(CAprProcessTest, NullArgumentVectorStartsTheProgramWithNone) {
    TestProcess process("/bin/true", nullptr, nullptr);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(0, process.ExitCode());
}
#endif

// The probe program writes its argument count and arguments, one per line.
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
    const std::string mode = "QUARNAPR_PROBE=args=" + out;
    const char* const apszEnv[] = {mode.c_str(), nullptr};
    std::vector<const char*> args;
    for (const std::string& s : row.entries) {
        args.push_back(s.c_str());
    }
    args.push_back(nullptr);
    TestProcess process(QUARNAPR_TEST_EXEC_PROBE, row.bNullVector ? nullptr : args.data(), apszEnv);
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    ASSERT_EQ(0, process.ExitCode());

#if defined(_WIN32)
    // On Windows the command line that APR writes starts with the program's
    // own path, in place of the vector's first entry; without entries the
    // child gets that one. The probe writes text with CR LF line ends.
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
    EXPECT_NE(std::string::npos, seen.find("quarnapr_exec_probe", nFirstEnd)) << seen;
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

// Descriptors and their close-on-exec flag: POSIX's.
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
#endif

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

// A POSIX shell script reads the variable, and setenv sets it.
#if !defined(_WIN32)
// The child answers which value of QUARNAPR_PROBE it found.
struct EnvCase {
    const char* pszName;
    bool bNullVector;
    std::vector<std::string> entries;  // the vector's entries before its null entry
    int nExpected;
};

class CAprProcessEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(CAprProcessEnvTest, ChildSeesTheEnvironmentItWasGiven) {
    const EnvCase& row = GetParam();
    ShellArgs args("case \"$QUARNAPR_PROBE\" in inherited) exit 10;; given) exit 11;; '') exit 12;; esac; exit 13");
    std::vector<std::string> entries = row.entries;
    std::vector<const char*> env;
    for (const std::string& s : entries) {
        env.push_back(s.c_str());
    }
    env.push_back(nullptr);
    TestProcess process(kShell, args.apszArgs, row.bNullVector ? nullptr : env.data());
    for (std::string& s : entries) {
        std::memset(&s[0], 'x', s.size());
    }

    ASSERT_EQ(0, ::setenv("QUARNAPR_PROBE", "inherited", 1));
    const bool bStarted = process.Start();
    ::unsetenv("QUARNAPR_PROBE");
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(row.nExpected, process.ExitCode());
}

INSTANTIATE_TEST_SUITE_P(Vectors, CAprProcessEnvTest,
                         ::testing::Values(EnvCase{"Null", true, {}, 10},
                                           EnvCase{"Given", false, {"QUARNAPR_PROBE=given", "OTHER=1"}, 11},
                                           EnvCase{"Empty", false, {}, 12}),
                         [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.pszName); });
#endif

TEST(CAprProcessTest, NullProgramNeverReachesApr) {
    ShellArgs args("exit 0");
    TestProcess process(nullptr, args.apszArgs, nullptr);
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
    ShellArgs args("exit 4");
    TestProcess process(kShell, args.apszArgs, nullptr);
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
    ShellArgs args("exit 6");
    TestProcess process(kShell, args.apszArgs, nullptr);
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
        ShellArgs args("exit 0");
        EXPECT_EQ(APR_ENOMEM, StatusThrownBy<CAprProcess::CInitError>(
                                  [&] { TestProcess process(kShell, args.apszArgs, nullptr); }));
    }
}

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

// A timed Join waits on the child's process descriptor where the system has
// one, and otherwise looks at the child in short steps: both ways, the
// second with process descriptors refused.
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
    ShellArgs args("read line; exit 4");
    TestProcess process(kShell, args.apszArgs, nullptr);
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

INSTANTIATE_TEST_SUITE_P(Waits, CAprProcessTimedJoinTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "InSteps" : "OnTheProcessDescriptor");
                         });

TEST(CAprProcessTest, PidNamesTheChildFromItsStartOn) {
    ShellArgs args("echo $$");
    TestProcess process(kShell, args.apszArgs, nullptr);
    EXPECT_EQ(-1, process.Pid());
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    EXPECT_GT(process.Pid(), 0);
    EXPECT_EQ(std::to_string(process.Pid()) + "\n", Output(process));
    const pid_t nPid = process.Pid();
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(nPid, process.Pid());
}

TEST(CAprProcessTest, KillSignalsTheChildUntilItIsJoined) {
    for (const bool bDetach : {false, true}) {
        SCOPED_TRACE(bDetach ? "detached" : "joinable");
        // The child waits for input that never comes.
        ShellArgs args("read line");
        TestProcess process(kShell, args.apszArgs, nullptr);
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        EXPECT_FALSE(process.Kill(SIGTERM));
        ASSERT_TRUE(bDetach ? process.StartDetach() : process.Start());
        EXPECT_TRUE(process.Kill(0));
        EXPECT_TRUE(process.Kill(SIGTERM));
        ASSERT_TRUE(process.Join());
        EXPECT_TRUE(process.Signaled());
        EXPECT_EQ(SIGTERM, process.ExitCode());
        EXPECT_FALSE(process.Kill(0));
    }
}

TEST(CAprProcessTest, RefusedKillAnswersFalseAndLeavesTheChild) {
    ShellArgs args("read line; exit 2");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    {
        fault::Scoped failing("apr_proc_kill", APR_FROM_OS_ERROR(EPERM));
        EXPECT_FALSE(process.Kill(SIGKILL));
    }
    ASSERT_TRUE(process.CloseInput());
    ASSERT_TRUE(process.Join());
    EXPECT_FALSE(process.Signaled());
    EXPECT_EQ(2, process.ExitCode());
}

TEST(CAprProcessTest, PipesCarryTheChildsStandardStreams) {
    ShellArgs args("cat; printf err >&2; exit 3");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
    EXPECT_FALSE(process.WriteInput("x", 1));
    const int nOpenBefore = childtest::OpenDescriptors();
    ASSERT_TRUE(process.Start());
    // The caller keeps its three ends, and none of the child's: a child's
    // end left open would keep its pipe from ever reaching its end.
    ASSERT_EQ(nOpenBefore + 3, childtest::OpenDescriptors());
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
    ShellArgs large("head -c 1000000 /dev/zero");
    TestProcess first(kShell, large.apszArgs, nullptr);
    ASSERT_TRUE(first.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(first.Start());
    EXPECT_EQ(std::string(1000000, '\0'), Output(first));
    ASSERT_TRUE(first.Join());

    ShellArgs small("printf late");
    TestProcess second(kShell, small.apszArgs, nullptr);
    ASSERT_TRUE(second.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(second.Start());
    ASSERT_TRUE(second.Join());
    EXPECT_EQ("late", Output(second));
}

// Writing to a child that has closed its input answers false; the caller is
// not ended by SIGPIPE.
TEST(CAprProcessTest, InputToAChildThatClosedItAnswersFalse) {
    ShellArgs args("exit 0");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_FALSE(process.WriteInput("lost", 4));
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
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
    const std::string script = row.nStream == 1 ? "printf new" : "printf new >&2";
    ShellArgs args(script.c_str());
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(row.nStream == 1 ? process.SetStdout(row.eMode, path.c_str())
                                 : process.SetStderr(row.eMode, path.c_str()));
    const std::string kept = path;
    std::memset(&path[0], 'x', path.size());
    ASSERT_TRUE(process.Start());
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(row.pszExpected, ReadFile(kept));
    if (!row.bExisting) {
        const mode_t nMask = ::umask(022);
        ::umask(nMask);
        struct stat info = {};
        ASSERT_EQ(0, ::stat(kept.c_str(), &info));
        EXPECT_EQ(0666 & ~nMask, info.st_mode & 0777);
    }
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
    ShellArgs cat("cat");
    TestProcess reader(kShell, cat.apszArgs, nullptr);
    ASSERT_TRUE(reader.SetStdin(CAprProcess::STREAM_FILE, input.c_str()));
    ASSERT_TRUE(reader.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(reader.Start());
    EXPECT_EQ("from the file", Output(reader));
    ASSERT_TRUE(reader.Join());

    // The shell's own streams, read where no redirection of the shell's is in
    // force.
    ShellArgs args("cat; seen=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); printf '%s\\n' \"$seen\" >&2");
    TestProcess process(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_NULL));
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_NULL));
    ASSERT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    std::string seen;
    EXPECT_TRUE(process.ReadError(seen));
    EXPECT_EQ("/dev/null\n/dev/null\n", seen);
    ASSERT_TRUE(process.Join());
    EXPECT_EQ(0, process.ExitCode());
}

// A refused setting changes nothing, and after the start nothing is taken.
TEST(CAprProcessTest, SettingsRefuseWhatTheyCannotTake) {
    ShellArgs args("pwd");
    TestProcess process(kShell, args.apszArgs, nullptr);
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
    char szFolder[4096] = {};
    ASSERT_NE(nullptr, ::getcwd(szFolder, sizeof szFolder));
    EXPECT_EQ(std::string(szFolder) + "\n", Output(process));
    ASSERT_TRUE(process.Join());
}

TEST(CAprProcessTest, ChildStartsInItsWorkingFolder) {
    TempDir dir;
    char szReal[4096] = {};
    ASSERT_NE(nullptr, ::realpath(dir.Path().c_str(), szReal));
    ShellArgs args("pwd -P");
    TestProcess process(kShell, args.apszArgs, nullptr);
    std::string folder = dir.Path();
    ASSERT_TRUE(process.SetWorkingFolder(folder.c_str()));
    std::memset(&folder[0], 'x', folder.size());
    ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(process.Start());
    EXPECT_EQ(std::string(szReal) + "\n", Output(process));
    ASSERT_TRUE(process.Join());

    // A null folder is the caller's again.
    TestProcess again(kShell, args.apszArgs, nullptr);
    ASSERT_TRUE(again.SetWorkingFolder(dir.Path().c_str()));
    ASSERT_TRUE(again.SetWorkingFolder(nullptr));
    ASSERT_TRUE(again.SetStdout(CAprProcess::STREAM_PIPE));
    ASSERT_TRUE(again.Start());
    char szOwn[4096] = {};
    ASSERT_NE(nullptr, ::getcwd(szOwn, sizeof szOwn));
    char szOwnReal[4096] = {};
    ASSERT_NE(nullptr, ::realpath(szOwn, szOwnReal));
    EXPECT_EQ(std::string(szOwnReal) + "\n", Output(again));
    ASSERT_TRUE(again.Join());

    // A relative program path is found from the child's folder.
    WriteFile(dir / "program", "#!/bin/sh\nexit 9\n");
    ASSERT_EQ(0, ::chmod((dir / "program").c_str(), 0755));
    TestProcess relative("./program", nullptr, nullptr);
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
    const auto writeProgram = [&] {
        WriteFile(program, "#!/bin/sh\nexit 8\n");
        return ::chmod(program.c_str(), 0755) == 0;
    };
    const auto makeFolder = [&] { return ::mkdir(missing.c_str(), 0700) == 0; };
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
    const std::string status = " (APR status " + std::to_string(ENOENT) + ")";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        std::filesystem::remove_all(missing);
        ::unlink(program.c_str());
        if (&row.named != &program) {
            ASSERT_TRUE(writeProgram());
        }
        const char* apszArgs[] = {program.c_str(), nullptr};
        TestProcess process(program.c_str(), apszArgs, nullptr);
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
        row.set(process);
        const int nOpenBefore = childtest::OpenDescriptors();
        EXPECT_EQ(row.named + ": " + CApr::StatusText(APR_FROM_OS_ERROR(ENOENT)) + status,
                  WhatThrownBy([&] { process.Start(); }));
        EXPECT_EQ(nOpenBefore, childtest::OpenDescriptors());
        EXPECT_EQ(0, process.State());
        EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));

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
    const std::string tail =
        ": " + CApr::StatusText(APR_FROM_OS_ERROR(ENOENT)) + " (APR status " + std::to_string(ENOENT) + ")";
    const std::string text = WhatThrownBy([&] { process.Start(); });
    ASSERT_EQ(127u, text.size());
    EXPECT_EQ(program.substr(0, 127 - tail.size()) + tail, text);
}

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

// The pipe's ends that the destructor closes.
TEST(CAprProcessTest, DestructorClosesThePipeEnds) {
    const int nOpenBefore = childtest::OpenDescriptors();
    ShellArgs args("printf unread");
    {
        TestProcess process(kShell, args.apszArgs, nullptr);
        ASSERT_TRUE(process.SetStdin(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStdout(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.SetStderr(CAprProcess::STREAM_PIPE));
        ASSERT_TRUE(process.Start());
        EXPECT_EQ(nOpenBefore + 3, childtest::OpenDescriptors());
        ASSERT_TRUE(process.Join());
    }
    EXPECT_EQ(nOpenBefore, childtest::OpenDescriptors());
}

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
