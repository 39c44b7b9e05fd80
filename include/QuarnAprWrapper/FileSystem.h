// QuarnAprWrapper/FileSystem.h - the file system: entries, folders, maps and
// dynamic libraries
//
// Part of the public header QuarnAprWrapper.h, which programs include; the
// general rules written there hold for every class here.

#ifndef QUARNAPRWRAPPER_FILESYSTEM_H
#define QUARNAPRWRAPPER_FILESYSTEM_H

#include "Config.h"
#include "Error.h"
#include "Runtime.h"

#include <apr_dso.h>
#include <apr_file_io.h>
#include <apr_mmap.h>

#include <cstddef>
#include <iterator>
#include <string>

// CAprFile: a record of one file-system entry - its name, its kind
// (CApr::CAprFileType_t), its size in bytes and its last modification time
// (an APR time: microseconds since 1970-01-01 00:00:00 UTC).
//
// Filling. Init asks the file system about a path (apr_stat for type, size
// and times; a symbolic link is reported as the entry it points to) and
// stores the path as given; Set and the four-argument constructor store the
// four values as supplied and touch no file. The name is kept in a fixed
// buffer of 260 bytes: at most 259 characters and the terminator. A name that
// does not fit is never cut (a cut name could name another file): Init
// answers false for it, Set and the constructor report it
// ("strlen(pszFilename) < 260"), and all three leave the entry as it was (the
// constructor a default entry). A default entry has type FILETYPE_UKNFILE (not
// FILETYPE_NOFILE), size 0, time 0 and an empty name. A relative name, such
// as the bare name of a listed entry (see CAprFolder), is resolved by Init
// and CopyTo against the process's working folder.
//
// Results: Init answers false for a null or empty path, for a path that does
// not fit, and whenever apr_stat does not answer APR_SUCCESS (APR_INCOMPLETE
// included); the entry then keeps its contents. CopyTo copies the named file
// (apr_file_copy) to pszTo, creating or truncating it, with the source's
// contents and permission bits (a newly created destination has the
// process's umask applied by the system). It answers false, without touching
// the destination, for an empty name, a null destination, a source that is
// not a regular file (a folder, a device, a FIFO; a link counts as what it
// points to) or cannot be opened for reading, and a destination that is the
// source file itself (the same name, another spelling of it or a link to it,
// which the copy would truncate); a copy that fails later answers false too.
// No status is passed back. A destination that is a FIFO can block the copy
// until a reader opens it. A null name given to Set or the constructor is
// reported ("pszFilename") and stored as the empty name; the other three
// values are stored all the same.
//
// Owns: one sub-pool, in which Init asks the file system. Every CopyTo works
// in a pool of its own, a child of that sub-pool, which it destroys before it
// returns, so repeated copies keep memory flat. The entry holds no open file.
// Not copyable.
//
// Throws: only the constructors, what every pool object's constructor throws.
//
// Threads: every const operation (CopyTo, Filename, Type, Size, Time and the
// predicates) may run on several threads at once on one entry; filling it
// (Set, Init) while others use it is not supported. Destroyed before the
// library goes down; once its sub-pool is gone, Init and CopyTo answer false.
class QUARNAPR_API CAprFile : public CAprPoolObject {
public:
    CAprFile();
    CAprFile(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime);
    ~CAprFile() override;
    CAprFile(const CAprFile&) = delete;
    CAprFile& operator=(const CAprFile&) = delete;

    // Replaces all four fields; touches no file. A name that does not fit is
    // reported ("strlen(pszFilename) < 260") and changes nothing.
    void Set(const char* pszFilename, CApr::CAprFileType_t eType, apr_int64_t nSize, apr_time_t nTime);
    // Fills the entry from the file system; false leaves it unchanged.
    bool Init(const char* pszPath);
    // Copies the named regular file to pszTo; true on APR_SUCCESS.
    bool CopyTo(const char* pszTo) const;

    // A copy of the stored name.
    std::string Filename() const;
    // Writes the name into pBuf, using at most min(nBufSize, 260) bytes: the
    // name's characters, zero bytes up to that count, and always a terminator
    // in the last byte used, so a smaller buffer receives the name cut to
    // nBufSize - 1 characters. A size of 0 or a null pBuf writes nothing; bytes
    // beyond the 260th are never touched.
    void Filename(char* pBuf, apr_uint64_t nBufSize) const;

