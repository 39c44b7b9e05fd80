// Memory-mapped files (CAprMmap).

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "TempDir.h"

namespace {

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
}

TEST_F(CAprMmapTest, NewFileLongerThanAnyZeroBlockThrowsBadAlloc) {
    EXPECT_THROW(CAprMmap map((m_dir / "new.map").c_str(), SIZE_MAX), std::bad_alloc);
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
    EXPECT_EQ(ENOENT, ThrownStatus((m_dir / "missing/new.map").c_str(), 4096));
    EXPECT_EQ(EISDIR, ThrownStatus((m_dir / "folder").c_str(), 4096));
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
    EXPECT_EQ(2, fault::Calls("apr_file_open"));  // the exclusive create was refused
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
    };
    const Row aRows[] = {
        // The creation of a new file (the second open).
        {"apr_file_open", APR_ENOSPC, 1, false, APR_ENOSPC},
        // The size query, for an existing file and for a new one.
        {"apr_file_info_get", APR_EBADF, 0, true, APR_EBADF},
        {"apr_file_info_get", APR_EBADF, 0, false, APR_EBADF},
        {"apr_mmap_create", APR_ENOMEM, 0, true, APR_ENOMEM},
        {"apr_mmap_offset", APR_EGENERAL, 0, true, APR_EGENERAL},
        // The zero-fill of a new file failing leaves nothing to map.
        {"apr_file_write", APR_ENOSPC, 0, false, APR_EINVAL},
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
