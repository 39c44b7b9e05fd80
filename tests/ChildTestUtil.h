// Helpers for tests that run a scenario in a forked child process: under
// lowered resource limits, or to share a lock and memory between processes.
// The child reports what it found through a pipe and its exit status; the
// parent waits for it within a bound and kills it when the bound passes.
// Runs killed at random moments. And what /proc says about the calling
// process's descriptors and threads.
#ifndef QUARNAPRWRAPPER_TESTS_CHILDTESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_CHILDTESTUTIL_H

// fork, waitpid and /proc: POSIX only.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <random>
#include <string>

namespace childtest {

// Entries of a /proc folder of the calling process ("/proc/self/fd",
// "/proc/self/task"); -1 when it cannot be read. Uses one descriptor itself
// while it reads, which the count of /proc/self/fd includes every time.
inline int CountEntries(const char* pszFolder) {
    DIR* pDir = opendir(pszFolder);
    if (pDir == nullptr) {
        return -1;
    }
    int nEntries = 0;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') {
            ++nEntries;
        }
    }
    closedir(pDir);
    return nEntries;
}

inline int OpenDescriptors() {
    return CountEntries("/proc/self/fd");
}

inline int Threads() {
    return CountEntries("/proc/self/task");
}

// What a scenario found, written on the child's side.
class CReport {
public:
    // Records a failure unless bHolds.
    void Expect(bool bHolds, const std::string& what) {
        if (!bHolds) {
            m_text += "failed: " + what + "\n";
            m_bFailed = true;
        }
    }
    // Expects the two values to be equal.
    void ExpectEq(long nExpected, long nActual, const std::string& what) {
        Expect(nExpected == nActual,
               what + ": expected " + std::to_string(nExpected) + ", got " + std::to_string(nActual));
    }
    // A line for the test's output (a figure, say).
    void Note(const std::string& line) { m_text += line + "\n"; }
    // The scenario cannot run here; the test is skipped with this reason.
    void Skip(const std::string& reason) {
        m_text += reason + "\n";
        m_bSkipped = true;
    }
    bool Skipped() const { return m_bSkipped; }

    int ExitCode() const { return m_bFailed ? 1 : m_bSkipped ? kSkipped : 0; }
    const std::string& Text() const { return m_text; }

    static constexpr int kSkipped = 77;

private:
    std::string m_text;
    bool m_bFailed = false;
    bool m_bSkipped = false;
};

// How the child ended and what it reported.
struct COutcome {
    bool bEnded = false;
    int nWaitStatus = 0;
    std::string text;

    bool Skipped() const { return bEnded && WIFEXITED(nWaitStatus) && WEXITSTATUS(nWaitStatus) == CReport::kSkipped; }
    bool Passed() const { return bEnded && WIFEXITED(nWaitStatus) && WEXITSTATUS(nWaitStatus) == 0; }
    std::string Describe() const {
        std::string how = !bEnded ? "the child did not end in time"
                          : WIFSIGNALED(nWaitStatus)
                              ? "the child ended by signal " + std::to_string(WTERMSIG(nWaitStatus))
                              : "the child exited with " + std::to_string(WEXITSTATUS(nWaitStatus));
        return how + "\n" + text;
    }
};

