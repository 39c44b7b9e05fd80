// New files that get their name only once they are complete.

#include "NewFile.h"

#include <apr_lib.h>
#include <apr_time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "Platform.h"

namespace {

const apr_int32_t kNewFileFlags =
    APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL | APR_FOPEN_BINARY;

// Temporary names taken in a row before the making gives up.
const int kTemporaryAttempts = 16;

std::atomic<apr_uint32_t> g_nTemporaryCount{0};

}  // namespace

namespace quarnapr_detail {

apr_status_t WriteAll(apr_file_t* pFile, const void* pData, size_t nSize) {
    const char* pNext = static_cast<const char*>(pData);
    for (size_t nLeft = nSize; nLeft > 0;) {
        apr_size_t nWritten = nLeft;
        const apr_status_t nStatus = apr_file_write(pFile, pNext, &nWritten);
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
        // A write that makes no progress would never end the loop.
        if (nWritten == 0) {
            return APR_EGENERAL;
        }
        const size_t nTaken = std::min(nLeft, static_cast<size_t>(nWritten));
        nLeft -= nTaken;
        pNext += nTaken;
    }
    return APR_SUCCESS;
}

std::string FolderOf(const char* pszPath) {
    const std::string folder(pszPath, apr_filepath_name_get(pszPath));
    return folder.empty() ? std::string(".") : folder;
}

apr_status_t CNewFile::Create(const char* pszFinal, apr_fileperms_t nPerms) {
    Discard();
    m_strFolder.assign(pszFinal, apr_filepath_name_get(pszFinal));
    const std::string folder = FolderOf(pszFinal);
    const apr_status_t nStatus = quarnapr_platform::OpenUnnamedFile(m_pFile, folder.c_str(), nPerms, m_pPool);
    if (nStatus != APR_ENOTIMPL) {
        return nStatus;
    }
    quarnapr_platform::RemoveAbandonedTemporaries(folder.c_str(), m_pszTag);
    return _CreateNamed(nPerms);
}

// The count makes the names of this process differ, the clock those of
// processes started apart; a name that exists all the same is refused by the
// exclusive creation or link, and another one is taken.
std::string CNewFile::TemporaryName() const {
    const apr_uint32_t nCount = g_nTemporaryCount.fetch_add(1, std::memory_order_relaxed);
    const apr_uint32_t nClock = static_cast<apr_uint32_t>(apr_time_now());
    char szDigits[16];
    std::snprintf(szDigits, sizeof szDigits, "%08x", static_cast<unsigned>(nClock * 2654435761u + nCount));
    return m_strFolder + m_pszTag + szDigits;
}

apr_status_t CNewFile::_CreateNamed(apr_fileperms_t nPerms) {
    apr_status_t nStatus = APR_EEXIST;
    for (int nAttempt = 0; nAttempt < kTemporaryAttempts; ++nAttempt) {
        const std::string name = TemporaryName();
        apr_file_t* pFile = nullptr;
        nStatus = apr_file_open(&pFile, name.c_str(), kNewFileFlags, nPerms, m_pPool);
        if (APR_STATUS_IS_EEXIST(nStatus)) {
            continue;
        }
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
        // Another maker's clean-up may have taken the name before the claim:
        // the name is no longer this file's, and another is taken.
        if (!quarnapr_platform::ClaimTemporary(pFile, name.c_str())) {
            apr_file_close(pFile);
            nStatus = APR_EEXIST;
            continue;
        }
        m_pFile = pFile;
        m_strTemporary = name;
        return APR_SUCCESS;
    }
    return nStatus;
}

apr_status_t CNewFile::LinkAs(const char* pszName) {
    if (m_strTemporary.empty()) {
        return quarnapr_platform::LinkUnnamedFile(m_pFile, pszName);
    }
    const apr_status_t nStatus = apr_file_link(m_strTemporary.c_str(), pszName);
    if (nStatus == APR_SUCCESS) {
        apr_file_remove(m_strTemporary.c_str(), m_pPool);
        m_strTemporary.clear();
    }
    return nStatus;
}

apr_status_t CNewFile::RenameOver(const char* pszName) {
    // A rename needs a name to start from: an unnamed file is claimed and
    // then linked under a temporary name, which a clean-up leaves alone.
    if (m_strTemporary.empty()) {
        quarnapr_platform::RemoveAbandonedTemporaries(FolderOf(pszName).c_str(), m_pszTag);
        quarnapr_platform::ClaimTemporary(m_pFile, nullptr);
        apr_status_t nStatus = APR_EEXIST;
        for (int nAttempt = 0; nAttempt < kTemporaryAttempts && APR_STATUS_IS_EEXIST(nStatus); ++nAttempt) {
            const std::string name = TemporaryName();
            nStatus = quarnapr_platform::LinkUnnamedFile(m_pFile, name.c_str());
            if (nStatus == APR_SUCCESS) {
                m_strTemporary = name;
            }
        }
        if (nStatus != APR_SUCCESS) {
            return nStatus;
        }
    }
    const apr_status_t nStatus = apr_file_rename(m_strTemporary.c_str(), pszName, m_pPool);
    if (nStatus == APR_SUCCESS) {
        m_strTemporary.clear();
    }
    return nStatus;
}

apr_file_t* CNewFile::Release() {
    apr_file_t* pFile = m_pFile;
    m_pFile = nullptr;
    return pFile;
}

void CNewFile::Discard() {
    // The name goes first, while the file is still claimed.
    if (!m_strTemporary.empty()) {
        apr_file_remove(m_strTemporary.c_str(), m_pPool);
        m_strTemporary.clear();
    }
    if (m_pFile != nullptr) {
        apr_file_close(m_pFile);
        m_pFile = nullptr;
    }
}

}  // namespace quarnapr_detail