    CApr::CAprFileType_t Type() const { return m_eType; }
    apr_int64_t Size() const { return m_nSize; }
    apr_time_t Time() const { return m_nTime; }

    // Each is true exactly when the stored type is its own kind; all eight
    // are false for FILETYPE_NOFILE.
    bool IsReg() const { return m_eType == CApr::FILETYPE_REG; }
    bool IsDir() const { return m_eType == CApr::FILETYPE_DIR; }
    bool IsChr() const { return m_eType == CApr::FILETYPE_CHR; }
    bool IsBlk() const { return m_eType == CApr::FILETYPE_BLK; }
    bool IsPipe() const { return m_eType == CApr::FILETYPE_PIPE; }
    bool IsLnk() const { return m_eType == CApr::FILETYPE_LNK; }
    bool IsSock() const { return m_eType == CApr::FILETYPE_SOCK; }
    bool IsUknFile() const { return m_eType == CApr::FILETYPE_UKNFILE; }

private:
    CApr::CAprFileType_t m_eType;
    apr_int64_t m_nSize;
    apr_time_t m_nTime;
    char m_szFilename[260];
};

// CAprFolder: lists the entries of one folder, one at a time, through APR's
// directory reader (apr_dir_open, apr_dir_read), and offers two folder
// utilities that need no listing.
//
// Listing. The constructor opens the folder; a folder that cannot be opened
// (a null path, reported as "pszFolder", or an open that APR refuses) is not
// an error: it lists nothing, ever. FindFirst opens the folder again by its
// path and reads the first entry, so every listing starts from the beginning
// and sees the folder as it is then (a folder that can no longer be opened
// answers null, and the next FindFirst tries again); FindNext reads the next
// entry, and on a fresh folder the first. Every entry is delivered in one
// embedded CAprFile that the folder refills: the pointer answered is the same
// for every entry, stays valid while the folder lives and is never freed by
// the caller; its contents change with the next FindFirst or FindNext. An
// entry carries its bare name as APR reports it (not joined to the folder
// path, so Init or CopyTo on it resolves the name against the working folder,
// not against the listed one), its type (a symbolic link as FILETYPE_LNK),
// size and modification time. A name that does not fit the entry's 259
// characters is delivered as the empty name, with the other fields. Nothing
// is filtered: the entries for the folder itself and its parent come back
// where the platform reports them. An entry that APR could read only in part
// (APR_INCOMPLETE, for instance one removed between the read and its stat)
// is still delivered, with the name and those of type, size and time that APR
// filled (the others FILETYPE_UKNFILE and 0), and the listing goes on. Null
// is answered at the end of the folder, on a real read error, and by a folder
// that is not open; after the end, FindNext answers null until FindFirst.
//
// Why. LastStatus tells what the last step of the listing met, above all why
// a null came:
//   APR_SUCCESS     the folder is open and the last read delivered an entry
//                   (or nothing has been read yet);
//   APR_INCOMPLETE  the last read delivered an entry that APR read in part;
//   APR_EOF         the listing has reached the end of the folder (APR's
//                   directory reader says APR_ENOENT there; it is answered as
//                   APR_EOF so that it is not taken for a missing folder);
//   the open's      the folder could not be opened, by the constructor or by
//   status          the last FindFirst (APR_ENOENT for a missing folder,
//                   APR_EACCES, ENOTDIR, ...); APR_EINVAL for a null path;
//                   the status of the listing's pool when it could not be made;
//   the read's      the last read failed (a real read error);
//   status
//   APR_ENOPOOL     the folder's sub-pool has gone - destroyed or cleared
//                   through GetPool, or with the library, also while the
//                   folder was built - and with it the listing (see
//                   CAprPoolObject); it stays so for good.
// A folder whose constructor could not open it keeps that status until its
// sub-pool goes; a failed FindFirst keeps its status until a later FindFirst
// opens the folder.
// CApr::StatusText gives the text of any of them.
//
// Range. begin() and end() make the folder usable in a range-based for:
//
//     CAprFolder folder(pszPath);
//     for (const CAprFile& entry : folder) { ... entry.Filename() ... }
//     if (folder.LastStatus() != APR_EOF) { ... the listing broke off ... }
//
// begin() is FindFirst: it restarts the listing, and ++ is FindNext, so the
// range yields the same entries in the same order, and the listing ends as
// FindNext does (at the end, on a read error, at once for a folder that is
// not open). The iterators are input iterators over the one embedded entry:
// every dereference is the same CAprFile, refilled by each ++, so an entry
// kept past ++ shows the next one, and two iterators of one folder that are
// both at an entry compare equal. The range shares the listing position with
// FindFirst and FindNext: calling them inside the loop moves the loop too.
// An iterator is valid while its folder lives; ++ on the end iterator is not
// allowed.
//
// Utilities. IsPathExist answers whether a path exists, of any kind, following
// symbolic links: a link whose target is missing answers false. CreateFolder
// creates the last folder of a path whose parent exists, with the platform's
// default permissions less the umask (its second argument is ignored), and
// answers false for an existing entry or a missing parent. Both work on any
// folder object, open or not, and pass the path on as given.
//
// Owns: the path copy, its own sub-pool, and in a child of that pool the APR
// directory of the current listing together with what APR allocates while
// reading it; FindFirst clears that child pool (closing the directory) before
// it opens the folder again, so repeated listings keep memory flat. Also the
// embedded entry, with a sub-pool of its own. Not copyable.
//
// Throws: only the constructor, what every pool object's constructor throws.
//
// Threads: one thread at a time lists a given folder (LastStatus and the
// iterators included); distinct folders, also on the same path, are
// independent. Destroyed before the library goes down; once its sub-pool is
// gone, the listing answers null and LastStatus APR_ENOPOOL.
class QUARNAPR_API CAprFolder : public CAprPoolObject {
public:
    // The iterator of begin() and end(): FindFirst, then FindNext for each ++.
    class CIterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CAprFile;
        using difference_type = std::ptrdiff_t;
        using pointer = const CAprFile*;
        using reference = const CAprFile&;

