// File contents (CAprFileStream): the four modes, reading, writing, seeking,
// whole-file reads, buffering, the closed stream and APR's failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjection.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

namespace {

// A text of nSize bytes that shows where each byte came from.
std::string Pattern(size_t nSize) {
    std::string text(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i) {
        text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    }
    return text;
}

// The system's status as APR's portable one of its kind: on Windows APR
// hands on the system's own error codes, which its APR_STATUS_IS_* tests
// recognise (on POSIX this is the status itself).
apr_status_t Portable(apr_status_t nStatus) {
    if (APR_STATUS_IS_ENOENT(nStatus)) {
        return APR_ENOENT;
    }
    if (APR_STATUS_IS_EEXIST(nStatus)) {
        return APR_EEXIST;
    }
    if (APR_STATUS_IS_EINVAL(nStatus)) {
        return APR_EINVAL;
    }
    return nStatus;
}

// The status of the CAprFileStream::CInitError that opening pszPath in eMode
// throws, as Portable gives it; synctest::kNothingThrown when it opens.
apr_status_t OpenStatus(const std::string& path, CAprFileStream::Mode eMode) {
    return Portable(
        synctest::StatusThrownBy<CAprFileStream::CInitError>([&] { CAprFileStream stream(path.c_str(), eMode); }));
}

class CAprFileStreamTest : public ::testing::Test {
protected:
    void TearDown() override {
        fault::DisarmAll();
        fault::CapWrites(0);
    }

    std::string Path(const char* pszName) const { return m_dir / pszName; }

    TempDir m_dir;
};

}  // namespace

// Each mode on a missing and on an existing file: what opens, what the file
// holds after "new" is written.
TEST_F(CAprFileStreamTest, EachModeOpensMakesTruncatesOrKeepsAsDocumented) {
    struct Row {
        CAprFileStream::Mode eMode;
        const char* pszName;
        apr_status_t nMissing;   // what opening a missing file throws
        apr_status_t nExisting;  // what opening an existing file throws
        const char* pszAfter;    // the existing file after writing "new"
    };
    const apr_status_t kOpens = synctest::kNothingThrown;
    const Row aRows[] = {
        {CAprFileStream::MODE_READ, "read", APR_ENOENT, kOpens, "old"},
        {CAprFileStream::MODE_WRITE, "write", kOpens, kOpens, "new"},
        {CAprFileStream::MODE_APPEND, "append", kOpens, kOpens, "oldnew"},
        {CAprFileStream::MODE_CREATE_EXCLUSIVE, "exclusive", kOpens, EEXIST, "old"},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszName);
        const std::string missing = Path(row.pszName);
        EXPECT_EQ(row.nMissing, OpenStatus(missing, row.eMode));
        EXPECT_EQ(row.nMissing == kOpens, std::filesystem::exists(missing));

        const std::string existing = missing + ".existing";
        WriteFile(existing, "old");
        EXPECT_EQ(row.nExisting, OpenStatus(existing, row.eMode));
        if (row.nExisting == kOpens) {
            CAprFileStream stream(existing.c_str(), row.eMode);
            // A read-only stream refuses the write; in append mode the write
            // goes to the end wherever the position is.
            EXPECT_EQ(0, stream.Seek(0));
            EXPECT_EQ(row.eMode != CAprFileStream::MODE_READ, stream.WriteAll("new", 3));
        }
        EXPECT_EQ(row.pszAfter, ReadFile(existing));
    }
}

TEST_F(CAprFileStreamTest, OpenFailureCarriesAprStatusAndText) {
    try {
        CAprFileStream stream(Path("missing").c_str(), CAprFileStream::MODE_READ);
        FAIL() << "nothing thrown";
    } catch (const CAprError& e) {
        EXPECT_EQ(APR_ENOENT, Portable(e.Status()));
        EXPECT_EQ(CApr::StatusText(e.Status()) + " (APR status " + std::to_string(e.Status()) + ")", e.what());
    }
    // Through the seam: the open's own status, whatever it is.
    fault::Scoped failing("apr_file_open", APR_EMFILE);
    EXPECT_EQ(APR_EMFILE, OpenStatus(Path("any"), CAprFileStream::MODE_WRITE));
    EXPECT_FALSE(std::filesystem::exists(Path("any")));
}

