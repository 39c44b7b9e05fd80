// Dynamically loaded libraries (CAprDso), against a small module that the
// test build makes.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "TempDir.h"

namespace {

// Follows a CAprDso from named to loaded to finished: the constructor's flag decides whether it
// loads at once, Load may come later or be tried again, and a successful Unload is final. The
// tests give it one of the library names below, ask Symbol for the probe's function and call that
// through CallProbe. The fault helpers count APR calls since the last ResetCounts or make one
// fail, which shows whether an answer came from APR or from the object's own state.
const char* const kProbe = QUARNAPR_TEST_DSO_PATH;
const char* const kThrowingProbe = QUARNAPR_TEST_THROWING_DSO_PATH;
const char* const kProbeSymbol = "quarnapr_probe_answer";
const char* const kMissing = "libquarnapr-missing-module.so";

// Calls the probe's exported function through the address that Symbol found.
int CallProbe(void* pSymbol) {
    using Fn = int (*)();
    // The cast checks nothing: Fn must match the signature that the probe module exports.
    return reinterpret_cast<Fn>(pSymbol)();
}

// Whether the loader's message tells of the failure with the name of the file
// or symbol: POSIX's loader (dlerror) names it; Windows' message is the
// system's text for the error code, which names neither, so there it must be
// a message at all.
bool MessageNames(const std::string& text, const std::string& part) {
#if defined(_WIN32)
    (void)part;
    return !text.empty() && text != "No Error";
#else
    return text.find(part) != std::string::npos;
#endif
}

}  // namespace

TEST(CAprDsoTest, NamedLibraryLoadsLaterAndOnlyOnce) {
    CAprDso dso(kProbe, false);
    void* pSymbol = nullptr;
    // A lookup before the load fails and leaves the error text empty.
    EXPECT_FALSE(dso.Symbol(kProbeSymbol, pSymbol));
    EXPECT_EQ("", dso.LastError());
    fault::ResetCounts();
    EXPECT_TRUE(dso.Load());
    // The second call answers true from the loaded state, so the count below stays at 1.
    EXPECT_TRUE(dso.Load());
    EXPECT_EQ(1, fault::Calls("apr_dso_load"));
    ASSERT_TRUE(dso.Symbol(kProbeSymbol, pSymbol));
    EXPECT_EQ(42, CallProbe(pSymbol));
    EXPECT_EQ("No Error", dso.LastError());
}

TEST(CAprDsoTest, LoadedLibraryAnswersOnlyForExportedSymbols) {
    CAprDso dso(kProbe, true);
    void* pSymbol = nullptr;
    ASSERT_TRUE(dso.Symbol(kProbeSymbol, pSymbol));
    ASSERT_NE(nullptr, pSymbol);
    EXPECT_EQ(42, CallProbe(pSymbol));

    void* pUntouched = &pSymbol;
    EXPECT_FALSE(dso.Symbol("quarnapr_no_such_symbol", pUntouched));
    EXPECT_TRUE(MessageNames(dso.LastError(), "quarnapr_no_such_symbol")) << dso.LastError();
    EXPECT_FALSE(dso.Symbol(nullptr, pUntouched));
    EXPECT_EQ(static_cast<void*>(&pSymbol), pUntouched);
}

TEST(CAprDsoTest, MissingLibraryLeavesTheObjectNamed) {
    CAprDso dso(kMissing, true);
    EXPECT_TRUE(MessageNames(dso.LastError(), kMissing)) << dso.LastError();
    fault::ResetCounts();
    EXPECT_FALSE(dso.Load());  // tried again
    EXPECT_EQ(1, fault::Calls("apr_dso_load"));
    void* pSymbol = nullptr;
    EXPECT_FALSE(dso.Symbol(kProbeSymbol, pSymbol));
    {
        fault::Scoped failing("apr_dso_load", APR_EDSOOPEN);
        CAprDso refused(kProbe, true);
        EXPECT_FALSE(refused.Symbol(kProbeSymbol, pSymbol));
    }
    // A named object may be finished without ever loading.
    EXPECT_TRUE(dso.Unload());
    EXPECT_FALSE(dso.Load());
}

