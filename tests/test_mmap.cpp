// Memory-mapped files (CAprMmap).

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ChildTestUtil.h"
#include "FaultInjection.h"
#include "TempDir.h"

namespace {

// What the system answers: errno values on POSIX, APR's wrapped system error
// codes on Windows (where a missing file and a missing folder on the way
// differ too), so the tests ask APR's own tests of a status.
bool IsNotFound(apr_status_t nStatus) {
    return APR_STATUS_IS_ENOENT(nStatus);
}

bool IsAccessDenied(apr_status_t nStatus) {
    return APR_STATUS_IS_EACCES(nStatus);
}

// What the open of a folder answers, as the class comment says.
#if defined(_WIN32)
const apr_status_t kFolderStatus = APR_FROM_OS_ERROR(ERROR_ACCESS_DENIED);
const char kNullDevice[] = "NUL";
#else
const apr_status_t kFolderStatus = EISDIR;
const char kNullDevice[] = "/dev/null";
#endif

class CAprMmapTest : public ::testing::Test {
protected:
    // The status that constructing a map of pszPath for nSize bytes throws;
    // a map that is made fails the test.
    static apr_status_t ThrownStatus(const char* pszPath, size_t nSize) {
        try {
            CAprMmap map(pszPath, nSize);
            ADD_FAILURE() << "mapped " << map.GetSize() << " bytes";
        } catch (const CAprMmap::CInitError& e) {
            return e.m_nStatus;
        }
        return APR_SUCCESS;
    }

    // The names in the test's folder.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // A pattern of nLength bytes that differ from their neighbours.
    static std::string Pattern(size_t nLength) {
        std::string content;
        for (size_t i = 0; i < nLength; ++i) {
            content += static_cast<char>('A' + i % 23);
        }
        return content;
    }

    TempDir m_dir;
};

// Lets a test reach the protected mapping steps.
class CRemappable : public CAprMmap {
public:
    using CAprMmap::CAprMmap;
    using CAprMmap::FileMapping;
};

}  // namespace

TEST_F(CAprMmapTest, NewFileIsCreatedZeroedAndWritesReachIt) {
    const std::string path = m_dir / "new.map";
    {
        CAprMmap map(path.c_str(), 4096);
        ASSERT_EQ(4096u, map.GetSize());
        ASSERT_NE(nullptr, map.GetData());
        EXPECT_EQ(map.GetData(), map());
        const std::vector<char> zeros(4096, '\0');
        EXPECT_EQ(0, std::memcmp(zeros.data(), map.GetData(), zeros.size()));
        std::memcpy(static_cast<char*>(map.GetData()) + 100, "written", 7);
    }
    const std::string content = ReadFile(path);
    ASSERT_EQ(4096u, content.size());
    EXPECT_EQ("written", content.substr(100, 7));
    EXPECT_EQ(std::string(100, '\0'), content.substr(0, 100));
}

TEST_F(CAprMmapTest, ExistingFileIsMappedForTheSmallerLength) {
    struct Row {
        size_t nFileLength;
        size_t nWanted;
        size_t nMapped;
    };
    // The largest length asks for the whole file.
    const Row aRows[] = {{100, 4096, 100}, {10000, 4096, 4096}, {4096, 4096, 4096}, {100, SIZE_MAX, 100}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(std::to_string(row.nFileLength) + " bytes, " + std::to_string(row.nWanted) + " wanted");
        const std::string path = m_dir / "existing.map";
        const std::string content = Pattern(row.nFileLength);
        WriteFile(path, content);
        {
            CAprMmap map(path.c_str(), row.nWanted);
            ASSERT_EQ(row.nMapped, map.GetSize());
            EXPECT_EQ(content.substr(0, row.nMapped),
                      std::string(static_cast<const char*>(map.GetData()), row.nMapped));
            static_cast<char*>(map.GetData())[row.nMapped - 1] = '!';
        }
        std::string expected = content;
        expected[row.nMapped - 1] = '!';
        EXPECT_EQ(expected, ReadFile(path));  // same length, the write reached it
    }
}

