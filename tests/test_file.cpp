// File-system entries (CAprFile) and folder listing (CAprFolder).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "TempDir.h"

namespace {

apr_time_t ModificationTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return static_cast<apr_time_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

mode_t ModeBits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

// Sets the umask for one scope, so the bits of newly created entries are known.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t nMask) : m_nPrevious(umask(nMask)) {}
    ~ScopedUmask() { umask(m_nPrevious); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_nPrevious;
};

void ExpectEntry(const CAprFile& file, const std::string& name, CApr::CAprFileType_t eType, apr_int64_t nSize,
                 apr_time_t nTime) {
    EXPECT_EQ(name, file.Filename());
    EXPECT_EQ(eType, file.Type());
    EXPECT_EQ(nSize, file.Size());
    EXPECT_EQ(nTime, file.Time());
}

}  // namespace

// ---- CAprFile ----

TEST(CAprFileTest, DefaultEntryIsUnknownAndEmpty) {
    CAprFile file;
    ExpectEntry(file, "", CApr::FILETYPE_UKNFILE, 0, 0);
    EXPECT_TRUE(file.IsUknFile());
    EXPECT_FALSE(file.IsReg() || file.IsDir() || file.IsChr() || file.IsBlk() || file.IsPipe() || file.IsLnk() ||
                 file.IsSock());
    EXPECT_FALSE(file.CopyTo("anywhere"));
}

TEST(CAprFileTest, EachTypeHasItsAprNumberAndExactlyItsOwnPredicate) {
    struct Row {
        CApr::CAprFileType_t eType;
        int nValue;
        int nPredicate;  // index into the predicates below; -1 for none
    };
    const Row aRows[] = {{CApr::FILETYPE_NOFILE, 0, -1}, {CApr::FILETYPE_REG, 1, 0},  {CApr::FILETYPE_DIR, 2, 1},
                         {CApr::FILETYPE_CHR, 3, 2},     {CApr::FILETYPE_BLK, 4, 3},  {CApr::FILETYPE_PIPE, 5, 4},
                         {CApr::FILETYPE_LNK, 6, 5},     {CApr::FILETYPE_SOCK, 7, 6}, {CApr::FILETYPE_UKNFILE, 127, 7}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.nValue);
        EXPECT_EQ(row.nValue, static_cast<int>(row.eType));
        CAprFile file("entry", row.eType, 0, 0);
        const bool abAnswers[] = {file.IsReg(),  file.IsDir(), file.IsChr(),  file.IsBlk(),
                                  file.IsPipe(), file.IsLnk(), file.IsSock(), file.IsUknFile()};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(i == row.nPredicate, abAnswers[i]) << "predicate " << i;
        }
    }
}

TEST(CAprFileTest, NamesAreKeptUpTo259Characters) {
    const size_t anLengths[] = {0, 1, 258, 259, 260, 300};
    for (size_t nLength : anLengths) {
        SCOPED_TRACE(nLength);
        std::string name;
        for (size_t i = 0; i < nLength; ++i) {
            name += static_cast<char>('a' + i % 26);
        }
        const std::string expected = name.substr(0, 259);
        CAprFile constructed(name.c_str(), CApr::FILETYPE_REG, -5, 77);
        ExpectEntry(constructed, expected, CApr::FILETYPE_REG, -5, 77);
        CAprFile set;
        set.Set(name.c_str(), CApr::FILETYPE_DIR, 1LL << 40, -1);
        ExpectEntry(set, expected, CApr::FILETYPE_DIR, 1LL << 40, -1);
    }
}

TEST(CAprFileTest, NullNameIsReportedAndStoredEmpty) {
    AssertRecorder recorder;
    CAprFile constructed(nullptr, CApr::FILETYPE_PIPE, 3, 4);
    ExpectEntry(constructed, "", CApr::FILETYPE_PIPE, 3, 4);
    CAprFile set("old name", CApr::FILETYPE_REG, 1, 2);
    set.Set(nullptr, CApr::FILETYPE_SOCK, 5, 6);
    ExpectEntry(set, "", CApr::FILETYPE_SOCK, 5, 6);
    EXPECT_EQ((std::vector<std::string>{"pszFilename", "pszFilename"}), AssertRecorder::Expressions());
}

