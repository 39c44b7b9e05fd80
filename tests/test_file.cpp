// File-system entries (CAprFile) and folder listing (CAprFolder).

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildTestUtil.h"
#include "FaultInjection.h"
#include "TempDir.h"

namespace {

// The modification time of path as an APR time, to the microsecond, read
// without APR.
apr_time_t ModificationTime(const std::string& path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data));
    // 100-nanosecond units since 1601-01-01.
    const apr_int64_t nTicks =
        (static_cast<apr_int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return (nTicks - 116444736000000000LL) / 10;
#else
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return static_cast<apr_time_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
#endif
}

#if !defined(_WIN32)  // permission bits and the umask: POSIX only
mode_t ModeBits(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, stat(path.c_str(), &st));
    return st.st_mode & 07777;
}

// Sets the umask for one scope, so the bits of newly created entries are known.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one in a single call, which is what the
    // destructor puts back. The mask belongs to the whole process, so entries created by other
    // threads during the scope are affected too.
    explicit ScopedUmask(mode_t nMask) : m_nPrevious(umask(nMask)) {}
    ~ScopedUmask() { umask(m_nPrevious); }
    // A copy would restore the mask a second time, possibly after another scope had set its own,
    // so copying is ruled out.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_nPrevious;
};
#endif

// The process's resident memory in bytes (its working set on Windows).
long ResidentBytes() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    return static_cast<long>(counters.WorkingSetSize);
#else
    long nPages = 0;
    long nResident = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> nPages >> nResident;
    return nResident * sysconf(_SC_PAGESIZE);
#endif
}

// Growth of resident memory while step runs nTimes, after as many runs to
// warm up the allocators.
template <class TStep>
long GrowthOver(int nTimes, TStep step) {
    for (int i = 0; i < nTimes; ++i) {
        step();
    }
    // The reading is taken after the warm-up, so memory the allocators acquire once and then reuse
    // does not count as growth. The step runs twice nTimes in all, but only the second half is
    // measured. The result may be negative when the process gives memory back, which also passes
    // as flat.
    const long nBefore = ResidentBytes();
    for (int i = 0; i < nTimes; ++i) {
        step();
    }
    return ResidentBytes() - nBefore;
}

// Growth that counts as flat: far below what the measured faults leaked.
const long kFlatBytes = 1 << 20;

// All four checks are non-fatal, so one wrong entry reports each field that differs. Callers that
// loop over rows add a SCOPED_TRACE, since the failure lines reported here would not tell which
// row was checked.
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

// Pins the enumerators to the numbers of APR's own file types and checks every predicate against
// every row, so a predicate that also answers true for a neighbouring type is caught.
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
            // Compares two truth values: predicate i must be true exactly when it is the row's
            // own. FILETYPE_NOFILE carries -1, which equals no i from 0 to 7, so all eight
            // predicates must answer false for it.
            EXPECT_EQ(i == row.nPredicate, abAnswers[i]) << "predicate " << i;
        }
    }
}

// A cut name could name another file, so a name that does not fit is
// reported and refused, and the entry stays as it was.
TEST(CAprFileTest, NamesAreKeptUpTo259CharactersAndLongerOnesRefused) {
    struct Row {
        size_t nLength;
        bool bFits;
    };
    // The rows lie on both sides of the limit: 259 characters and the terminator fill 260 bytes,
    // and 260 characters are the first length refused.
    const Row aRows[] = {{0, true}, {1, true}, {258, true}, {259, true}, {260, false}, {300, false}};
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.nLength);
        std::string name;
        for (size_t i = 0; i < row.nLength; ++i) {
            // The letters run through the alphabet, so a stored name that was shifted or had lost
            // a part would not compare equal, as it might with one repeated letter.
            name += static_cast<char>('a' + i % 26);
        }
        AssertRecorder recorder;
        // The negative size and, below, 1LL << 40 show that the numbers are stored as given: the
        // first is not rejected and the second, too large for 32 bits, is not cut.
        CAprFile constructed(name.c_str(), CApr::FILETYPE_REG, -5, 77);
        CAprFile set("kept", CApr::FILETYPE_SOCK, 7, 9);
        set.Set(name.c_str(), CApr::FILETYPE_DIR, 1LL << 40, -1);
        // The constructor and Set each check the length, so a name that does not fit is recorded
        // twice with the same expression, and one that fits is not recorded at all.
        EXPECT_EQ(row.bFits ? std::vector<std::string>{} : std::vector<std::string>(2, "strlen(pszFilename) < 260"),
                  AssertRecorder::Expressions());
        if (row.bFits) {
            ExpectEntry(constructed, name, CApr::FILETYPE_REG, -5, 77);
            ExpectEntry(set, name, CApr::FILETYPE_DIR, 1LL << 40, -1);
        } else {
            // A refusal drops the whole call, not just the name. The constructor has nothing
            // earlier to keep and ends as a default entry, while Set leaves the name, type, size
            // and time it found.
            ExpectEntry(constructed, "", CApr::FILETYPE_UKNFILE, 0, 0);
            ExpectEntry(set, "kept", CApr::FILETYPE_SOCK, 7, 9);
        }
    }
}

// Null is treated differently from a name that is too long: it is reported as well, but the type,
// size and time are still taken and the name becomes empty. For Set this means that the old name
// does not survive.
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
        // The filler 'x' does not occur in the name, so each 'x' still present is a byte that was
        // not written. The buffer is larger than the largest size passed, which keeps the check
        // within bounds even if all 1000 bytes were filled.
        std::vector<char> buffer(1100, 'x');
        file.Filename(buffer.data(), row.nBufSize);
        if (row.nWritten > 0) {
            EXPECT_STREQ(row.pszExpected, buffer.data());
            // strncpy semantics: zero bytes after the name up to the count written.
            for (size_t i = std::strlen(row.pszExpected); i < row.nWritten; ++i) {
                EXPECT_EQ('\0', buffer[i]) << "byte " << i;
            }
        }
        // For a size of 5 the call writes "abcd" and the terminator, leaving 1095 of the 1100
        // fillers; for a size of 1000 it stops at 260 and leaves 840.
        EXPECT_EQ(static_cast<long>(buffer.size() - row.nWritten), std::count(buffer.begin(), buffer.end(), 'x'));
        EXPECT_EQ('x', buffer[row.nWritten]);
    }
    file.Filename(nullptr, 100);  // writes nothing

    // The longest name that can be stored, 259 characters, leaves room for exactly one terminator
    // in the 260 bytes written, so the byte at index 260 must remain untouched.
    const std::string longName(259, 'n');
    const CAprFile longFile(longName.c_str(), CApr::FILETYPE_REG, 0, 0);
    std::vector<char> buffer(300, 'x');
    longFile.Filename(buffer.data(), buffer.size());
    EXPECT_EQ(longName, std::string(buffer.data()));
    EXPECT_EQ('x', buffer[260]);
}

