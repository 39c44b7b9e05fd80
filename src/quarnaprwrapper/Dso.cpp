// Dynamically loaded libraries.

#include <new>

#include "Internal.h"

namespace {

// The states of a CAprDso; the life runs one way, named to loaded to unloaded.
const int kStateEmpty = 0;
const int kStateNamed = 1;
const int kStateLoaded = 2;
const int kStateUnloaded = 3;

// The loader's message is obtained through a buffer of this size.
const size_t kErrorBufferSize = 1024;

// The library's initialisers run inside the system loader, which holds its
// lock meanwhile and cannot be left by an exception: one that unwound
// through it would leave the lock held, and every later load, unload or
// symbol look-up on another thread would block for ever. So an exception
// from an initialiser ends the process here, at once, through
// std::terminate.
apr_status_t LoadWithoutUnwinding(apr_dso_handle_t** phDso, const char* pszFilename, apr_pool_t* pPool) noexcept {
    return apr_dso_load(phDso, pszFilename, pPool);
}

}  // namespace

CAprDso::CAprDso(const char* pszFilename, bool bLoad) : m_pszFilename(nullptr), m_nState(kStateEmpty) {
    Init(pszFilename);
    if (bLoad) {
        Load();
    }
}

CAprDso::~CAprDso() {
    // The object ends here whatever the outcome; a library that refused to
    // unload is released with the sub-pool.
    if (_State() == kStateLoaded) {
        (void)apr_dso_unload(m_hDso.Get());
    }
    m_nState = kStateUnloaded;
    Destroy();
}

int CAprDso::_State() {
    if (m_nState == kStateLoaded && m_hDso.Get() == nullptr) {
        m_nState = kStateUnloaded;
    }
    return m_nState;
}

void CAprDso::Init(const char* pszFilename) {
    if (m_nState != kStateEmpty) {
        return;
    }
    QUARNAPR_ASSERT(pszFilename);
    if (pszFilename != nullptr) {
        m_pszFilename = quarnapr_detail::CopyText(pszFilename);
    }
    m_nState = kStateNamed;
}

void CAprDso::Destroy() {
    if (m_nState != kStateUnloaded) {
        return;
    }
    delete[] m_pszFilename;
    m_pszFilename = nullptr;
    m_nState = kStateEmpty;
}

bool CAprDso::Load() {
    if (_State() == kStateLoaded) {
        return true;
    }
    // An object named without a name is never loaded: APR would open the
    // program itself.
    if (m_nState != kStateNamed || m_pszFilename == nullptr) {
        return false;
    }
    // After a failed load too the handle names APR's record of the failure,
    // in the pool, and is kept for LastError.
    quarnapr_detail::Drop(m_hDso);
    const apr_status_t nStatus =
        quarnapr_detail::Make(m_hDso, GetPool(), [this](apr_dso_handle_t** phDso, apr_pool_t* pPool) {
            return LoadWithoutUnwinding(phDso, m_pszFilename, pPool);
        });
    if (nStatus == APR_ENOPOOL) {
        return false;
    }
    if (nStatus != APR_SUCCESS || m_hDso.Get() == nullptr) {
        _NoteLoaderMessage();
        return false;
    }
    // APR's own text for no failure on POSIX; APR on Windows would answer the
    // system's text for success instead. Short enough to need no allocation.
    m_strLastError = "No Error";
    m_nState = kStateLoaded;
    return true;
}

bool CAprDso::Unload() {
    const int nState = _State();
    if (nState == kStateUnloaded) {
        return true;
    }
    if (nState != kStateNamed && nState != kStateLoaded) {
        return false;
    }
    if (m_hDso.Get() != nullptr && apr_dso_unload(m_hDso.Get()) != APR_SUCCESS) {
        return false;
    }
    quarnapr_detail::Drop(m_hDso);
    m_nState = kStateUnloaded;
    return true;
}

bool CAprDso::Symbol(const char* pszSymbol, void*& pSymbol) {
    if (_State() != kStateLoaded || pszSymbol == nullptr) {
        return false;
    }
    apr_dso_handle_sym_t pFound = nullptr;
    if (apr_dso_sym(&pFound, m_hDso.Get(), pszSymbol) != APR_SUCCESS) {
        _NoteLoaderMessage();
        return false;
    }
    pSymbol = pFound;
    return true;
}

std::string CAprDso::LastError() const {
    return m_strLastError;
}

// APR keeps the loader's message as a pointer into the loader's own storage,
// which the next loader call on the thread may free; the text is copied here,
// through a buffer of this call, while it is still valid.
void CAprDso::_NoteLoaderMessage() {
    if (m_hDso.Get() == nullptr) {
        m_strLastError.clear();
        return;
    }
    char szBuffer[kErrorBufferSize];
    szBuffer[0] = '\0';
    const char* pszMessage = apr_dso_error(m_hDso.Get(), szBuffer, sizeof szBuffer);
    // APR fills the buffer, cut to fit, when it holds a message of the
    // loader, and otherwise answers a text of its own ("No Error"). Load and
    // Symbol throw nothing, so a message that finds no memory is left empty.
    try {
        m_strLastError = szBuffer[0] != '\0' ? szBuffer : (pszMessage != nullptr ? pszMessage : "");
    } catch (const std::bad_alloc&) {
        m_strLastError.clear();
    }
}