TEST(CAprFileTest, FilenameIntoBufferWritesAtMost260BytesAndTerminates) {
    struct Row {
        apr_uint64_t nBufSize;
        size_t nWritten;  // bytes of the buffer that change from the filler
        const char* pszExpected;
    };
    const Row aRows[] = {{0, 0, ""},
                         {1, 1, ""},
                         {5, 5, "abcd"},
                         {9, 9, "abcdefgh"},
                         {20, 20, "abcdefgh"},
                         {260, 260, "abcdefgh"},
                         {1000, 260, "abcdefgh"}};
    const CAprFile file("abcdefgh", CApr::FILETYPE_REG, 0, 0);
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.nBufSize);
        std::vector<char> buffer(1100, 'x');
        file.Filename(buffer.data(), row.nBufSize);
        if (row.nWritten > 0) {
            EXPECT_STREQ(row.pszExpected, buffer.data());
            // strncpy semantics: zero bytes after the name up to the count written.
            for (size_t i = std::strlen(row.pszExpected); i < row.nWritten; ++i) {
                EXPECT_EQ('\0', buffer[i]) << "byte " << i;
            }
        }
        EXPECT_EQ(static_cast<long>(buffer.size() - row.nWritten), std::count(buffer.begin(), buffer.end(), 'x'));
        EXPECT_EQ('x', buffer[row.nWritten]);
    }
    file.Filename(nullptr, 100);  // writes nothing

    const std::string longName(300, 'n');
    const CAprFile longFile(longName.c_str(), CApr::FILETYPE_REG, 0, 0);
    std::vector<char> buffer(300, 'x');
    longFile.Filename(buffer.data(), buffer.size());
    EXPECT_EQ(longName.substr(0, 259), std::string(buffer.data()));
    EXPECT_EQ('x', buffer[260]);
}

TEST(CAprFileTest, InitFillsTheEntryFromTheFileSystem) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    WriteFile(path, std::string(123, 'd'));
    ASSERT_EQ(0, symlink(path.c_str(), (dir / "link").c_str()));

    CAprFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    ExpectEntry(file, path, CApr::FILETYPE_REG, 123, ModificationTime(path));
    EXPECT_TRUE(file.IsReg());

    // A link is reported as the entry it points to, under the link's name.
    ASSERT_TRUE(file.Init((dir / "link").c_str()));
    ExpectEntry(file, dir / "link", CApr::FILETYPE_REG, 123, ModificationTime(path));

    ASSERT_TRUE(file.Init(dir.Path().c_str()));
    EXPECT_EQ(dir.Path(), file.Filename());
    EXPECT_TRUE(file.IsDir());
}

TEST(CAprFileTest, FailedInitLeavesTheEntryUnchanged) {
    TempDir dir;
    WriteFile(dir / "present", "content");
    CAprFile file("kept", CApr::FILETYPE_SOCK, 7, 9);
    fault::ResetCounts();
    EXPECT_FALSE(file.Init(nullptr));
    EXPECT_FALSE(file.Init(""));
    EXPECT_EQ(0, fault::Calls("apr_stat"));
    EXPECT_FALSE(file.Init((dir / "missing").c_str()));
    {
        // Even an answer that filled some fields is no success.
        fault::Options options;
        options.bCallThrough = true;
        fault::Scoped incomplete("apr_stat", APR_INCOMPLETE, options);
        EXPECT_FALSE(file.Init((dir / "present").c_str()));
    }
    ExpectEntry(file, "kept", CApr::FILETYPE_SOCK, 7, 9);
}

TEST(CAprFileTest, CopyToCopiesContentAndPermissionBits) {
    ScopedUmask mask(022);
    TempDir dir;
    const std::string source = dir / "source";
    WriteFile(source, "the source's content");
    ASSERT_EQ(0, chmod(source.c_str(), 0751));
    CAprFile file;
    ASSERT_TRUE(file.Init(source.c_str()));

    // A new destination, and an existing longer one that is truncated.
    const std::string fresh = dir / "fresh";
    const std::string existing = dir / "existing";
    WriteFile(existing, "a longer content that must not survive the copy");
    ASSERT_EQ(0, chmod(existing.c_str(), 0600));
    for (const std::string& target : {fresh, existing}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(file.CopyTo(target.c_str()));
        EXPECT_EQ("the source's content", ReadFile(target));
        EXPECT_EQ(static_cast<mode_t>(0751), ModeBits(target));
    }
}

TEST(CAprFileTest, CopyToAnswersFalseWhenTheCopyFails) {
    TempDir dir;
    WriteFile(dir / "source", "x");
    CAprFile missing((dir / "missing").c_str(), CApr::FILETYPE_REG, 0, 0);
    EXPECT_FALSE(missing.CopyTo((dir / "target").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));

    CAprFile present((dir / "source").c_str(), CApr::FILETYPE_REG, 0, 0);
    EXPECT_FALSE(present.CopyTo((dir / "no-such-folder/target").c_str()));
    fault::Scoped failing("apr_file_copy", APR_ENOSPC);
    EXPECT_FALSE(present.CopyTo((dir / "target").c_str()));
}

