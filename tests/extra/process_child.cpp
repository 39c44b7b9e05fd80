// The child program of the process tests, for POSIX and Windows alike. It
// uses nothing of the library and, on Windows, no runtime DLL, so that a copy
// of it runs from any folder and with any environment. It runs the steps
// that its arguments after the first name, in order; when the environment
// variable QUARNAPR_CHILD is set, the one step that it holds instead, so that
// the child can be started with any argument vector, an empty one included:
//
//   args=<file>   writes its argument count and then each argument, one per
//                 line, into <file>;
//   exit=<n>      exits with n at once;
//   cat           copies its stdin to its stdout until stdin ends;
//   out=<text>    writes text to its stdout;
//   err=<text>    writes text to its stderr;
//   zeros=<n>     writes n zero bytes to its stdout;
//   cwd           writes its working folder and a newline to its stdout;
//   env=<name>    writes the value of that variable to its stdout, or
//                 "unset";
//   pid           writes its process id and a newline to its stdout.
//
// Its standard streams are binary on Windows too. Once the steps are done it
// exits with 0; with 2 when a step failed or is unknown.

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

bool Write(std::FILE* pStream, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), pStream) == text.size() && std::fflush(pStream) == 0;
}

bool WriteArguments(const char* pszFile, int argc, char** argv) {
    std::FILE* pOut = std::fopen(pszFile, "w");
    if (pOut == nullptr) {
        return false;
    }
    std::fprintf(pOut, "%d\n", argc);
    for (int i = 0; i < argc; ++i) {
        std::fprintf(pOut, "%s\n", argv[i]);
    }
    return std::fclose(pOut) == 0;
}

bool Cat() {
    char aBuffer[16384];
    size_t nRead = 0;
    while ((nRead = std::fread(aBuffer, 1, sizeof aBuffer, stdin)) > 0) {
        if (std::fwrite(aBuffer, 1, nRead, stdout) != nRead) {
            return false;
        }
    }
    return std::ferror(stdin) == 0 && std::fflush(stdout) == 0;
}

bool WorkingFolder() {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::current_path(error);
    return !error && Write(stdout, folder.string() + "\n");
}

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// Runs one step; answers false when it failed or is unknown.
bool Step(const std::string& step, int argc, char** argv) {
    const size_t nEquals = step.find('=');
    const std::string name = step.substr(0, nEquals);
    const std::string value = nEquals == std::string::npos ? std::string() : step.substr(nEquals + 1);
    if (name == "args") {
        return WriteArguments(value.c_str(), argc, argv);
    }
    if (name == "exit") {
        std::exit(std::atoi(value.c_str()));
    }
    if (name == "cat") {
        return Cat();
    }
    if (name == "out" || name == "err") {
        return Write(name == "out" ? stdout : stderr, value);
    }
    if (name == "zeros") {
        return Write(stdout, std::string(std::strtoul(value.c_str(), nullptr, 10), '\0'));
    }
    if (name == "cwd") {
        return WorkingFolder();
    }
    if (name == "env") {
        const char* pszValue = std::getenv(value.c_str());
        return Write(stdout, pszValue != nullptr ? pszValue : "unset");
    }
    if (name == "pid") {
        return Write(stdout, std::to_string(ProcessId()) + "\n");
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    if (const char* pszStep = std::getenv("QUARNAPR_CHILD")) {
        return Step(pszStep, argc, argv) ? 0 : 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (!Step(argv[i], argc, argv)) {
            return 2;
        }
    }
    return 0;
}