TEST(CAprFileTest, InitFillsTheEntryFromTheFileSystem) {
    TempDir dir;
    const std::string path = dir / "data.bin";
    WriteFile(path, std::string(123, 'd'));

    CAprFile file;
    ASSERT_TRUE(file.Init(path.c_str()));
    ExpectEntry(file, path, CApr::FILETYPE_REG, 123, ModificationTime(path));
    EXPECT_TRUE(file.IsReg());

#if !defined(_WIN32)  // symbolic links need privileges on Windows
    // A link is reported as the entry it points to, under the link's name.
    ASSERT_EQ(0, symlink(path.c_str(), (dir / "link").c_str()));
    ASSERT_TRUE(file.Init((dir / "link").c_str()));
    ExpectEntry(file, dir / "link", CApr::FILETYPE_REG, 123, ModificationTime(path));
#endif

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
    // Null and the empty path must be turned away before APR is asked. The count is checked here,
    // ahead of the missing path, because that one does reach apr_stat.
    EXPECT_EQ(0, fault::Calls("apr_stat"));
    EXPECT_FALSE(file.Init((dir / "missing").c_str()));
    {
        // Even an answer that filled some fields is no success.
        fault::Options options;
        // The real apr_stat runs and fills its record, and only the status is replaced. Init
        // therefore has usable data in hand and must still discard it, or the entry would mix the
        // old and new values.
        options.bCallThrough = true;
        fault::Scoped incomplete("apr_stat", APR_INCOMPLETE, options);
        EXPECT_FALSE(file.Init((dir / "present").c_str()));
    }
    ExpectEntry(file, "kept", CApr::FILETYPE_SOCK, 7, 9);
}

// On Windows the copy carries none of the source's attributes: a read-only
// source gives a writable copy.
TEST(CAprFileTest, CopyToCopiesContentAndPermissionBits) {
    TempDir dir;
    const std::string source = dir / "source";
    WriteFile(source, "the source's content");
    // A new destination, and an existing longer one that is truncated.
    const std::string fresh = dir / "fresh";
    const std::string existing = dir / "existing";
    WriteFile(existing, "a longer content that must not survive the copy");
    CAprFile file;
    ASSERT_TRUE(file.Init(source.c_str()));
#if defined(_WIN32)  // the read-only attribute alone
    namespace fs = std::filesystem;
    const fs::perms writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(source, writable, fs::perm_options::remove);
#else
    ScopedUmask mask(022);
    ASSERT_EQ(0, chmod(source.c_str(), 0751));
    ASSERT_EQ(0, chmod(existing.c_str(), 0600));
#endif

    for (const std::string& target : {fresh, existing}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(file.CopyTo(target.c_str()));
        EXPECT_EQ("the source's content", ReadFile(target));
#if defined(_WIN32)  // the read-only attribute alone
        EXPECT_EQ(writable, fs::status(target).permissions() & writable);
#else
        EXPECT_EQ(static_cast<mode_t>(0751), ModeBits(target));
#endif
    }
#if defined(_WIN32)  // a read-only file cannot be removed
    fs::permissions(source, writable, fs::perm_options::add);
#endif
}

