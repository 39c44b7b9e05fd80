// The file-system classes against the raw APR calls beneath them: an entry
// filled from the file system against apr_stat, and a folder listing
// against apr_dir_read.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QuarnAprWrapper.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A temporary folder of 64 small files, removed at the end of the run.
class BenchFolder {
public:
    BenchFolder() {
        m_path = (std::filesystem::temp_directory_path() / "quarnapr-bench-XXXXXX").string();
        if (mkdtemp(&m_path[0]) == nullptr) {
            m_path.clear();
            return;
        }
        for (int i = 0; i < 64; ++i) {
            std::FILE* pFile = std::fopen((m_path + "/file" + std::to_string(i)).c_str(), "w");
            if (pFile != nullptr) {
                std::fputs("content", pFile);
                std::fclose(pFile);
            }
        }
    }
    ~BenchFolder() {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File() const { return m_path + "/file0"; }

private:
    std::string m_path;
};

const BenchFolder& Folder() {
    static const BenchFolder s_folder;
    return s_folder;
}

}  // namespace

static void BM_RawStat(benchmark::State& state) {
    const std::string path = Folder().File();
    apr_pool_t* pPool = nullptr;
    apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
    for (auto _ : state) {
        apr_finfo_t info;
        benchmark::DoNotOptimize(apr_stat(&info, path.c_str(), APR_FINFO_MIN, pPool));
    }
    apr_pool_destroy(pPool);
}
BENCHMARK(BM_RawStat);

static void BM_FileInit(benchmark::State& state) {
    const std::string path = Folder().File();
    CAprFile file;
    for (auto _ : state) {
        benchmark::DoNotOptimize(file.Init(path.c_str()));
    }
}
BENCHMARK(BM_FileInit);

static void BM_RawDirListing(benchmark::State& state) {
    apr_pool_t* pPool = nullptr;
    apr_pool_create_ex(&pPool, CApr::GetPool(), nullptr, nullptr);
    apr_dir_t* pDir = nullptr;
    apr_dir_open(&pDir, Folder().Path().c_str(), pPool);
    const apr_int32_t nWanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME;
    for (auto _ : state) {
        apr_dir_rewind(pDir);
        apr_finfo_t info;
        int nEntries = 0;
        while (apr_dir_read(&info, nWanted, pDir) == APR_SUCCESS) {
            ++nEntries;
        }
        benchmark::DoNotOptimize(nEntries);
    }
    apr_pool_destroy(pPool);
}
BENCHMARK(BM_RawDirListing);

static void BM_FolderListing(benchmark::State& state) {
    CAprFolder folder(Folder().Path().c_str());
    for (auto _ : state) {
        int nEntries = 0;
        for (const CAprFile* p = folder.FindFirst(); p != nullptr; p = folder.FindNext()) {
            ++nEntries;
        }
        benchmark::DoNotOptimize(nEntries);
    }
}
BENCHMARK(BM_FolderListing);
