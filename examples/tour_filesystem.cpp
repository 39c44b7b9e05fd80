/*
 * Runs one guided pass over the file classes inside a scratch folder, printing what each step
 * gave. Later steps read what earlier ones left on disk, so the order matters: the map's file is
 * copied, the log is written before it is appended to, and the listing and walk see all of it.
 * Inner scopes end each writing object before its file is used again.
 */
#include <QuarnAprWrapper.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Tour.h"

// Maps a new file in a fresh folder, writes through the map, writes, appends
// and reads a file through a stream, lists the folder without its dots,
// walks the tree, copies the file, and loads the APR library itself to look
// up a function.
void TourFileSystem() {
    std::printf("== file system\n");
    // A fresh folder, named by a newly generated UUID.
    std::error_code error;
    const std::string folder =
        (std::filesystem::temp_directory_path(error) / ("quarnapr-tour-" + CAprUuid().GetString())).string();
    // The error test comes first: when the temporary path lookup fails, its path is empty, and
    // creating the folder would then target a relative name. An already existing folder also
    // answers false here.
    if (error || !std::filesystem::create_directory(folder, error)) {
        std::printf("no temporary folder, skipped\n");
        return;
    }
    const std::string mapped = folder + "/greeting.map";
    {
        CAprMmap map(mapped.c_str(), 64);
        // 19 is the length of the greeting without its terminator, well inside the 64 mapped
        // bytes.
        std::memcpy(map.GetData(), "hello, mapped world", 19);
        std::printf("mapped %zu zeroed bytes of a new file and wrote a greeting\n", map.GetSize());
    }

    CAprFile entry;
    if (entry.Init(mapped.c_str()) && entry.CopyTo((folder + "/copy.map").c_str())) {
        std::printf("the mapped file holds %lld bytes; copied it\n", static_cast<long long>(entry.Size()));
    }

    const std::string log = folder + "/log.txt";
    {
        CAprFileStream writer(log.c_str(), CAprFileStream::MODE_WRITE);
        writer.WriteAll("first line\n", 11);
    }
    {
        CAprFileStream appender(log.c_str(), CAprFileStream::MODE_APPEND);
        appender.WriteAll("second line\n", 12);
    }
    std::string text;
    if (CAprFileStream::ReadAll(log.c_str(), text)) {
        std::printf("wrote and appended %zu bytes, read back whole\n", text.size());
    }
    CAprFileStream reader(log.c_str(), CAprFileStream::MODE_READ);
    char aWord[6] = {};
    // The first line takes 11 bytes, offsets 0 to 10, so offset 11 is the "s" of "second". The six
    // bytes read fill aWord with no room for a terminator, hence the "%.6s" below.
    if (reader.Seek(11) == 11 && reader.Read(aWord, 6) == 6) {
        std::printf("read \"%.6s\" at offset 11 of %lld\n", aWord, static_cast<long long>(reader.Size()));
    }
    try {
        // The log already exists, so the constructor is expected to throw, and the catch prints
        // the reason.
        CAprFileStream again(log.c_str(), CAprFileStream::MODE_CREATE_EXCLUSIVE);
    } catch (const CAprFileStream::CInitError& e) {
        std::printf("exclusive creation of an existing file: %s\n", e.what());
    }

    CAprFolder listing(folder.c_str());
    listing.CreateFolder((folder + "/sub").c_str(), 0);
    // The unnamed stream is destroyed at the end of this statement, before the folder is listed.
    CAprFileStream((folder + "/sub/note.txt").c_str(), CAprFileStream::MODE_WRITE).WriteAll("note", 4);
    std::vector<std::string> lines;
    for (const CAprFile& entry : listing.Entries(true)) {
        lines.push_back(entry.Filename() +
                        (entry.IsDir() ? " (folder)" : " (" + std::to_string(entry.Size()) + " bytes)"));
    }
    // Directory order is not fixed, so sorting keeps the printed list stable.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) {
        std::printf("listed %s\n", line.c_str());
    }
    int nFiles = 0;
    apr_int64_t nBytes = 0;
    CAprFolder::Walk(folder.c_str(), [&](const std::string&, const CAprFile& entry) {
        // Folders add neither to the count nor to the bytes; the log gives 11 + 12 = 23 and the
        // note 4.
        nFiles += entry.IsReg() ? 1 : 0;
        nBytes += entry.IsReg() ? entry.Size() : 0;
        return true;
    });
    std::printf("walked the tree: %d files, %lld bytes\n", nFiles, static_cast<long long>(nBytes));

#if defined(_WIN32)
    CAprDso apr("libapr-1.dll", true);
#else
    CAprDso apr("libapr-1.so.0", true);
#endif
    void* pSymbol = nullptr;
    if (apr.Symbol("apr_version_string", pSymbol)) {
        using Fn = const char* (*)();
        // The address belongs to the loaded library, so it is called while apr is still alive.
        std::printf("loaded APR %s through CAprDso\n", reinterpret_cast<Fn>(pSymbol)());
    } else {
        std::printf("could not load the APR library (%s), skipped\n", apr.LastError().c_str());
    }

    std::filesystem::remove_all(folder, error);
}
