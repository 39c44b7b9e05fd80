// QuarnAprWrapper/FileSystem.h - the file system: entries, folders, file
// streams, maps and dynamic libraries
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
#include <functional>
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
// included); the entry then keeps its contents. No status is passed back. A
// null name given to Set or the constructor is reported ("pszFilename") and
// stored as the empty name; the other three values are stored all the same.
//
// Copying. CopyTo copies the named file to pszTo so that pszTo holds, at
// every moment, what it held before or the whole copy, also when the process
// dies or the system stops on the way. The copy is written into a new file
// in pszTo's folder - without a name where the system offers that (Linux's
// O_TMPFILE), otherwise named ".quarnapr-copy-" and 8 hexadecimal digits -
// which nobody else may open meanwhile; on POSIX it is given the source's
// mode exactly (its permission bits, setuid, setgid and sticky included; the
// umask does not apply), while on Windows it carries none of the source's
// attributes (a read-only source gives a writable copy); its data is synced
// to the disk, and only then is it renamed over pszTo. The name pszTo is
// replaced, never written through:
//   - a symbolic link at pszTo is replaced by the copy; the file that it
//     pointed to is not touched;
//   - other hard links of the old destination keep the old content;
//   - the copy belongs to the copying process's user (and the group that a
//     new file of it gets), not to the old destination's owner, and carries
//     none of the old file's other attributes (extended attributes, ACLs);
//   - as the copy needs a new file, a folder in which the process may not
//     create one refuses the copy (false, the destination unchanged), even
//     where the destination itself could be written; the destination's own
//     permission bits do not matter (a read-only destination in a writable
//     folder is replaced), the folder's rules do (a sticky folder keeps
//     another user's file).
// The source is opened through symbolic links (a link counts as the file it
// points to). CopyTo answers false, and changes nothing, for an empty name, a
// null destination, a source that is not a regular file (a folder, a device,
// a FIFO) or cannot be opened for reading, a destination that is the source
// file itself (the same name, another spelling of it or a link to it), and a
// destination that is neither missing, a regular file nor a symbolic link (a
// folder, a device, a FIFO, a socket: it is neither opened nor has its mode
// changed). A copy that fails at a later step (the new file, a read, a write,
// the mode, the sync, the naming or the rename) answers false, leaves the
// destination as it was and removes its new file. A copier that dies on the
// way leaves nothing beside the destination where the new file was unnamed,
// but in the moment between the naming of the complete copy and its rename;
// a named temporary that a dead copier left is removed by the next copy into
// that folder (how a copy knows, and that Windows removes none, is said at
// CAprMmap). Several copies to one destination at once each replace it
// whole; the last rename wins. A reader that holds the old destination open
// keeps reading the old content on POSIX; on Windows a handle on it that does
// not share deletion (the C runtime's streams open files so) keeps its name
// from being replaced, and the copy answers false and changes nothing.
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
    // Copies the named regular file to pszTo, replacing it whole; true once
    // the complete copy has the name.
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
// CApr::StatusText gives the text of any of them. The system's statuses are
// its own error codes on Windows, which APR's APR_STATUS_IS_* tests
// recognise (a missing folder is ERROR_PATH_NOT_FOUND there); a path that
// names an entry which is no folder answers APR_ENOTDIR there too. Windows
// drops the dots at the end of a name, so no entry there is named "...".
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
// Entries(bSkipDots) answers the same range as an object of its own, with
// the entries "." and ".." left out when bSkipDots is true (and exactly the
// range above when it is false); the entries come in the same order, and
// LastStatus tells the same:
//
//     for (const CAprFile& entry : folder.Entries(true)) { ... }
//
// The range, like the iterators, is valid while its folder lives, so the
// folder is a named object: in "for (... : CAprFolder(p).Entries(true))" the
// folder would be gone before the loop begins.
//
// Walk. Walk(pszRoot, onEntry) goes through the whole tree below pszRoot and
// hands onEntry every entry of every folder of it (never "." and "..", never
// the root itself) with its path: pszRoot and the names below it joined by
// "/" (one "/" only after a root that ends with one). The entry is the
// listing's record (bare name, type, size, modification time), valid during
// the call. Order, depth first: a folder's entries come in the order of its
// listing, then the trees of its subfolders, one after the other in that
// same order, each finished before the next begins; only one folder is open
// at a time, so a deep tree needs no more descriptors than a flat one.
// onEntry answers true to go on, false to end the walk at once.
//   Links. A symbolic link is handed over as a link (FILETYPE_LNK) and not
//   followed, unless bFollowLinks: then it is handed over as what it points
//   to (type, size and time of the target, under the link's own name and
//   path), and a link to a folder is walked into; a link whose target is
//   missing comes as the link. A folder that the walk has entered before -
//   reached again through a link, also a link to one of its own ancestors,
//   or through a bind mount - is handed over as its entry but not entered
//   again (folders are told apart by device and inode), so every folder is
//   walked at most once and a loop of links ends. The root is entered as
//   given, whether it is a link or not.
//   Unreadable folders. A folder that cannot be opened (no permission, gone
//   meanwhile), or whose listing breaks off, has been handed over as an
//   entry of its parent; what could be read of it comes too, and then
//   onError(path, status) is called with the status its listing ended with
//   (CAprFolder::LastStatus: APR_EACCES, APR_ENOENT, ...). onError answers
//   true to go on with the rest of the tree, false to end the walk; without
//   onError the walk goes on. The root is treated the same way.
// Walk answers true when it went through the whole tree: every folder was
// listed to its end and neither callback ended it; false otherwise (a null
// root is reported, "pszRoot", and answers false at once). What
// the callbacks throw leaves Walk, and every folder it opened is closed;
// Walk itself throws only what its folders' constructors throw and
// std::bad_alloc. It may run on several threads at once (the callbacks run
// on the calling thread); a tree that changes while it is walked is walked
// as each folder is when it is listed.
//
// Utilities. IsPathExist answers whether a path exists, of any kind, following
// symbolic links: a link whose target is missing answers false. CreateFolder
// creates the last folder of a path whose parent exists, with the platform's
// default permissions (less the umask on POSIX; its second argument is
// ignored), and answers false for an existing entry or a missing parent.
// Both work on any folder object, open or not, and pass the path on as given.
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
        CIterator() : m_pFolder(nullptr), m_pEntry(nullptr), m_bSkipDots(false) {}

        reference operator*() const { return *m_pEntry; }
        pointer operator->() const { return m_pEntry; }
        CIterator& operator++() {
            m_pEntry = m_bSkipDots ? m_pFolder->_SkipDots(m_pFolder->FindNext()) : m_pFolder->FindNext();
            return *this;
        }
        // There is no earlier entry to answer: it has been refilled.
        void operator++(int) { ++*this; }
        // Equal when both are at the end, or both at the entry of one folder.
        bool operator==(const CIterator& other) const { return m_pEntry == other.m_pEntry; }
        bool operator!=(const CIterator& other) const { return m_pEntry != other.m_pEntry; }

    private:
        friend class CAprFolder;
        CIterator(CAprFolder* pFolder, const CAprFile* pEntry, bool bSkipDots = false)
            : m_pFolder(pFolder), m_pEntry(pEntry), m_bSkipDots(bSkipDots) {}

        CAprFolder* m_pFolder;
        const CAprFile* m_pEntry;
        bool m_bSkipDots;
    };

    // The range of Entries: begin() restarts the listing as the folder's own
    // begin() does.
    class CEntries {
    public:
        CIterator begin() const {
            return CIterator(m_pFolder,
                             m_bSkipDots ? m_pFolder->_SkipDots(m_pFolder->FindFirst()) : m_pFolder->FindFirst(),
                             m_bSkipDots);
        }
        CIterator end() const { return CIterator(m_pFolder, nullptr, m_bSkipDots); }

    private:
        friend class CAprFolder;
        CEntries(CAprFolder* pFolder, bool bSkipDots) : m_pFolder(pFolder), m_bSkipDots(bSkipDots) {}

        CAprFolder* m_pFolder;
        bool m_bSkipDots;
    };

    // What Walk hands over for each entry, and for each folder that could
    // not be listed to its end; each answers true to go on.
    typedef std::function<bool(const std::string& strPath, const CAprFile& entry)> WalkEntry_t;
    typedef std::function<bool(const std::string& strPath, apr_status_t nStatus)> WalkError_t;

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
    // The listing as a range, "." and ".." left out when bSkipDots.
    CEntries Entries(bool bSkipDots) { return CEntries(this, bSkipDots); }

    // Walks the tree below pszRoot (see "Walk" above).
    static bool Walk(const char* pszRoot, const WalkEntry_t& onEntry, bool bFollowLinks = false,
                     const WalkError_t& onError = WalkError_t());

    bool IsPathExist(const char* pszPath);
    bool CreateFolder(const char* pszPath, apr_uint16_t nMode);

