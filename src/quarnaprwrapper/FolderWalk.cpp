// CAprFolder: the listing without "." and "..", and the walk over a tree.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Internal.h"

namespace {

bool IsDot(const CAprFile& entry) {
    // The first four bytes of the name tell "." and ".." from every other.
    char szName[4];
    entry.Filename(szName, sizeof szName);
    return szName[0] == '.' && (szName[1] == '\0' || (szName[1] == '.' && szName[2] == '\0'));
}

// A folder by device and inode.
typedef std::pair<apr_uint64_t, apr_uint64_t> FolderId;

// True when the folder at pszPath has not been entered before, and notes it
// as entered. A folder whose identity cannot be had counts as new.
bool FirstEntry(const char* pszPath, std::set<FolderId>& entered, apr_pool_t* pPool) {
    apr_finfo_t info;
    if (pPool == nullptr || apr_stat(&info, pszPath, APR_FINFO_IDENT, pPool) != APR_SUCCESS) {
        return true;
    }
    return entered.emplace(static_cast<apr_uint64_t>(info.device), static_cast<apr_uint64_t>(info.inode)).second;
}

// Fills target with what the link pszPath, listed as pszName, points to;
// false when its target cannot be had (it is then handed over as the link).
bool ResolveLink(CAprFile& target, const char* pszPath, const char* pszName, apr_pool_t* pPool) {
    apr_finfo_t info;
    if (pPool == nullptr ||
        apr_stat(&info, pszPath, APR_FINFO_TYPE | APR_FINFO_SIZE | APR_FINFO_MTIME, pPool) != APR_SUCCESS) {
        return false;
    }
    target.Set(pszName, static_cast<CApr::CAprFileType_t>(info.filetype), info.size, info.mtime);
    return true;
}

}  // namespace

const CAprFile* CAprFolder::_SkipDots(const CAprFile* pEntry) {
    // A folder holds one "." and one "..", so this ends after two more reads
    // at most; the listing's own end ends it too.
    while (pEntry != nullptr && IsDot(*pEntry)) {
        pEntry = FindNext();
    }
    return pEntry;
}

bool CAprFolder::Walk(const char* pszRoot, const WalkEntry_t& onEntry, bool bFollowLinks, const WalkError_t& onError) {
    QUARNAPR_ASSERT(pszRoot);
    if (pszRoot == nullptr) {
        return false;
    }
    // The folders still to walk, the next one last: a folder's subfolders
    // are put on in reverse, so they are walked in the order of its listing,
    // each tree finished before the next. Only one folder is open at a time.
    std::vector<std::string> pending{pszRoot};
    std::set<FolderId> entered;
    CAprFile target;
    bool bWhole = true;
    while (!pending.empty()) {
        const std::string path = std::move(pending.back());
        pending.pop_back();
        CAprFolder folder(path.c_str());
        if (!FirstEntry(path.c_str(), entered, folder.GetPool())) {
            continue;
        }
        const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
        std::vector<std::string> subfolders;
        for (const CAprFile* pEntry = folder.FindNext(); pEntry != nullptr; pEntry = folder.FindNext()) {
            if (IsDot(*pEntry)) {
                continue;
            }
            const std::string name = pEntry->Filename();
            std::string child = prefix + name;
            const CAprFile* pShown = pEntry;
            if (bFollowLinks && pEntry->IsLnk() && ResolveLink(target, child.c_str(), name.c_str(), folder.GetPool())) {
                pShown = &target;
            }
            if (!onEntry(child, *pShown)) {
                return false;
            }
            // An entry without a name (one too long for the record) has no
            // path to walk into.
            if (pShown->IsDir() && !name.empty()) {
                subfolders.push_back(std::move(child));
            }
        }
        const apr_status_t nStatus = folder.LastStatus();
        if (nStatus != APR_EOF) {
            bWhole = false;
            if (onError && !onError(path, nStatus)) {
                return false;
            }
        }
        pending.insert(pending.end(), std::make_move_iterator(subfolders.rbegin()),
                       std::make_move_iterator(subfolders.rend()));
    }
    return bWhole;
}