TEST_F(CAprMmapTest, NothingToMapThrowsTheInvalidArgumentStatus) {
    WriteFile(m_dir / "empty", "");
    WriteFile(m_dir / "full", "content");
    EXPECT_EQ(APR_EINVAL, ThrownStatus((m_dir / "new").c_str(), 0));
    EXPECT_EQ(APR_EINVAL, ThrownStatus((m_dir / "empty").c_str(), 4096));
    EXPECT_EQ(APR_EINVAL, ThrownStatus((m_dir / "full").c_str(), 0));
    EXPECT_EQ("content", ReadFile(m_dir / "full"));
    EXPECT_EQ((std::set<std::string>{"empty", "full"}), Entries());
}

TEST_F(CAprMmapTest, NullNameIsReportedAndThrowsZero) {
    AssertRecorder recorder;
    EXPECT_EQ(0, ThrownStatus(nullptr, 4096));
    EXPECT_EQ(std::vector<std::string>{"pFilename"}, AssertRecorder::Expressions());

    // A derived class passing a null name gets an error status, not a map.
    WriteFile(m_dir / "file", "content");
    CRemappable map((m_dir / "file").c_str(), 4096);
    void* pData = map.GetData();
    EXPECT_EQ(APR_EINVAL, map.FileMapping(nullptr));
    EXPECT_EQ(pData, map.GetData());
    EXPECT_EQ(7u, map.GetSize());
}

TEST_F(CAprMmapTest, NameThatCannotBeOpenedThrowsTheOpenStatus) {
    std::filesystem::create_directory(m_dir / "folder");
    EXPECT_PRED1(IsNotFound, ThrownStatus((m_dir / "missing/new.map").c_str(), 4096));
    EXPECT_EQ(kFolderStatus, ThrownStatus((m_dir / "folder").c_str(), 4096));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
}

TEST_F(CAprMmapTest, ExistingFileThatWillNotOpenIsNeverOverwritten) {
    const std::string path = m_dir / "precious";
    WriteFile(path, "precious content");
    fault::ResetCounts();
    {
        // The first open (reading and writing) is refused as it would be for
        // a file without write permission.
        fault::Scoped refused("apr_file_open", APR_EACCES);
        EXPECT_EQ(APR_EACCES, ThrownStatus(path.c_str(), 4096));
    }
    EXPECT_EQ(1, fault::Calls("apr_file_open"));  // no creation is tried
    EXPECT_EQ(0, fault::Calls("apr_file_write"));
    EXPECT_EQ("precious content", ReadFile(path));
}

TEST_F(CAprMmapTest, AprFailuresCarryTheirStatus) {
    struct Row {
        const char* pszFunction;
        apr_status_t nStatus;
        int nSkip;
        bool bExisting;
        apr_status_t nThrown;
        bool bFileStays;  // a new file stays once it is complete
    };
    const Row aRows[] = {
#if !defined(_WIN32)  // files without a name: Linux only
        // The creation of a new file, unnamed.
        {"openat", APR_ENOSPC, 0, false, APR_ENOSPC, false},
#endif
        // The zero-fill of a new file.
        {"apr_file_write", APR_ENOSPC, 0, false, APR_ENOSPC, false},
        // The size query, for an existing file and for a new one.
        {"apr_file_info_get", APR_EBADF, 0, true, APR_EBADF, true},
        {"apr_file_info_get", APR_EBADF, 0, false, APR_EBADF, true},
        {"apr_mmap_create", APR_ENOMEM, 0, true, APR_ENOMEM, true},
        {"apr_mmap_offset", APR_EGENERAL, 0, true, APR_EGENERAL, true},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(std::string(row.pszFunction) + (row.bExisting ? " existing" : " new"));
        const std::string path = m_dir / "file.map";
        std::filesystem::remove(path);
        if (row.bExisting) {
            WriteFile(path, "content");
        }
        fault::Options options;
        options.nSkip = row.nSkip;
        fault::Scoped failing(row.pszFunction, row.nStatus, options);
        EXPECT_EQ(row.nThrown, ThrownStatus(path.c_str(), 4096));
        // No temporary file is left either way.
        EXPECT_EQ(row.bFileStays ? std::set<std::string>{"file.map"} : std::set<std::string>{}, Entries());
    }
}