TEST(CAprFileTest, CopyToAnswersFalseWhenTheCopyFails) {
    TempDir dir;
    WriteFile(dir / "source", "x");
    CAprFile missing((dir / "missing").c_str(), CApr::FILETYPE_REG, 0, 0);
    EXPECT_FALSE(missing.CopyTo((dir / "target").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));

    CAprFile present((dir / "source").c_str(), CApr::FILETYPE_REG, 0, 0);
    EXPECT_FALSE(present.CopyTo((dir / "no-such-folder/target").c_str()));
    fault::Scoped failing("apr_file_write", APR_ENOSPC);
    EXPECT_FALSE(present.CopyTo((dir / "target").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(CAprFileTest, CopyOntoTheSourceItselfIsRefusedAndKeepsItsContent) {
    TempDir dir;
    const std::string source = dir / "source";
    WriteFile(source, "the source's content");
    // The same name, another spelling of it, a hard link and a symbolic link.
    std::vector<std::string> targets = {source, dir.Path() + "/./source"};
#if !defined(_WIN32)  // hard and symbolic links: POSIX only
    ASSERT_EQ(0, link(source.c_str(), (dir / "hard").c_str()));
    ASSERT_EQ(0, symlink(source.c_str(), (dir / "soft").c_str()));
    targets.push_back(dir / "hard");
    targets.push_back(dir / "soft");
#endif
    CAprFile file(source.c_str(), CApr::FILETYPE_REG, 0, 0);
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(file.CopyTo(target.c_str()));
        EXPECT_EQ("the source's content", ReadFile(source));
    }
}

// The path's first 259 bytes name another file; a cut name would make Init
// describe that file, and a copy onto the long path overwrite it.
TEST(CAprFileTest, InitOfAPathThatDoesNotFitIsRefused) {
    TempDir dir;
    // One file name may have at most 255 bytes on common Linux file systems, so the length is
    // spread over a folder and a file in it.
    const std::string folder = dir / std::string(200, 'f');
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The long path comes to 264 characters: the folder, a slash, enough n's to reach 260, and
    // "tail". With a folder path of 220 characters that is 39 n's, of which the path cut to 259
    // keeps 38, so both paths name files in the same folder.
    const std::string longPath = folder + "/" + std::string(259 - folder.size(), 'n') + "tail";
    const std::string cutPath = longPath.substr(0, 259);
    ASSERT_EQ(259u, cutPath.size());
    WriteFile(longPath, "the long path's content");
    WriteFile(cutPath, "another file");

    CAprFile file("kept", CApr::FILETYPE_SOCK, 7, 9);
    fault::ResetCounts();
    EXPECT_FALSE(file.Init(longPath.c_str()));
    // The length is checked before the file system is asked, so neither of the two files is ever
    // looked at.
    EXPECT_EQ(0, fault::Calls("apr_stat"));
    ExpectEntry(file, "kept", CApr::FILETYPE_SOCK, 7, 9);
    EXPECT_FALSE(file.CopyTo(longPath.c_str()));
    EXPECT_EQ("the long path's content", ReadFile(longPath));
    EXPECT_EQ("another file", ReadFile(cutPath));
}

TEST(CAprFileTest, CopyFromWhatCannotBeCopiedLeavesTheDestinationAlone) {
    TempDir dir;
    WriteFile(dir / "source", "source");
    std::filesystem::create_directory(dir / "folder");
    struct Row {
        std::string source;
        bool bUnreadable;  // the open of the source for reading is refused
    };
#if defined(_WIN32)  // the null device is NUL; symbolic links need privileges
    const Row aRows[] = {{dir / "folder", false}, {"NUL", false}, {dir / "source", true}};
#else
    ASSERT_EQ(0, symlink((dir / "folder").c_str(), (dir / "folder-link").c_str()));
    const Row aRows[] = {
        {dir / "folder", false}, {dir / "folder-link", false}, {"/dev/null", false}, {dir / "source", true}};
#endif
    const std::string target = dir / "target";
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.source);
        WriteFile(target, "the destination's content");
        CAprFile file(row.source.c_str(), CApr::FILETYPE_REG, 0, 0);
        fault::Options options;
        options.nTimes = row.bUnreadable ? 1 : 0;
        fault::Scoped unreadable("apr_file_open", APR_EACCES, options);
        EXPECT_FALSE(file.CopyTo(target.c_str()));
        EXPECT_EQ("the destination's content", ReadFile(target));
    }
    CAprFile file((dir / "source").c_str(), CApr::FILETYPE_REG, 0, 0);
    EXPECT_FALSE(file.CopyTo(nullptr));
}

TEST(CAprFileTest, CopyToWithoutAPoolAnswersFalseAndCopiesNothing) {
    TempDir dir;
    WriteFile(dir / "source", "source");
    const std::string target = dir / "target";
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
    {
        // The pool of the copy's own cannot be made.
        fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM);
        EXPECT_FALSE(file.CopyTo(target.c_str()));
    }
    // The entry's pool has gone.
    apr_pool_destroy(file.GetPool());
    fault::ResetCounts();
    EXPECT_FALSE(file.CopyTo(target.c_str()));
    EXPECT_FALSE(file.Init((dir / "source").c_str()));
    EXPECT_EQ(0, fault::Calls("apr_file_open"));
    EXPECT_EQ(0, fault::Calls("apr_stat"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

namespace {

// The names in a folder.
std::set<std::string> EntriesOf(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A content of nLength bytes that differ from their neighbours.
std::string Pattern(size_t nLength, char cFirst) {
    std::string content;
    for (size_t i = 0; i < nLength; ++i) {
        content += static_cast<char>(cFirst + i % 23);
    }
    return content;
}

}  // namespace

// A copy that fails at any step leaves the destination as it was, or missing
// as it was, and nothing else in its folder; one that finds a way round the
// step (writes that come short, a temporary name that is taken) is whole.
// Unnamed files, and temporary names where the file system has no unnamed
// files.
TEST(CAprFileTest, CopyFailingAtAnyStepLeavesTheDestinationAndNothingElse) {
    struct Row {
        NewFileStep step;
        bool bCopied;
    };
    const Row aRows[] = {
#if !defined(_WIN32)  // files without a name: Linux only
        {{false, "openat", APR_EACCES, 0, 0}, false},
        {{false, "apr_os_file_put", APR_ENOMEM, 0, 0}, false},
#endif
        // The open after the source's creates the temporary file.
        {{true, "apr_file_open", APR_EACCES, 1, 0}, false},
        {{true, "apr_file_open", APR_EEXIST, 1, 0}, true},
        {{false, "apr_file_read", EIO, 1, 0}, false},
        {{true, "apr_file_read", EIO, 1, 0}, false},
        {{false, "apr_file_write", APR_ENOSPC, 2, 4096}, false},
        {{true, "apr_file_write", APR_ENOSPC, 2, 4096}, false},
        {{false, "apr_file_write", APR_SUCCESS, 0, 1000}, true},
        {{true, "apr_file_write", APR_SUCCESS, 0, 1000}, true},
        {{false, "apr_file_datasync", EIO, 0, 0}, false},
        {{true, "apr_file_datasync", EIO, 0, 0}, false},
#if !defined(_WIN32)  // files without a name: Linux only
        {{false, "linkat", EIO, 0, 0}, false},
#endif
        {{false, "apr_file_rename", APR_EACCES, 0, 0}, false},
        {{true, "apr_file_rename", APR_EACCES, 0, 0}, false},
    };
    TempDir dir;
    const std::string content = Pattern(200 * 1024, 'a');
    WriteFile(dir / "source", content);
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
    const std::string target = dir / "target";
    for (const Row& row : aRows) {
        for (const bool bExisting : {true, false}) {
            SCOPED_TRACE(row.step.Describe() + (bExisting ? " over the old file" : " to a new one"));
            std::filesystem::remove(target);
            if (bExisting) {
                WriteFile(target, "the old content");
            }
            {
                ScopedStepFailure failing(row.step);
                EXPECT_EQ(row.bCopied, file.CopyTo(target.c_str()));
            }
            if (row.bCopied) {
                EXPECT_EQ(content, ReadFile(target));
            } else if (bExisting) {
                EXPECT_EQ("the old content", ReadFile(target));
            }
            const std::set<std::string> expected =
                row.bCopied || bExisting ? std::set<std::string>{"source", "target"} : std::set<std::string>{"source"};
            EXPECT_EQ(expected, EntriesOf(dir.Path()));
        }
    }
}

#if !defined(_WIN32)  // symbolic and hard links, modes and the umask: POSIX only
// The copy replaces the destination's name: a symbolic link planted there is
// replaced, not followed, and the file it pointed to keeps its content and
// mode; a hard link of the old destination keeps the old content. The copy
// has the source's mode exactly, whatever the umask.
TEST(CAprFileTest, CopyReplacesTheDestinationNameAndNothingBehindIt) {
    ScopedUmask mask(077);
    TempDir dir;
    const std::string source = dir / "source";
    WriteFile(source, "the source's content");
    ASSERT_EQ(0, chmod(source.c_str(), 0644));
    const std::string victim = dir / "victim";
    WriteFile(victim, "the victim's content");
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    ASSERT_EQ(0, symlink(victim.c_str(), (dir / "planted").c_str()));
    WriteFile(dir / "linked", "the old content");
    ASSERT_EQ(0, link((dir / "linked").c_str(), (dir / "other-name").c_str()));
    CAprFile file;
    ASSERT_TRUE(file.Init(source.c_str()));
    for (const char* pszTarget : {"planted", "linked", "fresh"}) {
        SCOPED_TRACE(pszTarget);
        const std::string target = dir / pszTarget;
        ASSERT_TRUE(file.CopyTo(target.c_str()));
        EXPECT_FALSE(std::filesystem::is_symlink(target));
        EXPECT_EQ("the source's content", ReadFile(target));
        EXPECT_EQ(static_cast<mode_t>(0644), ModeBits(target));
    }
    EXPECT_EQ("the victim's content", ReadFile(victim));
    EXPECT_EQ(static_cast<mode_t>(0600), ModeBits(victim));
    EXPECT_EQ("the old content", ReadFile(dir / "other-name"));
    EXPECT_EQ((std::set<std::string>{"source", "victim", "planted", "linked", "other-name", "fresh"}),
              EntriesOf(dir.Path()));
}
#endif

// A folder, a FIFO or a device at the destination is refused before anything
// is changed: its mode stays, nothing is written to it.
TEST(CAprFileTest, CopyOntoAFolderOrADeviceIsRefusedAndChangesNothing) {
    TempDir dir;
    WriteFile(dir / "source", "the source's content");
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));

    const std::string folder = dir / "folder";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::vector<std::string> targets = {folder};
#if !defined(_WIN32)  // modes, FIFOs and device nodes: POSIX only
    ASSERT_EQ(0, chmod((dir / "source").c_str(), 0600));
    ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    std::vector<mode_t> modes = {0755, 0644};
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, chmod(fifo.c_str(), 0644));
    targets.push_back(fifo);
    // A reader, so that a writer's open would not block.
    const int fdReader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fdReader, 0);
    // Only root makes a device: one like /dev/null.
    const std::string device = dir / "device";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        ASSERT_EQ(0, chmod(device.c_str(), 0666));
        targets.push_back(device);
        modes.push_back(0666);
    }
