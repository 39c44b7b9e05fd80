// Fixtures of the file-system tests: a uniquely named folder under the
// system's temporary folder, removed with everything in it when the object
// goes; small file helpers; and the temporaries of new files. AssertRecorder.h
// comes along for the tests of the assertions.
#ifndef QUARNAPRWRAPPER_TESTS_TEMPDIR_H
#define QUARNAPRWRAPPER_TESTS_TEMPDIR_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "AssertRecorder.h"
#include "FaultInjection.h"

class TempDir {
public:
    // A name not taken yet: a random number, tried again where a folder of
    // that name exists; the creation itself is the test, so no two objects
    // get one folder.
    TempDir() {
        std::random_device random;
        for (int nTry = 0; nTry < 100 && m_path.empty(); ++nTry) {
            const std::filesystem::path path =
                std::filesystem::temp_directory_path() / ("quarnapr-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(path)) {
                m_path = path.string();
            }
        }
        if (m_path.empty()) {
            throw std::runtime_error("cannot create a temporary folder");
        }
    }
    ~TempDir() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Writes content to path, replacing what was there.
inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// The whole content of path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For its scope, the calling thread finds no unnamed files (their open
// answers EOPNOTSUPP, as on a file system without them), so the library makes
// its new files under temporary names.
class ScopedNamedTemporaries {
public:
    ScopedNamedTemporaries() : m_Refused("openat", EOPNOTSUPP, Always()) {}

private:
    static fault::Options Always() {
        fault::Options options;
        options.nTimes = -1;
        return options;
    }
    fault::Scoped m_Refused;
};

// One step of making a new file and how it fails, a row of a table of cases.
struct NewFileStep {
    // New files are made under temporary names (ScopedNamedTemporaries).
    bool bNamed;
    // Fails once, after nSkip calls, with nStatus; APR_SUCCESS never fails.
    const char* pszFunction;
    apr_status_t nStatus;
    int nSkip;
    // Writes come short, at most this many bytes; 0 leaves them whole.
    apr_size_t nWriteCap;

    std::string Describe() const {
        return std::string(bNamed ? "named " : "unnamed ") + pszFunction + " " + std::to_string(nStatus) +
               (nWriteCap != 0 ? " writes of " + std::to_string(nWriteCap) : std::string());
    }
};

// Makes a step of making a new file fail as described, for one scope.
class ScopedStepFailure {
public:
    explicit ScopedStepFailure(const NewFileStep& step)
        : m_pNamed(step.bNamed ? new ScopedNamedTemporaries : nullptr),
          m_Failing(step.pszFunction, step.nStatus, Once(step)) {
        fault::CapWrites(step.nWriteCap);
    }
    ~ScopedStepFailure() { fault::CapWrites(0); }
    ScopedStepFailure(const ScopedStepFailure&) = delete;
    ScopedStepFailure& operator=(const ScopedStepFailure&) = delete;

private:
    static fault::Options Once(const NewFileStep& step) {
        fault::Options options;
        options.nSkip = step.nSkip;
        options.nTimes = step.nStatus == APR_SUCCESS ? 0 : 1;
        return options;
    }
    std::unique_ptr<ScopedNamedTemporaries> m_pNamed;
    fault::Scoped m_Failing;
};

#if !defined(_WIN32)  // flock: Windows claims no temporaries
// A temporary file at path, as a maker leaves it while it works (bClaimed:
// it holds the file locked) or after it died (nothing holds it).
class PlantedTemporary {
public:
    PlantedTemporary(const std::string& path, bool bClaimed) {
        WriteFile(path, "left behind");
        if (bClaimed) {
            m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (m_fd < 0 || flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                throw std::runtime_error("cannot claim " + path);
            }
        }
    }
    ~PlantedTemporary() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    PlantedTemporary(const PlantedTemporary&) = delete;
    PlantedTemporary& operator=(const PlantedTemporary&) = delete;

private:
    int m_fd = -1;
};
#endif

#endif  // QUARNAPRWRAPPER_TESTS_TEMPDIR_H
