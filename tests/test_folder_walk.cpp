// The folder listing without "." and ".." (CAprFolder::Entries) and the walk
// over a tree (CAprFolder::Walk).

#include <gtest/gtest.h>
#include <unistd.h>

#include <QuarnAprWrapper.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultInjection.h"
#include "TempDir.h"

namespace {

std::vector<std::string> Names(CAprFolder::CEntries entries) {
    std::vector<std::string> names;
    for (const CAprFile& entry : entries) {
        names.push_back(entry.Filename());
        if (names.size() > 100) {
            ADD_FAILURE() << "the listing does not end";
            break;
        }
    }
    return names;
}

// One entry as the walk handed it over.
struct Seen {
    std::string path;
    CApr::CAprFileType_t eType;
    apr_int64_t nSize;
    std::string name;
};

// Walks root and records every entry and every error.
struct Recorder {
    bool Walk(const std::string& root, bool bFollowLinks = false, bool bWithErrors = true) {
        CAprFolder::WalkError_t onError;
        if (bWithErrors) {
            onError = [this](const std::string& path, apr_status_t nStatus) {
                errors[path] = nStatus;
                return bGoOnAfterError;
            };
        }
        return CAprFolder::Walk(
            root.c_str(),
            [this](const std::string& path, const CAprFile& entry) {
                seen.push_back(Seen{path, entry.Type(), entry.Size(), entry.Filename()});
                return seen.size() < nStopAfter;
            },
            bFollowLinks, onError);
    }

    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const Seen& entry : seen) {
            paths.push_back(entry.path);
        }
        return paths;
    }

    const Seen* Find(const std::string& path) const {
        for (const Seen& entry : seen) {
            if (entry.path == path) {
                return &entry;
            }
        }
        return nullptr;
    }

    std::vector<Seen> seen;
    std::map<std::string, apr_status_t> errors;
    size_t nStopAfter = 100000;
    bool bGoOnAfterError = true;
};

// The order the walk promises, computed with the standard library (which
// lists a folder in the same order, the system's): a folder's entries, then
// the trees of its subfolders (not links) in that order.
void ExpectedOrder(const std::string& folder, std::vector<std::string>& paths) {
    std::vector<std::string> subfolders;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string path = folder + "/" + entry.path().filename().string();
        paths.push_back(path);
        if (entry.is_directory() && !entry.is_symlink()) {
            subfolders.push_back(path);
        }
    }
    for (const std::string& path : subfolders) {
        ExpectedOrder(path, paths);
    }
}

// Names that only begin with dots. Windows drops the dots at the end of a
// name, so "..." names no file there.
#if defined(_WIN32)
const std::vector<const char*> kDotNames = {".hidden", "..x"};
#else
const std::vector<const char*> kDotNames = {"...", ".hidden", "..x"};
#endif

class CAprFolderWalkTest : public ::testing::Test {
protected:
    // root: a.txt (3 bytes), sub/b.txt, sub/deeper/c.txt, other/ (empty),
    // link_to_sub -> sub, link_to_file -> a.txt, dangling -> missing (not on
    // Windows), and kDotNames.
    void SetUp() override {
        WriteFile(m_dir / "a.txt", "aaa");
        std::filesystem::create_directories(m_dir / "sub/deeper");
        std::filesystem::create_directory(m_dir / "other");
        WriteFile(m_dir / "sub/b.txt", "b");
        WriteFile(m_dir / "sub/deeper/c.txt", "c");
        for (const char* pszName : kDotNames) {
            WriteFile(m_dir / pszName, "");
        }
#if !defined(_WIN32)  // symbolic links need privileges on Windows
        ASSERT_EQ(0, symlink((m_dir / "sub").c_str(), (m_dir / "link_to_sub").c_str()));
        ASSERT_EQ(0, symlink((m_dir / "a.txt").c_str(), (m_dir / "link_to_file").c_str()));
        ASSERT_EQ(0, symlink((m_dir / "missing").c_str(), (m_dir / "dangling").c_str()));
#endif
    }
    void TearDown() override {
        fault::DisarmAll();
    }

    std::string Root() const {
        return m_dir.Path();
    }
    std::string Path(const char* pszRelative) const {
        return m_dir / pszRelative;
    }

    TempDir m_dir;
};

}  // namespace

// ---- Entries ----

