// The file-system classes against the library's start-up and shut-down: the
// start-up guard in their constructors, the library going down while one is
// built, and live objects whose pool goes. This executable links the library
// without its module entry: nothing holds the library up, and every test
// starts and ends with it down.

#include <gtest/gtest.h>

#include <QuarnAprWrapper.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "FaultInjection.h"
#include "LifetimeTestUtil.h"
#include "SyncTestUtil.h"
#include "TempDir.h"

namespace {

const char* const kProbe = QUARNAPR_TEST_DSO_PATH;
const char* const kProbeSymbol = "quarnapr_probe_answer";

class FileSystemLifetimeTest : public lifetimetest::LibraryDownTest {
protected:
    TempDir m_dir;
};

}  // namespace

// With the library down and APR failing to start, every constructor throws
// CApr::CInitError from its pool part. Going down after the pool part, the
// map meets the failure in its own start-up guard and the folder in its
// entry's pool part; both pass it on unconverted. (The entry and the library
// handle run no start-up guard after their pool part.)
TEST_F(FileSystemLifetimeTest, StartUpFailureLeavesTheConstructorsAsCAprInitError) {
    const std::string map = m_dir / "new.map";
    lifetimetest::ExpectStartUpFailure<CAprFile, CApr::CInitError>(false);
    lifetimetest::ExpectStartUpFailure<CAprDso, CApr::CInitError>(false, kProbe, true);
    for (bool bDownAfterPoolPart : {false, true}) {
        SCOPED_TRACE(bDownAfterPoolPart ? "down after the pool part" : "down from the start");
        lifetimetest::ExpectStartUpFailure<CAprFolder, CApr::CInitError>(bDownAfterPoolPart, m_dir.Path().c_str());
        lifetimetest::ExpectStartUpFailure<CAprMmap, CApr::CInitError>(bDownAfterPoolPart, map.c_str(), size_t(4096));
    }
    EXPECT_FALSE(std::filesystem::exists(map));
}

// The map's own start-up guard brings the library up anew after its sub-pool
// went with the old one: CAprMmap::CInitError with APR_ENOPOOL, as the other
// classes throw, instead of a file opened in a null pool; no file is created.
TEST_F(FileSystemLifetimeTest, MapBuiltWhileTheLibraryGoesDownThrowsNoPool) {
    const std::string map = m_dir / "new.map";
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprMmap>([&map](void* pStorage) {
        const apr_status_t nStatus = synctest::StatusThrownBy<CAprMmap::CInitError>([&] {
            CAprMmap* pMap = new (pStorage) CAprMmap(map.c_str(), 4096);
            pMap->~CAprMmap();
        });
        return nStatus == APR_ENOPOOL && fault::Calls("apr_file_open") == 0 && !std::filesystem::exists(map);
    });
}

// The folder and the library handle have no error of their own: built
// without their sub-pool, the folder lists nothing and the library never
// loads, and neither hands APR the null pool.
TEST_F(FileSystemLifetimeTest, FolderAndLibraryBuiltWhileTheLibraryGoesDownStayEmpty) {
    const std::string path = m_dir.Path();
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprFolder>([&path](void* pStorage) {
        CAprFolder* pFolder = new (pStorage) CAprFolder(path.c_str());
        const bool bEmpty = pFolder->FindFirst() == nullptr && pFolder->FindNext() == nullptr;
        pFolder->~CAprFolder();
        return bEmpty && fault::Calls("apr_dir_open") == 0 && fault::Calls("apr_dir_read") == 0;
    });
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprDso>([](void* pStorage) {
        CAprDso* pDso = new (pStorage) CAprDso(kProbe, true);
        const bool bNotLoaded = !pDso->Load();
        pDso->~CAprDso();
        return bNotLoaded && fault::Calls("apr_dso_load") == 0;
    });
}

namespace {

// Live file-system objects, each holding APR objects in its sub-pool.
struct LiveObjects {
    explicit LiveObjects(const TempDir& dir)
        : map((dir / "live.map").c_str(), 4096), folder(dir.Path().c_str()), dso(kProbe, true) {}

    // Each behaves as an object without APR objects and calls no APR
    // function.
    void ExpectForgotten() {
        fault::ResetCounts();
        EXPECT_EQ(nullptr, map.GetData());
        EXPECT_EQ(nullptr, map());
        EXPECT_EQ(0u, map.GetSize());
        EXPECT_EQ(nullptr, folder.FindFirst());
        EXPECT_EQ(nullptr, folder.FindNext());
        void* pSymbol = nullptr;
        EXPECT_FALSE(dso.Symbol(kProbeSymbol, pSymbol));
        EXPECT_FALSE(dso.Load());
        EXPECT_TRUE(dso.Unload());
        for (const char* pszApr : {"apr_dir_read", "apr_dir_rewind", "apr_dso_sym", "apr_dso_load", "apr_dso_unload"}) {
            EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
        }
    }

    CAprMmap map;
    CAprFolder folder;
    CAprDso dso;
};

}  // namespace