TEST_F(CAprFileStreamTest, NullPathAndUnknownModeAreReportedAndThrown) {
    AssertRecorder recorder;
    EXPECT_EQ(0, synctest::StatusThrownBy<CAprFileStream::CInitError>(
                     [] { CAprFileStream stream(nullptr, CAprFileStream::MODE_READ); }));
    EXPECT_EQ(APR_EINVAL, OpenStatus(Path("odd"), static_cast<CAprFileStream::Mode>(4)));
    EXPECT_FALSE(std::filesystem::exists(Path("odd")));
    EXPECT_EQ((std::vector<std::string>{"pszPath", "eMode is one of the four modes"}), AssertRecorder::Expressions());
}

// Of several threads creating one name exclusively at once, exactly one gets
// the file.
TEST_F(CAprFileStreamTest, ExclusiveCreationHasExactlyOneWinner) {
    const std::string path = Path("contended");
    std::atomic<int> nWinners{0};
    std::atomic<int> nRefused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const apr_status_t nStatus = OpenStatus(path, CAprFileStream::MODE_CREATE_EXCLUSIVE);
            if (nStatus == synctest::kNothingThrown) {
                ++nWinners;
            } else if (nStatus == EEXIST) {
                ++nRefused;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(1, nWinners.load());
    EXPECT_EQ(7, nRefused.load());
}

TEST_F(CAprFileStreamTest, ReadSeekAndSizeFollowThePosition) {
    const std::string path = Path("digits");
    WriteFile(path, "0123456789");
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_READ);
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_EQ(APR_SUCCESS, stream.LastStatus());
    EXPECT_EQ(10, stream.Size());
    char aBuf[16] = {};
    EXPECT_EQ(4, stream.Read(aBuf, 4));
    EXPECT_EQ("0123", std::string(aBuf, 4));
    EXPECT_EQ(APR_SUCCESS, stream.LastStatus());
    EXPECT_EQ(4, stream.Seek(0, CAprFileStream::FROM_CURRENT));
    EXPECT_EQ(7, stream.Seek(-3, CAprFileStream::FROM_END));
    // At the end: what is left, then nothing, with APR_EOF.
    EXPECT_EQ(3, stream.Read(aBuf, sizeof aBuf));
    EXPECT_EQ("789", std::string(aBuf, 3));
    EXPECT_EQ(APR_EOF, stream.LastStatus());
    EXPECT_EQ(0, stream.Read(aBuf, sizeof aBuf));
    EXPECT_EQ(APR_EOF, stream.LastStatus());
    EXPECT_EQ(0, stream.Read(aBuf, 0));
    EXPECT_EQ(APR_SUCCESS, stream.LastStatus());
    // A position before the start is refused; the position stays.
    EXPECT_EQ(-1, stream.Seek(-1));
    EXPECT_EQ(APR_EINVAL, Portable(stream.LastStatus()));
    EXPECT_EQ(10, stream.Seek(0, CAprFileStream::FROM_CURRENT));
    EXPECT_EQ(2, stream.Seek(2));
    EXPECT_EQ(2, stream.Read(aBuf, 2));
    EXPECT_EQ("23", std::string(aBuf, 2));
    // A write-only stream cannot be read.
    CAprFileStream writer(Path("w").c_str(), CAprFileStream::MODE_WRITE);
    EXPECT_EQ(-1, writer.Read(aBuf, 1));
#if defined(_WIN32)
    EXPECT_TRUE(APR_STATUS_IS_EACCES(writer.LastStatus())) << writer.LastStatus();
#else
    EXPECT_EQ(APR_EBADF, writer.LastStatus());
#endif
}

TEST_F(CAprFileStreamTest, WriteBeyondTheEndLeavesAGapOfZeros) {
    const std::string path = Path("gap");
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_WRITE);
    EXPECT_TRUE(stream.WriteAll("ab", 2));
    EXPECT_EQ(5, stream.Seek(5));
    EXPECT_TRUE(stream.WriteAll("c", 1));
    EXPECT_EQ(6, stream.Size());
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(std::string("ab\0\0\0c", 6), ReadFile(path));
}

#if !defined(_WIN32)  // the seam misses apr_file_write_full's own apr_file_write there
// A write that the system cuts short is continued until every byte is in.
TEST_F(CAprFileStreamTest, WriteAllGoesOnAfterShortWrites) {
    const std::string path = Path("short");
    const std::string content = Pattern(1000);
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_WRITE);
    fault::ResetCounts();
    fault::CapWrites(7);
    EXPECT_TRUE(stream.WriteAll(content.data(), content.size()));
    fault::CapWrites(0);
    EXPECT_GE(fault::Calls("apr_file_write"), 1000 / 7);
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ(content, ReadFile(path));
}
#endif

