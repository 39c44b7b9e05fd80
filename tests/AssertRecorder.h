// A recorder of the library's assertions for the tests.
#ifndef QUARNAPRWRAPPER_TESTS_ASSERTRECORDER_H
#define QUARNAPRWRAPPER_TESTS_ASSERTRECORDER_H

#include <QuarnAprWrapper.h>

#include <string>
#include <vector>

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

#endif  // QUARNAPRWRAPPER_TESTS_ASSERTRECORDER_H