TEST(CAprFileTest, CopyOntoTheSourceItselfIsRefusedAndKeepsItsContent) {
    TempDir dir;
    const std::string source = dir / "source";
    WriteFile(source, "the source's content");
    ASSERT_EQ(0, link(source.c_str(), (dir / "hard").c_str()));
    ASSERT_EQ(0, symlink(source.c_str(), (dir / "soft").c_str()));
    CAprFile file(source.c_str(), CApr::FILETYPE_REG, 0, 0);
    // The same name, another spelling of it, a hard link and a symbolic link.
    for (const std::string& target : {source, dir.Path() + "/./source", dir / "hard", dir / "soft"}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(file.CopyTo(target.c_str()));
        EXPECT_EQ("the source's content", ReadFile(source));
    }
}

// ---- CAprFolder ----

namespace {

// A folder holding one regular file of 10 bytes and one subfolder.
class CAprFolderTest : public ::testing::Test {
protected:
    CAprFolderTest() {
        WriteFile(m_dir / "data.bin", "0123456789");
        std::filesystem::create_directory(m_dir / "sub");
    }

    // pFirst and every entry from FindNext until null, checking that each
    // comes in the folder's one record. Gives up after kMaxEntries, so a
    // listing that never ends fails instead of running on.
    static std::vector<std::string> Remaining(CAprFolder& folder, const CAprFile* pFirst) {
        std::vector<std::string> names;
        for (const CAprFile* pEntry = pFirst; pEntry != nullptr; pEntry = folder.FindNext()) {
            EXPECT_EQ(pFirst, pEntry);
            names.push_back(pEntry->Filename());
            if (names.size() > kMaxEntries) {
                ADD_FAILURE() << "the listing does not end";
                break;
            }
        }
        return names;
    }

    static const size_t kMaxEntries = 100;

    static std::set<std::string> Expected() { return {".", "..", "data.bin", "sub"}; }

    static std::set<std::string> AsSet(const std::vector<std::string>& names) {
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << "an entry came twice";
        return std::set<std::string>(names.begin(), names.end());
    }

    TempDir m_dir;
};

}  // namespace

TEST_F(CAprFolderTest, ListingDeliversEveryEntryByItsBareName) {
    CAprFolder folder(m_dir.Path().c_str());
    const CAprFile* pEntry = folder.FindFirst();
    ASSERT_NE(nullptr, pEntry);
    bool bSawFile = false;
    bool bSawSub = false;
    std::vector<std::string> names;
    for (const CAprFile* p = pEntry; p != nullptr && names.size() <= kMaxEntries; p = folder.FindNext()) {
        ASSERT_EQ(pEntry, p);
        names.push_back(p->Filename());
        if (p->Filename() == "data.bin") {
            bSawFile = true;
            ExpectEntry(*p, "data.bin", CApr::FILETYPE_REG, 10, ModificationTime(m_dir / "data.bin"));
        } else if (p->Filename() == "sub") {
            bSawSub = true;
            EXPECT_TRUE(p->IsDir());
        }
    }
    EXPECT_TRUE(bSawFile);
    EXPECT_TRUE(bSawSub);
    EXPECT_EQ(Expected(), AsSet(names));
    EXPECT_EQ(nullptr, folder.FindNext());
}

TEST_F(CAprFolderTest, FindNextStartsAFreshListingAndFindFirstRestartsIt) {
    CAprFolder folder(m_dir.Path().c_str());
    const std::vector<std::string> first = Remaining(folder, folder.FindNext());
    EXPECT_EQ(Expected(), AsSet(first));
    EXPECT_EQ(nullptr, folder.FindNext());
    EXPECT_EQ(nullptr, folder.FindNext());

    const std::vector<std::string> again = Remaining(folder, folder.FindFirst());
    EXPECT_EQ(first, again);
    // Restarting in the middle starts from the beginning too.
    ASSERT_NE(nullptr, folder.FindFirst());
    ASSERT_NE(nullptr, folder.FindNext());
    EXPECT_EQ(first, Remaining(folder, folder.FindFirst()));
}

TEST_F(CAprFolderTest, FolderThatCannotBeOpenedListsNothing) {
    AssertRecorder recorder;
    CAprFolder missing((m_dir / "missing").c_str());
    CAprFolder null(nullptr);
    EXPECT_EQ(std::vector<std::string>{"pszFolder"}, AssertRecorder::Expressions());
    fault::Scoped refused("apr_dir_open", APR_EACCES);
    CAprFolder refusedFolder(m_dir.Path().c_str());
    for (CAprFolder* pFolder : {&missing, &null, &refusedFolder}) {
        EXPECT_EQ(nullptr, pFolder->FindFirst());
        EXPECT_EQ(nullptr, pFolder->FindNext());
        // The utilities do not depend on the listing.
        EXPECT_TRUE(pFolder->IsPathExist((m_dir / "data.bin").c_str()));
    }
}