TEST_F(CAprFileStreamTest, ReadAllReadsTheRestIntoAStringOrABuffer) {
    const std::string path = Path("pattern");
    const std::string content = Pattern(10000);
    WriteFile(path, content);
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_READ);
    std::string out = "replaced";
    EXPECT_TRUE(stream.ReadAll(out));
    EXPECT_EQ(content, out);
    EXPECT_EQ(APR_SUCCESS, stream.LastStatus());
    EXPECT_EQ(100, stream.Seek(100));
    EXPECT_TRUE(stream.ReadAll(out));
    EXPECT_EQ(content.substr(100), out);
    // At the end: nothing is left.
    EXPECT_TRUE(stream.ReadAll(out));
    EXPECT_EQ("", out);

    struct Row {
        apr_size_t nBufSize;
        bool bWhole;
    };
    for (const Row& row : {Row{20000, true}, Row{10000, true}, Row{9999, false}, Row{1, false}, Row{0, false}}) {
        SCOPED_TRACE(row.nBufSize);
        ASSERT_EQ(0, stream.Seek(0));
        std::vector<char> buffer(row.nBufSize + 1, 'x');
        apr_size_t nRead = 12345;
        EXPECT_EQ(row.bWhole, stream.ReadAll(buffer.data(), row.nBufSize, nRead));
        EXPECT_EQ(row.bWhole ? APR_SUCCESS : APR_INCOMPLETE, stream.LastStatus());
        EXPECT_EQ(std::min<apr_size_t>(row.nBufSize, content.size()), nRead);
        EXPECT_EQ(content.substr(0, nRead), std::string(buffer.data(), nRead));
        EXPECT_EQ('x', buffer[row.nBufSize]);
    }
}

TEST_F(CAprFileStreamTest, StaticReadAllReadsWholeFilesAndTellsWhyNot) {
    const std::string path = Path("whole");
    const std::string content = Pattern(5000);
    WriteFile(path, content);
    WriteFile(Path("empty"), "");
    std::string out;
    apr_status_t nStatus = -1;
    EXPECT_TRUE(CAprFileStream::ReadAll(path.c_str(), out, &nStatus));
    EXPECT_EQ(content, out);
    EXPECT_EQ(APR_SUCCESS, nStatus);
    EXPECT_TRUE(CAprFileStream::ReadAll(Path("empty").c_str(), out));
    EXPECT_EQ("", out);

    std::vector<char> buffer(8000);
    apr_size_t nRead = 0;
    EXPECT_TRUE(CAprFileStream::ReadAll(path.c_str(), buffer.data(), buffer.size(), nRead, &nStatus));
    EXPECT_EQ(content, std::string(buffer.data(), nRead));
    EXPECT_FALSE(CAprFileStream::ReadAll(path.c_str(), buffer.data(), 4999, nRead, &nStatus));
    EXPECT_EQ(APR_INCOMPLETE, nStatus);
    EXPECT_EQ(4999u, nRead);

    EXPECT_FALSE(CAprFileStream::ReadAll(Path("missing").c_str(), out, &nStatus));
    EXPECT_EQ(APR_ENOENT, Portable(nStatus));
    EXPECT_FALSE(CAprFileStream::ReadAll(Path("missing").c_str(), buffer.data(), buffer.size(), nRead, &nStatus));
    EXPECT_EQ(APR_ENOENT, Portable(nStatus));
    EXPECT_EQ(0u, nRead);
    EXPECT_FALSE(CAprFileStream::ReadAll(nullptr, out, &nStatus));
    EXPECT_EQ(APR_EINVAL, nStatus);
    // A folder opens but cannot be read.
    EXPECT_FALSE(CAprFileStream::ReadAll(m_dir.Path().c_str(), out, &nStatus));
    EXPECT_NE(APR_SUCCESS, nStatus);
    // A file that reports no size (the files of /proc) is read to its end.
    EXPECT_TRUE(CAprFileStream::ReadAll("/proc/self/status", out));
    EXPECT_NE(std::string::npos, out.find("Name:"));
}

namespace {

apr_off_t g_nReportedSize = 0;

void ReportSize(void* pFirstArg) {
    static_cast<apr_finfo_t*>(pFirstArg)->size = g_nReportedSize;
}

}  // namespace