TEST(CAprDsoTest, RetriedLoadSucceedsOnceTheLibraryIsThere) {
    TempDir dir;
    const std::string path = dir / "late-probe.so";
    CAprDso dso(path.c_str(), true);
    EXPECT_TRUE(MessageNames(dso.LastError(), path)) << dso.LastError();
    std::filesystem::copy_file(kProbe, path);
    ASSERT_TRUE(dso.Load());
    EXPECT_EQ("No Error", dso.LastError());
    void* pSymbol = nullptr;
    ASSERT_TRUE(dso.Symbol(kProbeSymbol, pSymbol));
    EXPECT_EQ(42, CallProbe(pSymbol));
}

#if defined(_WIN32)
// Windows' loader catches what escapes a DLL's initialiser itself and fails
// the load, releasing its lock: the load answers false, as for any library
// that cannot be loaded, and later loads work.
TEST(CAprDsoTest, LibraryWhoseInitialiserThrowsIsNotLoaded) {
    CAprDso dso(kThrowingProbe, true);
    void* pSymbol = nullptr;
    EXPECT_FALSE(dso.Symbol(kProbeSymbol, pSymbol));
    EXPECT_TRUE(MessageNames(dso.LastError(), kThrowingProbe)) << dso.LastError();
    CAprDso later(kThrowingProbe, false);
    EXPECT_FALSE(later.Load());
    CAprDso probe(kProbe, true);
    EXPECT_TRUE(probe.Symbol(kProbeSymbol, pSymbol));
}
#else
// An exception from a library's initialiser would leave the system's loader
// locked if it were caught; the load ends the process instead, whether the
// constructor loads or Load does.
TEST(CAprDsoDeathTest, LibraryWhoseInitialiserThrowsEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(CAprDso(kThrowingProbe, true), "the probe's initialiser refused to run");
    EXPECT_DEATH(
        {
            CAprDso dso(kThrowingProbe, false);
            dso.Load();
        },
        "the probe's initialiser refused to run");
}
#endif

// The loader keeps its message in storage that its next call on the thread
// frees; the message of a failure must outlive that.
TEST(CAprDsoTest, LoaderMessageOutlivesLaterLoaderCalls) {
    CAprDso missing(kMissing, true);
    const std::string message = missing.LastError();
    ASSERT_TRUE(MessageNames(message, kMissing)) << message;

    CAprDso loaded(kProbe, true);
    void* pSymbol = nullptr;
    EXPECT_FALSE(loaded.Symbol("quarnapr_first_missing_symbol", pSymbol));
    const std::string symbolMessage = loaded.LastError();
    CAprDso other(kMissing, true);
    EXPECT_FALSE(loaded.Symbol("quarnapr_second_missing_symbol", pSymbol));
    ASSERT_TRUE(loaded.Symbol(kProbeSymbol, pSymbol));

    EXPECT_EQ(message, missing.LastError());
    EXPECT_TRUE(MessageNames(symbolMessage, "quarnapr_first_missing_symbol")) << symbolMessage;
    EXPECT_TRUE(MessageNames(loaded.LastError(), "quarnapr_second_missing_symbol")) << loaded.LastError();
}

TEST(CAprDsoTest, UnloadIsFinal) {
    CAprDso dso(kProbe, true);
    fault::ResetCounts();
    EXPECT_TRUE(dso.Unload());
    EXPECT_EQ(1, fault::Calls("apr_dso_unload"));
    EXPECT_FALSE(dso.Load());
    EXPECT_TRUE(dso.Unload());
    void* pSymbol = nullptr;
    EXPECT_FALSE(dso.Symbol(kProbeSymbol, pSymbol));

    CAprDso neverLoaded(kProbe, false);
    EXPECT_TRUE(neverLoaded.Unload());
    EXPECT_FALSE(neverLoaded.Load());
    // Still the 1 from the first Unload: neither the repeated Unload nor the one on a library that
    // was never loaded reaches APR.
    EXPECT_EQ(1, fault::Calls("apr_dso_unload"));
    EXPECT_EQ(0, fault::Calls("apr_dso_load"));
}

