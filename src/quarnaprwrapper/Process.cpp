// The child process.

#include "Internal.h"
#include "Platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

// What the setters record for the start, and the object's ends of the pipes
// of the child started.
struct CAprProcess::Settings {
    std::string strFolder;
    bool bFolder = false;
    StreamMode aeMode[3] = {STREAM_INHERIT, STREAM_INHERIT, STREAM_INHERIT};
    std::string astrPath[3];
    quarnapr_platform::Handle_t anPipe[3] = {quarnapr_platform::kNoHandle, quarnapr_platform::kNoHandle,
                                             quarnapr_platform::kNoHandle};
};

namespace {

// The standard streams' numbers.
const int kStdin = 0;
const int kStdout = 1;
const int kStderr = 2;

// "<name>: <APR's text> (APR status <n>)" in a buffer of CAprError's size
// (its text is cut at 127 characters): the name gives way, so the text that
// CAprError makes for the status stays whole.
struct NamedText {
    NamedText(apr_status_t nStatus, const char* pszName) : szText() {
        const CAprError plain(nStatus);
        const int nRoom = static_cast<int>(sizeof szText) - 1 - static_cast<int>(std::strlen(plain.what())) - 2;
        std::snprintf(szText, sizeof szText, "%.*s: %s", nRoom > 0 ? nRoom : 0, pszName, plain.what());
    }
    char szText[128];
};

// Releases the first nCount entries and the array.
void FreeVector(char** ppszVector, size_t nCount) {
    for (size_t i = 0; i < nCount; ++i) {
        delete[] ppszVector[i];
    }
    delete[] ppszVector;
}

// An own copy of the first nCount entries with a null entry after them. The
// array starts zeroed, so a copy cut short by std::bad_alloc is released up to
// its first null entry.
char** CopyVector(const char* const* ppszVector, size_t nCount) {
    char** ppszCopy = new char*[nCount + 1]();
    size_t i = 0;
    try {
        for (; i < nCount; ++i) {
            ppszCopy[i] = quarnapr_detail::CopyText(ppszVector[i]);
        }
    } catch (...) {
        FreeVector(ppszCopy, i);
        throw;
    }
    return ppszCopy;
}

// Closes the child's handles of setup (after the start, whatever its
// outcome), and with bParentToo the parent's ends as well.
void CloseChildSetup(quarnapr_platform::ChildSetup& setup, bool bParentToo) {
    for (int i = kStdin; i <= kStderr; ++i) {
        quarnapr_platform::CloseStreamHandle(setup.anChild[i]);
        if (bParentToo) {
            quarnapr_platform::CloseStreamHandle(setup.anParent[i]);
        }
    }
    quarnapr_platform::CloseStreamHandle(setup.nFolder);
}

}  // namespace

CAprProcess::CInitError::CInitError(apr_status_t nStatus, const char* pszName)
    : CAprError(nStatus, NamedText(nStatus, pszName).szText), m_nStatus(nStatus) {}

CAprProcess::CAprProcess(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv)
    : CAprRunnable(0),
      m_Proc(),
      m_pProcAttr(nullptr),
      m_pszProgram(nullptr),
      m_ppszArgs(nullptr),
      m_ppszEnv(nullptr),
      m_bChild(false),
      m_bSignaled(false),
      m_pSettings(nullptr) {
    m_Proc.pid = -1;
    // The destructor does not run for a constructor that throws.
    try {
        InitParam(pszProgram, ppszArgs, ppszEnv);
        quarnapr_detail::CreateInPoolOrThrow<CInitError>(*this, [this] {
            apr_status_t nStatus = apr_procattr_create(&m_pProcAttr, GetPool());
            if (nStatus == APR_SUCCESS) {
                nStatus = quarnapr_platform::PrepareProcessAttributes(m_pProcAttr);
            }
            if (nStatus != APR_SUCCESS) {
                m_pProcAttr = nullptr;
            }
            return nStatus;
        });
    } catch (...) {
        DestroyParam();
        throw;
    }
}

CAprProcess::~CAprProcess() {
    if (m_pSettings != nullptr) {
        for (quarnapr_platform::Handle_t& nPipe : m_pSettings->anPipe) {
            quarnapr_platform::CloseStreamHandle(nPipe);
        }
        delete m_pSettings;
    }
    DestroyParam();
}