TEST_F(CAprMmapTest, SubPoolFailureThrowsTheLibraryError) {
    fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM);
    try {
        CAprMmap map((m_dir / "new.map").c_str(), 4096);
        FAIL() << "no exception";
    } catch (const CApr::CInitError& e) {
        EXPECT_EQ(APR_ENOMEM, e.m_nStatus);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "new.map"));
}

TEST_F(CAprMmapTest, DestructionDeletesTheMapOnlyWhileItsPoolLives) {
    fault::ResetCounts();
    { CAprMmap map((m_dir / "first.map").c_str(), 64); }
    EXPECT_EQ(1, fault::Calls("apr_mmap_delete"));

    fault::ResetCounts();
    {
        CAprMmap map((m_dir / "second.map").c_str(), 64);
        apr_pool_destroy(map.GetPool());  // takes the map with it
    }
    EXPECT_EQ(0, fault::Calls("apr_mmap_delete"));
}

namespace {

// Caps every apr_file_write for one scope.
class ScopedWriteCap {
public:
    explicit ScopedWriteCap(apr_size_t nMax) { fault::CapWrites(nMax); }
    ~ScopedWriteCap() { fault::CapWrites(0); }
    ScopedWriteCap(const ScopedWriteCap&) = delete;
    ScopedWriteCap& operator=(const ScopedWriteCap&) = delete;
};

bool AllZero(const void* pData, size_t nLength) {
    const char* p = static_cast<const char*>(pData);
    return std::all_of(p, p + nLength, [](char c) { return c == '\0'; });
}

}  // namespace

// A write may take fewer bytes than asked, as one system call takes at most
// about 2 GiB and a nearly full disk what it still holds.
TEST_F(CAprMmapTest, NewFileIsAsLongAsAskedWhenWritesComeShort) {
    const std::string path = m_dir / "new.map";
    const size_t nWanted = 3 * 4096 + 5;
    {
        ScopedWriteCap cap(1000);
        CAprMmap map(path.c_str(), nWanted);
        ASSERT_EQ(nWanted, map.GetSize());
        EXPECT_TRUE(AllZero(map.GetData(), nWanted));
    }
    EXPECT_EQ(nWanted, std::filesystem::file_size(path));
    EXPECT_EQ(std::set<std::string>{"new.map"}, Entries());
}

TEST_F(CAprMmapTest, DiskFullWhileFillingThrowsItsStatusAndLeavesNothing) {
    ScopedWriteCap cap(1000);
    fault::Options options;
    options.nSkip = 2;  // the third write finds the disk full
    fault::Scoped full("apr_file_write", APR_ENOSPC, options);
    EXPECT_EQ(APR_ENOSPC, ThrownStatus((m_dir / "new.map").c_str(), 10000));
    EXPECT_EQ(std::set<std::string>{}, Entries());
}

// One write call of the system takes at most 2,147,479,552 bytes.
TEST_F(CAprMmapTest, NewFilePastTwoGiBIsAsLongAsAsked) {
    const apr_uint64_t nWanted = (apr_uint64_t{1} << 31) + 3 * 4096;
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(m_dir.Path(), error);
    if (sizeof(size_t) < 8 || error || space.available < nWanted + (apr_uint64_t{1} << 30)) {
        GTEST_SKIP() << "no room for a file of " << nWanted << " bytes";
    }
    const std::string path = m_dir / "large.map";
    {
        CAprMmap map(path.c_str(), static_cast<size_t>(nWanted));
        ASSERT_EQ(nWanted, map.GetSize());
        const char* pData = static_cast<const char*>(map.GetData());
        EXPECT_TRUE(AllZero(pData + nWanted - 8192, 8192));
    }
    EXPECT_EQ(nWanted, std::filesystem::file_size(path));
}

