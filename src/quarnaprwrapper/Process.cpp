// The child process.

#include "Internal.h"
#include "Platform.h"

namespace {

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

}  // namespace

CAprProcess::CAprProcess(const char* pszProgram, const char* const* ppszArgs, const char* const* ppszEnv)
    : CAprRunnable(0),
      m_Proc(),
      m_pProcAttr(nullptr),
      m_pszProgram(nullptr),
      m_ppszArgs(nullptr),
      m_ppszEnv(nullptr),
      m_bChild(false),
      m_bSignaled(false) {
    // The destructor does not run for a constructor that throws.
    try {
        InitParam(pszProgram, ppszArgs, ppszEnv);
        quarnapr_detail::RunStartupGuard();
        quarnapr_detail::CreateInPoolOrThrow<CInitError>(GetPool(), [this] {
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
    DestroyParam();
}

bool CAprProcess::StartRunning(bool bDetach) {
    if (m_pProcAttr == nullptr || m_nState != 0 || m_pszProgram == nullptr) {
        return false;
    }
    const char* const* ppszEnv = m_ppszEnv != nullptr ? m_ppszEnv : quarnapr_platform::InheritedEnvironment();
    const apr_status_t nStatus =
        quarnapr_platform::SpawnProcess(m_Proc, m_pszProgram, m_ppszArgs, ppszEnv, m_pProcAttr, GetPool());
    if (nStatus != APR_SUCCESS) {
        throw CInitError(nStatus);
    }
    m_bChild = true;
    m_nState = bDetach ? 2 : 1;
    return true;
}

void CAprProcess::Run() {}

bool CAprProcess::Join() {
    // Without a child the record names no process: a wait on it could reap
    // some other child of the caller.
    if (!m_bChild) {
        return false;
    }
    int nExitCode = 0;
    apr_exit_why_e eWhy = APR_PROC_EXIT;
    if (apr_proc_wait(&m_Proc, &nExitCode, &eWhy, APR_WAIT) != APR_CHILD_DONE) {
        return false;
    }
    m_bSignaled = APR_PROC_CHECK_SIGNALED(eWhy);
    m_nExitCode = nExitCode;
    m_bChild = false;
    m_nState = 2;
    return true;
}

bool CAprProcess::Signaled() const {
    return m_bSignaled;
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
