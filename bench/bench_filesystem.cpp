// The file-system classes against the raw APR calls beneath them and the
// standard library: an entry filled from the file system against apr_stat,
// and a folder listing against apr_dir_open and apr_dir_read.

#include "BenchSupport.h"

#include <filesystem>
#include <string>
#include <system_error>

static void BM_RawStat(benchmark::State& state) {
    const std::string path = bench::Folder().File();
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
    const std::string path = bench::Folder().File();
    CAprFile file;
    for (auto _ : state) {
        benchmark::DoNotOptimize(file.Init(path.c_str()));
    }
}
BENCHMARK(BM_FileInit);

static void BM_StdStat(benchmark::State& state) {
    const std::filesystem::path path = bench::Folder().File();
    for (auto _ : state) {
        std::error_code error;
        benchmark::DoNotOptimize(std::filesystem::status(path, error));
    }
}
BENCHMARK(BM_StdStat);

// The APR work of one listing as the library does it: the folder opened in a
// kept pool, which the next listing clears (closing the directory and giving
// back the names that APR copied into it), and every entry read.
static void BM_RawDirListing(benchmark::State& state) {
    bench::RawPool listing;
    const std::string path = bench::Folder().Path();
    const apr_int32_t nWanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME;
    for (auto _ : state) {
        apr_pool_clear(listing.pPool);
        apr_dir_t* pDir = nullptr;
        int nEntries = 0;
        if (apr_dir_open(&pDir, path.c_str(), listing.pPool) == APR_SUCCESS) {
            apr_finfo_t info;
            while (apr_dir_read(&info, nWanted, pDir) == APR_SUCCESS) {
                ++nEntries;
            }
        }
        benchmark::DoNotOptimize(nEntries);
    }
}
BENCHMARK(BM_RawDirListing);

static void BM_FolderListing(benchmark::State& state) {
    CAprFolder folder(bench::Folder().Path().c_str());
    for (auto _ : state) {
        int nEntries = 0;
        for (const CAprFile* p = folder.FindFirst(); p != nullptr; p = folder.FindNext()) {
            ++nEntries;
        }
        benchmark::DoNotOptimize(nEntries);
    }
}
BENCHMARK(BM_FolderListing);

// The same facts per entry as the library's listing: name, kind, size and
// modification time.
static void BM_StdDirListing(benchmark::State& state) {
    const std::filesystem::path path = bench::Folder().Path();
    for (auto _ : state) {
        int nEntries = 0;
        std::error_code error;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(path, error)) {
            benchmark::DoNotOptimize(entry.path().filename().c_str());
            benchmark::DoNotOptimize(entry.is_directory(error));
            benchmark::DoNotOptimize(entry.file_size(error));
            benchmark::DoNotOptimize(entry.last_write_time(error));
            ++nEntries;
        }
        benchmark::DoNotOptimize(nEntries);
    }
}
BENCHMARK(BM_StdDirListing);