// Creators that meet on one new name all map the one complete file: none
// finds it empty (APR_EINVAL), missing (APR_ENOENT) or short.
TEST_F(CAprMmapTest, SeveralCreatorsOfOneNewFileMapTheSameCompleteFile) {
    const int kThreads = 4;
    const int kRounds = 25;
    const size_t nWanted = 256 * 1024;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE(nRound);
        const std::string path = m_dir / ("shared" + std::to_string(nRound) + ".map");
        std::atomic<int> nWaiting{kThreads};
        std::vector<std::unique_ptr<CAprMmap>> maps(kThreads);
        std::vector<apr_status_t> anStatus(kThreads, APR_SUCCESS);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // All start together, to meet on the name.
                nWaiting.fetch_sub(1);
                while (nWaiting.load() > 0) {
                    std::this_thread::yield();
                }
                try {
                    maps[i] = std::make_unique<CAprMmap>(path.c_str(), nWanted);
                } catch (const CAprMmap::CInitError& e) {
                    anStatus[i] = e.m_nStatus;
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(std::vector<apr_status_t>(kThreads, APR_SUCCESS), anStatus);
        for (const std::unique_ptr<CAprMmap>& pMap : maps) {
            ASSERT_EQ(nWanted, pMap->GetSize());
        }
        // One file: a write through one map is seen through the others.
        static_cast<char*>(maps[0]->GetData())[nWanted - 1] = 'x';
        for (const std::unique_ptr<CAprMmap>& pMap : maps) {
            EXPECT_EQ('x', static_cast<const char*>(pMap->GetData())[nWanted - 1]);
        }
    }
    EXPECT_EQ(static_cast<size_t>(kRounds), Entries().size());  // no temporary file is left
}

TEST_F(CAprMmapTest, FileSystemWithoutHardLinksStillMakesTheNewFile) {
    const std::string path = m_dir / "new.map";
    {
        fault::Scoped refused("apr_file_link", APR_ENOTIMPL);
        CAprMmap map(path.c_str(), 8192);
        ASSERT_EQ(8192u, map.GetSize());
        EXPECT_TRUE(AllZero(map.GetData(), 8192));
    }
    EXPECT_EQ(8192u, std::filesystem::file_size(path));
    EXPECT_EQ(std::set<std::string>{"new.map"}, Entries());
}

// What a failure at each step of the making leaves: no file and nothing else,
// or - when the step has a way round it - the whole new file and nothing
// else; never a short file or a temporary one. Unnamed files, and temporary
// names where the file system offers no unnamed files.
TEST_F(CAprMmapTest, FailureAtEveryStepOfTheMakingLeavesNothingOrTheWholeFile) {
    struct Row {
        NewFileStep step;
        apr_status_t nThrown;  // APR_SUCCESS: the file is made
    };
    const Row aRows[] = {
#if !defined(_WIN32)  // files without a name: Linux only
        {{false, "openat", APR_EACCES, 0, 0}, APR_EACCES},
        // The unnamed file cannot be handed to APR.
        {{false, "apr_os_file_put", APR_ENOMEM, 0, 0}, APR_ENOMEM},
        {{false, "apr_file_write", APR_ENOSPC, 3, 4096}, APR_ENOSPC},
        {{false, "apr_file_write", APR_SUCCESS, 0, 1000}, APR_SUCCESS},
        // Where no link can be made, the file is made in place.
        {{false, "linkat", EIO, 0, 0}, APR_SUCCESS},
#endif
        // The creation of the temporary file (the open after the first).
        {{true, "apr_file_open", APR_EACCES, 1, 0}, APR_EACCES},
        // A temporary name that exists already: another one is taken.
        {{true, "apr_file_open", APR_EEXIST, 1, 0}, APR_SUCCESS},
        {{true, "apr_file_write", APR_ENOSPC, 3, 4096}, APR_ENOSPC},
        {{true, "apr_file_write", APR_SUCCESS, 0, 1000}, APR_SUCCESS},
        {{true, "apr_file_link", EIO, 0, 0}, APR_SUCCESS},
    };
    const size_t nWanted = 64 * 1024 + 5;
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.step.Describe());
        const std::string path = m_dir / "file.map";
        std::filesystem::remove(path);
        ScopedStepFailure failing(row.step);
        if (row.nThrown != APR_SUCCESS) {
            EXPECT_EQ(row.nThrown, ThrownStatus(path.c_str(), nWanted));
            EXPECT_EQ(std::set<std::string>{}, Entries());
            continue;
        }
        {
            CAprMmap map(path.c_str(), nWanted);
            ASSERT_EQ(nWanted, map.GetSize());
            EXPECT_TRUE(AllZero(map.GetData(), nWanted));
        }
        EXPECT_EQ(nWanted, std::filesystem::file_size(path));
        EXPECT_EQ(std::set<std::string>{"file.map"}, Entries());
    }
}

