// Memory-mapped files.

#include <algorithm>
#include <cerrno>
#include <vector>

#include "Internal.h"
#include "NewFile.h"
#include "Platform.h"

namespace {

const apr_int32_t kReadWrite = APR_FOPEN_READ | APR_FOPEN_WRITE;

// A new file is filled with blocks of at most this many zero bytes.
const size_t kZeroBlockSize = 1 << 20;

// The start of the temporary names of new files.
const char* const kTemporaryTag = ".quarnapr-map-";

// Writes nSize zero bytes to pFile at its current position (see WriteAll);
// answers 0 or the failed write's status. Throws std::bad_alloc when the
// block of zeros cannot be had.
apr_status_t WriteZeros(apr_file_t* pFile, size_t nSize) {
    const std::vector<char> zeros(std::min(nSize, kZeroBlockSize));
    for (size_t nLeft = nSize; nLeft > 0;) {
        const size_t nBlock = std::min(nLeft, zeros.size());
        const apr_status_t nStatus = quarnapr_detail::WriteAll(pFile, zeros.data(), nBlock);
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
        nLeft -= nBlock;
    }
    return APR_SUCCESS;
}

// Creates pszName, which must not exist, and fills it with nSize zero bytes,
// answering it open for reading and writing in pFile; a file that cannot be
// filled is removed again.
apr_status_t MakeFilledInPlace(apr_file_t*& pFile, const char* pszName, size_t nSize, apr_pool_t* pPool) {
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
// pFile, open for reading and writing. A length that could never be made or
// mapped is refused before anything is written. The file is filled without
// a name, or under a temporary one, and then linked under its own, so nobody
// finds it under that name before it is complete; when another creator
// links first, its file is the one opened.
apr_status_t MakeNewFile(apr_file_t*& pFile, const char* pszFilename, size_t nSize, apr_pool_t* pPool) {
    // Nothing of length 0 can be mapped, so nothing is made.
    if (nSize == 0) {
        return APR_EINVAL;
    }
    apr_status_t nStatus = quarnapr_platform::CheckNewFileLength(quarnapr_detail::FolderOf(pszFilename).c_str(), nSize);
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    quarnapr_detail::CNewFile file(kTemporaryTag, pPool);
    nStatus = file.Create(pszFilename, APR_FPROT_OS_DEFAULT);
    if (nStatus == APR_SUCCESS) {
        nStatus = WriteZeros(file.File(), nSize);
    }
    if (nStatus != APR_SUCCESS) {
        return nStatus;
    }
    nStatus = file.LinkAs(pszFilename);
    if (nStatus == APR_SUCCESS) {
        pFile = file.Release();
        return APR_SUCCESS;
    }
    file.Discard();
    if (!APR_STATUS_IS_EEXIST(nStatus)) {
        // A file system without hard links: the file is made in place, where
        // another creator at the same moment may find it short.
        nStatus = MakeFilledInPlace(pFile, pszFilename, nSize, pPool);
        if (!APR_STATUS_IS_EEXIST(nStatus)) {
            return nStatus;
        }
    }
    // The name holds a complete file now, another creator's.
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

CAprMmap::CAprMmap(const char* pFilename, size_t nSize, Mode eMode) : m_pData(nullptr), m_nSize(nSize) {
    QUARNAPR_ASSERT(pFilename);
    if (pFilename == nullptr) {
        quarnapr_detail::RunStartupGuard();
        throw CInitError(0);
    }
    // A failure leaves the sub-pool to go with the base part, which releases
    // whatever the failed mapping left in it.
    quarnapr_detail::CreateInPoolOrThrow<CInitError>(*this, [&] { return FileMapping(pFilename, eMode); });
}

CAprMmap::~CAprMmap() {
    quarnapr_detail::Release(m_pMmap, true, &apr_mmap_delete);
    m_pData = nullptr;
}

// The data and the length belong to the map, and go with it.
void* CAprMmap::GetData() const {
    return m_pMmap.Get() != nullptr ? m_pData : nullptr;
}

void* CAprMmap::operator()() const {
    return GetData();
}

size_t CAprMmap::GetSize() const {
    return m_pMmap.Get() != nullptr ? m_nSize : 0;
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
        m_pData = nullptr;
        return APR_SUCCESS;
    }

    const apr_int32_t nMapFlags = bReadOnly ? APR_MMAP_READ : APR_MMAP_READ | APR_MMAP_WRITE;
    nStatus = quarnapr_detail::Make(m_pMmap, pPool, [&](apr_mmap_t** ppMmap, apr_pool_t* pMapPool) {
        return apr_mmap_create(ppMmap, pFile, 0, m_nSize, nMapFlags, pMapPool);
    });
    // The map stays valid without the file.
    apr_file_close(pFile);
    if (nStatus != APR_SUCCESS) {
        m_pData = nullptr;
        m_nSize = 0;
        return nStatus;
    }
    void* pData = nullptr;
    nStatus = apr_mmap_offset(&pData, m_pMmap.Get(), 0);
    m_pData = nStatus == APR_SUCCESS ? pData : nullptr;
    return nStatus;
}

void CAprMmap::Prepare(apr_file_t* pFile) const {
    // The mapping steps take the status of a failed write; this form reports
    // none.
    WriteZeros(pFile, m_nSize);
}