#endif
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(targets[i]);
        EXPECT_FALSE(file.CopyTo(targets[i].c_str()));
#if !defined(_WIN32)  // modes: POSIX only
        EXPECT_EQ(modes[i], ModeBits(targets[i]));
#endif
    }
#if !defined(_WIN32)  // FIFOs: POSIX only
    char cByte = 0;
    EXPECT_EQ(0, read(fdReader, &cByte, 1));  // nothing was written into the FIFO
    close(fdReader);
#endif
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_EQ(targets.size() + 1, EntriesOf(dir.Path()).size());
}

#if !defined(_WIN32)  // folder permission bits and acting as another user: POSIX only
// A folder that may take no new file refuses the copy, even where the
// destination itself could be written: it keeps its content.
TEST(CAprFileTest, CopyIntoAFolderThatTakesNoNewFileIsRefused) {
    TempDir dir;
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
    WriteFile(dir / "source", "the source's content");
    ASSERT_EQ(0, chmod((dir / "source").c_str(), 0644));
    const std::string folder = dir / "closed";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string target = folder + "/target";
    WriteFile(target, "the old content");
    ASSERT_EQ(0, chmod(target.c_str(), 0666));
    ASSERT_EQ(0, chmod(folder.c_str(), 0555));
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
    // Root may create files anywhere: the copy runs as another user.
    const bool bWasRoot = geteuid() == 0;
    if (bWasRoot && seteuid(65534) != 0) {
        GTEST_SKIP() << "cannot act as a user other than root";
    }
    const bool bCopied = file.CopyTo(target.c_str());
    if (bWasRoot) {
        ASSERT_EQ(0, seteuid(0));
    }
    EXPECT_FALSE(bCopied);
    EXPECT_EQ("the old content", ReadFile(target));
    EXPECT_EQ(std::set<std::string>{"target"}, EntriesOf(folder));
    chmod(folder.c_str(), 0755);
}
#endif

#if !defined(_WIN32)  // flock claims: Windows removes no temporaries (see PlantedTemporary)
// Before it makes its temporary file, a copy removes those of copies that
// died in the folder: of its pattern only, and not those claimed by a copy
// that still works.
TEST(CAprFileTest, CopyRemovesTheTemporariesOfDeadCopies) {
    TempDir dir;
    WriteFile(dir / "source", "the source's content");
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
    for (const bool bNamed : {false, true}) {
        SCOPED_TRACE(bNamed ? "temporary names" : "unnamed files");
        const PlantedTemporary dead(dir / ".quarnapr-copy-0badf00d", false);
        const PlantedTemporary working(dir / ".quarnapr-copy-0000beef", true);
        const PlantedTemporary mapPattern(dir / ".quarnapr-map-0badf00d", false);
        {
            std::unique_ptr<ScopedNamedTemporaries> pNamed(bNamed ? new ScopedNamedTemporaries : nullptr);
            ASSERT_TRUE(file.CopyTo((dir / "target").c_str()));
        }
        EXPECT_EQ((std::set<std::string>{"source", "target", ".quarnapr-copy-0000beef", ".quarnapr-map-0badf00d"}),
                  EntriesOf(dir.Path()));
        std::filesystem::remove(dir / ".quarnapr-copy-0000beef");
        std::filesystem::remove(dir / ".quarnapr-map-0badf00d");
    }
}
#endif

