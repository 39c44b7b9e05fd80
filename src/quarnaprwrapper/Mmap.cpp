// Memory-mapped files.

#include <apr_lib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "Internal.h"
#include "Platform.h"

namespace {

const apr_int32_t kReadWrite = APR_FOPEN_READ | APR_FOPEN_WRITE;

// A new file is filled with blocks of at most this many zero bytes.
const size_t kZeroBlockSize = 1 << 20;

// Temporary names taken in a row before the creation gives up.
const int kTemporaryAttempts = 16;

std::atomic<apr_uint32_t> g_nTemporaryCount{0};

// A fresh temporary name in the folder of pszFilename. The count makes the
// names of this process differ, the clock those of processes started apart;
// a name that exists all the same is refused by the exclusive creation and
// another one is taken.
std::string TemporaryName(const char* pszFilename) {
    const apr_uint32_t nCount = g_nTemporaryCount.fetch_add(1, std::memory_order_relaxed);
    const apr_uint32_t nClock = static_cast<apr_uint32_t>(apr_time_now());
    char szSuffix[32];
    std::snprintf(szSuffix, sizeof szSuffix, ".quarnapr-map-%08x",
                  static_cast<unsigned>(nClock * 2654435761u + nCount));
    return std::string(pszFilename, apr_filepath_name_get(pszFilename)) + szSuffix;
}

// Writes nSize zero bytes to pFile at its current position. One write may
// take fewer bytes than asked (a single system call writes at most about
// 2 GiB, a nearly full disk what it still holds), so the writes go on until
// all are written or one fails; answers 0 or that write's status. Throws
// std::bad_alloc when the block of zeros cannot be had.
apr_status_t WriteZeros(apr_file_t* pFile, size_t nSize) {
    const std::vector<char> zeros(std::min(nSize, kZeroBlockSize));
    for (size_t nLeft = nSize; nLeft > 0;) {
        apr_size_t nWritten = std::min(nLeft, zeros.size());
        const apr_status_t nStatus = apr_file_write(pFile, zeros.data(), &nWritten);
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
        // A write that makes no progress would never end the loop.
        if (nWritten == 0) {
            return APR_EGENERAL;
        }
        nLeft -= std::min(nLeft, static_cast<size_t>(nWritten));
    }
    return APR_SUCCESS;
}

// Creates pszName, which must not exist, and fills it with nSize zero bytes,
// answering it open for reading and writing in pFile; a file that cannot be
// filled is removed again.
apr_status_t MakeFilled(apr_file_t*& pFile, const char* pszName, size_t nSize, apr_pool_t* pPool) {
    apr_status_t nStatus =
        apr_file_open(&pFile, pszName, kReadWrite | APR_FOPEN_CREATE | APR_FOPEN_EXCL, APR_FPROT_OS_DEFAULT, pPool);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    try {
        nStatus = WriteZeros(pFile, nSize);
    } catch (...) {
        apr_file_close(pFile);
        pFile = nullptr;
        apr_file_remove(pszName, pPool);
        throw;
    }
    if (nStatus != APR_SUCCESS) {
        apr_file_close(pFile);
        pFile = nullptr;
        apr_file_remove(pszName, pPool);
    }
    return nStatus;
}

// Makes the missing file pszFilename with nSize zero bytes and answers it in
// pFile, open for reading and writing. The file is filled under a temporary
// name and then linked under its own, so nobody finds it under that name
// before it is complete; when another creator links first, its file is the
// one opened.
apr_status_t MakeNewFile(apr_file_t*& pFile, const char* pszFilename, size_t nSize, apr_pool_t* pPool) {
    // Nothing of length 0 can be mapped, so nothing is made.
    if (nSize == 0) {
        return APR_EINVAL;
    }
    // No file reaches beyond the largest offset, and no block of zeros could
    // fill one that far: a shortage like any other, found before anything is
    // made.
    if (static_cast<apr_uint64_t>(nSize) > static_cast<apr_uint64_t>(std::numeric_limits<apr_off_t>::max())) {
        throw std::bad_alloc();
    }
    std::string temporary;
    apr_status_t nStatus = APR_SUCCESS;
    for (int nAttempt = 0; nAttempt < kTemporaryAttempts; ++nAttempt) {
        temporary = TemporaryName(pszFilename);
        nStatus = MakeFilled(pFile, temporary.c_str(), nSize, pPool);
        if (!APR_STATUS_IS_EEXIST(nStatus)) {
            break;
        }
    }
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    apr_file_close(pFile);
    pFile = nullptr;
    nStatus = apr_file_link(temporary.c_str(), pszFilename);
    apr_file_remove(temporary.c_str(), pPool);
    if (nStatus != APR_SUCCESS && !APR_STATUS_IS_EEXIST(nStatus)) {
        // A file system without hard links: the file is made in place, where
        // another creator at the same moment may find it short.
        nStatus = MakeFilled(pFile, pszFilename, nSize, pPool);
        if (!APR_STATUS_IS_EEXIST(nStatus)) {
            return nStatus;
        }
    }
    // The name holds a complete file now, this one or another creator's.
    return apr_file_open(&pFile, pszFilename, kReadWrite, APR_FPROT_OS_DEFAULT, pPool);
}

// Opens pszFilename for mapping in eMode into pFile: for reading only, or
// for reading and writing, making a missing file of nSize zero bytes.
apr_status_t OpenForMapping(apr_file_t*& pFile, const char* pszFilename, CAprMmap::Mode eMode, size_t nSize,
                            apr_pool_t* pPool) {
    if (eMode == CAprMmap::MODE_READONLY) {
        return apr_file_open(&pFile, pszFilename, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pPool);
    }
    const apr_status_t nStatus = apr_file_open(&pFile, pszFilename, kReadWrite, APR_FPROT_OS_DEFAULT, pPool);
    // Only a missing file is made: an existing file that would not open for
    // reading and writing is never overwritten, and is reported with the
    // status of that open.
    if (!APR_STATUS_IS_ENOENT(nStatus)) {
        return nStatus;
    }
    return MakeNewFile(pFile, pszFilename, nSize, pPool);
}

// What a read-only mapping refuses to map: a folder (with the status that the
// read-write open answers) and whatever else is not a regular file.
apr_status_t CheckReadOnlyType(apr_filetype_e eType) {
    if (eType == APR_REG) {
        return APR_SUCCESS;
    }
    return eType == APR_DIR ? quarnapr_platform::FolderOpenStatus() : APR_EINVAL;
}

}  // namespace

