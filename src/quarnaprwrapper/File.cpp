// File-system entries and folder listing.

#include <cstring>

#include "Internal.h"
#include "Platform.h"

namespace {

const size_t kNameBufferSize = 260;

// What the listing asks of every entry.
const apr_int32_t kListingWanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME;

// True when both paths reach one existing file: the same name, another
// spelling of it, or a link to it.
bool IsSameFile(const char* pszFirst, const char* pszSecond, apr_pool_t* pPool) {
    apr_finfo_t first;
    apr_finfo_t second;
    return apr_stat(&first, pszFirst, APR_FINFO_IDENT, pPool) == APR_SUCCESS &&
           apr_stat(&second, pszSecond, APR_FINFO_IDENT, pPool) == APR_SUCCESS && first.device == second.device &&
           first.inode == second.inode;
}

}  // namespace

// ---- CAprFile ----

CAprFile::CAprFile() : m_eType(CApr::FILETYPE_UKNFILE), m_nSize(0), m_nTime(0), m_szFilename() {}

CAprFile::CAprFile(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime)
    : m_eType(CApr::FILETYPE_UKNFILE), m_nSize(0), m_nTime(0), m_szFilename() {
    Set(pszFilename, eType, nSize, nTime);
}

CAprFile::~CAprFile() = default;

void CAprFile::Set(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime) {
    QUARNAPR_ASSERT(pszFilename);
    if (pszFilename != nullptr) {
        std::strncpy(m_szFilename, pszFilename, kNameBufferSize - 1);
    } else {
        m_szFilename[0] = '\0';
    }
    m_szFilename[kNameBufferSize - 1] = '\0';
    m_eType = eType;
    m_nSize = nSize;
    m_nTime = nTime;
}

bool CAprFile::Init(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == '\0' || GetPool() == nullptr) {
        return false;
    }
    apr_finfo_t info;
    if (apr_stat(&info, pszPath, APR_FINFO_MIN, GetPool()) != APR_SUCCESS) {
        return false;
    }
    // Only the modification time is kept of the three times APR reports.
    Set(info.fname, static_cast<CApr::CAprFileType_t>(info.filetype), info.size, info.mtime);
    return true;
}

bool CAprFile::CopyTo(const char* pszTo) const {
    if (m_szFilename[0] == '\0' || GetPool() == nullptr) {
        return false;
    }
    // The copy truncates its destination before it reads the source, so a
    // copy onto the source itself would leave it empty.
    if (pszTo != nullptr && IsSameFile(m_szFilename, pszTo, GetPool())) {
        return false;
    }
    return apr_file_copy(m_szFilename, pszTo, APR_FPROT_FILE_SOURCE_PERMS, GetPool()) == APR_SUCCESS;
}

std::string CAprFile::Filename() const {
    return std::string(m_szFilename);
}

void CAprFile::Filename(char* pBuf, apr_uint64_t nBufSize) const {
    const size_t n = nBufSize < kNameBufferSize ? static_cast<size_t>(nBufSize) : kNameBufferSize;
    if (n == 0 || pBuf == nullptr) {
        return;
    }
    std::strncpy(pBuf, m_szFilename, n);
    pBuf[n - 1] = '\0';
}

// ---- CAprFolder ----

CAprFolder::CAprFolder(const char* pszFolder) : m_pszFolder(nullptr), m_pDir(nullptr) {
    QUARNAPR_ASSERT(pszFolder);
    if (pszFolder == nullptr) {
        return;
    }
    const size_t nLength = std::strlen(pszFolder);
    m_pszFolder = new char[nLength + 1];
    std::memcpy(m_pszFolder, pszFolder, nLength + 1);
    // The directory lives in the folder's sub-pool, which closes it when it
    // goes; a folder that cannot be opened simply lists nothing.
    apr_pool_t* pPool = GetPool();
    if (quarnapr_detail::CreateInPool(pPool, [&] { return apr_dir_open(&m_pDir, m_pszFolder, pPool); }) !=
        APR_SUCCESS) {
        m_pDir = nullptr;
        delete[] m_pszFolder;
        m_pszFolder = nullptr;
        return;
    }
    quarnapr_detail::PoolLink::To(*this, pPool);
}

CAprFolder::~CAprFolder() {
    delete[] m_pszFolder;
    m_pszFolder = nullptr;
}

// The directory was closed with its pool.
void CAprFolder::_ForgetAprObjects() {
    m_pDir = nullptr;
}

const CAprFile* CAprFolder::FindFirst() {
    if (m_pDir == nullptr) {
        return nullptr;
    }
    if (apr_dir_rewind(m_pDir) != APR_SUCCESS) {
        return nullptr;
    }
    return Read();
}

const CAprFile* CAprFolder::FindNext() {
    return Read();
}

const CAprFile* CAprFolder::Read() {
    if (m_pDir == nullptr) {
        return nullptr;
    }
    apr_finfo_t info{};
    const apr_status_t nStatus = apr_dir_read(&info, kListingWanted, m_pDir);
    // APR_INCOMPLETE: the entry was read, but not every field could be had
    // (for instance it went away before its stat). It is still delivered,
    // with the fields that APR marked valid.
    if (nStatus != APR_SUCCESS && nStatus != APR_INCOMPLETE) {
        return nullptr;
    }
    const bool bType = (info.valid & APR_FINFO_TYPE) != 0;
    const bool bSize = (info.valid & APR_FINFO_SIZE) != 0;
    const bool bTime = (info.valid & APR_FINFO_MTIME) != 0;
    m_File.Set(info.name != nullptr ? info.name : "",
               bType ? static_cast<CApr::CAprFileType_t>(info.filetype) : CApr::FILETYPE_UKNFILE, bSize ? info.size : 0,
               bTime ? info.mtime : 0);
    return &m_File;
}

bool CAprFolder::IsPathExist(const char* pszPath) {
    return quarnapr_platform::PathExists(pszPath);
}

bool CAprFolder::CreateFolder(const char* pszPath, apr_uint16_t /*nMode*/) {
    return quarnapr_platform::MakeFolder(pszPath);
}
