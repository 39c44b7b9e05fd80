// CAprFileStream against the library's start-up and shut-down: the start-up
// guard in its constructor, the library going down while one is built, and
// an open stream whose pool goes with the library. This executable links the
// library without its module entry: every test starts and ends with it down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "FaultInjection.h"
#include "LifetimeTestUtil.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

namespace {

class FileStreamLifetimeTest : public lifetimetest::LibraryDownTest {
protected:
    TempDir m_dir;
};

}  // namespace

// APR failing to start: CApr::CInitError, from the pool part or from the
// stream's own start-up guard, and no file is made.
TEST_F(FileStreamLifetimeTest, StartUpFailureLeavesTheConstructorAsCAprInitError) {
    const std::string path = m_dir / "new";
    for (bool bDownAfterPoolPart : {false, true}) {
        SCOPED_TRACE(bDownAfterPoolPart ? "down after the pool part" : "down from the start");
        lifetimetest::ExpectStartUpFailure<CAprFileStream, CApr::CInitError>(bDownAfterPoolPart, path.c_str(),
                                                                             CAprFileStream::MODE_WRITE);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The stream's own start-up guard brings the library up anew after its
// sub-pool went with the old one: APR_ENOPOOL, and no file opened in a null
// pool.
TEST_F(FileStreamLifetimeTest, StreamBuiltWhileTheLibraryGoesDownThrowsNoPool) {
    const std::string path = m_dir / "new";
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprFileStream>([&path](void* pStorage) {
        const apr_status_t nStatus = synctest::StatusThrownBy<CAprFileStream::CInitError>([&] {
            CAprFileStream* pStream = new (pStorage) CAprFileStream(path.c_str(), CAprFileStream::MODE_WRITE);
            pStream->~CAprFileStream();
        });
        return nStatus == APR_ENOPOOL && fault::Calls("apr_file_open") == 0 && !std::filesystem::exists(path);
    });
}

// The library goes down while a stream is open: the file is closed with the
// global pool, the stream is closed, and neither its operations nor its
// destruction call APR or bring the library up.
TEST_F(FileStreamLifetimeTest, ShutDownClosesAnOpenStream) {
    const std::string path = m_dir / "open";
    auto pApr = std::make_unique<CApr>();
    auto pStream = std::make_unique<CAprFileStream>(path.c_str(), CAprFileStream::MODE_WRITE, true);
    ASSERT_TRUE(pStream->WriteAll("kept", 4));
    pApr.reset();
    ASSERT_FALSE(CApr::InitOK());
    // The buffer went to the file as APR closed it.
    EXPECT_EQ("kept", ReadFile(path));
    fault::ResetCounts();
    EXPECT_FALSE(pStream->IsOpen());
    EXPECT_FALSE(pStream->WriteAll("x", 1));
    EXPECT_EQ(-1, pStream->Size());
    EXPECT_EQ(APR_EBADF, pStream->LastStatus());
    EXPECT_TRUE(pStream->Close());
    pStream.reset();
    for (const char* pszApr :
         {"apr_initialize", "apr_file_write_full", "apr_file_info_get", "apr_file_close", "apr_pool_destroy"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
    EXPECT_FALSE(CApr::InitOK());
}
