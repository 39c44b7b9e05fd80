// The file-system classes against the raw APR calls beneath them and the
// standard library: an entry filled from the file system against apr_stat,
// a folder listing against apr_dir_open and apr_dir_read, and a small file
// read whole against a plain read and APR's file calls.

#include "BenchSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

// ---- A small file read whole into a std::string ----

// The plain read: open, fstat for the size, read until the end (a read that
// answers 0), close.
static void BM_RawPosixReadFile(benchmark::State& state) {
    const std::string path = bench::Folder().File();
    std::string out;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        fstat(fd, &st);
        out.resize(static_cast<size_t>(st.st_size) + 1);
        size_t nHave = 0;
        for (ssize_t n; (n = read(fd, &out[nHave], out.size() - nHave)) > 0;) {
            nHave += static_cast<size_t>(n);
        }
        out.resize(nHave);
        close(fd);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RawPosixReadFile);

// The same through APR's file calls, the file opened in a kept pool that is
// cleared after each read.
static void BM_RawAprFileReadAll(benchmark::State& state) {
    const std::string path = bench::Folder().File();
    bench::RawPool pool;
    std::string out;
    for (auto _ : state) {
        apr_file_t* pFile = nullptr;
        apr_file_open(&pFile, path.c_str(), APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pool.pPool);
        apr_finfo_t info;
        apr_file_info_get(&info, APR_FINFO_SIZE, pFile);
        out.resize(static_cast<size_t>(info.size) + 1);
        apr_size_t nRead = 0;
        apr_file_read_full(pFile, &out[0], out.size(), &nRead);
        out.resize(nRead);
        apr_file_close(pFile);
        apr_pool_clear(pool.pPool);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_RawAprFileReadAll);

static void BM_FileStreamReadAll(benchmark::State& state) {
    const std::string path = bench::Folder().File();
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CAprFileStream::ReadAll(path.c_str(), out));
    }
}
BENCHMARK(BM_FileStreamReadAll);

// What a reader of a file's bytes had before: the whole file mapped
// read-only and copied out.
static void BM_MmapReadAll(benchmark::State& state) {
    const std::string path = bench::Folder().File();
    std::string out;
    for (auto _ : state) {
        CAprMmap map(path.c_str(), static_cast<size_t>(-1), CAprMmap::MODE_READONLY);
        out.assign(static_cast<const char*>(map.GetData()), map.GetSize());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_MmapReadAll);

static void BM_StdIfstreamReadFile(benchmark::State& state) {
    const std::string path = bench::Folder().File();
    std::string out;
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_StdIfstreamReadFile);
