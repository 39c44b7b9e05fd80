// Memory-mapped files.

#include <new>
#include <vector>

#include "Internal.h"

CAprMmap::CAprMmap(const char* pFilename, size_t nSize) : m_pMmap(nullptr), m_pData(nullptr), m_nSize(nSize) {
    QUARNAPR_ASSERT(pFilename);
    quarnapr_detail::RunStartupGuard();
    if (pFilename == nullptr) {
        throw CInitError(0);
    }
    // A failure leaves the sub-pool to go with the base part, which releases
    // whatever the failed mapping left in it.
    quarnapr_detail::CreateInPoolOrThrow<CInitError>(GetPool(), [&] { return FileMapping(pFilename); });
}

CAprMmap::~CAprMmap() {
    if (m_pMmap != nullptr) {
        apr_mmap_delete(m_pMmap);
    }
    m_pMmap = nullptr;
    m_pData = nullptr;
}

// The map went with its pool.
void CAprMmap::_ForgetAprObjects() {
    m_pMmap = nullptr;
    m_pData = nullptr;
    m_nSize = 0;
}

apr_status_t CAprMmap::FileMapping(const char* pFilename) {
    QUARNAPR_ASSERT(pFilename);
    if (pFilename == nullptr) {
        return APR_EINVAL;
    }
    apr_pool_t* pPool = GetPool();
    // A derived class may map again after the sub-pool has gone.
    if (pPool == nullptr) {
        return APR_ENOPOOL;
    }
    apr_file_t* pFile = nullptr;
    apr_status_t nStatus =
        apr_file_open(&pFile, pFilename, APR_FOPEN_READ | APR_FOPEN_WRITE, APR_FPROT_OS_DEFAULT, pPool);
    if (nStatus != APR_SUCCESS) {
        // Only a new file is created and zero-filled: an existing file that
        // would not open for reading and writing is never overwritten, and
        // is reported with the status of that first open.
        const apr_status_t nOpenStatus = nStatus;
        nStatus = apr_file_open(&pFile, pFilename, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL,
                                APR_FPROT_OS_DEFAULT, pPool);
        if (nStatus != APR_SUCCESS) {
            return APR_STATUS_IS_EEXIST(nStatus) ? nOpenStatus : nStatus;
        }
        Prepare(pFile);
    }

    // The mapping never reaches beyond the file, so its length must be known.
    apr_finfo_t info;
    nStatus = apr_file_info_get(&info, APR_FINFO_SIZE, pFile);
    if (nStatus != APR_SUCCESS) {
        apr_file_close(pFile);
        return nStatus;
    }
    if (static_cast<apr_uint64_t>(info.size) < m_nSize) {
        m_nSize = static_cast<size_t>(info.size);
    }

    apr_mmap_t* pMmap = nullptr;
    nStatus = apr_mmap_create(&pMmap, pFile, 0, m_nSize, APR_MMAP_READ | APR_MMAP_WRITE, pPool);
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
    std::vector<char> zeros;
    // A length that no block can hold is a shortage of memory like any other.
    if (m_nSize > zeros.max_size()) {
        throw std::bad_alloc();
    }
    zeros.resize(m_nSize);
    apr_size_t nWritten = zeros.size();
    // What reached the file is what the size query finds afterwards.
    apr_file_write(pFile, zeros.data(), &nWritten);
}