// A scenario running in a forked child. The child ends with _exit, so
// nothing of the parent's (objects, the test framework) is destroyed or
// reported twice; it writes its report into a pipe that the parent reads.
class CChild {
public:
    explicit CChild(const std::function<void(CReport&)>& scenario) {
        int aPipe[2];
        // Closed on exec, so that no program the child starts holds it open.
        if (pipe2(aPipe, O_CLOEXEC) != 0) {
            m_text = "no pipe";
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(aPipe[0]);
            _exit(RunAndReport(scenario, aPipe[1]));
        }
        close(aPipe[1]);
        if (m_pid == -1) {
            close(aPipe[0]);
            m_text = "no fork";
            return;
        }
        m_fdReport = aPipe[0];
    }
    ~CChild() { Collect(std::chrono::steady_clock::now()); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // Waits until the child has ended or the deadline has passed (then it is
    // killed) and answers how it ended. Later calls answer the same.
    const COutcome& Collect(std::chrono::steady_clock::time_point deadline) {
        if (m_pid <= 0) {
            m_outcome.text = m_text;
            return m_outcome;
        }
        // The pipe reaches its end when the child has ended.
        for (;;) {
            const auto nLeftMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            pollfd entry = {m_fdReport, POLLIN, 0};
            if (nLeftMs <= 0 || poll(&entry, 1, static_cast<int>(nLeftMs)) == 0) {
                kill(m_pid, SIGKILL);
                break;
            }
            char aBuf[512];
            const ssize_t n = read(m_fdReport, aBuf, sizeof aBuf);
            if (n <= 0) {
                m_outcome.bEnded = true;
                break;
            }
            m_outcome.text.append(aBuf, static_cast<size_t>(n));
        }
        close(m_fdReport);
        waitpid(m_pid, &m_outcome.nWaitStatus, 0);
        m_pid = 0;
        return m_outcome;
    }

private:
    static int RunAndReport(const std::function<void(CReport&)>& scenario, int fdReport) {
        CReport report;
        try {
            scenario(report);
        } catch (const std::exception& e) {
            report.Expect(false, std::string("unexpected exception: ") + e.what());
        } catch (...) {
            report.Expect(false, "unexpected exception");
        }
        const std::string& text = report.Text();
        size_t nWritten = 0;
        while (nWritten < text.size()) {
            const ssize_t n = write(fdReport, text.data() + nWritten, text.size() - nWritten);
            if (n <= 0) {
                break;
            }
            nWritten += static_cast<size_t>(n);
        }
        return report.ExitCode();
    }

    pid_t m_pid = -1;
    int m_fdReport = -1;
    std::string m_text;
    COutcome m_outcome;
};

// Runs scenario in a child and answers how it ended; a child still running
// after bound is killed.
inline COutcome RunInChild(const std::function<void(CReport&)>& scenario,
                           std::chrono::seconds bound = std::chrono::seconds(120)) {
    CChild child(scenario);
    return child.Collect(std::chrono::steady_clock::now() + bound);
}

// Runs of a scenario in children killed with SIGKILL at random moments: each
// at a moment drawn from its start up to one and a half times what the
// quickest whole run took (Measure, first, and every run that finished), so
// that most runs are cut short and some finish. The seed is drawn anew for
// every object; Seed tells it.
class CRandomKiller {
public:
    CRandomKiller() : m_nSeed(std::random_device()()), m_Random(m_nSeed) {}

    unsigned Seed() const { return m_nSeed; }
    // Runs scenario whole, within a bound, and takes how long it took;
    // answers whether it passed.
    bool Measure(const std::function<void(CReport&)>& scenario) {
        return RunKilledAfter(scenario, std::chrono::seconds(120));
    }
    // Runs scenario once, killed at a random moment unless it has ended by
    // then; answers whether it was cut short (or did not pass).
    bool RunKilled(const std::function<void(CReport&)>& scenario) {
        const long nLatestMs = std::max<long>(2, m_nQuickestMs * 3 / 2);
        const long nDelayMs = std::uniform_int_distribution<long>(0, nLatestMs)(m_Random);
        const bool bKilled = !RunKilledAfter(scenario, std::chrono::milliseconds(nDelayMs));
        m_nKilled += bKilled ? 1 : 0;
        return bKilled;
    }
    // The runs of RunKilled that were cut short.
    int Killed() const { return m_nKilled; }

private:
    // Runs scenario in a child killed once delay has passed since its start
    // (in whole milliseconds); answers whether it ran to its end and passed,
    // and then takes how long it took.
    bool RunKilledAfter(const std::function<void(CReport&)>& scenario, std::chrono::milliseconds delay) {
        const auto start = std::chrono::steady_clock::now();
        CChild child(scenario);
        const bool bPassed = child.Collect(start + delay).Passed();
        if (bPassed) {
            const long nWholeMs = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            m_nQuickestMs = std::min(m_nQuickestMs, nWholeMs);
        }
        return bPassed;
    }

    unsigned m_nSeed;
    std::mt19937 m_Random;
    long m_nQuickestMs = 120000;
    int m_nKilled = 0;
};

}  // namespace childtest

// Runs a scenario (the arguments of RunInChild) in a child and fails the test
// unless it passed; what the child noted is printed. A scenario that cannot
// run here skips the test with the child's reason.
#define QUARNAPR_EXPECT_CHILD_PASSES(...)                                        \
    do {                                                                         \
        const childtest::COutcome outcome_ = childtest::RunInChild(__VA_ARGS__); \
        if (outcome_.Skipped()) {                                                \
            GTEST_SKIP() << outcome_.text;                                       \
        }                                                                        \
        EXPECT_TRUE(outcome_.Passed()) << outcome_.Describe();                   \
        if (outcome_.Passed()) {                                                 \
            std::printf("%s", outcome_.text.c_str());                            \
        }                                                                        \
    } while (false)

#endif  // !defined(_WIN32)

#endif  // QUARNAPRWRAPPER_TESTS_CHILDTESTUTIL_H