#if !defined(_WIN32)  // flock claims: Windows removes no temporaries
// Without unnamed files, a creator removes the temporaries of creators that
// died in its folder: those that nobody holds claimed, of the map's pattern
// only. A creator that still works holds its own claimed.
TEST_F(CAprMmapTest, NewMapRemovesTheTemporariesOfDeadCreators) {
    const PlantedTemporary dead(m_dir / ".quarnapr-map-0badf00d", false);
    const PlantedTemporary deadToo(m_dir / ".quarnapr-map-DEADBEEF", false);
    const PlantedTemporary working(m_dir / ".quarnapr-map-0000beef", true);
    const PlantedTemporary otherPattern(m_dir / ".quarnapr-map-0badf00d1", false);
    const PlantedTemporary copyPattern(m_dir / ".quarnapr-copy-0badf00d", false);
    {
        ScopedNamedTemporaries named;
        CAprMmap map((m_dir / "new.map").c_str(), 4096);
    }
    EXPECT_EQ((std::set<std::string>{"new.map", ".quarnapr-map-0000beef", ".quarnapr-map-0badf00d1",
                                     ".quarnapr-copy-0badf00d"}),
              Entries());
}
#endif

// A length that can never be made or mapped is refused before a byte is
// written (a write here fails the making otherwise, so nothing is filled).
TEST_F(CAprMmapTest, LengthThatCanNeverBeMappedOrHeldIsRefusedBeforeAnyWrite) {
    struct Row {
        apr_uint64_t nLength;
        apr_status_t nThrown;
    };
    std::vector<Row> rows = {{SIZE_MAX, APR_ENOMEM}};
    if (sizeof(size_t) == 8) {
        rows.push_back({apr_uint64_t{1} << 62, APR_ENOMEM});
    }
    // Past the free space of the folder's file system, while it can be mapped.
#if defined(_WIN32)
    const apr_uint64_t nFree = std::filesystem::space(m_dir.Path()).available;
#else
    struct statvfs fs {};
    ASSERT_EQ(0, statvfs(m_dir.Path().c_str(), &fs));
    const apr_uint64_t nFree = static_cast<apr_uint64_t>(geteuid() == 0 ? fs.f_bfree : fs.f_bavail) * fs.f_frsize;
#endif
    if (sizeof(size_t) == 8 && nFree < (apr_uint64_t{1} << 44)) {
        rows.push_back({nFree + (apr_uint64_t{1} << 30), APR_ENOSPC});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nLength);
        fault::Options options;
        options.nTimes = -1;
        fault::Scoped noWrites("apr_file_write", APR_EGENERAL, options);
        fault::ResetCounts();
        EXPECT_EQ(row.nThrown, ThrownStatus((m_dir / "new.map").c_str(), static_cast<size_t>(row.nLength)));
        EXPECT_EQ(0, fault::Calls("apr_file_write"));
        EXPECT_EQ(std::set<std::string>{}, Entries());
    }
}

#if !defined(_WIN32)  // rlimits and forked, killed creators: POSIX only
// The process may write no file past its limit of a file's size: a longer
// new file is refused (EFBIG) before a byte is written.
TEST_F(CAprMmapTest, NewFilePastTheProcessFileSizeLimitIsRefusedBeforeAnyWrite) {
    const std::string path = m_dir / "new.map";
    QUARNAPR_EXPECT_CHILD_PASSES([&](childtest::CReport& report) {
        const rlimit limit = {1 << 20, 1 << 20};
        signal(SIGXFSZ, SIG_IGN);
        report.Expect(setrlimit(RLIMIT_FSIZE, &limit) == 0, "setrlimit");
        fault::ResetCounts();
        apr_status_t nThrown = APR_SUCCESS;
        try {
            CAprMmap map(path.c_str(), 2 << 20);
        } catch (const CAprMmap::CInitError& e) {
            nThrown = e.m_nStatus;
        }
        report.ExpectEq(EFBIG, nThrown, "status");
        report.ExpectEq(0, fault::Calls("apr_file_write"), "writes");
        report.Expect(!std::filesystem::exists(path), "no file");
        CAprMmap fits(path.c_str(), 1 << 20);
        report.ExpectEq(1 << 20, static_cast<long>(fits.GetSize()), "a file within the limit");
    });
    EXPECT_EQ(std::set<std::string>{"new.map"}, Entries());
}