TEST_F(CAprFolderTest, ReadErrorsAnswerNull) {
    CAprFolder folder(m_dir.Path().c_str());
    {
        fault::Scoped failing("apr_dir_read", APR_EGENERAL);
        EXPECT_EQ(nullptr, folder.FindNext());
    }
    {
        fault::Scoped failing("apr_dir_rewind", APR_EGENERAL);
        EXPECT_EQ(nullptr, folder.FindFirst());
    }
    EXPECT_EQ(Expected(), AsSet(Remaining(folder, folder.FindFirst())));
}

namespace {

apr_int32_t g_nClearedBits = 0;

void ClearValidBits(void* pFirstArg) {
    static_cast<apr_finfo_t*>(pFirstArg)->valid &= ~g_nClearedBits;
}

}  // namespace

TEST_F(CAprFolderTest, EntryReadInPartIsDeliveredAndTheListingGoesOn) {
    struct Row {
        apr_int32_t nCleared;
        CApr::CAprFileType_t eType;
        apr_int64_t nSize;
        bool bTime;
    };
    const Row aRows[] = {{APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME, CApr::FILETYPE_UKNFILE, 0, false},
                         {APR_FINFO_SIZE | APR_FINFO_MTIME, CApr::FILETYPE_REG, 0, false},
                         {APR_FINFO_TYPE, CApr::FILETYPE_UKNFILE, 10, true}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.nCleared);
        CAprFolder folder(m_dir.Path().c_str());
        g_nClearedBits = row.nCleared;
        // Every entry comes back incomplete; the read after the last one
        // reports the end as APR does.
        fault::Options options;
        options.nTimes = static_cast<int>(Expected().size());
        options.bCallThrough = true;
        options.pfnAfterCall = &ClearValidBits;
        fault::Scoped incomplete("apr_dir_read", APR_INCOMPLETE, options);
        std::vector<std::string> names;
        for (const CAprFile* p = folder.FindFirst(); p != nullptr && names.size() <= kMaxEntries;
             p = folder.FindNext()) {
            names.push_back(p->Filename());
            if (p->Filename() == "data.bin") {
                ExpectEntry(*p, "data.bin", row.eType, row.nSize, row.bTime ? ModificationTime(m_dir / "data.bin") : 0);
            }
        }
        EXPECT_EQ(Expected(), AsSet(names));
    }
}

TEST_F(CAprFolderTest, FolderWhosePoolHasGoneListsNothing) {
    CAprFolder folder(m_dir.Path().c_str());
    apr_pool_destroy(folder.GetPool());
    fault::ResetCounts();
    EXPECT_EQ(nullptr, folder.FindFirst());
    EXPECT_EQ(nullptr, folder.FindNext());
    EXPECT_EQ(0, fault::Calls("apr_dir_read"));
}

TEST_F(CAprFolderTest, IsPathExistAnswersForEveryKindOfEntry) {
    CAprFolder folder(m_dir.Path().c_str());
    ASSERT_EQ(0, symlink("nowhere", (m_dir / "dangling").c_str()));
    EXPECT_TRUE(folder.IsPathExist((m_dir / "data.bin").c_str()));
    EXPECT_TRUE(folder.IsPathExist((m_dir / "sub").c_str()));
    EXPECT_FALSE(folder.IsPathExist((m_dir / "missing").c_str()));
    EXPECT_FALSE(folder.IsPathExist((m_dir / "dangling").c_str()));  // the link is followed
}

TEST_F(CAprFolderTest, CreateFolderMakesOnlyTheLastFolderAndIgnoresItsValue) {
    ScopedUmask mask(022);
    CAprFolder folder(m_dir.Path().c_str());
    EXPECT_TRUE(folder.CreateFolder((m_dir / "first").c_str(), 0));
    EXPECT_TRUE(folder.CreateFolder((m_dir / "second").c_str(), 0700));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "first"));
    EXPECT_EQ(static_cast<mode_t>(0755), ModeBits(m_dir / "first"));
    EXPECT_EQ(static_cast<mode_t>(0755), ModeBits(m_dir / "second"));

    EXPECT_FALSE(folder.CreateFolder((m_dir / "first").c_str(), 0));
    EXPECT_FALSE(folder.CreateFolder((m_dir / "data.bin").c_str(), 0));
    EXPECT_FALSE(folder.CreateFolder((m_dir / "missing/child").c_str(), 0));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
}
