// The child process: starts, joins and exit codes, the copies of program,
// arguments and environment, the descriptors it inherits, programs that
// cannot be started, and every failure through the fault seam. Every child is
// /bin/sh, /bin/true or the probe program, ends at once and is waited for.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ExecTestUtil.h"
#include "FaultInjection.h"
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
