// CAprFileStream: a file's contents through APR's file calls.

#include <algorithm>
#include <string>

#include "Internal.h"

namespace {

// APR's open flags for a mode; 0 for a value that is none of the four.
apr_int32_t OpenFlags(CAprFileStream::Mode eMode) {
    switch (eMode) {
        case CAprFileStream::MODE_READ:
            return APR_FOPEN_READ;
        case CAprFileStream::MODE_WRITE:
            return APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE;
        case CAprFileStream::MODE_APPEND:
            return APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND;
        case CAprFileStream::MODE_CREATE_EXCLUSIVE:
            return APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_EXCL;
        default:
            return 0;
    }
}

apr_seek_where_t SeekWhere(CAprFileStream::Origin eOrigin) {
    switch (eOrigin) {
        case CAprFileStream::FROM_CURRENT:
            return APR_CUR;
        case CAprFileStream::FROM_END:
            return APR_END;
        default:
            return APR_SET;
    }
}

// A string read from a file whose size is not known (0 reported, as by the
// files of /proc) starts with this many bytes.
const apr_size_t kFirstChunk = 4096;

}  // namespace

CAprFileStream::CAprFileStream(const char* pszPath, Mode eMode, bool bBuffered) : m_nStatus(APR_SUCCESS) {
    QUARNAPR_ASSERT(pszPath);
    quarnapr_detail::RunStartupGuard();
    if (pszPath == nullptr) {
        throw CInitError(0);
    }
    const apr_int32_t nFlags = OpenFlags(eMode);
    if (nFlags == 0) {
        quarnapr_detail::ReportAssert("eMode is one of the four modes", __FILE__, __LINE__);
        throw CInitError(APR_EINVAL);
    }
    const apr_int32_t nBuffered = bBuffered ? APR_FOPEN_BUFFERED : 0;
    quarnapr_detail::MakeOrThrow<CInitError>(m_pFile, *this, [&](apr_file_t** ppFile, apr_pool_t* pPool) {
        return apr_file_open(ppFile, pszPath, nFlags | nBuffered, APR_FPROT_OS_DEFAULT, pPool);
    });
}

// The static forms' way in: the same open for reading, with its failure kept
// in m_nStatus instead of thrown (an exception for every missing file of a
// tree would cost more than the read).
CAprFileStream::CAprFileStream(const char* pszPath, NoThrow) : m_nStatus(APR_SUCCESS) {
    if (pszPath == nullptr) {
        m_nStatus = APR_EINVAL;
        return;
    }
    m_nStatus = quarnapr_detail::Make(m_pFile, GetPool(), [&](apr_file_t** ppFile, apr_pool_t* pPool) {
        return apr_file_open(ppFile, pszPath, APR_FOPEN_READ, APR_FPROT_OS_DEFAULT, pPool);
    });
    if (m_nStatus != APR_SUCCESS) {
        quarnapr_detail::Drop(m_pFile);
    }
}

CAprFileStream::~CAprFileStream() {
    Close();
}

bool CAprFileStream::_Note(apr_status_t nStatus) {
    m_nStatus = nStatus;
    return nStatus == APR_SUCCESS;
}

apr_int64_t CAprFileStream::Read(void* pBuf, apr_size_t nSize) {
    if (m_pFile.Get() == nullptr) {
        _Note(APR_EBADF);
        return -1;
    }
    if (nSize == 0) {
        _Note(APR_SUCCESS);
        return 0;
    }
    apr_size_t nRead = 0;
    const apr_status_t nStatus = apr_file_read_full(m_pFile.Get(), pBuf, nSize, &nRead);
    _Note(nStatus);
    return nStatus == APR_SUCCESS || nStatus == APR_EOF ? static_cast<apr_int64_t>(nRead) : -1;
}

bool CAprFileStream::WriteAll(const void* pBuf, apr_size_t nSize) {
    if (m_pFile.Get() == nullptr) {
        return _Note(APR_EBADF);
    }
    return _Note(apr_file_write_full(m_pFile.Get(), pBuf, nSize, nullptr));
}