        // An end iterator of no folder.
        CIterator() : m_pFolder(nullptr), m_pEntry(nullptr) {}

        reference operator*() const { return *m_pEntry; }
        pointer operator->() const { return m_pEntry; }
        CIterator& operator++() {
            m_pEntry = m_pFolder->FindNext();
            return *this;
        }
        // There is no earlier entry to answer: it has been refilled.
        void operator++(int) { ++*this; }
        // Equal when both are at the end, or both at the entry of one folder.
        bool operator==(const CIterator& other) const { return m_pEntry == other.m_pEntry; }
        bool operator!=(const CIterator& other) const { return m_pEntry != other.m_pEntry; }

    private:
        friend class CAprFolder;
        CIterator(CAprFolder* pFolder, const CAprFile* pEntry) : m_pFolder(pFolder), m_pEntry(pEntry) {}

        CAprFolder* m_pFolder;
        const CAprFile* m_pEntry;
    };

    explicit CAprFolder(const char* pszFolder);
    ~CAprFolder() override;
    CAprFolder(const CAprFolder&) = delete;
    CAprFolder& operator=(const CAprFolder&) = delete;

    const CAprFile* FindFirst();
    const CAprFile* FindNext();
    // What the last step of the listing met (see "Why" above).
    apr_status_t LastStatus() const;

    // Restarts the listing (FindFirst) and answers an iterator at its first
    // entry, or the end.
    CIterator begin() { return CIterator(this, FindFirst()); }
    CIterator end() { return CIterator(this, nullptr); }

    bool IsPathExist(const char* pszPath);
    bool CreateFolder(const char* pszPath, apr_uint16_t nMode);

protected:
    // Reads one entry into m_File: the common step of FindFirst and FindNext.
    const CAprFile* Read();

private:
    // Clears m_pDir when the folder's sub-pool goes.
    friend struct quarnapr_detail::Access;

    char* m_pszFolder;
    apr_dir_t* m_pDir;
    CAprFile m_File;
};