#if !defined(_WIN32)  // forked children killed at random (ChildTestUtil.h): POSIX only
// Copies killed at random moments: the destination holds its old content or
// the whole new one, never a mix or a part. What a killed copy may leave
// beside it - a temporary named just before the rename - the next copy into
// the folder removes.
TEST(CAprFileTest, CopyKilledAtAnyMomentLeavesTheOldOrTheWholeNewContent) {
    const int kTrials = 20;
    TempDir dir;
    const std::string content = Pattern(4 << 20, 'a');
    const std::string old = Pattern(2 << 20, 'A');
    WriteFile(dir / "source", content);
    const std::string target = dir / "target";
    for (const bool bNamed : {false, true}) {
        SCOPED_TRACE(bNamed ? "temporary names" : "unnamed files");
        childtest::CRandomKiller killer;
        SCOPED_TRACE("seed " + std::to_string(killer.Seed()));
        const auto copy = [&](childtest::CReport& report) {
            std::unique_ptr<ScopedNamedTemporaries> pNamed(bNamed ? new ScopedNamedTemporaries : nullptr);
            CAprFile file;
            report.Expect(file.Init((dir / "source").c_str()) && file.CopyTo(target.c_str()), "copied");
        };
        WriteFile(target, old);
        ASSERT_TRUE(killer.Measure(copy));
        for (int nTrial = 0; nTrial < kTrials; ++nTrial) {
            WriteFile(target, old);
            killer.RunKilled(copy);
            const std::string now = ReadFile(target);
            ASSERT_TRUE(now == old || now == content) << now.size() << " bytes";
            for (const std::string& name : EntriesOf(dir.Path())) {
                ASSERT_TRUE(name == "source" || name == "target" || name.rfind(".quarnapr-copy-", 0) == 0) << name;
            }
        }
        EXPECT_GT(killer.Killed(), 0);
        std::printf("%s: %d of %d copies killed\n", bNamed ? "temporary names" : "unnamed files", killer.Killed(),
                    kTrials);
        {
            std::unique_ptr<ScopedNamedTemporaries> pNamed(bNamed ? new ScopedNamedTemporaries : nullptr);
            CAprFile file;
            ASSERT_TRUE(file.Init((dir / "source").c_str()));
            ASSERT_TRUE(file.CopyTo(target.c_str()));
        }
        EXPECT_EQ((std::set<std::string>{"source", "target"}), EntriesOf(dir.Path()));
    }
}
#endif

// The copy renames over the destination's name while others hold the old
// file open. On POSIX an open reader keeps reading the old content. On
// Windows a handle that does not share deletion (as the C runtime's streams
// open files) keeps the name from being replaced: the copy answers false and
// changes nothing, and goes through once the handle is closed.
TEST(CAprFileTest, CopyOverADestinationHeldOpen) {
    TempDir dir;
    WriteFile(dir / "source", "the new content");
    const std::string target = dir / "target";
    WriteFile(target, "the old content");
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
#if defined(_WIN32)  // a handle that does not share deletion keeps the name
    const HANDLE hHolder = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHolder);
    EXPECT_FALSE(file.CopyTo(target.c_str()));
    CloseHandle(hHolder);
    EXPECT_EQ("the old content", ReadFile(target));
    EXPECT_EQ((std::set<std::string>{"source", "target"}), EntriesOf(dir.Path()));
    EXPECT_TRUE(file.CopyTo(target.c_str()));
#else
    std::ifstream reader(target, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    EXPECT_TRUE(file.CopyTo(target.c_str()));
    EXPECT_EQ("the old content", std::string(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()));
#endif
    EXPECT_EQ("the new content", ReadFile(target));
}

TEST(CAprFileTest, SeveralThreadsCopyFromOneEntryAtOnce) {
    const int kThreads = 8;
    const int kCopies = 250;
    TempDir dir;
    WriteFile(dir / "source", "the shared source");
    CAprFile shared;
    ASSERT_TRUE(shared.Init((dir / "source").c_str()));
    // The threads see the entry through a const reference, so they can call only its const
    // methods. That is the kind of sharing tested here; nothing calls Init or Set meanwhile.
    const CAprFile& entry = shared;
    std::vector<int> anFailures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&entry, &dir, &anFailures, i] {
            const std::string target = dir / ("copy" + std::to_string(i));
            for (int n = 0; n < kCopies; ++n) {
                if (!entry.CopyTo(target.c_str()) || entry.Filename() != dir / "source") {
                    // Each thread writes to its own target and its own element, which needs no
                    // lock. The failures are merely counted here and compared by the main thread
                    // after the joins, when no thread writes to them any more.
                    ++anFailures[i];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads, 0), anFailures);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ("the shared source", ReadFile(dir / ("copy" + std::to_string(i))));
    }
}

TEST(CAprFileTest, RepeatedCopiesKeepMemoryFlat) {
    TempDir dir;
    WriteFile(dir / "source", "content");
    CAprFile file;
    ASSERT_TRUE(file.Init((dir / "source").c_str()));
    const std::string target = dir / "target";
    // Without a pool per copy, every copy left about 274 bytes in the
    // entry's pool: 2.7 MB over these copies.
    const long nGrowth = GrowthOver(10000, [&] { ASSERT_TRUE(file.CopyTo(target.c_str())); });
    // The bound of 1,048,576 bytes over 10,000 measured copies tolerates about 104 bytes a copy,
    // well under the 274 that used to remain.
    EXPECT_LT(nGrowth, kFlatBytes);
}

// ---- CAprFolder ----

namespace {

// A folder holding one regular file of 10 bytes and one subfolder.
class CAprFolderTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own folder and may add
    // or remove entries without disturbing the others. m_dir is ready here because members are
    // constructed before the body runs.
    CAprFolderTest() {
        WriteFile(m_dir / "data.bin", "0123456789");
        std::filesystem::create_directory(m_dir / "sub");
    }