TEST(CAprDsoTest, FailedUnloadKeepsTheLibraryLoaded) {
    CAprDso dso(kProbe, true);
    {
        fault::Scoped failing("apr_dso_unload", APR_EINIT);
        EXPECT_FALSE(dso.Unload());
    }
    void* pSymbol = nullptr;
    EXPECT_TRUE(dso.Symbol(kProbeSymbol, pSymbol));
    // True without a new load, because the refused Unload left the object in its loaded state.
    EXPECT_TRUE(dso.Load());
    EXPECT_TRUE(dso.Unload());
}

TEST(CAprDsoTest, DestructionUnloadsALoadedLibraryWhileItsPoolLives) {
    fault::ResetCounts();
    {
        CAprDso named(kProbe, false);
        CAprDso loaded(kProbe, true);
    }
    // Two objects are destroyed but only one had loaded, hence a single unload.
    EXPECT_EQ(1, fault::Calls("apr_dso_unload"));

    fault::ResetCounts();
    {
        CAprDso loaded(kProbe, true);
        apr_pool_destroy(loaded.GetPool());  // unloads the library with it
        void* pSymbol = nullptr;
        EXPECT_FALSE(loaded.Symbol(kProbeSymbol, pSymbol));
    }
    EXPECT_EQ(0, fault::Calls("apr_dso_unload"));
    // The lookup after the pool's end is refused before APR is asked, as the handle went with the
    // pool.
    EXPECT_EQ(0, fault::Calls("apr_dso_sym"));
}

TEST(CAprDsoTest, NullNameIsReportedAndNeverLoaded) {
    // Must exist before the constructor runs, since that is where the null name is reported.
    AssertRecorder recorder;
    fault::ResetCounts();
    CAprDso dso(nullptr, true);
    EXPECT_EQ(std::vector<std::string>{"pszFilename"}, AssertRecorder::Expressions());
    EXPECT_FALSE(dso.Load());
    EXPECT_EQ(0, fault::Calls("apr_dso_load"));
    EXPECT_EQ("", dso.LastError());
    EXPECT_TRUE(dso.Unload());
}

TEST(CAprDsoTest, LastErrorMayRunOnSeveralThreadsAtOnce) {
    CAprDso shared(kMissing, true);
    const std::string expected = shared.LastError();
    ASSERT_FALSE(expected.empty());
    std::vector<std::thread> threads;
    std::vector<int> anMismatches(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&shared, &expected, &anMismatches, i] {
            CAprDso own(kMissing, true);
            for (int n = 0; n < 200; ++n) {
                if (shared.LastError() != expected || !MessageNames(own.LastError(), kMissing)) {
                    ++anMismatches[i];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(4, 0), anMismatches);
}

TEST(CAprDsoTest, FailedSymbolLookupAnswersFalseAndLeavesTheOutputAlone) {
    CAprDso dso(kProbe, true);
    void* pUntouched = &dso;
    {
        // The symbol is exported, so the failure comes from the injected status alone, and the
        // same lookup succeeds once this scope ends.
        fault::Scoped failing("apr_dso_sym", APR_EGENERAL);
        EXPECT_FALSE(dso.Symbol(kProbeSymbol, pUntouched));
    }
    EXPECT_EQ(static_cast<void*>(&dso), pUntouched);
    void* pSymbol = nullptr;
    EXPECT_TRUE(dso.Symbol(kProbeSymbol, pSymbol));
}
