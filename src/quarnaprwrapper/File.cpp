// File-system entries and folder listing.

#include <cstring>
#include <memory>
#include <new>

#include "Internal.h"
#include "NewFile.h"
#include "Platform.h"

namespace {

const size_t kNameBufferSize = 260;

// What the listing asks of every entry.
const apr_int32_t kListingWanted = APR_FINFO_NAME | APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME;

// The listing's status for what apr_dir_read answered: its end is told apart
// from a folder that does not exist.
apr_status_t ReadStatus(apr_status_t nStatus) {
    return APR_STATUS_IS_ENOENT(nStatus) ? APR_EOF : nStatus;
}

// True when a name fits the entry's buffer with its terminator.
bool FitsNameBuffer(const char* pszName) {
    return std::strlen(pszName) < kNameBufferSize;
}

// True when both paths reach one existing file: the same name, another
// spelling of it, or a link to it.
bool IsSameFile(const apr_finfo_t& first, const char* pszSecond, apr_pool_t* pPool) {
    apr_finfo_t second;
    return apr_stat(&second, pszSecond, APR_FINFO_IDENT, pPool) == APR_SUCCESS && first.device == second.device &&
           first.inode == second.inode;
}

// The start of the temporary names of copies.
const char* const kCopyTag = ".quarnapr-copy-";

// A copy moves at most this many bytes per read and write.
const size_t kCopyBlockSize = 1 << 16;

// True when a copy may replace whatever pszTo names: nothing, a regular file
// or a symbolic link (replaced itself, never followed). A folder, a device, a
// FIFO or a socket is refused, as is a name that cannot be asked about.
bool IsReplaceable(const char* pszTo, apr_pool_t* pPool) {
    apr_finfo_t entry;
    const apr_status_t nStatus = apr_stat(&entry, pszTo, APR_FINFO_LINK | APR_FINFO_TYPE, pPool);
    if (APR_STATUS_IS_ENOENT(nStatus)) {
        return true;
    }
    return nStatus == APR_SUCCESS && (entry.filetype == APR_REG || entry.filetype == APR_LNK);
}

// Copies what is left of pFrom to pTo; answers 0 or the failed step's status.
apr_status_t CopyContents(apr_file_t* pFrom, apr_file_t* pTo) {
    const std::unique_ptr<char[]> pBlock(new (std::nothrow) char[kCopyBlockSize]);
    if (!pBlock) {
        return APR_ENOMEM;
    }
    for (;;) {
        apr_size_t nRead = kCopyBlockSize;
        const apr_status_t nStatus = apr_file_read(pFrom, pBlock.get(), &nRead);
        if (APR_STATUS_IS_EOF(nStatus)) {
            return APR_SUCCESS;
        }
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
        const apr_status_t nWritten = quarnapr_detail::WriteAll(pTo, pBlock.get(), nRead);
        if (nWritten != APR_SUCCESS) {
            return nWritten;
        }
    }
}

// Copies a regular file, working in pPool. What would make the copy fail is
// ruled out before anything is made: a source that is no regular file (a
// folder opens for reading but cannot be read, a device or a FIFO may never
// end) or cannot be opened for reading, a destination that is the source
// itself, or one that is neither missing, a regular file nor a link. The copy
// is then written, its mode set and its data synced in a new file of the
// destination's folder, which is renamed over the destination once it is
// complete; a copy that fails on the way removes that file again.
bool CopyRegularFile(const char* pszFrom, const char* pszTo, apr_pool_t* pPool) {
    apr_finfo_t source;
    if (apr_stat(&source, pszFrom, APR_FINFO_TYPE | APR_FINFO_IDENT, pPool) != APR_SUCCESS ||
        source.filetype != APR_REG || IsSameFile(source, pszTo, pPool) || !IsReplaceable(pszTo, pPool)) {
        return false;
    }
    apr_file_t* pFrom = nullptr;
    if (apr_file_open(&pFrom, pszFrom, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, pPool) != APR_SUCCESS) {
        return false;
    }
    quarnapr_detail::CNewFile copy(kCopyTag, pPool);
    // Nobody else may open the copy before its mode is set.
    const bool bCopied = copy.Create(pszTo, APR_FPROT_UREAD | APR_FPROT_UWRITE) == APR_SUCCESS &&
                         CopyContents(pFrom, copy.File()) == APR_SUCCESS &&
                         quarnapr_platform::CopyPermissions(pFrom, copy.File()) == APR_SUCCESS &&
                         apr_file_datasync(copy.File()) == APR_SUCCESS && copy.RenameOver(pszTo) == APR_SUCCESS;
    copy.Discard();
    apr_file_close(pFrom);
    return bCopied;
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
    const char* pszName = pszFilename != nullptr ? pszFilename : "";
    // A cut name could name another file, so a name that does not fit is
    // refused as a whole.
    if (!FitsNameBuffer(pszName)) {
        quarnapr_detail::ReportAssert("strlen(pszFilename) < 260", __FILE__, __LINE__);
        return;
    }
    std::memcpy(m_szFilename, pszName, std::strlen(pszName) + 1);
    m_eType = eType;
    m_nSize = nSize;
    m_nTime = nTime;
}

bool CAprFile::Init(const char* pszPath) {
    if (pszPath == nullptr || pszPath[0] == '\0' || !FitsNameBuffer(pszPath) || GetPool() == nullptr) {
        return false;
    }
    apr_finfo_t info;
    if (apr_stat(&info, pszPath, APR_FINFO_MIN, GetPool()) != APR_SUCCESS) {
        return false;
    }
    // Only the modification time is kept of the three times APR reports. The
    // name is the path given, which fits.
    Set(info.fname, static_cast<CApr::CAprFileType_t>(info.filetype), info.size, info.mtime);
    return true;
}

bool CAprFile::CopyTo(const char* pszTo) const {
    if (m_szFilename[0] == '\0' || pszTo == nullptr || GetPool() == nullptr) {
        return false;
    }
    // Several threads may copy from one entry at once, and one APR pool is not
    // safe for that, so each copy works in a pool of its own and releases it
    // at the end (which also keeps repeated copies from piling up). Making and
    // destroying a child pool is safe while other threads do the same on one
    // parent: every pool of the library draws on APR's global allocator,
    // which has a mutex, and APR links and unlinks a child under the mutex of
    // its parent's allocator.
    apr_pool_t* pPool = nullptr;
    if (apr_pool_create(&pPool, GetPool()) != APR_SUCCESS) {
        return false;
    }
    // The names of the copy's new file take memory of their own; without it
    // the copy fails like any other.
    bool bCopied = false;
    try {
        bCopied = CopyRegularFile(m_szFilename, pszTo, pPool);
    } catch (const std::bad_alloc&) {
        bCopied = false;
    }
    apr_pool_destroy(pPool);
    return bCopied;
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

CAprFolder::CAprFolder(const char* pszFolder) : m_pszFolder(nullptr), m_pDir(nullptr), m_nStatus(APR_EINVAL) {
    QUARNAPR_ASSERT(pszFolder);
    // A null path lists nothing; LastStatus answers APR_EINVAL.
    if (pszFolder == nullptr) {
        return;
    }
    // The directory and what APR allocates while reading it live in a pool
    // of the listing's own, a child of the folder's sub-pool that goes with it
    // and closes the directory then; a folder that cannot be opened simply
    // lists nothing. Without its sub-pool - gone with the library while the
    // pool part was built - the folder lists nothing either; LastStatus then
    // answers APR_ENOPOOL.
    m_nStatus = quarnapr_detail::Make(m_pListPool, GetPool(), [](apr_pool_t** ppPool, apr_pool_t* pParent) {
        return apr_pool_create(ppPool, pParent);
    });
    if (m_nStatus == APR_SUCCESS) {
        m_nStatus =
            quarnapr_platform::ListingOpenStatus(apr_dir_open(&m_pDir, pszFolder, m_pListPool.Get()), pszFolder);
    }
    if (m_nStatus != APR_SUCCESS) {
        m_pDir = nullptr;
        quarnapr_detail::Drop(m_pListPool);
        return;
    }
    m_pszFolder = quarnapr_detail::CopyText(pszFolder);
}

// The listing's pool goes with the sub-pool.
CAprFolder::~CAprFolder() {
    quarnapr_detail::Drop(m_pListPool);
    delete[] m_pszFolder;
    m_pszFolder = nullptr;
}

const CAprFile* CAprFolder::FindFirst() {
    // Without the listing's pool - gone with the sub-pool - the folder cannot
    // be listed anew.
    apr_pool_t* pListPool = m_pListPool.Get();
    if (m_pszFolder == nullptr || pListPool == nullptr) {
        return nullptr;
    }
    // APR copies every name it reads into the directory's pool, so the last
    // listing's pool is cleared, closing its directory, and the folder opened
    // anew: repeated listings keep memory flat.
    apr_pool_clear(pListPool);
    m_nStatus = quarnapr_platform::ListingOpenStatus(apr_dir_open(&m_pDir, m_pszFolder, pListPool), m_pszFolder);
    if (m_nStatus != APR_SUCCESS) {
        m_pDir = nullptr;
        return nullptr;
    }
    return Read();
}

const CAprFile* CAprFolder::FindNext() {
    return Read();
}

apr_status_t CAprFolder::LastStatus() const {
    return GetPool() != nullptr ? m_nStatus : APR_ENOPOOL;
}

const CAprFile* CAprFolder::Read() {
    if (m_pDir == nullptr || m_pListPool.Get() == nullptr) {
        return nullptr;
    }
    apr_finfo_t info{};
    const apr_status_t nStatus = apr_dir_read(&info, kListingWanted, m_pDir);
    m_nStatus = ReadStatus(nStatus);
    // APR_INCOMPLETE: the entry was read, but not every field could be had
    // (for instance it went away before its stat). It is still delivered,
    // with the fields that APR marked valid.
    if (nStatus != APR_SUCCESS && nStatus != APR_INCOMPLETE) {
        return nullptr;
    }
    const bool bType = (info.valid & APR_FINFO_TYPE) != 0;
    const bool bSize = (info.valid & APR_FINFO_SIZE) != 0;
    const bool bTime = (info.valid & APR_FINFO_MTIME) != 0;
    const CApr::CAprFileType_t eType =
        bType ? static_cast<CApr::CAprFileType_t>(info.filetype) : CApr::FILETYPE_UKNFILE;
    const apr_int64_t nSize = bSize ? info.size : 0;
    const apr_time_t nTime = bTime ? info.mtime : 0;
    // A name that does not fit is not cut into another one: the entry comes
    // without a name.
    const char* pszName = info.name != nullptr && FitsNameBuffer(info.name) ? info.name : "";
    m_File.Set(pszName, eType, nSize, nTime);
    return &m_File;
}

bool CAprFolder::IsPathExist(const char* pszPath) {
    return quarnapr_platform::PathExists(pszPath);
}

bool CAprFolder::CreateFolder(const char* pszPath, apr_uint16_t /*nMode*/) {
    return quarnapr_platform::MakeFolder(pszPath);
}