    // pFirst and every entry from FindNext until null, checking that each
    // comes in the folder's one record. Gives up after kMaxEntries, so a
    // listing that never ends fails instead of running on.
    static std::vector<std::string> Remaining(CAprFolder& folder, const CAprFile* pFirst) {
        // The names are copied out at once because the next FindNext overwrites the record they
        // come from. The call uses up the listing: afterwards FindNext answers null until the
        // folder is restarted.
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

    // The folder's own "." and ".." are delivered like other entries, which makes four names for
    // the two entries the fixture creates.
    static std::set<std::string> Expected() { return {".", "..", "data.bin", "sub"}; }

    static std::set<std::string> AsSet(const std::vector<std::string>& names) {
        // Turning the list into a set would silently swallow a repeated name, so the sizes are
        // compared first. Tests use the set because the order in which a folder is read is not
        // defined.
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
        // The address must stay the same from entry to entry: a caller that keeps the pointer sees
        // the newest entry, not the one it was first given.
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
    // A listing that has ended stays ended; FindNext does not start over by itself.
    EXPECT_EQ(nullptr, folder.FindNext());
}

TEST_F(CAprFolderTest, FindNextStartsAFreshListingAndFindFirstRestartsIt) {
    CAprFolder folder(m_dir.Path().c_str());
    // FindNext on a folder not yet read delivers the first entry, so calling FindFirst beforehand
    // is optional. It matters only for starting again.
    const std::vector<std::string> first = Remaining(folder, folder.FindNext());
    EXPECT_EQ(Expected(), AsSet(first));
    EXPECT_EQ(nullptr, folder.FindNext());
    EXPECT_EQ(nullptr, folder.FindNext());

    const std::vector<std::string> again = Remaining(folder, folder.FindFirst());
    // Compared as lists, not sets: with the folder unchanged in between, a restart has to give the
    // same names in the same order.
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
    // Only the null path is a caller's mistake and gets reported. A folder that is merely missing
    // is an ordinary outcome and leaves no record.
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
        // FindFirst opens the folder anew; when that fails, it answers null
        // and the next FindFirst tries again.
        fault::Scoped failing("apr_dir_open", APR_EMFILE);
        EXPECT_EQ(nullptr, folder.FindFirst());
        // After a failed restart FindNext must not carry on with the listing that was open before;
        // it answers null until a FindFirst succeeds.
        EXPECT_EQ(nullptr, folder.FindNext());
    }
    EXPECT_EQ(Expected(), AsSet(Remaining(folder, folder.FindFirst())));
}

TEST_F(CAprFolderTest, EachListingShowsTheFolderAsItIsThen) {
    CAprFolder folder(m_dir.Path().c_str());
    EXPECT_EQ(Expected(), AsSet(Remaining(folder, folder.FindFirst())));
    WriteFile(m_dir / "added", "");
    std::filesystem::remove(m_dir / "data.bin");
    EXPECT_EQ((std::set<std::string>{".", "..", "added", "sub"}), AsSet(Remaining(folder, folder.FindFirst())));
}

#if !defined(_WIN32)  // symbolic links need privileges on Windows
TEST_F(CAprFolderTest, SymbolicLinkIsListedAsALink) {
    ASSERT_EQ(0, symlink((m_dir / "data.bin").c_str(), (m_dir / "link").c_str()));
    CAprFolder folder(m_dir.Path().c_str());
    bool bSawLink = false;
    for (const CAprFile* p = folder.FindFirst(); p != nullptr; p = folder.FindNext()) {
        if (p->Filename() == "link") {
            bSawLink = true;
            EXPECT_EQ(CApr::FILETYPE_LNK, p->Type());
            EXPECT_TRUE(p->IsLnk());
        }
    }
    EXPECT_TRUE(bSawLink);
}
#endif

namespace {

// The record filled by apr_dir_read holds only a pointer to the name, so the replacement text must
// outlive the callback that puts it there.
const std::string g_longName(300, 'n');

// Runs after the real apr_dir_read, whose first argument is the record to fill. It swaps the name
// and leaves the other fields as read.
void GiveALongName(void* pFirstArg) {
    static_cast<apr_finfo_t*>(pFirstArg)->name = g_longName.c_str();
}

}  // namespace

// A name that does not fit is not cut into another name.
TEST_F(CAprFolderTest, EntryWhoseNameDoesNotFitComesWithoutAName) {
    AssertRecorder recorder;
    CAprFolder folder(m_dir.Path().c_str());
    std::vector<std::string> names;
    {
        fault::Options options;
        options.bCallThrough = true;
        options.pfnAfterCall = &GiveALongName;
        fault::Scoped longName("apr_dir_read", APR_SUCCESS, options);
        const CAprFile* pEntry = folder.FindFirst();
        ASSERT_NE(nullptr, pEntry);
        EXPECT_EQ("", pEntry->Filename());
        names.push_back(pEntry->Filename());
    }
    const std::vector<std::string> rest = Remaining(folder, folder.FindNext());
    names.insert(names.end(), rest.begin(), rest.end());
    // The other entries come as ever.
    EXPECT_EQ(Expected().size(), names.size());
    // The entry with the unsuitable name is neither skipped nor allowed to end the listing: of the
    // four entries one has an empty name and three come as usual.
    EXPECT_EQ(1, std::count(names.begin(), names.end(), ""));
    EXPECT_EQ(std::vector<std::string>{}, AssertRecorder::Expressions());  // not the caller's fault
}

TEST_F(CAprFolderTest, RepeatedListingsKeepMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed blocks in quarantine, so resident memory grows anyway";
#endif
    for (int i = 0; i < 500; ++i) {
        // Many entries with long names make each listing cost enough memory for a leak to stand
        // out: 8 MB over 400 listings is about 20 KB apiece, while the bound allows roughly 2.6
        // KB.
        WriteFile(m_dir / ("entry-with-a-name-of-some-length-" + std::to_string(i)), "");
    }
    CAprFolder folder(m_dir.Path().c_str());
    size_t nEntries = 0;
    // Without a pool per listing, every name read stayed in the folder's
    // pool: about 8 MB over these listings.
    const long nGrowth = GrowthOver(400, [&] {
        nEntries = 0;
        for (const CAprFile* p = folder.FindFirst(); p != nullptr; p = folder.FindNext()) {
            ++nEntries;
        }
    });
    EXPECT_LT(nGrowth, kFlatBytes);
    // The counter starts at zero in every listing, so this is the last one alone: 500 files and
    // the fixture's four names. It shows that the flat memory was not the result of listings that
    // broke off.
    EXPECT_EQ(504u, nEntries);
}

namespace {

// The callback is a plain function pointer and cannot capture anything, so the row's bits reach it
// through this variable. It has to be set before the first read.
apr_int32_t g_nClearedBits = 0;

void ClearValidBits(void* pFirstArg) {
    // Only the flags are cleared; the fields keep the true values that were read. A listing that
    // took the fields without consulting the flags would deliver the real size and fail the row
    // that expects 0.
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
    // Each field is judged on its own. A missing type becomes FILETYPE_UKNFILE and a missing size
    // or time becomes 0, while the last row loses only its type and keeps the 10 bytes and the
    // real time.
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
    // The open directory lives in the folder's pool and goes with it. The folder object remains,
    // and both calls must answer null without passing the dead handle to apr_dir_read.
    apr_pool_destroy(folder.GetPool());
    fault::ResetCounts();
    EXPECT_EQ(nullptr, folder.FindFirst());
    EXPECT_EQ(nullptr, folder.FindNext());
    EXPECT_EQ(0, fault::Calls("apr_dir_read"));
}

TEST_F(CAprFolderTest, IsPathExistAnswersForEveryKindOfEntry) {
    CAprFolder folder(m_dir.Path().c_str());
    EXPECT_TRUE(folder.IsPathExist((m_dir / "data.bin").c_str()));
    EXPECT_TRUE(folder.IsPathExist((m_dir / "sub").c_str()));
    EXPECT_FALSE(folder.IsPathExist((m_dir / "missing").c_str()));
#if !defined(_WIN32)  // symbolic links need privileges on Windows
    ASSERT_EQ(0, symlink("nowhere", (m_dir / "dangling").c_str()));
    EXPECT_FALSE(folder.IsPathExist((m_dir / "dangling").c_str()));  // the link is followed
#endif
}

TEST_F(CAprFolderTest, CreateFolderMakesOnlyTheLastFolderAndIgnoresItsValue) {
#if !defined(_WIN32)  // permission bits and the umask: POSIX only
    ScopedUmask mask(022);
#endif
    CAprFolder folder(m_dir.Path().c_str());
    EXPECT_TRUE(folder.CreateFolder((m_dir / "first").c_str(), 0));
    EXPECT_TRUE(folder.CreateFolder((m_dir / "second").c_str(), 0700));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "first"));
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "second"));
#if !defined(_WIN32)  // permission bits: POSIX only
    EXPECT_EQ(static_cast<mode_t>(0755), ModeBits(m_dir / "first"));
    EXPECT_EQ(static_cast<mode_t>(0755), ModeBits(m_dir / "second"));
