// Fixtures of the file-system tests: a uniquely named folder under the
// system's temporary folder, removed with everything in it when the object
// goes; and small file helpers. AssertRecorder.h comes along for the tests
// of the assertions.
#ifndef QUARNAPRWRAPPER_TESTS_TEMPDIR_H
#define QUARNAPRWRAPPER_TESTS_TEMPDIR_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "AssertRecorder.h"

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

#endif  // QUARNAPRWRAPPER_TESTS_TEMPDIR_H