protected:
    // Reads one entry into m_File: the common step of FindFirst and FindNext.
    const CAprFile* Read();

private:
    // pEntry, or the next entry that is neither "." nor ".." when it is one
    // of them; null at the end.
    const CAprFile* _SkipDots(const CAprFile* pEntry);

    char* m_pszFolder;
    // The pool of the current listing, a child of the sub-pool, and the
    // directory open in it (valid while that pool is there).
    quarnapr_detail::Linked<apr_pool_t> m_pListPool;
    apr_dir_t* m_pDir;
    // What the last step of the listing met.
    apr_status_t m_nStatus;
    CAprFile m_File;
};

// CAprMmap: maps the start of a file into memory, readable and writable (or
// readable only: see the read-only form below) and shared with the file, for
// the object's whole life.
//
// An existing file that opens for reading and writing is mapped from its
// first byte for nSize bytes or its whole size, whichever is smaller; the file
// keeps its length. An existing name is opened through symbolic links: a link
// maps the file it points to, and a link whose target is missing is reported
// (ENOENT) with nothing made. Only a missing file is made: an existing one
// that cannot be opened for reading and writing is never overwritten and is
// reported with that open's status. What is written through GetData reaches
// the file. GetSize is the mapped length in bytes. A FIFO given as the name
// can block the open on some systems.
//
// A new file. A file that does not exist is made with nSize zero bytes
// first, so the caller obtains a zeroed region of that size, in a file with
// the mode of any new file of the process (0666 less the umask on POSIX). A
// length that could never be made and mapped is refused at once, before
// anything is made or written (see Throws); the free space is looked at once,
// and a disk that fills meanwhile is still reported by the write. The zeros
// are written to the disk in a new file of the same folder that has no name
// (Linux's O_TMPFILE), which is then linked under the name: the file appears
// only once it is complete, a full disk is reported, and a process that dies
// meanwhile leaves nothing. Where the system or the folder's file system
// offers no such file (on Windows, on file systems without it, on Linux
// without /proc and without privilege), the zeros are written under a
// temporary name in the folder (".quarnapr-map-" and 8 hexadecimal digits),
// which is then hard-linked under the name and removed; a process that dies
// meanwhile leaves that temporary, and the next creator that takes a
// temporary name in the folder removes it. How it knows: a maker holds an
// exclusive flock on its temporary for as long as it works, and the system
// drops it when the process dies; so a file of the temporary names' pattern,
// of the creator's own user, that nobody holds locked is abandoned and
// removed (a maker checks, once it holds its lock, that its name is still its
// file, and otherwise takes another). Limits: on a file system that does not
// support such locks, and on Windows, nothing is removed; between machines
// on a network file system the rule holds only where the locks reach across
// them. When several objects, in this process or others, create one file at
// once, the first link wins and every creator maps that one file as an
// existing file; none sees it short or empty. On a file system that refuses
// hard links the file is made in place instead, where a creator at the same
// moment can still find it short.
//
// The platform's rule for every mapping holds: when another process truncates
// a mapped file, the next access to the pages past its new end - a read
// through a read-only map too - raises SIGBUS in the process.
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
// made (APR_EINVAL). A new file's length is refused before anything is made
// when the process cannot map it (APR_ENOMEM: past its address space or its
// limit of it), when the folder's file system or the process's limit of a
// file's size cannot hold it (EFBIG, POSIX only), and when it is more than
// the free space of the folder's file system (APR_ENOSPC). std::bad_alloc
// when the block of zeros cannot be had. A new file that could not be
// completed is never named (on a file system without hard links, where it is
// made in place, it is removed), and no temporary is left; a complete new
// file stays even when a later step fails, for others may already use it. The read-only form throws
// CAprMmap::CInitError with the status of the open, the size query, apr_mmap_create or apr_mmap_offset, or EISDIR and
// APR_EINVAL as said, and 0 for a null name; a mode that is neither of the two is reported ("eMode is MODE_READWRITE or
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
    void* GetData() const;
    // The same as GetData.
    void* operator()() const;
    // The mapped length in bytes.
    size_t GetSize() const;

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
    quarnapr_detail::Linked<apr_mmap_t> m_pMmap;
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
    // The state, once the library went with the sub-pool: unloaded.
    int _State();

    quarnapr_detail::Linked<apr_dso_handle_t> m_hDso;
    char* m_pszFilename;
    int m_nState;
    std::string m_strLastError;
};