// The library goes down while a map, a folder and a loaded library are
// alive: the global pool takes their sub-pools with the map, the directory
// and the library handle. Each object forgets them at once; destroying the
// objects afterwards calls no APR function and does not bring the library up.
TEST_F(FileSystemLifetimeTest, ShutDownLeavesLiveObjectsWithoutAprObjects) {
    auto pApr = std::make_unique<CApr>();
    auto pLive = std::make_unique<LiveObjects>(m_dir);
    ASSERT_NE(nullptr, pLive->map.GetData());
    ASSERT_NE(nullptr, pLive->folder.FindFirst());
    pApr.reset();
    ASSERT_FALSE(CApr::InitOK());
    pLive->ExpectForgotten();
    fault::ResetCounts();
    pLive.reset();
    for (const char* pszApr :
         {"apr_initialize", "apr_pool_create_ex", "apr_pool_destroy", "apr_mmap_delete", "apr_dso_unload"}) {
        EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
    }
    EXPECT_FALSE(CApr::InitOK());
}

// The same when a caller destroys each object's pool through GetPool while
// the library stays up.
TEST_F(FileSystemLifetimeTest, PoolDestroyedFromOutsideLeavesObjectsWithoutAprObjects) {
    CApr apr;
    auto pLive = std::make_unique<LiveObjects>(m_dir);
    for (CAprPoolObject* pObject :
         {static_cast<CAprPoolObject*>(&pLive->map), static_cast<CAprPoolObject*>(&pLive->folder),
          static_cast<CAprPoolObject*>(&pLive->dso)}) {
        apr_pool_destroy(pObject->GetPool());
    }
    pLive->ExpectForgotten();
    fault::ResetCounts();
    pLive.reset();
    EXPECT_EQ(0, fault::Calls("apr_mmap_delete"));
    EXPECT_EQ(0, fault::Calls("apr_dso_unload"));
}

// The read-only map takes the same way as the read-write one: built while
// the library goes down, it throws APR_ENOPOOL without opening the file. The
// folder built so keeps no listing record in a null pool: LastStatus answers
// APR_ENOPOOL.
TEST_F(FileSystemLifetimeTest, ReadOnlyMapAndFolderStatusBuiltWhileTheLibraryGoesDown) {
    const std::string map = m_dir / "existing.map";
    WriteFile(map, "mapped");
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprMmap>([&map](void* pStorage) {
        const apr_status_t nStatus = synctest::StatusThrownBy<CAprMmap::CInitError>([&] {
            CAprMmap* pMap = new (pStorage) CAprMmap(map.c_str(), 4096, CAprMmap::MODE_READONLY);
            pMap->~CAprMmap();
        });
        return nStatus == APR_ENOPOOL && fault::Calls("apr_file_open") == 0;
    });
    const std::string path = m_dir.Path();
    lifetimetest::ExpectInChildGoingDownAfterPoolPart<CAprFolder>([&path](void* pStorage) {
        CAprFolder* pFolder = new (pStorage) CAprFolder(path.c_str());
        const bool bNoPool = pFolder->LastStatus() == APR_ENOPOOL && pFolder->FindFirst() == nullptr &&
                             pFolder->LastStatus() == APR_ENOPOOL;
        pFolder->~CAprFolder();
        return bNoPool && fault::Calls("apr_dir_open") == 0;
    });
}

// A read-only map and a folder whose pool goes, whichever way it goes: the
// map forgets its region as the read-write one does, and the folder answers
// APR_ENOPOOL from LastStatus from then on. Neither calls APR afterwards,
// also not when destroyed.
TEST_F(FileSystemLifetimeTest, ReadOnlyMapAndFolderStatusForgetAGonePool) {
    const std::string map = m_dir / "existing.map";
    WriteFile(map, "mapped");
    struct Row {
        const char* pszCase;
        void (*pfnGo)(std::unique_ptr<CApr>& pApr, CAprPoolObject& object);
    };
    const Row aRows[] = {
        {"the library goes down", [](std::unique_ptr<CApr>& pApr, CAprPoolObject&) { pApr.reset(); }},
        {"destroyed through GetPool",
         [](std::unique_ptr<CApr>&, CAprPoolObject& object) { apr_pool_destroy(object.GetPool()); }},
        {"cleared through GetPool",
         [](std::unique_ptr<CApr>&, CAprPoolObject& object) { apr_pool_clear(object.GetPool()); }},
    };
    for (const Row& row : aRows) {
        SCOPED_TRACE(row.pszCase);
        auto pApr = std::make_unique<CApr>();
        {
            CAprMmap reader(map.c_str(), 4096, CAprMmap::MODE_READONLY);
            CAprFolder folder(m_dir.Path().c_str());
            ASSERT_NE(nullptr, reader.GetData());
            ASSERT_NE(nullptr, folder.FindFirst());
            ASSERT_EQ(APR_SUCCESS, folder.LastStatus());
            row.pfnGo(pApr, reader);
            if (pApr != nullptr) {
                row.pfnGo(pApr, folder);
            }
            fault::ResetCounts();
            EXPECT_EQ(nullptr, reader.GetData());
            EXPECT_EQ(0u, reader.GetSize());
            EXPECT_EQ(APR_ENOPOOL, folder.LastStatus());
            EXPECT_EQ(nullptr, folder.FindFirst());
            EXPECT_EQ(nullptr, folder.FindNext());
            EXPECT_EQ(APR_ENOPOOL, folder.LastStatus());
        }
        for (const char* pszApr : {"apr_initialize", "apr_dir_open", "apr_dir_read", "apr_mmap_delete"}) {
            EXPECT_EQ(0, fault::Calls(pszApr)) << pszApr;
        }
        pApr.reset();
    }
}