TEST_F(CAprFolderWalkTest, EntriesWithoutDotsIsTheListingLessDotsInItsOrder) {
    CAprFolder folder(Root().c_str());
    std::vector<std::string> listing;
    for (const CAprFile* pEntry = folder.FindFirst(); pEntry != nullptr; pEntry = folder.FindNext()) {
        listing.push_back(pEntry->Filename());
    }
    std::vector<std::string> withoutDots;
    std::copy_if(listing.begin(), listing.end(), std::back_inserter(withoutDots),
                 [](const std::string& name) { return name != "." && name != ".."; });
    ASSERT_EQ(listing.size(), withoutDots.size() + 2);

    EXPECT_EQ(withoutDots, Names(folder.Entries(true)));
    EXPECT_EQ(APR_EOF, folder.LastStatus());
    EXPECT_EQ(listing, Names(folder.Entries(false)));
    // The folder's own range is as it was: the dots included.
    std::vector<std::string> range;
    for (const CAprFile& entry : folder) {
        range.push_back(entry.Filename());
    }
    EXPECT_EQ(listing, range);
    for (const char* pszName : kDotNames) {
        EXPECT_NE(withoutDots.end(), std::find(withoutDots.begin(), withoutDots.end(), pszName)) << pszName;
    }
}

TEST_F(CAprFolderWalkTest, EntriesOfAnEmptyOrUnopenedFolderAreEmpty) {
    CAprFolder empty(Path("other").c_str());
    EXPECT_EQ(std::vector<std::string>{}, Names(empty.Entries(true)));
    EXPECT_EQ(APR_EOF, empty.LastStatus());
    CAprFolder missing(Path("missing").c_str());
    EXPECT_EQ(std::vector<std::string>{}, Names(missing.Entries(true)));
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(missing.LastStatus())) << missing.LastStatus();
}

// ---- Walk ----

TEST_F(CAprFolderWalkTest, WalkHandsOverEveryEntryDepthFirstInListingOrder) {
    Recorder recorder;
    EXPECT_TRUE(recorder.Walk(Root()));
    std::vector<std::string> expected;
    ExpectedOrder(Root(), expected);
    EXPECT_EQ(expected, recorder.Paths());
    EXPECT_TRUE(recorder.errors.empty());
#if !defined(_WIN32)  // no links in the tree on Windows (see SetUp)
    // Links come as links, not followed; the entry has its bare name.
    for (const char* pszLink : {"link_to_sub", "link_to_file", "dangling"}) {
        const Seen* pLink = recorder.Find(Path(pszLink));
        ASSERT_NE(nullptr, pLink) << pszLink;
        EXPECT_EQ(CApr::FILETYPE_LNK, pLink->eType) << pszLink;
        EXPECT_EQ(pszLink, pLink->name);
    }
    EXPECT_EQ(nullptr, recorder.Find(Path("link_to_sub/b.txt")));
#endif
    ASSERT_NE(nullptr, recorder.Find(Path("sub/deeper/c.txt")));
    EXPECT_EQ(CApr::FILETYPE_DIR, recorder.Find(Path("sub/deeper"))->eType);
    EXPECT_EQ(3, recorder.Find(Path("a.txt"))->nSize);

    // A root that ends with "/" is not joined with a second one.
    Recorder slashed;
    EXPECT_TRUE(slashed.Walk(Root() + "/"));
    EXPECT_EQ(expected, slashed.Paths());
}

#if !defined(_WIN32)  // symbolic links (see SetUp)
TEST_F(CAprFolderWalkTest, FollowedLinksComeAsTheirTargetsAndEachFolderIsWalkedOnce) {
    // A link back to the root makes a loop when links are followed.
    ASSERT_EQ(0, symlink(Root().c_str(), Path("sub/deeper/up").c_str()));
    Recorder recorder;
    EXPECT_TRUE(recorder.Walk(Root(), true));
    const Seen* pToSub = recorder.Find(Path("link_to_sub"));
    const Seen* pToFile = recorder.Find(Path("link_to_file"));
    const Seen* pDangling = recorder.Find(Path("dangling"));
    // sub is walked once, under whichever path reached it first.
    const bool bThroughSub = recorder.Find(Path("sub/b.txt")) != nullptr;
    const bool bThroughLink = recorder.Find(Path("link_to_sub/b.txt")) != nullptr;
    EXPECT_NE(bThroughSub, bThroughLink);
    const std::string sub = Path(bThroughSub ? "sub" : "link_to_sub");
    const Seen* pUp = recorder.Find(sub + "/deeper/up");
    ASSERT_TRUE(pToSub != nullptr && pToFile != nullptr && pDangling != nullptr && pUp != nullptr);
    EXPECT_EQ(CApr::FILETYPE_DIR, pToSub->eType);
    EXPECT_EQ("link_to_sub", pToSub->name);
    EXPECT_EQ(CApr::FILETYPE_REG, pToFile->eType);
    EXPECT_EQ(3, pToFile->nSize);
    EXPECT_EQ(CApr::FILETYPE_LNK, pDangling->eType);
    EXPECT_EQ(CApr::FILETYPE_DIR, pUp->eType);
    // The root is not entered again through the loop.
    EXPECT_EQ(nullptr, recorder.Find(sub + "/deeper/up/a.txt"));
    const std::vector<std::string> paths = recorder.Paths();
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size()) << "an entry came twice";
}
#endif