// Creators killed at random moments: the name holds nothing or the whole new
// file. With unnamed files nothing else is ever left; with temporary names
// the next creator in the folder removes what the killed ones left.
TEST_F(CAprMmapTest, CreatorKilledAtAnyMomentLeavesNoHalfMadeFile) {
    const int kTrials = 20;
    const size_t nWanted = 64 << 20;
    for (const bool bNamed : {false, true}) {
        SCOPED_TRACE(bNamed ? "temporary names" : "unnamed files");
        childtest::CRandomKiller killer;
        SCOPED_TRACE("seed " + std::to_string(killer.Seed()));
        const std::string path = m_dir / "killed.map";
        const auto create = [&](childtest::CReport& report) {
            std::unique_ptr<ScopedNamedTemporaries> pNamed(bNamed ? new ScopedNamedTemporaries : nullptr);
            CAprMmap map(path.c_str(), nWanted);
            report.ExpectEq(static_cast<long>(nWanted), static_cast<long>(map.GetSize()), "size");
        };
        ASSERT_TRUE(killer.Measure(create));
        size_t nLeft = 0;
        for (int nTrial = 0; nTrial < kTrials; ++nTrial) {
            std::filesystem::remove(path);
            killer.RunKilled(create);
            if (std::filesystem::exists(path)) {
                ASSERT_EQ(nWanted, std::filesystem::file_size(path));
            }
            for (const std::string& name : Entries()) {
                ASSERT_TRUE(name == "killed.map" || (bNamed && name.rfind(".quarnapr-map-", 0) == 0)) << name;
            }
            nLeft = std::max(nLeft, Entries().size() - (std::filesystem::exists(path) ? 1 : 0));
        }
        EXPECT_GT(killer.Killed(), 0);
        std::printf("%s: %d of %d creators killed, at most %zu temporaries left at once\n",
                    bNamed ? "temporary names" : "unnamed files", killer.Killed(), kTrials, nLeft);
        std::filesystem::remove(path);
        {
            std::unique_ptr<ScopedNamedTemporaries> pNamed(bNamed ? new ScopedNamedTemporaries : nullptr);
            CAprMmap next((m_dir / "next.map").c_str(), 4096);
        }
        EXPECT_EQ((std::set<std::string>{"next.map"}), Entries());
        std::filesystem::remove(m_dir / "next.map");
    }
}
#endif

TEST_F(CAprMmapTest, SubclassMayMapAgainAndReplaceTheMap) {
    WriteFile(m_dir / "first", Pattern(100));
    WriteFile(m_dir / "second", "second content");
    {
        CRemappable map((m_dir / "first").c_str(), 4096);
        ASSERT_EQ(100u, map.GetSize());
        ASSERT_EQ(APR_SUCCESS, map.FileMapping((m_dir / "second").c_str()));
        ASSERT_EQ(14u, map.GetSize());
        EXPECT_EQ(map.GetData(), map());
        EXPECT_EQ("second content", std::string(static_cast<const char*>(map.GetData()), map.GetSize()));
        static_cast<char*>(map.GetData())[0] = 'S';
    }
    EXPECT_EQ("Second content", ReadFile(m_dir / "second"));
    EXPECT_EQ(Pattern(100), ReadFile(m_dir / "first"));
}

// ---- The read-only form ----