// CAprFileStream: one open file and its contents, through APR's file calls
// (apr_file_open, apr_file_read_full, apr_file_write_full, apr_file_seek,
// apr_file_info_get, apr_file_flush, apr_file_sync, apr_file_close).
//
// Opening. The constructor opens the file in one of four modes:
//   MODE_READ               an existing file, for reading;
//   MODE_WRITE              for writing, made when missing and truncated to
//                           length 0 when it exists;
//   MODE_APPEND             for writing at the end, made when missing and
//                           kept as it is when it exists: every write goes to
//                           the end of the file, wherever Seek has put the
//                           position (reading is not offered);
//   MODE_CREATE_EXCLUSIVE   a new file, for writing: the open fails with
//                           EEXIST when the name exists already (a link
//                           included, even a dangling one), so that of
//                           several creators exactly one gets it.
// A file that is made gets the platform's default permissions less the
// process's umask (0666 & ~umask on POSIX). The file is opened close-on-exec
// (APR's default): a child process started meanwhile does not inherit it.
// With bBuffered the stream reads and writes through APR's buffer of 4 KiB,
// which suits many small reads or writes: what is written then reaches the
// file at Flush, Size, Seek, Close or when the buffer is full. Without it
// (the default) every Read and WriteAll goes to the system at once, and
// Flush has nothing to do.
//
// Results. Every operation reports what APR answered: the bool ones answer
// true exactly on APR_SUCCESS, the others a value or -1; LastStatus answers
// the status of the last operation (APR_SUCCESS, APR_EOF at the end of the
// file, or the failed call's status; CApr::StatusText gives its text). A
// failed call's status is the system's: on Windows its own error codes,
// which APR's APR_STATUS_IS_* tests recognise (a missing file is
// ERROR_FILE_NOT_FOUND, a read of a stream opened for writing only is
// refused with ERROR_ACCESS_DENIED where POSIX answers EBADF).
//   Read        reads up to nSize bytes at the position, as many as the file
//               still holds, and answers the count read: nSize, or less at
//               the end of the file (0 when the position is at or past the
//               end), LastStatus then APR_EOF; -1 when the read fails (what
//               the buffer holds is then unspecified). A count of 0 reads
//               nothing and answers 0.
//   WriteAll    writes all nSize bytes at the position (at the end in
//               MODE_APPEND), going on after a short write, and answers
//               whether all were written; after a failure an unknown part of
//               them may have reached the file.
//   Seek        moves the position to nOffset bytes from the start, from the
//               position or from the end, and answers the new position from
//               the start; -1 when APR refuses (a negative result). A
//               position past the end is allowed: a write there leaves a gap
//               that reads as zero bytes.
//   Size        the file's length in bytes, as it is now (buffered writes
//               counted); -1 when it cannot be had.
//   Flush       hands what the buffer holds to the system (apr_file_flush).
//   Sync        Flush, then has the system write the file's data and
//               metadata to the device (apr_file_sync, fsync on POSIX).
//   Close       closes the file; the stream is closed afterwards whatever
//               the answer (a close that fails may have lost buffered or
//               written data: that is what false says).
//   ReadAll     the rest of the file, from the position to its end, into a
//               std::string (replacing its contents) or into a caller's
//               buffer; true when the end was reached, with LastStatus
//               APR_SUCCESS; after a failed read the string holds what was
//               read before it. The buffer form answers the count in nRead
//               and false with APR_INCOMPLETE when more bytes follow than
//               the buffer holds (it then holds the first nBufSize of them,
//               and the position lies one byte beyond them). A file that
//               grows while it is read is read to the end it has then; a
//               source that never ends (/dev/zero) fills memory until
//               std::bad_alloc.
// The static ReadAll forms open pszPath for reading, read the whole file and
// close it again: the short way for the many small files of a tree. They
// answer false for a file that cannot be opened or read (a null path:
// APR_EINVAL), with the status in *pnStatus when pnStatus is not null
// (APR_SUCCESS after a whole read), and throw only std::bad_alloc and what
// every pool object's constructor throws.
//
// Closed stream. After Close, and once the stream's sub-pool has gone
// (destroyed or cleared through GetPool, or with the library, which closes
// the file with it), the stream holds no file: Read, Seek and Size answer -1
// and the other operations false, each leaving LastStatus APR_EBADF, except
// Close, which answers true and changes nothing; none of them calls APR.
// IsOpen tells.
//
// Throws: the constructor, CAprFileStream::CInitError with the status of the
// failed open (APR_ENOENT for a missing file or folder in the path, EEXIST,
// APR_EACCES, ...; APR_ENOPOOL as the general rules say); its what() is APR's
// text and the status. A null path is reported ("pszPath") and throws
// CInitError(0); a mode that is none of the four is reported ("eMode is one
// of the four modes") and throws APR_EINVAL. ReadAll into a string throws
// std::bad_alloc when memory runs out; the other operations throw nothing.
//
// Owns: the APR file, in its own sub-pool; the destructor closes it. Not
// copyable.
//
// Threads: one thread at a time uses a given stream (LastStatus included);
// distinct streams, also on one file, are independent, as the system's own
// descriptors are. The static ReadAll forms may run on any threads at once.
// Destroyed before the library goes down.
class QUARNAPR_API CAprFileStream : public CAprPoolObject {
public:
    // Thrown when the file cannot be opened; m_nStatus is APR's status of
    // the open, 0 for a null path.
    class CInitError : public CAprError {
    public:
        explicit CInitError(apr_status_t nStatus) : CAprError(nStatus), m_nStatus(nStatus) {}
        apr_status_t m_nStatus;
    };