TEST_F(CAprFolderWalkTest, CallbackAnsweringFalseEndsTheWalkAtOnce) {
    Recorder recorder;
    recorder.nStopAfter = 3;
    EXPECT_FALSE(recorder.Walk(Root()));
    EXPECT_EQ(3u, recorder.seen.size());
}

TEST_F(CAprFolderWalkTest, FolderThatCannotBeListedIsReportedAndSkipped) {
    std::vector<std::string> expected;
    ExpectedOrder(Root(), expected);
    // The second folder opened, the first subfolder walked, is refused.
    const std::string firstSubfolder = [&] {
        for (const std::string& path : expected) {
            if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
                return path;
            }
        }
        return std::string();
    }();
    ASSERT_FALSE(firstSubfolder.empty());
    fault::Options second;
    second.nSkip = 1;
    for (bool bGoOn : {true, false}) {
        SCOPED_TRACE(bGoOn ? "going on" : "ending");
        Recorder recorder;
        recorder.bGoOnAfterError = bGoOn;
        {
            fault::Scoped refused("apr_dir_open", APR_EACCES, second);
            EXPECT_FALSE(recorder.Walk(Root()));
        }
        EXPECT_EQ((std::map<std::string, apr_status_t>{{firstSubfolder, APR_EACCES}}), recorder.errors);
        // Its entry came and nothing below it; going on, everything else
        // came too; ending, the walk ended there, after the root's entries.
        EXPECT_NE(nullptr, recorder.Find(firstSubfolder));
        const std::string below = firstSubfolder + "/";
        size_t nOutside = 0;
        size_t nInRoot = 0;
        for (const std::string& path : expected) {
            if (path.compare(0, below.size(), below) == 0) {
                EXPECT_EQ(nullptr, recorder.Find(path)) << path;
            } else {
                ++nOutside;
            }
            nInRoot += std::filesystem::path(path).parent_path() == Root() ? 1 : 0;
        }
        EXPECT_EQ(bGoOn ? nOutside : nInRoot, recorder.seen.size());
    }
    // Without onError the walk goes on and answers false.
    Recorder quiet;
    {
        fault::Scoped refused("apr_dir_open", APR_EACCES, second);
        EXPECT_FALSE(quiet.Walk(Root(), false, false));
    }
    EXPECT_TRUE(quiet.errors.empty());
    EXPECT_NE(nullptr, quiet.Find(Path("a.txt")));
}

TEST_F(CAprFolderWalkTest, ListingThatBreaksOffAndMissingRootAreReported) {
    Recorder broken;
    {
        // The root's third read fails: what was read of it comes, then the
        // error, then its subfolders' trees all the same.
        fault::Options third;
        third.nSkip = 2;
        fault::Scoped failing("apr_dir_read", APR_EGENERAL, third);
        EXPECT_FALSE(broken.Walk(Root()));
    }
    EXPECT_EQ((std::map<std::string, apr_status_t>{{Root(), APR_EGENERAL}}), broken.errors);

    Recorder missing;
    EXPECT_FALSE(missing.Walk(Path("missing")));
    EXPECT_TRUE(missing.seen.empty());
    ASSERT_EQ(1u, missing.errors.size());
    EXPECT_EQ(Path("missing"), missing.errors.begin()->first);
    EXPECT_TRUE(APR_STATUS_IS_ENOENT(missing.errors.begin()->second)) << missing.errors.begin()->second;

    AssertRecorder asserts;
    EXPECT_FALSE(CAprFolder::Walk(nullptr, [](const std::string&, const CAprFile&) { return true; }));
    EXPECT_EQ(std::vector<std::string>{"pszRoot"}, AssertRecorder::Expressions());
}

// A deep tree is walked without recursion, one folder open at a time.
TEST_F(CAprFolderWalkTest, DeepTreeIsWalkedToItsBottom) {
    std::string path = Path("other");
    for (int i = 0; i < 300; ++i) {
        path += "/d";
    }
    std::filesystem::create_directories(path);
    WriteFile(path + "/bottom", "x");
    Recorder recorder;
    EXPECT_TRUE(recorder.Walk(Path("other")));
    EXPECT_EQ(301u, recorder.seen.size());
    EXPECT_EQ(path + "/bottom", recorder.seen.back().path);
}

TEST_F(CAprFolderWalkTest, WhatTheCallbackThrowsLeavesTheWalk) {
    EXPECT_THROW(
        CAprFolder::Walk(Root().c_str(),
                         [](const std::string&, const CAprFile&) -> bool { throw std::runtime_error("stop"); }),
        std::runtime_error);
    // The folders are closed: walking again works.
    Recorder recorder;
    EXPECT_TRUE(recorder.Walk(Root()));
}