// The size known when the read starts only sizes the first read: a file
// that has grown or shrunk since is read to the end it has.
TEST_F(CAprFileStreamTest, ReadAllReadsToTheEndWhateverSizeWasReported) {
    const std::string path = Path("changing");
    const std::string content = Pattern(20000);
    WriteFile(path, content);
    for (apr_off_t nReported : {apr_off_t(1), apr_off_t(4096), apr_off_t(19999), apr_off_t(50000)}) {
        SCOPED_TRACE(nReported);
        g_nReportedSize = nReported;
        fault::Options options;
        options.bCallThrough = true;
        options.pfnAfterCall = &ReportSize;
        fault::Scoped reported("apr_file_info_get", APR_SUCCESS, options);
        std::string out;
        EXPECT_TRUE(CAprFileStream::ReadAll(path.c_str(), out));
        EXPECT_EQ(content, out);
    }
}

TEST_F(CAprFileStreamTest, BufferedWritesReachTheFileAtFlushSizeAndClose) {
    const std::string path = Path("buffered");
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_WRITE, true);
    EXPECT_TRUE(stream.WriteAll("abc", 3));
    EXPECT_EQ("", ReadFile(path));
    EXPECT_TRUE(stream.Flush());
    EXPECT_EQ("abc", ReadFile(path));
    EXPECT_TRUE(stream.WriteAll("de", 2));
    EXPECT_EQ(5, stream.Size());
    EXPECT_EQ("abcde", ReadFile(path));
    EXPECT_TRUE(stream.WriteAll("f", 1));
    EXPECT_TRUE(stream.Sync());
    EXPECT_EQ("abcdef", ReadFile(path));
    EXPECT_TRUE(stream.WriteAll("g", 1));
    EXPECT_EQ(7, stream.Seek(0, CAprFileStream::FROM_CURRENT));
    EXPECT_EQ("abcdefg", ReadFile(path));
    EXPECT_TRUE(stream.WriteAll("h", 1));
    EXPECT_TRUE(stream.Close());
    EXPECT_EQ("abcdefgh", ReadFile(path));

    // Reading through the buffer gives the same bytes as without it.
    const std::string content = Pattern(10000);
    WriteFile(path, content);
    CAprFileStream reader(path.c_str(), CAprFileStream::MODE_READ, true);
    char aBuf[10];
    EXPECT_EQ(10, reader.Read(aBuf, sizeof aBuf));
    EXPECT_EQ(content.substr(0, 10), std::string(aBuf, 10));
    EXPECT_EQ(5000, reader.Seek(5000));
    std::string rest;
    EXPECT_TRUE(reader.ReadAll(rest));
    EXPECT_EQ(content.substr(5000), rest);
}

namespace {

// Every operation on a stream without its file: the answers of a closed
// stream, and no APR call.
void ExpectClosed(CAprFileStream& stream) {
    fault::ResetCounts();
    char aBuf[4];
    std::string out;
    apr_size_t nRead = 1;
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_EQ(-1, stream.Read(aBuf, sizeof aBuf));
    EXPECT_EQ(APR_EBADF, stream.LastStatus());
    EXPECT_FALSE(stream.WriteAll("x", 1));
    EXPECT_EQ(-1, stream.Seek(0));
    EXPECT_EQ(-1, stream.Size());
    EXPECT_FALSE(stream.Flush());
    EXPECT_FALSE(stream.Sync());
    EXPECT_FALSE(stream.ReadAll(out));
    EXPECT_FALSE(stream.ReadAll(aBuf, sizeof aBuf, nRead));
    EXPECT_EQ(0u, nRead);
    EXPECT_EQ(APR_EBADF, stream.LastStatus());
    EXPECT_TRUE(stream.Close());
    for (const char* pszApr : {"apr_file_read_full", "apr_file_write_full", "apr_file_seek", "apr_file_info_get",
                               "apr_file_flush", "apr_file_sync", "apr_file_close"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
}

}  // namespace

TEST_F(CAprFileStreamTest, ClosedStreamAnswersFalseAndCallsNothing) {
    const std::string path = Path("closed");
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_WRITE);
    EXPECT_TRUE(stream.Close());
    ExpectClosed(stream);
}

TEST_F(CAprFileStreamTest, StreamWhosePoolHasGoneIsClosed) {
    for (bool bDestroy : {true, false}) {
        SCOPED_TRACE(bDestroy ? "destroyed" : "cleared");
        const std::string path = Path("pool");
        std::unique_ptr<CAprFileStream> pStream(new CAprFileStream(path.c_str(), CAprFileStream::MODE_WRITE));
        if (bDestroy) {
            apr_pool_destroy(pStream->GetPool());
        } else {
            apr_pool_clear(pStream->GetPool());
        }
        ExpectClosed(*pStream);
        fault::ResetCounts();
        pStream.reset();
        EXPECT_EQ(0, fault::Calls("apr_file_close"));
    }
}

#if !defined(_WIN32)  // /proc/self/fd and descriptor flags: POSIX only
namespace {

// The descriptor flags of the descriptor that the process holds open on
// path; -1 when there is none.
int DescriptorFlagsOf(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        }
    }
    return -1;
}

}  // namespace