namespace {

// The status that constructing a read-only map of pszPath throws; a map that
// is made fails the test.
apr_status_t ReadOnlyThrownStatus(const char* pszPath, size_t nSize) {
    try {
        CAprMmap map(pszPath, nSize, CAprMmap::MODE_READONLY);
        ADD_FAILURE() << "mapped " << map.GetSize() << " bytes";
    } catch (const CAprMmap::CInitError& e) {
        return e.m_nStatus;
    }
    return APR_SUCCESS;
}

#if defined(_WIN32)
// Windows has no user whom the permissions do not bind: a read-only file may
// not be written by anyone. Wine, though, opens files as the Unix user that
// runs it, and root may write a read-only file there.
class ScopedNonRoot {
public:
    ScopedNonRoot() {}
    ScopedNonRoot(const ScopedNonRoot&) = delete;
    ScopedNonRoot& operator=(const ScopedNonRoot&) = delete;
    static bool Active() {
        const HMODULE hNtDll = ::GetModuleHandleA("ntdll.dll");
        const bool bWine = hNtDll != nullptr && ::GetProcAddress(hNtDll, "wine_get_version") != nullptr;
        return !bWine;
    }
};
#else
// For its scope, the process acts as a user other than root, who may not
// write what the permission bits forbid (root may write anything). Does
// nothing for a process that is not root.
class ScopedNonRoot {
public:
    ScopedNonRoot() : m_bChanged(geteuid() == 0 && seteuid(kNobody) == 0) {}
    ~ScopedNonRoot() {
        if (m_bChanged) {
            EXPECT_EQ(0, seteuid(0));
        }
    }
    ScopedNonRoot(const ScopedNonRoot&) = delete;
    ScopedNonRoot& operator=(const ScopedNonRoot&) = delete;

    // True when the process is not root now.
    static bool Active() { return geteuid() != 0; }

private:
    static const uid_t kNobody = 65534;
    bool m_bChanged;
};
#endif

}  // namespace

TEST_F(CAprMmapTest, ReadOnlyMapsTheSmallerLengthAndChangesNothing) {
    struct Row {
        size_t nFileLength;
        size_t nWanted;
        size_t nMapped;
    };
    // A length of 0, wanted or because the file is empty, is an empty region.
    const Row aRows[] = {{100, 4096, 100}, {10000, 4096, 4096}, {100, SIZE_MAX, 100}, {100, 0, 0}, {0, 4096, 0}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(std::to_string(row.nFileLength) + " bytes, " + std::to_string(row.nWanted) + " wanted");
        const std::string path = m_dir / "existing";
        const std::string content = Pattern(row.nFileLength);
        WriteFile(path, content);
        const auto modified = std::filesystem::last_write_time(path);
        {
            CAprMmap map(path.c_str(), row.nWanted, CAprMmap::MODE_READONLY);
            ASSERT_EQ(row.nMapped, map.GetSize());
            EXPECT_EQ(map.GetData(), map());
            if (row.nMapped == 0) {
                EXPECT_EQ(nullptr, map.GetData());
            } else {
                ASSERT_NE(nullptr, map.GetData());
                EXPECT_EQ(content.substr(0, row.nMapped),
                          std::string(static_cast<const char*>(map.GetData()), row.nMapped));
            }
        }
        EXPECT_EQ(content, ReadFile(path));
        EXPECT_EQ(modified, std::filesystem::last_write_time(path));
    }
    EXPECT_EQ(std::set<std::string>{"existing"}, Entries());
}

// The read-write form cannot open such a file; the read-only form asks for
// reading alone.
TEST_F(CAprMmapTest, ReadOnlyMapsAFileThatMayNotBeWritten) {
    const std::string path = m_dir / "system-file";
    WriteFile(path, "read me");
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    // Another user must reach the file through the test's folder.
    std::filesystem::permissions(m_dir.Path(), std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    ScopedNonRoot nonRoot;
    if (!ScopedNonRoot::Active()) {
        GTEST_SKIP() << "cannot act as a user other than root";
    }
    {
        CAprMmap map(path.c_str(), 4096, CAprMmap::MODE_READONLY);
        ASSERT_EQ(7u, map.GetSize());
        EXPECT_EQ("read me", std::string(static_cast<const char*>(map.GetData()), map.GetSize()));
    }
    EXPECT_PRED1(IsAccessDenied, ThrownStatus(path.c_str(), 4096));
    EXPECT_EQ("read me", ReadFile(path));
}

TEST_F(CAprMmapTest, ReadOnlyNeverMakesAFile) {
    std::filesystem::create_directory(m_dir / "folder");
    EXPECT_PRED1(IsNotFound, ReadOnlyThrownStatus((m_dir / "missing").c_str(), 4096));
    EXPECT_PRED1(IsNotFound, ReadOnlyThrownStatus((m_dir / "missing/new").c_str(), 4096));
    EXPECT_EQ(kFolderStatus, ReadOnlyThrownStatus((m_dir / "folder").c_str(), 4096));
    EXPECT_EQ(std::set<std::string>{"folder"}, Entries());
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "folder"));
}