#endif

    EXPECT_FALSE(folder.CreateFolder((m_dir / "first").c_str(), 0));
    EXPECT_FALSE(folder.CreateFolder((m_dir / "data.bin").c_str(), 0));
    EXPECT_FALSE(folder.CreateFolder((m_dir / "missing/child").c_str(), 0));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "missing"));
}

// The listing's pool is a child of the folder's sub-pool: a folder whose
// listing pool cannot be made lists nothing, ever, and says why.
TEST_F(CAprFolderTest, FolderWhoseListingPoolCannotBeMadeListsNothing) {
    std::unique_ptr<CAprFolder> pFolder;
    {
        // The folder's sub-pool and its entry's come first.
        fault::Options options;
        options.nSkip = 2;
        fault::Scoped failing("apr_pool_create_ex", APR_ENOMEM, options);
        pFolder = std::make_unique<CAprFolder>(m_dir.Path().c_str());
    }
    EXPECT_EQ(APR_ENOMEM, pFolder->LastStatus());
    EXPECT_EQ(nullptr, pFolder->FindFirst());
    EXPECT_EQ(nullptr, pFolder->FindNext());
    EXPECT_EQ(APR_ENOMEM, pFolder->LastStatus());
}

// ---- The range over a folder ----

TEST_F(CAprFolderTest, RangeYieldsWhatFindFirstAndFindNextYieldInTheirOrder) {
    for (int i = 0; i < 20; ++i) {
        WriteFile(m_dir / ("file" + std::to_string(i)), "");
    }
    CAprFolder folder(m_dir.Path().c_str());
    const CAprFile* pFirst = folder.FindFirst();
    const std::vector<std::string> expected = Remaining(folder, pFirst);
    std::vector<std::string> names;
    // The listing has just been read to its end, so the loop gets entries only because begin()
    // restarts it. The names are compared in order with those read by hand.
    for (const CAprFile& entry : folder) {
        EXPECT_EQ(pFirst, &entry);  // the one embedded entry
        names.push_back(entry.Filename());
        if (names.size() > kMaxEntries) {
            ADD_FAILURE() << "the listing does not end";
            break;
        }
    }
    EXPECT_EQ(expected, names);
    EXPECT_EQ(24u, names.size());
}

TEST_F(CAprFolderTest, RangeRestartsTheListingAndSharesItsPosition) {
    CAprFolder folder(m_dir.Path().c_str());
    const std::vector<std::string> all = Remaining(folder, folder.FindFirst());
    // Half-way through a listing, begin() starts from the first entry.
    ASSERT_NE(nullptr, folder.FindFirst());
    ASSERT_NE(nullptr, folder.FindNext());
    // The iterator has no position of its own and moves the folder's single listing. The checks
    // below step through the four entries: begin at 0, ++ to 1, FindNext to 2, it++ to 3, and the
    // last ++ to the end. Two iterators on one folder would therefore disturb each other.
    CAprFolder::CIterator it = folder.begin();
    ASSERT_NE(folder.end(), it);
    EXPECT_EQ(all.front(), it->Filename());
    // ++ is FindNext, and FindNext moves the iteration on.
    ++it;
    EXPECT_EQ(all[1], (*it).Filename());
    ASSERT_NE(nullptr, folder.FindNext());
    EXPECT_EQ(all[2], it->Filename());
    it++;
    EXPECT_EQ(all[3], it->Filename());
    ++it;
    EXPECT_EQ(folder.end(), it);
    // Counting by iteration works after the end was reached because begin() starts again. It also
    // uses up the listing, so a later loop needs another begin().
    EXPECT_EQ(static_cast<std::ptrdiff_t>(all.size()), std::distance(folder.begin(), folder.end()));
}

