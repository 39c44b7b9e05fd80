#include <QuarnAprWrapper.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Tour.h"

// Maps a new file in a fresh folder, writes through the map, lists the folder,
// copies the file, and loads the APR library itself to look up a function.
void TourFileSystem() {
    std::printf("== file system\n");
    // A fresh folder, named by a newly generated UUID.
    std::error_code error;
    const std::string folder =
        (std::filesystem::temp_directory_path(error) / ("quarnapr-tour-" + CAprUuid().GetString())).string();
    if (error || !std::filesystem::create_directory(folder, error)) {
        std::printf("no temporary folder, skipped\n");
        return;
    }
    const std::string mapped = folder + "/greeting.map";
    {
        CAprMmap map(mapped.c_str(), 64);
        std::memcpy(map.GetData(), "hello, mapped world", 19);
        std::printf("mapped %zu zeroed bytes of a new file and wrote a greeting\n", map.GetSize());
    }

    CAprFile entry;
    if (entry.Init(mapped.c_str()) && entry.CopyTo((folder + "/copy.map").c_str())) {
        std::printf("the mapped file holds %lld bytes; copied it\n", static_cast<long long>(entry.Size()));
    }

    CAprFolder listing(folder.c_str());
    listing.CreateFolder((folder + "/sub").c_str(), 0);
    std::vector<std::string> lines;
    for (const CAprFile* p = listing.FindFirst(); p != nullptr; p = listing.FindNext()) {
        if (p->Filename() != "." && p->Filename() != "..") {
            lines.push_back(p->Filename() + (p->IsDir() ? " (folder)" : " (" + std::to_string(p->Size()) + " bytes)"));
        }
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) {
        std::printf("listed %s\n", line.c_str());
    }

#if defined(_WIN32)
    CAprDso apr("libapr-1.dll", true);
#else
    CAprDso apr("libapr-1.so.0", true);
#endif
    void* pSymbol = nullptr;
    if (apr.Symbol("apr_version_string", pSymbol)) {
        using Fn = const char* (*)();
        std::printf("loaded APR %s through CAprDso\n", reinterpret_cast<Fn>(pSymbol)());
    } else {
        std::printf("could not load the APR library (%s), skipped\n", apr.LastError().c_str());
    }

    std::filesystem::remove_all(folder, error);
}