    // How the file is opened (see above). The underlying type is int, so any
    // int value may be passed; the others are refused.
    enum Mode : int { MODE_READ, MODE_WRITE, MODE_APPEND, MODE_CREATE_EXCLUSIVE };

    // Where Seek counts from.
    enum Origin : int { FROM_START, FROM_CURRENT, FROM_END };

    CAprFileStream(const char* pszPath, Mode eMode, bool bBuffered = false);
    ~CAprFileStream() override;
    CAprFileStream(const CAprFileStream&) = delete;
    CAprFileStream& operator=(const CAprFileStream&) = delete;

    apr_int64_t Read(void* pBuf, apr_size_t nSize);
    bool WriteAll(const void* pBuf, apr_size_t nSize);
    apr_int64_t Seek(apr_int64_t nOffset, Origin eOrigin = FROM_START);
    apr_int64_t Size();
    bool Flush();
    bool Sync();
    bool Close();
    bool IsOpen() const { return m_pFile.Get() != nullptr; }
    // The status of the last operation (see above); APR_SUCCESS after the
    // constructor.
    apr_status_t LastStatus() const { return m_nStatus; }

    // The rest of the file into out, or into pBuf (nBufSize bytes, the count
    // in nRead).
    bool ReadAll(std::string& out);
    bool ReadAll(void* pBuf, apr_size_t nBufSize, apr_size_t& nRead);
    // The whole file at pszPath, opened for reading and closed again.
    static bool ReadAll(const char* pszPath, std::string& out, apr_status_t* pnStatus = nullptr);
    static bool ReadAll(const char* pszPath, void* pBuf, apr_size_t nBufSize, apr_size_t& nRead,
                        apr_status_t* pnStatus = nullptr);

private:
    // Opens without throwing: the static forms' way in; the status is in
    // m_nStatus, and the stream is closed when it is not APR_SUCCESS.
    struct NoThrow {};
    CAprFileStream(const char* pszPath, NoThrow);
    apr_status_t _Open(const char* pszPath, Mode eMode, bool bBuffered);
    // Notes nStatus as the last status; answers whether it is APR_SUCCESS.
    bool _Note(apr_status_t nStatus);

    quarnapr_detail::Linked<apr_file_t> m_pFile;
    apr_status_t m_nStatus;
};

#endif  // QUARNAPRWRAPPER_FILESYSTEM_H
