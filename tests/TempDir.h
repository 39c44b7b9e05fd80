// Fixtures of the file-system tests: a uniquely named folder under the
// system's temporary folder, removed with everything in it when the object
// goes; small file helpers; and a recorder of the library's assertions.
#ifndef QUARNAPRWRAPPER_TESTS_TEMPDIR_H
#define QUARNAPRWRAPPER_TESTS_TEMPDIR_H

#include <QuarnAprWrapper.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarnapr-test-XXXXXX").string();
        if (mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        m_path = pattern;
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

// Records the expression text of every assertion the library reports while
// it lives, and puts the previous handler back at the end.
class AssertRecorder {
public:
    AssertRecorder() : m_pfnPrevious(CApr::SetAssertHandler(&Record)) { Expressions().clear(); }
    ~AssertRecorder() { CApr::SetAssertHandler(m_pfnPrevious); }
    AssertRecorder(const AssertRecorder&) = delete;
    AssertRecorder& operator=(const AssertRecorder&) = delete;

    static std::vector<std::string>& Expressions() {
        static std::vector<std::string> s_expressions;
        return s_expressions;
    }

private:
    static void Record(const char* pszExpr, const char*, int) { Expressions().push_back(pszExpr); }

    CApr::AssertHandler_t m_pfnPrevious;
};

#endif  // QUARNAPRWRAPPER_TESTS_TEMPDIR_H