bool CAprProcess::StartRunning(bool bDetach) {
    if (m_pProcAttr == nullptr || GetPool() == nullptr || m_nState != 0 || m_pszProgram == nullptr) {
        return false;
    }
    // The handles the settings ask for; a failure closes those opened so far.
    quarnapr_platform::ChildSetup setup;
    if (m_pSettings != nullptr) {
        const char* pszFailed = nullptr;
        apr_status_t nStatus = APR_SUCCESS;
        if (m_pSettings->bFolder) {
            nStatus = quarnapr_platform::OpenChildFolder(setup, m_pSettings->strFolder.c_str());
            pszFailed = m_pSettings->strFolder.c_str();
        }
        for (int i = kStdin; i <= kStderr && nStatus == APR_SUCCESS; ++i) {
            const StreamMode eMode = m_pSettings->aeMode[i];
            nStatus = quarnapr_platform::OpenChildStream(setup, i, eMode, m_pSettings->astrPath[i].c_str());
            // A file is named by its path; a pipe or the null device by the
            // program that was to have it.
            pszFailed =
                eMode == STREAM_FILE || eMode == STREAM_APPEND ? m_pSettings->astrPath[i].c_str() : m_pszProgram;
        }
        if (nStatus != APR_SUCCESS) {
            CloseChildSetup(setup, true);
            throw CInitError(nStatus, pszFailed);
        }
    }
    const char* const* ppszEnv = m_ppszEnv != nullptr ? m_ppszEnv : quarnapr_platform::InheritedEnvironment();
    apr_status_t nStatus = APR_SUCCESS;
    {
        std::shared_lock<std::shared_mutex> gate(quarnapr_detail::SpawnGate());
        nStatus =
            quarnapr_platform::SpawnProcess(m_Proc, m_pszProgram, m_ppszArgs, ppszEnv, setup, m_pProcAttr, GetPool());
    }
    CloseChildSetup(setup, nStatus != APR_SUCCESS);
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus, m_pszProgram);
    }
    if (m_pSettings != nullptr) {
        std::copy(setup.anParent, setup.anParent + 3, m_pSettings->anPipe);
    }
    m_bChild = true;
    m_nState = bDetach ? 2 : 1;
    return true;
}

void CAprProcess::Run() {}

apr_status_t CAprProcess::_Wait(apr_wait_how_e eHow) {
    int nExitCode = 0;
    apr_exit_why_e eWhy = APR_PROC_EXIT;
    const apr_status_t nStatus = apr_proc_wait(&m_Proc, &nExitCode, &eWhy, eHow);
    if (nStatus == APR_CHILD_DONE) {
        m_bSignaled = APR_PROC_CHECK_SIGNALED(eWhy);
        m_nExitCode = nExitCode;
        m_bChild = false;
        m_nState = 2;
    }
    return nStatus;
}

// APR's wait on POSIX asks for stopped children too (WUNTRACED) and answers
// APR_EGENERAL for a child that stopped: that child has not ended, so the
// wait goes on. Each stop is reported once, so the next wait blocks until
// the child changes again.
bool CAprProcess::Join() {
    // Without a child the record names no process: a wait on it could reap
    // some other child of the caller.
    if (!m_bChild) {
        return false;
    }
    apr_status_t nStatus = APR_EGENERAL;
    while (nStatus == APR_EGENERAL) {
        nStatus = _Wait(APR_WAIT);
    }
    return nStatus == APR_CHILD_DONE;
}

