// A tree checksummer: walks a folder tree, hashes every regular file (read
// whole through a file stream) on a pool of ready-made workers, checks each
// large file with a child process, and prints one combined checksum with the
// counts. The same
// sum is then computed by the standard library alone; the program fails when
// the two differ.
//
//   quarnapr_tree_checksum [folder [large-file bytes]]

#include <QuarnAprWrapper.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

const std::uint64_t kFnvOffset = 14695981039346656037ULL;
const std::uint64_t kFnvPrime = 1099511628211ULL;

// 64-bit FNV-1a over nSize bytes, continuing from nHash.
std::uint64_t Fnv1a(const void* pData, size_t nSize, std::uint64_t nHash = kFnvOffset) {
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    for (size_t i = 0; i < nSize; ++i) {
        nHash = (nHash ^ p[i]) * kFnvPrime;
    }
    return nHash;
}

struct FileSum {
    std::string path;  // relative to the root
    std::uint64_t nHash = 0;
    bool bRead = false;
};

// The combined checksum: each readable file's relative path and hash, in
// the order of the paths.
std::uint64_t Combine(std::vector<FileSum> sums) {
    std::sort(sums.begin(), sums.end(), [](const FileSum& a, const FileSum& b) { return a.path < b.path; });
    std::uint64_t nHash = kFnvOffset;
    for (const FileSum& sum : sums) {
        if (sum.bRead) {
            nHash = Fnv1a(sum.path.data(), sum.path.size() + 1, nHash);
            nHash = Fnv1a(&sum.nHash, sizeof sum.nHash, nHash);
        }
    }
    return nHash;
}

// The regular files under root, relative to it, through the library's walk;
// a folder that cannot be listed is counted.
void ListTree(const std::string& root, std::vector<std::string>& files, int& nUnlisted) {
    const size_t nPrefix = !root.empty() && root.back() == '/' ? root.size() : root.size() + 1;
    CAprFolder::Walk(
        root.c_str(),
        [&](const std::string& path, const CAprFile& entry) {
            if (entry.IsReg()) {
                files.push_back(path.substr(nPrefix));
            }
            return true;
        },
        false,
        [&](const std::string&, apr_status_t) {
            ++nUnlisted;
            return true;
        });
}

// The same sums by the standard library alone.
std::vector<FileSum> StdSums(const std::string& root) {
    std::vector<FileSum> sums;
    std::error_code error;
    namespace fs = std::filesystem;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        if (it->symlink_status(error).type() != fs::file_type::regular) {
            continue;
        }
        FileSum sum;
        sum.path = fs::relative(it->path(), root, error).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        if (in) {
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            sum.bRead = !in.bad();
            sum.nHash = Fnv1a(bytes.data(), bytes.size());
        }
        sums.push_back(sum);
    }
    return sums;
}

// What the jobs report, under the mutex; the last one sets the event.
struct Results {
    CAprThreadMutex mutex;
    CAutoResetEvent allDone;
    std::vector<FileSum> sums;
    size_t nDone = 0;
    int nUnreadable = 0;
    int nChecked = 0;        // large files checked by a child process
    int nCheckFailures = 0;  // children that failed or were ended by a signal
};

const char kChecker[] = "/usr/bin/cksum";

// Whether the checker can be run; Windows has none, so there no file is
// checked by a child.
bool CheckerExists() {
#if defined(_WIN32)
    return false;
#else
    return ::access(kChecker, X_OK) == 0;
#endif
}

// Hashes one file read whole through a file stream; a large one is also read by a
// child process when the checker exists. Catches everything: a job must
// not throw.
void HashFile(const std::string& root, size_t nIndex, size_t nLarge, Results& results) {
    const std::string full = root + "/" + results.sums[nIndex].path;
    std::uint64_t nHash = 0;
    bool bRead = false;
    size_t nSize = 0;
    try {
        std::string bytes;
        bRead = CAprFileStream::ReadAll(full.c_str(), bytes);
        nSize = bytes.size();
        nHash = Fnv1a(bytes.data(), nSize);
    } catch (const std::exception&) {
    }
    int nChecked = 0;
    int nCheckFailures = 0;
    if (bRead && nSize > nLarge && CheckerExists()) {
        try {
            const char* apszArgs[] = {"sh", "-c", "exec /usr/bin/cksum \"$1\" >/dev/null", "sh", full.c_str(), nullptr};
            CAprProcess child("/bin/sh", apszArgs, nullptr);
            const bool bOk = child.Start() && child.Join() && !child.Signaled() && child.ExitCode() == 0;
            nChecked = 1;
            nCheckFailures = bOk ? 0 : 1;
        } catch (const std::exception&) {
            nChecked = 1;
            nCheckFailures = 1;
        }
    }
    CAprMutexLock lock(results.mutex);
    if (!lock.Locked()) {
        std::fprintf(stderr, "the results' lock failed\n");
        std::abort();
    }
    results.sums[nIndex].nHash = nHash;
    results.sums[nIndex].bRead = bRead;
    results.nUnreadable += bRead ? 0 : 1;
    results.nChecked += nChecked;
    results.nCheckFailures += nCheckFailures;
    if (++results.nDone == results.sums.size()) {
        results.allDone.SetEvent();
    }
}

int Checksum(const std::string& root, size_t nLarge) {
    std::vector<std::string> files;
    int nUnlisted = 0;
    ListTree(root, files, nUnlisted);

    Results results;
    for (const std::string& path : files) {
        results.sums.push_back(FileSum{path, 0, false});
    }
    CAprCondition exitCond;
    CAprFunctionThread worker(exitCond);
    CAprThreadsPool pool(4, exitCond, &worker);
    for (size_t i = 0; i < files.size(); ++i) {
        auto* pWorker = static_cast<CAprFunctionThread*>(pool.GetIdleThread(60000));
        if (pWorker == nullptr ||
            !pWorker->Start([&root, i, nLarge, &results] { HashFile(root, i, nLarge, results); })) {
            std::fprintf(stderr, "no worker took the job for %s\n", files[i].c_str());
            return 1;
        }
    }
    if (!files.empty() && !results.allDone.Timedwait(600000)) {
        std::fprintf(stderr, "the jobs did not end\n");
        return 1;
    }
    pool.WaitIdle();
    pool.Exit();

    const std::uint64_t nSum = Combine(results.sums);
    const std::uint64_t nStdSum = Combine(StdSums(root));
    std::printf("checksum %016" PRIx64 "\n", nSum);
    std::printf("files %zu, unreadable %d, unlisted folders %d, large files checked %d (failed %d)\n", files.size(),
                results.nUnreadable, nUnlisted, results.nChecked, results.nCheckFailures);
    if (nSum != nStdSum) {
        std::fprintf(stderr, "the standard library's sum differs: %016" PRIx64 "\n", nStdSum);
        return 1;
    }
    std::printf("the standard library's sum agrees\n");
    return results.nCheckFailures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string root = argc > 1 ? argv[1] : ".";
    const size_t nLarge = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32 * 1024;
    return Checksum(root, nLarge);
}
