// The assertion handler that receives every failed precondition.

#include <atomic>
#include <cstdio>

#include "Internal.h"

namespace {

void DefaultAssertHandler(const char* pszExpr, const char* pszFile, int nLine) {
    std::fprintf(stderr, "QuarnAprWrapper: assertion failed: %s (%s:%d)\n", pszExpr, pszFile, nLine);
}

// Atomic, so that one thread may swap the handler while another reports. It never holds null,
// because SetAssertHandler stores the default in its place.
std::atomic<CApr::AssertHandler_t> g_pfnAssertHandler{&DefaultAssertHandler};

}  // namespace

void quarnapr_detail::ReportAssert(const char* pszExpr, const char* pszFile, int nLine) {
    g_pfnAssertHandler.load()(pszExpr, pszFile, nLine);
}

// Answers the handler that was replaced, so a caller can put it back later.
CApr::AssertHandler_t CApr::SetAssertHandler(AssertHandler_t pfnHandler) {
    return g_pfnAssertHandler.exchange(pfnHandler != nullptr ? pfnHandler : &DefaultAssertHandler);
}