TEST_F(CAprFolderTest, RangeOverAFolderThatIsNotOpenIsEmpty) {
    CAprFolder missing((m_dir / "missing").c_str());
    EXPECT_EQ(missing.end(), missing.begin());
    // The end is no place in a particular folder: it equals a default-constructed iterator, and
    // begin() yields the same value when there is no first entry.
    EXPECT_EQ(CAprFolder::CIterator(), missing.end());
    int nEntries = 0;
    for (const CAprFile& entry : missing) {
        ADD_FAILURE() << entry.Filename();
        ++nEntries;
    }
    EXPECT_EQ(0, nEntries);
}

// ---- Why a listing ended or never started ----

TEST_F(CAprFolderTest, LastStatusTellsWhyTheListingEndedOrNeverStarted) {
#if defined(_WIN32)  // the system's own code for a missing folder
    const apr_status_t kMissingFolder = APR_FROM_OS_ERROR(ERROR_PATH_NOT_FOUND);
#else
    const apr_status_t kMissingFolder = APR_ENOENT;
#endif
    AssertRecorder recorder;
    // The listing's pool is the third pool of a folder: after the folder's
    // own and its entry's.
    fault::Options thirdPool;
    thirdPool.nSkip = 2;
    struct Row {
        const char* pszCase;
        std::function<apr_status_t()> pfnStatus;
        apr_status_t nExpected;
    };
    const std::string path = m_dir.Path();
    const Row aRows[] = {
        {"opened, nothing read", [&] { return CAprFolder(path.c_str()).LastStatus(); }, APR_SUCCESS},
        {"an entry read",
         [&] {
             CAprFolder folder(path.c_str());
             EXPECT_NE(nullptr, folder.FindNext());
             return folder.LastStatus();
         },
         APR_SUCCESS},
        {"the end of the folder",
         [&] {
             CAprFolder folder(path.c_str());
             Remaining(folder, folder.FindFirst());
             return folder.LastStatus();
         },
         APR_EOF},
        {"the end reached by the range",
         [&] {
             CAprFolder folder(path.c_str());
             for (const CAprFile& entry : folder) {
                 EXPECT_EQ(APR_SUCCESS, folder.LastStatus()) << entry.Filename();
             }
             return folder.LastStatus();
         },
         APR_EOF},
        {"restarted after the end",
         [&] {
             CAprFolder folder(path.c_str());
             Remaining(folder, folder.FindFirst());
             EXPECT_NE(nullptr, folder.FindFirst());
             return folder.LastStatus();
         },
         APR_SUCCESS},
        {"a folder that does not exist",
         [&] {
             CAprFolder folder((m_dir / "missing").c_str());
             EXPECT_EQ(nullptr, folder.FindFirst());
             EXPECT_EQ(nullptr, folder.FindNext());
             return folder.LastStatus();
         },
         kMissingFolder},
        {"a file, not a folder", [&] { return CAprFolder((m_dir / "data.bin").c_str()).LastStatus(); }, APR_ENOTDIR},
        {"an open refused",
         [&] {
             fault::Scoped refused("apr_dir_open", APR_EACCES);
             return CAprFolder(path.c_str()).LastStatus();
         },
         APR_EACCES},
        {"a null path", [] { return CAprFolder(nullptr).LastStatus(); }, APR_EINVAL},
        {"no pool for the listing",
         [&] {
             fault::Scoped refused("apr_pool_create_ex", APR_ENOMEM, thirdPool);
             CAprFolder folder(path.c_str());
             EXPECT_EQ(nullptr, folder.FindFirst());
             return folder.LastStatus();
         },
         APR_ENOMEM},
        {"a read error",
         [&] {
             CAprFolder folder(path.c_str());
             fault::Scoped failing("apr_dir_read", APR_EGENERAL);
             EXPECT_EQ(nullptr, folder.FindNext());
             return folder.LastStatus();
         },
         APR_EGENERAL},
        {"an entry read in part",
         [&] {
             CAprFolder folder(path.c_str());
             fault::Options options;
             options.bCallThrough = true;
             fault::Scoped incomplete("apr_dir_read", APR_INCOMPLETE, options);
             EXPECT_NE(nullptr, folder.FindNext());
             return folder.LastStatus();
         },
         APR_INCOMPLETE},
        {"a failed restart, kept by FindNext",
         [&] {
             CAprFolder folder(path.c_str());
             fault::Scoped failing("apr_dir_open", APR_EMFILE);
             EXPECT_EQ(nullptr, folder.FindFirst());
             EXPECT_EQ(nullptr, folder.FindNext());
             return folder.LastStatus();
         },
         APR_EMFILE},
        {"a restart that opens again after a failed one",
         [&] {
             CAprFolder folder(path.c_str());
             {
                 fault::Scoped failing("apr_dir_open", APR_EMFILE);
                 EXPECT_EQ(nullptr, folder.FindFirst());
             }
             EXPECT_NE(nullptr, folder.FindFirst());
             return folder.LastStatus();
         },
         APR_SUCCESS},
        {"the folder's pool gone",
         [&] {
             CAprFolder folder(path.c_str());
             apr_pool_destroy(folder.GetPool());
             return folder.LastStatus();
         },
         APR_ENOPOOL},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszCase);
        const apr_status_t nStatus = row.pfnStatus();
        EXPECT_EQ(row.nExpected, nStatus) << CApr::StatusText(nStatus);
    }
}