// CAprMmap: maps the start of a file into memory, readable and writable (or
// readable only: see the read-only form below) and shared with the file, for
// the object's whole life.
//
// An existing file that opens for reading and writing is mapped from its
// first byte for nSize bytes or its whole size, whichever is smaller; the file
// keeps its length. A file that does not exist is made with nSize zero bytes
// first, so the caller obtains a zeroed region of that size: the zeros are
// written to the disk under a temporary name in the same folder
// (".quarnapr-map-" and 8 hexadecimal digits), which is then hard-linked
// under the name and removed, so the file appears only once it is complete
// and a full disk is reported. A process that dies meanwhile can leave such
// a temporary file behind. When several objects, in this process or
// others, create one file at once, the first link wins and every creator maps
// that one file as an existing file; none sees it short or empty. On a file
// system that refuses hard links the file is made in place instead, where a
// creator at the same moment can still find it short. Only a missing file is
// made: an existing one that cannot be opened for reading and writing is never
// overwritten and is reported with that open's status. What is written
// through GetData reaches the file. GetSize is the mapped length in bytes.
// A FIFO given as the name can block the open on some systems.
//
// Read-only form. CAprMmap(pFilename, nSize, MODE_READONLY) maps an existing
// file for reading only: it opens the file for reading alone, so a file that
// the caller may read but not write (mode 0444, a system file) maps, and it
// never makes, fills or changes a file. A file that does not exist is
// reported (ENOENT) and is not made. The mapped length is nSize or the file's
// whole size, whichever is smaller, as above; a length of 0 - wanted, or
// because the file is empty - is no error but an empty region: GetSize 0,
// GetData null, no map. Only a regular file (or a link to one) is mapped: a
// folder is refused with EISDIR (on Windows with the access denial,
// APR_FROM_OS_ERROR(ERROR_ACCESS_DENIED), which an open of a folder for
// writing answers there), anything else (a device, a FIFO that opened) with
// APR_EINVAL (on Windows a device may fail the size query before, with the
// system's status). The region is mapped readable only: a write through
// GetData ends the process with a memory fault (SIGSEGV). What others write
// to the file meanwhile can show through the map. MODE_READWRITE, and the
// two-argument constructor, are the form described above.
//
// Throws: CAprMmap::CInitError when the file cannot be mapped, carrying the
// failed step's APR status: the open, the making of a new file (its creation,
// a write of the zeros - for instance APR_ENOSPC - or the link), the size
// query, apr_mmap_create - which refuses a length of 0, wanted or because the
// file is empty (APR_EINVAL) - or apr_mmap_offset; carrying 0 for a null
// name, which is reported ("pFilename") first. A new file of length 0 is not
// made (APR_EINVAL). std::bad_alloc when the block of zeros cannot be had, and
// for a new file longer than the largest file offset, which no zero-filling
// could reach. A new file that could not be completed is removed, and so is the temporary
// one; a complete new file stays even when a later step fails, for others
// may already use it. The read-only form throws CAprMmap::CInitError with the
// status of the open, the size query, apr_mmap_create or apr_mmap_offset, or
// EISDIR and APR_EINVAL as said, and 0 for a null name; a mode that is
// neither of the two is reported ("eMode is MODE_READWRITE or
// MODE_READONLY") and throws APR_EINVAL. In either form, the APR_ENOPOOL of
// the general rules comes before any file is opened.
//
// Owns: the map, created in its own sub-pool, deleted by the destructor
// before the pool goes. A map whose pool has gone (destroyed through GetPool,
// or with the library) went with it: GetData and operator() answer null,
// GetSize 0, and the destructor deletes nothing. The file is closed once the
// map is made. Neither copyable nor assignable.
//
// Threads: no locking. The const operations (GetData, operator(), GetSize)
// only read and may run on several threads at once; the mapped memory is
// plain shared memory, and callers who reach it from several threads or
// processes synchronise themselves. Destroyed before the library goes down.
class QUARNAPR_API CAprMmap : public CAprPoolObject {
public:
    // Thrown when the file cannot be mapped; m_nStatus is APR's status of the
    // failed step, 0 for a null name.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // How the file is opened and mapped: for reading and writing, a missing
    // file made (MODE_READWRITE), or for reading only, nothing made
    // (MODE_READONLY). The underlying type is int, so any int value may be
    // passed; the others are refused as said above.
    enum Mode : int { MODE_READWRITE, MODE_READONLY };

    // The same as CAprMmap(pFilename, nSize, MODE_READWRITE).
    CAprMmap(const char* pFilename, size_t nSize);
    CAprMmap(const char* pFilename, size_t nSize, Mode eMode);
    ~CAprMmap() override;
    CAprMmap(const CAprMmap&) = delete;
    CAprMmap& operator=(const CAprMmap&) = delete;