apr_int64_t CAprFileStream::Seek(apr_int64_t nOffset, Origin eOrigin) {
    if (m_pFile.Get() == nullptr) {
        _Note(APR_EBADF);
        return -1;
    }
    apr_off_t nPosition = static_cast<apr_off_t>(nOffset);
    return _Note(apr_file_seek(m_pFile.Get(), SeekWhere(eOrigin), &nPosition)) ? static_cast<apr_int64_t>(nPosition)
                                                                               : -1;
}

apr_int64_t CAprFileStream::Size() {
    if (m_pFile.Get() == nullptr) {
        _Note(APR_EBADF);
        return -1;
    }
    apr_finfo_t info;
    return _Note(apr_file_info_get(&info, APR_FINFO_SIZE, m_pFile.Get())) ? static_cast<apr_int64_t>(info.size) : -1;
}

bool CAprFileStream::Flush() {
    return _Note(m_pFile.Get() != nullptr ? apr_file_flush(m_pFile.Get()) : APR_EBADF);
}

bool CAprFileStream::Sync() {
    return _Note(m_pFile.Get() != nullptr ? apr_file_sync(m_pFile.Get()) : APR_EBADF);
}

bool CAprFileStream::Close() {
    if (m_pFile.Get() == nullptr) {
        return true;
    }
    // The handle is forgotten whatever the close answers: APR has run the
    // file's clean-up, which the system's close ends either way.
    apr_file_t* pFile = m_pFile.Get();
    quarnapr_detail::Drop(m_pFile);
    return _Note(apr_file_close(pFile));
}

bool CAprFileStream::ReadAll(std::string& out) {
    out.clear();
    if (m_pFile.Get() == nullptr) {
        return _Note(APR_EBADF);
    }
    // The size known now sizes the first read; one byte more finds the end
    // in the same call. A file that has grown meanwhile is read on in chunks
    // that double.
    apr_finfo_t info;
    apr_size_t nChunk = kFirstChunk;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, m_pFile.Get()) == APR_SUCCESS && info.size > 0) {
        nChunk = static_cast<apr_size_t>(info.size) + 1;
    }
    apr_size_t nHave = 0;
    for (;;) {
        out.resize(nHave + nChunk);
        apr_size_t nRead = 0;
        const apr_status_t nStatus = apr_file_read_full(m_pFile.Get(), &out[nHave], nChunk, &nRead);
        nHave += nRead;
        if (nStatus != APR_SUCCESS) {
            out.resize(nHave);
            return _Note(nStatus == APR_EOF ? APR_SUCCESS : nStatus);
        }
        nChunk = std::max(nHave, kFirstChunk);
    }
}

bool CAprFileStream::ReadAll(void* pBuf, apr_size_t nBufSize, apr_size_t& nRead) {
    nRead = 0;
    if (m_pFile.Get() == nullptr) {
        return _Note(APR_EBADF);
    }
    apr_status_t nStatus = nBufSize > 0 ? apr_file_read_full(m_pFile.Get(), pBuf, nBufSize, &nRead) : APR_SUCCESS;
    if (nStatus == APR_SUCCESS) {
        // The buffer is full: the end is found only by reading on.
        char cMore = 0;
        apr_size_t nMore = 0;
        nStatus = apr_file_read_full(m_pFile.Get(), &cMore, 1, &nMore);
        if (nStatus == APR_SUCCESS) {
            return _Note(APR_INCOMPLETE);
        }
    }
    return _Note(nStatus == APR_EOF ? APR_SUCCESS : nStatus);
}

bool CAprFileStream::ReadAll(const char* pszPath, std::string& out, apr_status_t* pnStatus) {
    CAprFileStream stream(pszPath, NoThrow());
    const bool bRead = stream.IsOpen() && stream.ReadAll(out) && stream.Close();
    if (pnStatus != nullptr) {
        *pnStatus = stream.LastStatus();
    }
    return bRead;
}

bool CAprFileStream::ReadAll(const char* pszPath, void* pBuf, apr_size_t nBufSize, apr_size_t& nRead,
                             apr_status_t* pnStatus) {
    nRead = 0;
    CAprFileStream stream(pszPath, NoThrow());
    const bool bRead = stream.IsOpen() && stream.ReadAll(pBuf, nBufSize, nRead) && stream.Close();
    if (pnStatus != nullptr) {
        *pnStatus = stream.LastStatus();
    }
    return bRead;
}