CAprMmap::CAprMmap(const char* pFilename, size_t nSize) : CAprMmap(pFilename, nSize, MODE_READWRITE) {}

CAprMmap::CAprMmap(const char* pFilename, size_t nSize, Mode eMode)
    : m_pMmap(nullptr), m_pData(nullptr), m_nSize(nSize) {
    QUARNAPR_ASSERT(pFilename);
    quarnapr_detail::RunStartupGuard();
    if (pFilename == nullptr) {
        throw CInitError(0);
    }
    // A failure leaves the sub-pool to go with the base part, which releases
    // whatever the failed mapping left in it; the map made before a later
    // step failed is unlinked first, for this object never comes to exist.
    quarnapr_detail::CreateInPoolOrThrow<CInitError>(GetPool(), [&] {
        const apr_status_t nStatus = FileMapping(pFilename, eMode);
        if (nStatus != APR_SUCCESS) {
            quarnapr_detail::PoolLink::Drop(this);
        }
        return nStatus;
    });
}

CAprMmap::~CAprMmap() {
    quarnapr_detail::PoolLink::Drop(this);
    if (m_pMmap != nullptr) {
        apr_mmap_delete(m_pMmap);
    }
    m_pMmap = nullptr;
    m_pData = nullptr;
}

// The map went with its pool.
void quarnapr_detail::Access::Clear(CAprMmap& object) {
    object.m_pMmap = nullptr;
    object.m_pData = nullptr;
    object.m_nSize = 0;
}

apr_status_t CAprMmap::FileMapping(const char* pFilename) {
    return FileMapping(pFilename, MODE_READWRITE);
}

apr_status_t CAprMmap::FileMapping(const char* pFilename, Mode eMode) {
    QUARNAPR_ASSERT(pFilename);
    if (pFilename == nullptr) {
        return APR_EINVAL;
    }
    if (eMode != MODE_READWRITE && eMode != MODE_READONLY) {
        quarnapr_detail::ReportAssert("eMode is MODE_READWRITE or MODE_READONLY", __FILE__, __LINE__);
        return APR_EINVAL;
    }
    const bool bReadOnly = eMode == MODE_READONLY;
    apr_pool_t* pPool = GetPool();
    // A derived class may map again after the sub-pool has gone.
    if (pPool == nullptr) {
        return APR_ENOPOOL;
    }
    apr_file_t* pFile = nullptr;
    apr_status_t nStatus = OpenForMapping(pFile, pFilename, eMode, m_nSize, pPool);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }

    // The mapping never reaches beyond the file, so its length must be known.
    apr_finfo_t info;
    nStatus = apr_file_info_get(&info, APR_FINFO_SIZE | APR_FINFO_TYPE, pFile);
    if (nStatus == APR_SUCCESS && bReadOnly) {
        nStatus = CheckReadOnlyType(info.filetype);
    }
    if (nStatus != APR_SUCCESS) {
        apr_file_close(pFile);
        return nStatus;
    }
    if (static_cast<apr_uint64_t>(info.size) < m_nSize) {
        m_nSize = static_cast<size_t>(info.size);
    }
    // Nothing to map is an empty region for a reader; APR refuses a map of
    // length 0.
    if (bReadOnly && m_nSize == 0) {
        apr_file_close(pFile);
        m_pMmap = nullptr;
        m_pData = nullptr;
        return APR_SUCCESS;
    }

    apr_mmap_t* pMmap = nullptr;
    const apr_int32_t nMapFlags = bReadOnly ? APR_MMAP_READ : APR_MMAP_READ | APR_MMAP_WRITE;
    nStatus = apr_mmap_create(&pMmap, pFile, 0, m_nSize, nMapFlags, pPool);
    // The map stays valid without the file.
    apr_file_close(pFile);
    if (nStatus != APR_SUCCESS) {
        m_pData = nullptr;
        m_nSize = 0;
        m_pMmap = nullptr;
        return nStatus;
    }
    m_pMmap = pMmap;
    quarnapr_detail::PoolLink::To(*this, pPool);
    void* pData = nullptr;
    nStatus = apr_mmap_offset(&pData, m_pMmap, 0);
    m_pData = nStatus == APR_SUCCESS ? pData : nullptr;
    return nStatus;
}

void CAprMmap::Prepare(apr_file_t* pFile) const {
    // The mapping steps take the status of a failed write; this form reports
    // none.
    WriteZeros(pFile, m_nSize);
}
