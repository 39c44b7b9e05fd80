// New files that get their name only once they are complete: the new file of
// a map (CAprMmap) and the copy of CAprFile::CopyTo. Not installed.
#ifndef QUARNAPRWRAPPER_NEWFILE_H
#define QUARNAPRWRAPPER_NEWFILE_H

#include <apr_file_io.h>

#include <cstddef>
#include <string>

namespace quarnapr_detail {

// Writes the nSize bytes at pData to pFile at its current position. One
// write may take fewer bytes than asked (a single system call writes at most
// about 2 GiB, a nearly full disk what it still holds), so the writes go on
// until all are written or one fails; answers 0 or that write's status, and
// APR_EGENERAL for a write that makes no progress.
apr_status_t WriteAll(apr_file_t* pFile, const void* pData, size_t nSize);

// The folder of pszPath, as a path of its own: "." for a bare name.
std::string FolderOf(const char* pszPath);

// A new file in the folder of its final name, written while nobody can find
// it under that name. Where the platform offers it the file has no name at
// all until it is complete (a process that dies meanwhile leaves nothing);
// elsewhere it is made under a temporary name, its tag and 8 hexadecimal
// digits, claimed while it is made (see quarnapr_platform::ClaimTemporary).
// An unnamed file that is renamed into place (RenameOver) takes such a name
// just before the rename. Every maker that takes a temporary name first
// removes the abandoned temporaries of its tag in the folder. The file is open for reading and writing. What the object
// still holds when it goes - the open file, a temporary name - is closed and
// removed. One thread uses a given object.
class CNewFile {
public:
    // pszTag starts every temporary name (".quarnapr-map-"); the open file
    // lives in pPool.
    CNewFile(const char* pszTag, apr_pool_t* pPool) : m_pszTag(pszTag), m_pPool(pPool) {}
    ~CNewFile() { Discard(); }
    CNewFile(const CNewFile&) = delete;
    CNewFile& operator=(const CNewFile&) = delete;

    // Makes the new file in the folder of pszFinal with the permission bits
    // nPerms; answers the status of the making.
    apr_status_t Create(const char* pszFinal, apr_fileperms_t nPerms);
    // The open file; null before Create and after Release or Discard.
    apr_file_t* File() const { return m_pFile; }
    // Gives the complete file the name pszName, which must not exist: answers
    // APR_EEXIST when it does, the link's status otherwise. Once named the
    // file has no temporary name left.
    apr_status_t LinkAs(const char* pszName);
    // Gives the complete file the name pszName, replacing whatever entry has
    // that name (a symbolic link is replaced, not followed); answers the
    // rename's status.
    apr_status_t RenameOver(const char* pszName);
    // Hands the open file over to the caller, who closes it.
    apr_file_t* Release();
    // Removes the temporary name, if any, and closes the file.
    void Discard();

private:
    // A fresh temporary name in the folder.
    std::string TemporaryName() const;
    // Creates the file under a fresh temporary name.
    apr_status_t _CreateNamed(apr_fileperms_t nPerms);

    const char* m_pszTag;
    apr_pool_t* m_pPool;
    apr_file_t* m_pFile = nullptr;
    // The folder's part of the final name, with its separator ("" for a
    // bare name), and the temporary name; empty while the file has none.
    std::string m_strFolder;
    std::string m_strTemporary;
};

}  // namespace quarnapr_detail

#endif  // QUARNAPRWRAPPER_NEWFILE_H