// Looks without blocking, then waits for the end on the platform's own terms
// until the time is up, and looks again; stops are passed over as in Join().
bool CAprProcess::Join(unsigned long ulMilliseconds) {
    if (!m_bChild) {
        return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(quarnapr_detail::MillisToInterval(ulMilliseconds));
    for (;;) {
        const apr_status_t nStatus = _Wait(APR_NOWAIT);
        if (nStatus != APR_CHILD_NOTDONE && nStatus != APR_EGENERAL) {
            return nStatus == APR_CHILD_DONE;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return false;
        }
        // Rounded up, so that the last wait reaches the deadline.
        const auto nLeftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        quarnapr_platform::AwaitChildEnd(m_Proc, static_cast<unsigned long>(nLeftMs));
    }
}

bool CAprProcess::Signaled() const {
    return m_bSignaled;
}

pid_t CAprProcess::Pid() const {
    return m_Proc.pid;
}

bool CAprProcess::Kill(int nSignal) {
    return m_bChild && quarnapr_platform::SignalChild(m_Proc, nSignal) == APR_SUCCESS;
}

CAprProcess::Settings& CAprProcess::_Settings() {
    if (m_pSettings == nullptr) {
        m_pSettings = new Settings;
    }
    return *m_pSettings;
}

bool CAprProcess::SetWorkingFolder(const char* pszFolder) {
    if (m_nState != 0) {
        return false;
    }
    Settings& settings = _Settings();
    settings.strFolder = pszFolder != nullptr ? pszFolder : "";
    settings.bFolder = pszFolder != nullptr;
    return true;
}

bool CAprProcess::_SetStream(int nStream, StreamMode eMode, const char* pszPath) {
    const bool bNeedsPath = eMode == STREAM_FILE || eMode == STREAM_APPEND;
    const bool bKnown = eMode >= STREAM_INHERIT && eMode <= STREAM_PIPE;
    if (m_nState != 0 || !bKnown || (bNeedsPath && pszPath == nullptr) ||
        (eMode == STREAM_APPEND && nStream == kStdin)) {
        return false;
    }
    Settings& settings = _Settings();
    settings.astrPath[nStream] = bNeedsPath ? pszPath : "";
    settings.aeMode[nStream] = eMode;
    return true;
}

bool CAprProcess::SetStdin(StreamMode eMode, const char* pszPath) {
    return _SetStream(kStdin, eMode, pszPath);
}

bool CAprProcess::SetStdout(StreamMode eMode, const char* pszPath) {
    return _SetStream(kStdout, eMode, pszPath);
}

bool CAprProcess::SetStderr(StreamMode eMode, const char* pszPath) {
    return _SetStream(kStderr, eMode, pszPath);
}

bool CAprProcess::_ReadPipe(int nStream, std::string& strOut) {
    if (m_pSettings == nullptr || m_pSettings->anPipe[nStream] == quarnapr_platform::kNoHandle) {
        return false;
    }
    const apr_status_t nStatus = quarnapr_platform::ReadToEnd(m_pSettings->anPipe[nStream], strOut);
    quarnapr_platform::CloseStreamHandle(m_pSettings->anPipe[nStream]);
    return nStatus == APR_SUCCESS;
}

bool CAprProcess::ReadOutput(std::string& strOut) {
    return _ReadPipe(kStdout, strOut);
}

bool CAprProcess::ReadError(std::string& strErr) {
    return _ReadPipe(kStderr, strErr);
}

bool CAprProcess::WriteInput(const void* pData, size_t nSize) {
    return m_pSettings != nullptr && m_pSettings->anPipe[kStdin] != quarnapr_platform::kNoHandle &&
           quarnapr_platform::WriteAll(m_pSettings->anPipe[kStdin], pData, nSize) == APR_SUCCESS;
}

bool CAprProcess::CloseInput() {
    if (m_pSettings == nullptr || m_pSettings->anPipe[kStdin] == quarnapr_platform::kNoHandle) {
        return false;
    }
    quarnapr_platform::CloseStreamHandle(m_pSettings->anPipe[kStdin]);
    return true;
}

size_t CAprProcess::PtrPtrSize(const char* const* ppszVector) {
    size_t nCount = 0;
    while (ppszVector[nCount] != nullptr) {
        ++nCount;
    }
    return nCount;
}

void CAprProcess::InitParam(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv) {
    if (pszProgram != nullptr) {
        m_pszProgram = quarnapr_detail::CopyText(pszProgram);
    }
    if (ppszArgs != nullptr) {
        m_ppszArgs = CopyVector(ppszArgs, PtrPtrSize(ppszArgs));
    }
    if (ppszEnv != nullptr) {
        m_ppszEnv = CopyVector(ppszEnv, PtrPtrSize(ppszEnv));
    }
}

void CAprProcess::DestroyParam() {
    delete[] m_pszProgram;
    m_pszProgram = nullptr;
    for (char** ppszVector : {m_ppszArgs, m_ppszEnv}) {
        if (ppszVector != nullptr) {
            FreeVector(ppszVector, PtrPtrSize(ppszVector));
        }
    }
    m_ppszArgs = nullptr;
    m_ppszEnv = nullptr;
}