TEST_F(CAprMmapTest, ReadOnlyRefusesWhatIsNoRegularFile) {
    // A character device opens for reading and reports a length of 0, which
    // would pass for an empty file. On Windows the size query of a device
    // fails already, with the system's status.
#if defined(_WIN32)
    EXPECT_NE(APR_SUCCESS, ReadOnlyThrownStatus(kNullDevice, 4096));
#else
    EXPECT_EQ(APR_EINVAL, ReadOnlyThrownStatus(kNullDevice, 4096));
#endif
}

TEST_F(CAprMmapTest, ReadOnlyAprFailuresCarryTheirStatus) {
    struct Row {
        const char* pszFunction;
        apr_status_t nStatus;
    };
    const Row aRows[] = {{"apr_file_open", APR_EACCES},
                         {"apr_file_info_get", APR_EBADF},
                         {"apr_mmap_create", APR_ENOMEM},
                         {"apr_mmap_offset", APR_EGENERAL}};
    const std::string path = m_dir / "file";
    WriteFile(path, "content");
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszFunction);
        fault::ResetCounts();
        {
            fault::Scoped failing(row.pszFunction, row.nStatus);
            EXPECT_EQ(row.nStatus, ReadOnlyThrownStatus(path.c_str(), 4096));
        }
        EXPECT_EQ(1, fault::Calls("apr_file_open"));  // nothing else is tried
        EXPECT_EQ(0, fault::Calls("apr_file_write"));
        EXPECT_EQ("content", ReadFile(path));
    }
}

TEST_F(CAprMmapTest, ReadOnlyNullNameOrUnknownModeIsReportedAndThrows) {
    AssertRecorder recorder;
    EXPECT_EQ(0, ReadOnlyThrownStatus(nullptr, 4096));
    WriteFile(m_dir / "file", "content");
    try {
        CAprMmap map((m_dir / "file").c_str(), 4096, static_cast<CAprMmap::Mode>(7));
        ADD_FAILURE() << "mapped in an unknown mode";
    } catch (const CAprMmap::CInitError& e) {
        EXPECT_EQ(APR_EINVAL, e.m_nStatus);
    }
    EXPECT_EQ((std::vector<std::string>{"pFilename", "eMode is MODE_READWRITE or MODE_READONLY"}),
              AssertRecorder::Expressions());
}

TEST_F(CAprMmapTest, ReadOnlyMapSeesWritesThroughAReadWriteMapOfTheFile) {
    const std::string path = m_dir / "shared";
    CAprMmap writer(path.c_str(), 4096);
    CAprMmap reader(path.c_str(), 4096, CAprMmap::MODE_READONLY);
    ASSERT_EQ(4096u, reader.GetSize());
    std::memcpy(writer.GetData(), "seen", 4);
    EXPECT_EQ("seen", std::string(static_cast<const char*>(reader.GetData()), 4));
}

TEST_F(CAprMmapTest, SubclassMayMapAgainReadOnly) {
    WriteFile(m_dir / "first", Pattern(100));
    WriteFile(m_dir / "second", "second content");
    WriteFile(m_dir / "empty", "");
    CRemappable map((m_dir / "first").c_str(), 4096);
    ASSERT_EQ(APR_SUCCESS, map.FileMapping((m_dir / "second").c_str(), CAprMmap::MODE_READONLY));
    EXPECT_EQ("second content", std::string(static_cast<const char*>(map.GetData()), map.GetSize()));
    ASSERT_EQ(APR_SUCCESS, map.FileMapping((m_dir / "empty").c_str(), CAprMmap::MODE_READONLY));
    EXPECT_EQ(0u, map.GetSize());
    EXPECT_EQ(nullptr, map.GetData());
}
