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

CAprDso::CAprDso(const char* pszFilename, bool bLoad) : m_hDso(nullptr), m_pszFilename(nullptr), m_nState(kStateEmpty) {
    Init(pszFilename);
    if (bLoad) {
        Load();
    }
}

CAprDso::~CAprDso() {
    quarnapr_detail::PoolLink::Drop(this);
    if (m_nState == kStateLoaded && (m_hDso == nullptr || apr_dso_unload(m_hDso) == APR_SUCCESS)) {
        m_hDso = nullptr;
    }
    // The object ends here whatever the outcome; a library that refused to
    // unload is released with the sub-pool.
    m_nState = kStateUnloaded;
    Destroy();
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
    if (m_nState == kStateLoaded) {
        return true;
    }
    // An object named without a name is never loaded: APR would open the
    // program itself.
    if (m_nState != kStateNamed || m_pszFilename == nullptr) {
        return false;
    }
    apr_pool_t* pPool = GetPool();
    const apr_status_t nStatus =
        quarnapr_detail::CreateInPool(pPool, [&] { return LoadWithoutUnwinding(&m_hDso, m_pszFilename, pPool); });
    if (nStatus == APR_ENOPOOL) {
        return false;
    }
    // After a failed load too the handle names APR's record of the failure,
    // in the pool.
    if (m_hDso != nullptr) {
        quarnapr_detail::PoolLink::To(*this, pPool);
    }
    if (nStatus != APR_SUCCESS || m_hDso == nullptr) {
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
    if (m_nState == kStateUnloaded) {
        return true;
    }
    if (m_nState != kStateNamed && m_nState != kStateLoaded) {
        return false;
    }
    if (m_hDso != nullptr && apr_dso_unload(m_hDso) != APR_SUCCESS) {
        return false;
    }
    quarnapr_detail::PoolLink::Drop(this);
    m_hDso = nullptr;
    m_nState = kStateUnloaded;
    return true;
}

// The library was unloaded with its pool: the object is unloaded for good.
void quarnapr_detail::Access::Clear(CAprDso& object) {
    object.m_hDso = nullptr;
    if (object.m_nState == kStateLoaded) {
        object.m_nState = kStateUnloaded;
    }
}

bool CAprDso::Symbol(const char* pszSymbol, void*& pSymbol) {
    if (m_nState != kStateLoaded || m_hDso == nullptr || pszSymbol == nullptr) {
        return false;
    }
    apr_dso_handle_sym_t pFound = nullptr;
    if (apr_dso_sym(&pFound, m_hDso, pszSymbol) != APR_SUCCESS) {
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
    if (m_hDso == nullptr) {
        m_strLastError.clear();
        return;
    }
    char szBuffer[kErrorBufferSize];
    szBuffer[0] = '\0';
    const char* pszMessage = apr_dso_error(m_hDso, szBuffer, sizeof szBuffer);
    // APR fills the buffer, cut to fit, when it holds a message of the
    // loader, and otherwise answers a text of its own ("No Error"). Load and
    // Symbol throw nothing, so a message that finds no memory is left empty.
    try {
        m_strLastError = szBuffer[0] != '\0' ? szBuffer : (pszMessage != nullptr ? pszMessage : "");
    } catch (const std::bad_alloc&) {
        m_strLastError.clear();
    }
}