    // The first mapped byte; null for an empty read-only region.
    void* GetData() const { return m_pData; }
    // The same as GetData.
    void* operator()() const { return m_pData; }
    // The mapped length in bytes.
    size_t GetSize() const { return m_nSize; }

protected:
    // The mapping steps of the constructor, for the wanted length in m_nSize;
    // answers 0 or the failed step's APR status. A failure before the map is
    // made leaves the fields unchanged; a failed apr_mmap_create clears them.
    // Called again by a derived class, it replaces the three fields and the
    // earlier map ends with the sub-pool. A null name is reported
    // ("pFilename") and answers APR_EINVAL; without sub-pool the answer is
    // APR_ENOPOOL.
    apr_status_t FileMapping(const char* pFilename);
    // The same steps in the mode given; FileMapping(pFilename) is
    // FileMapping(pFilename, MODE_READWRITE). In MODE_READONLY a length of 0
    // leaves the fields null and 0 and answers 0.
    apr_status_t FileMapping(const char* pFilename, Mode eMode);
    // Writes m_nSize zero bytes to pFile at its current position, in blocks
    // of at most 1 MiB, until all are written or a write fails; reports no
    // status. Throws std::bad_alloc when the block cannot be had.
    void Prepare(apr_file_t* pFile) const;

private:
    // Clears the map's fields when the sub-pool that holds it goes.
    friend struct quarnapr_detail::Access;

    apr_mmap_t* m_pMmap;
    void* m_pData;
    size_t m_nSize;
};

// CAprDso: one dynamic library, loaded through APR (apr_dso_load), its
// symbols looked up, unloaded, and the loader's last message.
//
// The object takes the file name at construction and loads the library at
// once (bLoad true) or later (Load). Its life runs one way:
//
//   state      event                        next state  answer
//   named      Load succeeds                loaded      true
//   named      Load fails                   named       false (may retry)
//   named      Unload                       unloaded    true
//   loaded     Load                         loaded      true, no APR call
//   loaded     Unload succeeds              unloaded    true
//   loaded     Unload fails                 loaded      false
//   unloaded   Load                         unloaded    false: never again
//   unloaded   Unload                       unloaded    true, no APR call
//
// A library that cannot be loaded is not an exception: the object stays
// named. Symbol answers true and stores the symbol's address only while
// loaded, for a non-null name that the library exports; the address is valid
// only while the library stays loaded, so not after Unload or the object's
// destruction. A null file name is reported ("pszFilename"); such an object
// is never loaded (Load answers false without calling APR). Destruction
// unloads a loaded library and frees the name. A FIFO given as the file name
// blocks the load until a writer opens it.
//
// A library whose initialiser (a constructor of a static object, or a
// function marked as constructor) throws ends the process through
// std::terminate, from inside Load or the loading constructor. The exception
// cannot be answered as a failed load: it would leave the system's loader in
// the middle of its work, holding its lock, so that every later load, unload
// or symbol look-up on another thread would block for ever. On Windows the
// system's loader catches what escapes a DLL's initialiser itself, releases
// its lock and fails the load: there such a library is one that cannot be
// loaded.
//
// LastError answers the loader's message of the object's last failed load or
// symbol look-up ("No Error" after a successful load, empty before any load
// attempt). On POSIX the message (dlerror's) names the file or the symbol; on
// Windows it is the system's text for the error code, which names neither.
// The message is taken when the failure happens, so later loader
// activity on the thread does not change or invalidate it; when no memory can
// be had for it, the message is empty.
//
// Owns: the name copy and the APR library handle, in its own sub-pool. A
// library whose pool has gone (destroyed through GetPool, or with the
// library) has been unloaded with it: the object is then unloaded for good
// (Load and Symbol answer false, Unload true) and touches nothing of APR's
// again. Neither copyable nor assignable.
//
// Throws: only the constructor, what every pool object's constructor throws.
//
// Threads: one thread at a time uses a given object, except that LastError,
// its one const operation, may be called on any objects from several threads
// at once. Destroyed before the library goes down.
class QUARNAPR_API CAprDso : public CAprPoolObject {
public:
    CAprDso(const char* pszFilename, bool bLoad);
    ~CAprDso() override;
    CAprDso(const CAprDso&) = delete;
    CAprDso& operator=(const CAprDso&) = delete;

    bool Load();
    bool Unload();
    bool Symbol(const char* pszSymbol, void*& pSymbol);
    std::string LastError() const;

private:
    void Init(const char* pszFilename);
    void Destroy();
    void _NoteLoaderMessage();
    // Clears the handle when the sub-pool that holds it goes.
    friend struct quarnapr_detail::Access;

    apr_dso_handle_t* m_hDso;
    char* m_pszFilename;
    int m_nState;
    std::string m_strLastError;
};

#endif  // QUARNAPRWRAPPER_FILESYSTEM_H