// A child process started meanwhile does not inherit the file.
TEST_F(CAprFileStreamTest, FileIsOpenedCloseOnExec) {
    const std::string path = Path("cloexec");
    for (CAprFileStream::Mode eMode : {CAprFileStream::MODE_WRITE, CAprFileStream::MODE_READ}) {
        CAprFileStream stream(path.c_str(), eMode);
        const int nFlags = DescriptorFlagsOf(path);
        ASSERT_NE(-1, nFlags);
        EXPECT_NE(0, nFlags & FD_CLOEXEC);
    }
    EXPECT_EQ(-1, DescriptorFlagsOf(path));
}
#endif

// What APR answers is what each operation answers, and LastStatus keeps it.
TEST_F(CAprFileStreamTest, AprFailuresAreAnsweredWithTheirStatus) {
    const std::string path = Path("failing");
    WriteFile(path, Pattern(100));
    struct Row {
        const char* pszFunction;
        std::function<bool(CAprFileStream&)> failed;  // the operation answered as failed
    };
    char aBuf[10];
    const Row aRows[] = {
        {"apr_file_read_full", [&](CAprFileStream& s) { return s.Read(aBuf, sizeof aBuf) == -1; }},
        {"apr_file_read_full",
         [](CAprFileStream& s) {
             std::string out = "x";
             return !s.ReadAll(out) && out.empty();
         }},
        {"apr_file_read_full",
         [&](CAprFileStream& s) {
             apr_size_t nRead = 0;
             return !s.ReadAll(aBuf, sizeof aBuf, nRead);
         }},
        {"apr_file_write_full", [](CAprFileStream& s) { return !s.WriteAll("x", 1); }},
        {"apr_file_seek", [](CAprFileStream& s) { return s.Seek(3) == -1; }},
        {"apr_file_info_get", [](CAprFileStream& s) { return s.Size() == -1; }},
        {"apr_file_flush", [](CAprFileStream& s) { return !s.Flush(); }},
        {"apr_file_sync", [](CAprFileStream& s) { return !s.Sync(); }},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszFunction);
        CAprFileStream stream(path.c_str(), CAprFileStream::MODE_READ, true);
        {
            fault::Scoped failing(row.pszFunction, EIO);
            EXPECT_TRUE(row.failed(stream));
            EXPECT_EQ(EIO, stream.LastStatus());
        }
        // The stream stays open and works on.
        EXPECT_TRUE(stream.IsOpen());
        EXPECT_EQ(100, stream.Size());
    }
    // A failed close still closes the stream.
    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_READ);
    {
        fault::Options options;
        options.bCallThrough = true;
        fault::Scoped failing("apr_file_close", EIO, options);
        EXPECT_FALSE(stream.Close());
        EXPECT_EQ(EIO, stream.LastStatus());
    }
    ExpectClosed(stream);
    // The static forms answer the failed step's status.
    std::string out;
    apr_status_t nStatus = APR_SUCCESS;
    {
        fault::Scoped failing("apr_file_open", APR_EMFILE);
        EXPECT_FALSE(CAprFileStream::ReadAll(path.c_str(), out, &nStatus));
        EXPECT_EQ(APR_EMFILE, nStatus);
    }
    {
        fault::Scoped failing("apr_file_read_full", EIO);
        EXPECT_FALSE(CAprFileStream::ReadAll(path.c_str(), out, &nStatus));
        EXPECT_EQ(EIO, nStatus);
    }
}

// Distinct streams on one file, and the static reads, on several threads at
// once.
TEST_F(CAprFileStreamTest, SeveralThreadsReadOneFileAtOnce) {
    const std::string path = Path("shared");
    const std::string content = Pattern(3000);
    WriteFile(path, content);
    std::atomic<int> nWrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n) {
                std::string out;
                if (i % 2 == 0) {
                    CAprFileStream stream(path.c_str(), CAprFileStream::MODE_READ, n % 2 == 0);
                    stream.ReadAll(out);
                } else {
                    CAprFileStream::ReadAll(path.c_str(), out);
                }
                nWrong += out == content ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, nWrong.load());
}
