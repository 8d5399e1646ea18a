// The volume's namespace operations: making and removing folders, moves, removing items,
// the exchange-data request, hard and symbolic links, and extended attributes. The rules
// they share are told at the top of VTVolume.h.
#include "VTVolume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "VTUtil.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Uuid.h"

namespace {

using platform::path::componentsOf;
using platform::path::lastComponentOf;
using platform::path::parentOf;
using platform::path::sameOrBelow;

constexpr const char* kFinderInfo = "com.apple.FinderInfo";
constexpr const char* kSetXattr = "-> setExtendedAttribute";
constexpr const char* kRemoveXattr = "-> removeExtendedAttribute";

std::string joinVolume(const std::string& folder, const std::string& name) {
    return (folder.empty() || folder.back() == '/') ? folder + name : folder + "/" + name;
}

bool usableName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Works "." and ".." of `parts` out on top of `base`; none when ".." climbs above it.
std::optional<std::vector<std::string>> resolved(std::vector<std::string> base, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (base.empty()) return std::nullopt;
            base.pop_back();
            continue;
        }
        base.push_back(part);
    }
    return base;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    if (what.empty()) return text;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

std::string errorText(int code) { return code ? platform::posixErrorDescription(code) : std::string("(null)"); }

using platform::text::equalsIgnoringCase;

struct LocalItem {
    bool exists = false;
    mode_t type = 0;
    bool isLink() const { return exists && S_ISLNK(type); }
    bool isFile() const { return exists && S_ISREG(type); }
    bool isFolder() const { return exists && S_ISDIR(type); }
};

// The local item itself, never what a link in the cache folder points to.
LocalItem localItem(const std::string& local) {
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) return {};
    return {true, static_cast<mode_t>(st.st_mode & S_IFMT)};
}

bool isLinkRecord(const VTFileSystemObject& record) {
    return record.fileType() == platform::NSFileTypeSymbolicLink;
}

}  // namespace

// ---- Helpers ----

bool VTVolume::preprocessXattrs(const std::string& name, int& error) {
    if (equalsIgnoringCase(name, kFinderInfo)) {
        error = ENOTSUP;
        return false;
    }
    return true;
}

std::optional<bool> VTVolume::serverHasItem(const std::string& path, bool folder, bool* foundFolder) {
    VTEngineLease engine(*pCacheMgr);
    if (!engine) return std::nullopt;
    std::string remote = pCacheMgr->remotePathFor(path);
    if (folder && (siteParams->isServerS3() || siteParams->isServerDAV() || siteParams->isServerDAVS()))
        remote = VTUTIL_AddSlash(remote);
    VTFileSystemObjectPtr found;
    const uint64_t result = engine->inetGetProperties(remote, &found);
    if (result > 1) VTLogMsgError("VTINET-ERROR: inetGetProperties: %@", engine->GetLastErrorMessage());
    if (result != 0) return std::nullopt;
    if (foundFolder) *foundFolder = found && found->isFolder();
    return found != nullptr;
}

void VTVolume::addNameToParentEntries(const std::string& path) {
    if (VTLockedRecord parent = pCacheMgr->cachedObject(parentOf(path)))
        if (parent->setOfEntries) parent->setOfEntries->insert(lastComponentOf(path));
}

void VTVolume::dropNameFromParentEntries(const std::string& path) {
    if (VTLockedRecord parent = pCacheMgr->cachedObject(parentOf(path)))
        if (parent->setOfEntries) parent->setOfEntries->erase(lastComponentOf(path));
}

void VTVolume::folderEntriesChanged(const std::string& path) {
    if (VTLockedRecord parent = pCacheMgr->cachedObject(parentOf(path))) {
        const platform::Date now = std::chrono::system_clock::now();
        parent->dictAttributes[platform::NSFileModificationDate] = now;
        parent->dictAttributes[platform::fuse::kStatusChangeDateKey] = now;
    }
}

int VTVolume::folderIsEmpty(const std::string& path, bool andLocally) {
    if (!pCacheMgr->isFileLocalOnly(path)) {
        // The server is asked first: several services remove a folder with everything in
        // it, and the cache may not know what others put there.
        std::vector<std::string> names;
        uint64_t result = VT_E_INET_CONNECT;
        {
            VTEngineLease engine(*pCacheMgr);
            if (engine) {
                result = engine->inetDirectory(pCacheMgr->remotePathFor(VTUTIL_AddSlash(path)), &names, nullptr);
                if (result > 1) VTLogMsgError("VTINET-ERROR: inetDirectory: %@", engine->GetLastErrorMessage());
            } else {
                VTLogMsgError("Can't acquire Internet Engine, failed to list %@", path);
            }
        }
        if (result != 0) return EIO;
        for (const std::string& name : names) {
            if (!usableName(name) || pCacheMgr->isFileLocalOnly(joinVolume(path, name))) continue;
            VTLogMsgWarning("The folder %@ is not empty on the server: it holds \"%@\"", path, name);
            return ENOTEMPTY;
        }
    }
    if (!andLocally) return 0;
    auto here = fm.contentsOfDirectory(localPathFor(path));
    return (here && !here->empty()) ? ENOTEMPTY : 0;
}

int VTVolume::moveAside(const std::string& local, std::string& aside) {
    aside.clear();
    struct stat st {};
    if (::lstat(local.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : errno;
    const std::string folder = VTUTIL_DelSlash(localRootPath_) + ".partial";
    VTUTIL_CreatePath(folder);
    const std::string candidate = folder + "/removed-" + platform::newUuidString();
    if (::rename(local.c_str(), candidate.c_str()) != 0) return errno;
    aside = candidate;
    return 0;
}

void VTVolume::putBack(const std::string& aside, const std::string& local) {
    if (aside.empty()) return;
    if (::rename(aside.c_str(), local.c_str()) != 0)
        VTLogMsgError("Cannot put %@ back in place: %@ (it stays at %@)", local, errorText(errno), aside);
}

void VTVolume::discard(const std::string& aside) {
    if (aside.empty()) return;
    std::error_code error;
    if (!fm.removeItem(aside, &error)) VTLogMsgWarning("Cannot remove %@: %@", aside, error.message());
}

bool VTVolume::contentOnlyInCache(const std::string& path, const std::string& local,
                                  const VTFileSystemObject& record) {
    const LocalItem item = localItem(local);
    if (item.isLink()) return isLinkRecord(record);
    return item.isFile() && pCacheMgr->dirtyJournal().isDirty(path);
}

bool VTVolume::haveUsableCopy(const std::string& path, const std::string& local, const platform::Dict& attributes) {
    if (!localItem(local).isFile()) return false;
    if (pCacheMgr->dirtyJournal().isDirty(path)) return true;
    if (pFileHandleMgr->countOfHandlesOnCopy(local) > 0) return true;
    return copyIsCurrent(path, local, attributes);
}

bool VTVolume::serverRename(const std::string& source, const std::string& destination, bool contentOnlyHere,
                            bool replacing) {
    uint64_t result = VT_E_INET_CONNECT;
    {
        VTEngineLease engine(*pCacheMgr);
        if (engine) {
            result = engine->inetRename(pCacheMgr->remotePathFor(source), pCacheMgr->remotePathFor(destination));
            if (result > 1) VTLogMsgError("VTINET-ERROR: inetRename: %@", engine->GetLastErrorMessage());
        } else {
            VTLogMsgError("Can't acquire Internet Engine, failed to moveItemAtPath");
        }
    }
    if (result == 0) return true;
    // What exists only in the cache moves in the cache (an upload goes to the new name);
    // the file that it replaces goes from the server as it would with a rename there.
    if (contentOnlyHere && serverHasItem(source, false) == false) {
        VTLogMsgInfo("%@ is not on the server: moved in the cache only", source);
        if (replacing) return serverDeleteFile(destination);
        // The name must be free there too (the cache may not have seen what is there).
        return serverHasItem(destination, false) == false;
    }
    return false;
}

bool VTVolume::serverDeleteFile(const std::string& path) {
    uint64_t result = VT_E_INET_CONNECT;
    {
        VTEngineLease engine(*pCacheMgr);
        if (engine) {
            result = engine->inetDeleteFile(pCacheMgr->remotePathFor(path));
            if (result > 1) VTLogMsgError("VTINET-ERROR: inetDeleteFile: %@", engine->GetLastErrorMessage());
        } else {
            VTLogMsgError("Can't acquire Internet Engine, failed to removeItemAtPath");
        }
    }
    if (result == 0) return true;
    // Gone already (or never there, as a copy whose upload failed): that is what was asked.
    return serverHasItem(path, false) == false;
}

std::optional<std::string> VTVolume::safeServerLinkTarget(const std::string& path, const std::string& target) const {
    if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
    const std::vector<std::string> folder = componentsOf(parentOf(path));
    if (target.front() != '/') {
        // Relative: the volume mirrors the server below the remote folder, so the text
        // serves as it is while it stays inside the volume.
        if (!resolved(folder, componentsOf(target))) return std::nullopt;
        return target;
    }
    // Absolute: a path on the server, which must lie in the site's remote folder.
    const std::vector<std::string> root = componentsOf(siteParams->strSiteRemoteDir());
    std::optional<std::vector<std::string>> server = resolved({}, componentsOf(target));
    if (!server || server->size() < root.size() || !std::equal(root.begin(), root.end(), server->begin()))
        return std::nullopt;
    const std::vector<std::string> volume(server->begin() + static_cast<long>(root.size()), server->end());
    // Answered relative to the link's folder, so that it leads into the volume wherever
    // that is mounted.
    size_t common = 0;
    while (common < folder.size() && common < volume.size() && folder[common] == volume[common]) ++common;
    std::string out;
    for (size_t i = common; i < folder.size(); ++i) out += "../";
    for (size_t i = common; i < volume.size(); ++i) out += volume[i] + "/";
    if (out.empty()) return std::string(".");
    out.pop_back();
    return out;
}

// ---- Folders ----

int VTVolume::createDirectory(const std::string& givenPath, const platform::Dict& attributes) {
    try {
        const std::string path = VTInetCacheMgr::volumeForm(givenPath);
        VTLogMsgInfo("createDirectoryAtPath(path=%@)", path);
        VTLogMsgDebug("createDirectoryAtPath(attributes=%@)", platform::Value(attributes));
        const std::string local = localPathFor(path);
        const bool localOnly = pCacheMgr->isFileLocalOnly(path);
        // The name is the change's until it is done; the server is asked holding no gate.
        VTNameClaim claim(pCacheMgr->namespaceLock(), {path});
        const LocalItem before = localItem(local);
        if (before.exists && !before.isFolder()) {
            VTLogMsgError("Error: createDirectoryAtPath(%@) failed, error: %@", path, errorText(EEXIST));
            return EEXIST;
        }
        if (!before.exists) {
            VTUTIL_CreatePath(parentOf(local));
            // A local-only folder is the item itself and takes the bits asked for; the
            // cache folder of a remote folder stays private to the helper.
            mode_t mode = 0700;
            if (localOnly) {
                auto bits = attributes.find(platform::NSFilePosixPermissions);
                mode = bits == attributes.end() ? 0755 : static_cast<mode_t>(bits->second.longLongValue() & 07777);
            }
            if (::mkdir(local.c_str(), mode) != 0) {
                const int error = errno;
                VTLogMsgError("Error: createDirectoryAtPath(%@) failed, error: %@", path, errorText(error));
                return error;
            }
            if (localOnly) ::chmod(local.c_str(), mode);
        }
        // The server gets the name as it was given.
        const std::optional<std::string> spelledBefore = pCacheMgr->spellAsGiven(givenPath);
        bool made = false;  // by this request, so empty on the server
        if (!localOnly) {
            uint64_t result = VT_E_INET_CONNECT;
            {
                VTEngineLease engine(*pCacheMgr);
                if (engine) {
                    result = engine->inetCreateDirectory(pCacheMgr->remotePathFor(VTUTIL_AddSlash(path)));
                    if (result > 1)
                        VTLogMsgError("VTINET-ERROR: inetCreateDirectory: %@", engine->GetLastErrorMessage());
                } else {
                    VTLogMsgError("Can't acquire Internet Engine, failed to createDirectoryAtPath");
                }
            }
            made = result == 0;
            // A folder that someone else made meanwhile is there as asked.
            bool folderThere = false;
            if (result != 0 && (serverHasItem(path, true, &folderThere) != true || !folderThere)) {
                if (!before.exists) ::rmdir(local.c_str());
                pCacheMgr->restoreSpelling(path, spelledBefore);
                // A listing of the parent meanwhile may have taken the name from the
                // local folder.
                std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
                if (!before.exists) dropNameFromParentEntries(path);
                return EIO;
            }
        }
        // Where the server keeps modes, the folder takes the bits asked for.
        if (!localOnly && attributes.count(platform::NSFilePosixPermissions)) {
            VTEngineLease engine(*pCacheMgr);
            if (engine) {
                const platform::Dict mode{{platform::NSFilePosixPermissions, attributes.at(platform::NSFilePosixPermissions)}};
                if (engine->inetSetProperties(pCacheMgr->remotePathFor(path), mode) > 1)
                    VTLogMsgError("VTINET-ERROR: inetSetProperties: %@", engine->GetLastErrorMessage());
            }
        }
        // The new folder is known as the server made it, or gets its record at its first
        // lookup.
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        if (!localOnly && made) pCacheMgr->addMadeFolder(path);
        addNameToParentEntries(path);
        folderEntriesChanged(path);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "createDirectoryAtPath:attributes:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::removeDirectory(const std::string& path) {
    try {
        const std::string local = localPathFor(path);
        VTLogMsgInfo("Deleting Directory \"%@\"", path);
        VTLogMsgDebug("%@(path=\"%@\",pLocalPath=\"%@\")", "removeDirectoryAtPath", path, local);
        // The folder is the change's until it is done: its lookups (and those below it)
        // wait, others go on while the server is asked.
        VTNameClaim claim(pCacheMgr->namespaceLock(), {path});
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            // Not known (the server may still hold it when a lookup failed): an empty
            // local folder is tidied away, the server is not asked, and nothing was removed.
            const int error = ::rmdir(local.c_str()) == 0 ? 0 : errno;
            VTLogMsgWarning("removeDirectoryAtPath(%@) returned: %@", path, errorText(error));
            return ENOENT;
        }
        if (!record->isFolder()) return ENOTDIR;
        if (path.empty() || path == "/") return EBUSY;
        const bool localOnly = pCacheMgr->isFileLocalOnly(path);
        // No upload below the folder runs while it goes.
        NameTurn turn = NameTurn::change(*this, {path});

        // The server first: a folder that it lists with entries stays, whatever the cache
        // knows of them. Then the local folder, which holds what is not on the server yet.
        if (!localOnly) {
            if (const int error = folderIsEmpty(path, false)) {
                VTLogMsgError("removeDirectoryAtPath(%@) error=%@", path, errorText(error));
                return error;
            }
        }
        bool removedHere = false;
        if (::rmdir(local.c_str()) == 0) {
            removedHere = true;
        } else if (errno != ENOENT) {
            const int error = errno;
            VTLogMsgError("removeDirectoryAtPath(%@) error=%@", path, errorText(error));
            return error;
        }
        if (!localOnly) {
            uint64_t result = VT_E_INET_CONNECT;
            {
                VTEngineLease engine(*pCacheMgr);
                if (engine) {
                    result = engine->inetRemoveDirectory(pCacheMgr->remotePathFor(path));
                    if (result > 1)
                        VTLogMsgError("VTINET-ERROR: inetRemoveDirectory: %@", engine->GetLastErrorMessage());
                } else {
                    VTLogMsgError("Can't acquire Internet Engine, failed to removeDirectoryAtPath");
                }
            }
            if (result != 0 && serverHasItem(path, true) != false) {
                if (removedHere) ::mkdir(local.c_str(), 0700);
                return EIO;
            }
        }
        // The cache changes with the gate held alone: no lookup sees it half-changed.
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        pCacheMgr->removeObjectsFromCache(path);
        pCacheMgr->forgetSpellings(path);
        folderEntriesChanged(path);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "removeDirectoryAtPath:error:", __LINE__, e);
        return EIO;
    }
}

// ---- Moves ----

int VTVolume::exchangeDataOfItem(const std::string& path1, const std::string& path2) {
    VTLogMsgInfo("Exchanging Data, file1=\"%@\" with file2=\"%@\" (RETURNING ENOTSUP)", path1, path2);
    return ENOTSUP;
}

int VTVolume::moveItem(const std::string& source, const std::string& givenDestination, unsigned flags) {
    try {
        const std::string destination = VTInetCacheMgr::volumeForm(givenDestination);
        if (flags & RENAME_EXCHANGE) return exchangeDataOfItem(source, destination);
        VTLogMsgInfo("%@(source=\"%@\",destination=\"%@\")", "moveItemAtPath", source, givenDestination);
        if (source == destination) return respellItem(source, givenDestination);
        if (sameOrBelow(destination, source)) return EINVAL;

        // Both names (and what is below them) are the change's until it is done; a move
        // of a folder that another change is inside, or into one, waits for that change.
        VTNameClaim claim(pCacheMgr->namespaceLock(), {source, destination});
        VTLockedRecord record = pCacheMgr->findObjectInCache(source);
        if (!record) return ENOENT;
        const bool isFolder = record->isFolder();
        bool replacing = false;
        if (VTLockedRecord replaced = pCacheMgr->findObjectInCache(destination)) {
            replacing = true;
            if (flags & RENAME_NOREPLACE) return EEXIST;
            if (isFolder != replaced->isFolder()) return isFolder ? ENOTDIR : EISDIR;
            if (replaced->isFolder()) {
                replaced.unlock();
                if (const int error = folderIsEmpty(destination, true)) return error;
            }
        }

        // An upload of the item, of anything below it (background tries included) or of
        // the item it replaces ends before it moves, and none starts until the move is
        // done: a copy is never sent, nor recorded as sent, under the name it had.
        NameTurn turn = NameTurn::change(*this, {source, destination},
                                         replacing && !isFolder ? std::vector<std::string>{destination}
                                                                : std::vector<std::string>{});
        // What else holds a record below a moved folder ends first too.
        std::vector<VTLockedRecord> inFolder;
        if (isFolder) inFolder = pCacheMgr->lockObjectsBelow(source);

        const bool fromLocalOnly = pCacheMgr->isFileLocalOnly(source);
        const bool toLocalOnly = pCacheMgr->isFileLocalOnly(destination);
        const std::string from = localPathFor(source), to = localPathFor(destination);
        if (fromLocalOnly != toLocalOnly && record->fileType() != platform::NSFileTypeRegular) {
            // Only a file's content can cross between the server and the cache; a program
            // that moves a folder or a link there copies it instead.
            VTLogMsgWarning("moveItemAtPath(%@): only files move between local-only and remote names", source);
            return EXDEV;
        }
        const bool onlyHere = !fromLocalOnly && contentOnlyInCache(source, from, *record);

        // A remote file that gets a local-only name lives on in the cache alone: its
        // content must be there before the server lets it go, and a copy with changes
        // of its own (or one in use) is that content already.
        if (!fromLocalOnly && toLocalOnly && !haveUsableCopy(source, from, record->dictAttributes)) {
            VTUTIL_CreatePath(parentOf(from));
            if (!downloadCopy(source, from, record->dictAttributes)) {
                VTLogMsgError("moveItemAtPath(%@): the download failed; nothing was moved", source);
                return EIO;
            }
        }

        // The local side first, so that it can be taken back: what the destination held
        // is moved aside, the copy takes the new name. A local item under a name that the
        // cache does not know is given up only when it holds nothing of its own: a copy
        // with changes, an open one, or a folder may belong to an item that a failed
        // lookup did not find.
        const LocalItem unknown = replacing ? LocalItem{} : localItem(to);
        if (unknown.exists && (unknown.isFolder() || pCacheMgr->dirtyJournal().isDirty(destination) ||
                               pFileHandleMgr->countOfOpenFileHandlesBelow(to) > 0)) {
            VTLogMsgError("moveItemAtPath(%@): %@ holds an item that the volume does not know; nothing was moved",
                          source, destination);
            return EIO;
        }
        VTUTIL_CreatePath(parentOf(to));
        std::string aside;
        if (const int error = moveAside(to, aside)) {
            VTLogMsgError("Error: moveItemAtPath(%@) failed, error: %@", source, errorText(error));
            return error;
        }
        const bool movedHere = ::rename(from.c_str(), to.c_str()) == 0;
        if (!movedHere && errno != ENOENT) {
            const int error = errno;
            putBack(aside, to);
            VTLogMsgError("Error: moveItemAtPath(%@) failed, error: %@", source, errorText(error));
            return error;
        }

        // A new name goes to the server as it was given; an item that is replaced keeps the
        // name the server has, so that the server replaces it too.
        std::optional<std::string> spelledBefore;
        if (!replacing) spelledBefore = pCacheMgr->spellAsGiven(givenDestination);
        bool done = true;
        // Changes not uploaded yet are recorded under the new name before the server
        // moves the item, so that no state the helper may stop in shows them clean.
        VTDirtyJournal::Added journalAdded;
        int journalError = 0;
        if (!fromLocalOnly && !toLocalOnly) {
            journalError = pCacheMgr->dirtyJournal().copyPath(source, destination,
                                                              pCacheMgr->remotePathFor(destination), journalAdded);
            done = journalError == 0 && serverRename(source, destination, onlyHere, replacing);
        } else if (fromLocalOnly && !toLocalOnly) {
            done = movedHere && uploadCopy(destination, to);
        } else if (!fromLocalOnly && toLocalOnly) {
            done = serverDeleteFile(source);
        }
        if (!done) {
            if (movedHere && ::rename(to.c_str(), from.c_str()) != 0)
                VTLogMsgError("Cannot put %@ back in place: %@", from, errorText(errno));
            putBack(aside, to);
            if (!replacing) pCacheMgr->restoreSpelling(destination, spelledBefore);
            if (journalError != 0) {
                VTLogMsgError("moveItemAtPath(%@): the journal of changed files cannot record the move; nothing "
                              "was moved", source);
                return journalError == ENOSPC || journalError == EDQUOT ? ENOSPC : EIO;
            }
            pCacheMgr->dirtyJournal().forget(journalAdded);
            // A listing of the destination's folder meanwhile may have taken the new name
            // from the local folder.
            if (!replacing) {
                std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
                if (!pCacheMgr->cachedObject(destination)) dropNameFromParentEntries(destination);
            }
            VTLogMsgError("moveItemAtPath(%@): the server did not take the move; nothing was moved", source);
            return EIO;
        }
        // The cache changes with the gate held alone: no lookup sees it half-changed.
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        discard(aside);
        renameItemInCache(source, destination, fromLocalOnly, toLocalOnly);
        pCacheMgr->moveSpellingsBelow(source, destination);
        pCacheMgr->forgetSpellings(source);
        folderEntriesChanged(source);
        if (parentOf(source) != parentOf(destination)) folderEntriesChanged(destination);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "moveItemAtPath:toPath:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::respellItem(const std::string& path, const std::string& givenPath) {
    // Only the name's own spelling changes: its lookups (and those below it) wait.
    VTNameClaim claim(pCacheMgr->namespaceLock(), {path});
    VTLockedRecord record = pCacheMgr->findObjectInCache(path);
    if (!record) return ENOENT;
    // No upload of the item, or of anything below it, runs while its name changes.
    NameTurn turn = NameTurn::change(*this, {path});
    const std::string current = pCacheMgr->remotePathFor(path);
    const std::optional<std::string> spelledBefore = pCacheMgr->spellAsGiven(givenPath);
    const std::string wanted = pCacheMgr->remotePathFor(path);
    if (current == wanted || pCacheMgr->isFileLocalOnly(path)) return 0;
    // Changes not uploaded yet are to reach the server in the new bytes, also after a
    // restart: the journal records them first.
    VTDirtyJournal& journal = pCacheMgr->dirtyJournal();
    VTDirtyJournal::Added unused;
    if (const int error = journal.copyPath(path, path, wanted, unused); error != 0) {
        pCacheMgr->restoreSpelling(path, spelledBefore);
        VTLogMsgError("moveItemAtPath(%@): the journal of changed files cannot record the move; nothing was moved",
                      path);
        return error == ENOSPC || error == EDQUOT ? ENOSPC : EIO;
    }
    VTLogMsgInfo("%@(source=\"%@\",destination=\"%@\")", "moveItemAtPath", current, wanted);
    uint64_t result = VT_E_INET_CONNECT;
    {
        VTEngineLease engine(*pCacheMgr);
        if (engine) {
            result = engine->inetRename(current, wanted);
            if (result > 1) VTLogMsgError("VTINET-ERROR: inetRename: %@", engine->GetLastErrorMessage());
        } else {
            VTLogMsgError("Can't acquire Internet Engine, failed to moveItemAtPath");
        }
    }
    if (result == 0) return 0;
    pCacheMgr->restoreSpelling(path, spelledBefore);
    // A file whose content is only here yet is sent under the new name.
    if (contentOnlyInCache(path, localPathFor(path), *record) && serverHasItem(path, false) == false) {
        pCacheMgr->spellAsGiven(givenPath);
        return 0;
    }
    journal.copyPath(path, path, current, unused);
    VTLogMsgError("moveItemAtPath(%@): the server did not take the move; nothing was moved", path);
    return EIO;
}

bool VTVolume::renameItemInCache(const std::string& source, const std::string& destination, bool sourceLocalOnly,
                                 bool destinationLocalOnly) {
    VTLogMsgInfo("renameItemIncache(source=\"%@\",destination=\"%@\")", source, destination);
    std::lock_guard<VTNamespaceLock> cacheGuard(pCacheMgr->namespaceLock());
    const std::string from = localPathFor(source), to = localPathFor(destination);

    // Files open under the replaced name keep their descriptors but not the name; files
    // open under the moved name (or below the moved folder) follow it.
    pFileHandleMgr->detachHandles(to);
    pFileHandleMgr->renameHandles(from, to, source, destination);
    // A running download belongs to the name it began under: neither the replaced name
    // nor the moved one gets its copy.
    abandonDownloadsBelow(to);
    abandonDownloadsBelow(from);

    // What was not uploaded yet goes along with its copy. The replaced item's changes go
    // with it, and a local-only name never sends anything to the server.
    VTDirtyJournal& journal = pCacheMgr->dirtyJournal();
    if (!sourceLocalOnly && !destinationLocalOnly) {
        journal.renamePath(source, destination);
    } else {
        for (const std::string& dirty : journal.allDirty())
            if (sameOrBelow(dirty, destination) || sameOrBelow(dirty, source)) journal.markClean(dirty);
    }

    pCacheMgr->moveObjectsInCache(source, destination);
    return true;
}

// ---- Removing an item ----

int VTVolume::removeItem(const std::string& path) {
    try {
        const std::string local = localPathFor(path);
        VTLogMsgInfo("Deleting file \"%@\"", path);
        VTLogMsgDebug("%@(path=\"%@\",pLocalPath=\"%@\")", "removeItemAtPath", path, local);
        // The name is the change's until it is done; others are looked up meanwhile.
        VTNameClaim claim(pCacheMgr->namespaceLock(), {path});
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            // Not known (the server may still hold it when a lookup failed): a copy left in
            // the cache folder goes when it holds nothing of its own, the server is not
            // asked, and nothing was removed.
            int error = ENOENT;
            const LocalItem item = localItem(local);
            if (item.exists && !item.isFolder() && !pCacheMgr->dirtyJournal().isDirty(path) &&
                pFileHandleMgr->countOfOpenFileHandles(local) == 0)
                error = ::unlink(local.c_str()) == 0 ? 0 : errno;
            VTLogMsgWarning("removeItemAtPath(%@) returned: %@", path, errorText(error));
            return ENOENT;
        }
        if (record->isFolder()) return EISDIR;
        // No upload of the file runs while it goes: a running one stops.
        NameTurn turn = NameTurn::change(*this, {path}, {path});

        // The copy is moved aside, so that it can come back when the server refuses.
        std::string aside;
        if (const int error = moveAside(local, aside)) {
            VTLogMsgDebug("%@(path=\"%@\",pLocalPath=\"%@\"), error removing file from local cache, error=%@",
                          "removeItemAtPath", path, local, errorText(error));
            return error;
        }
        if (aside.empty())
            VTLogMsgDebug("%@(path=\"%@\",pLocalPath=\"%@\"), warning, file not in local cache, but that's ok",
                          "removeItemAtPath", path, local);
        if (!pCacheMgr->isFileLocalOnly(path) && !serverDeleteFile(path)) {
            putBack(aside, local);
            VTLogMsgError("removeItemAtPath(%@): the server did not delete it; nothing was removed", path);
            return EIO;
        }
        // Handles still open on it keep their descriptors; their release sends nothing.
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        discard(aside);
        pFileHandleMgr->detachHandles(local);
        abandonDownloadsBelow(local);
        pCacheMgr->dirtyJournal().markClean(path);
        pCacheMgr->removeObjectFromCache(path, true);
        pCacheMgr->forgetSpellings(path);
        folderEntriesChanged(path);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "removeItemAtPath:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::setAttributesOfRemovedFile(const VTInetFileHandlePtr& handle, const platform::Dict& attributes) {
    if (!handle || handle->fd == -1) return ENOENT;
    int answer = 0;
    platform::Dict applied;
    for (const auto& [key, value] : attributes) {
        int error = 0;
        if (key == platform::NSFileSize) {
            if (::ftruncate(handle->fd, static_cast<off_t>(value.longLongValue())) != 0) error = errno;
        } else if (key == platform::NSFilePosixPermissions) {
            if (::fchmod(handle->fd, static_cast<mode_t>(value.longLongValue() & 07777)) != 0) error = errno;
        }
        if (error) {
            VTLogMsgError("setAttributes(path=%@,key=%@,value=%@) FAILED", "", key, value);
            answer = error;
        } else {
            applied[key] = value;
        }
    }
    if (handle->pFSO) {
        VTObjectGuard guard(handle->pFSO->objectLock);
        for (const auto& [key, value] : applied) handle->pFSO->dictAttributes[key] = value;
        if (!applied.empty())
            handle->pFSO->dictAttributes[platform::fuse::kStatusChangeDateKey] = platform::Date(std::chrono::system_clock::now());
    }
    return answer;
}

// ---- Links ----

int VTVolume::linkItem(const std::string& path, const std::string& givenNewPath) {
    try {
        const std::string newPath = VTInetCacheMgr::volumeForm(givenNewPath);
        VTLogMsgInfo("linkItemAtPath(path=%@)", path);
        VTNameClaim claim(pCacheMgr->namespaceLock(), {path, newPath});
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) return ENOENT;
        if (record->isFolder()) return EPERM;
        if (VTLockedRecord taken = pCacheMgr->findObjectInCache(newPath)) return EEXIST;
        const bool fromLocalOnly = pCacheMgr->isFileLocalOnly(path);
        if (fromLocalOnly != pCacheMgr->isFileLocalOnly(newPath)) {
            // One name would be on the server and the other not: they cannot be one file.
            VTLogMsgError("Error: linkItemAtPath(%@) failed, error: %@", path, errorText(EXDEV));
            return EXDEV;
        }
        const std::string from = localPathFor(path), to = localPathFor(newPath);
        // Taken alone once the server has linked, to change the cache.
        std::unique_lock<VTNamespaceLock> gate(pCacheMgr->namespaceLock(), std::defer_lock);

        // A copy in the cache is linked too; a file never downloaded has none to link.
        bool linkedHere = false;
        if (fromLocalOnly || localItem(from).exists) {
            VTUTIL_CreatePath(parentOf(to));
            if (::link(from.c_str(), to.c_str()) != 0) {
                const int error = errno;
                VTLogMsgError("Error: linkItemAtPath(%@) failed, error: %@", path, errorText(error));
                return error;
            }
            linkedHere = true;
        }
        if (!fromLocalOnly) {
            // Changes that have not reached the server go first: the server links what
            // it has, and a new file is not there at all before its first upload.
            if (pCacheMgr->dirtyJournal().isDirty(path) && localItem(from).isFile()) {
                const bool stillOpen = pFileHandleMgr->countOfOpenFileHandles(from) > 0;
                NameTurn turn = NameTurn::upload(*this, path);
                const bool sent = uploadCopy(path, from);
                turn.end();
                if (stillOpen) pCacheMgr->dirtyJournal().markDirty(path);  // its release sends the rest
                if (!sent) {
                    VTLogMsgError("linkItem: %@ failed, error=%@", path, errorText(EIO));
                    if (linkedHere) ::unlink(to.c_str());
                    return EIO;
                }
            }
            uint64_t result = VT_E_INET_CONNECT;
            int subError = 0;
            bool haveEngine = false;
            // The server gets the new name as it was given.
            const std::optional<std::string> spelledBefore = pCacheMgr->spellAsGiven(givenNewPath);
            {
                VTEngineLease engine(*pCacheMgr);
                if (engine) {
                    haveEngine = true;
                    engine->setM_iQLLastSubError(0);
                    result = engine->inetLinkItem(pCacheMgr->remotePathFor(path), pCacheMgr->remotePathFor(newPath));
                    subError = engine->m_iQLLastSubError();
                } else {
                    VTLogMsgError("Can't acquire Internet Engine, failed to linkItemAtPath");
                }
            }
            if (result != 0) {
                // Back ends that cannot link answer without a detail: the file system
                // does not make hard links (EPERM, as link(2) says).
                const int error = !haveEngine ? EIO : subError > 0 ? subError : EPERM;
                if (haveEngine) VTLogMsgError("linkItem: %@ failed, error=%@", path, errorText(error));
                if (linkedHere) ::unlink(to.c_str());
                pCacheMgr->restoreSpelling(newPath, spelledBefore);
                gate.lock();
                if (linkedHere) dropNameFromParentEntries(newPath);
                return error;
            }
            gate.lock();
            // The existing file's link count changed: its record is asked for again, unless
            // it is in use or has changes of its own.
            if (record->iUseCount <= 0 && pFileHandleMgr->countOfOpenFileHandles(from) == 0 &&
                !pCacheMgr->dirtyJournal().isDirty(path))
                pCacheMgr->removeObjectFromCache(path, false);
        }
        if (!gate.owns_lock()) gate.lock();
        pCacheMgr->removeObjectFromCache(newPath, false);
        if (fromLocalOnly) pCacheMgr->spellAsGiven(givenNewPath);
        addNameToParentEntries(newPath);
        folderEntriesChanged(newPath);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "linkItemAtPath:toPath:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::createSymbolicLink(const std::string& path, const std::string& target) {
    try {
        // A destination given as a full path into the mounted volume names a volume path.
        std::string givenLinkPath = path, existing = target;
        if (!target.empty() && target.front() == '/') {
            const std::string mount = VTUTIL_AddSlash(siteParams->GetMountVolumeName());
            if (mount != "/") {
                existing = replaceAll(target, mount, "/");
                givenLinkPath = replaceAll(path, mount, "/");
            }
        }
        const std::string linkPath = VTInetCacheMgr::volumeForm(givenLinkPath);
        const std::string local = localPathFor(linkPath);
        VTLogMsgInfo("Creating SymbolicLink To [%@] From [%@]", path, target);
        VTLogMsgDebug("localRootPath_=[%@], ", localRootPath_);
        VTLogMsgDebug("m_pSymLink=[%@], m_pExisting=[%@]", local, localPathFor(existing));
        VTLogMsgDebug("pLocalExistingPath=[%@]", existing);
        VTLogMsgDebug("pLocalSymLinkPath=[%@]", linkPath);
        if (target.empty() || target.find('\0') != std::string::npos) return ENOENT;

        VTNameClaim claim(pCacheMgr->namespaceLock(), {linkPath});
        if (VTLockedRecord taken = pCacheMgr->findObjectInCache(linkPath)) return EEXIST;
        std::lock_guard<VTNamespaceLock> gate(pCacheMgr->namespaceLock());
        // The link holds the target as it was given; the helper never follows it.
        VTUTIL_CreatePath(parentOf(local));
        std::error_code error;
        if (!fm.createSymbolicLink(local, target, &error)) {
            const int code = error.value() ? error.value() : EIO;
            VTLogMsgError("Error: createSymbolicLinkAtPath(%@) failed, error: %@", path, errorText(code));
            return code;
        }
        auto record = VTFileSystemObject::create(fm.attributesOfItem(local).value_or(platform::Dict{}), linkPath,
                                                 local, linkPath);
        record->strLinkDestPathAndName = target;
        pCacheMgr->addObjectToCache(record);
        pCacheMgr->spellAsGiven(givenLinkPath);  // listed as it was given
        addNameToParentEntries(linkPath);
        folderEntriesChanged(linkPath);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "createSymbolicLinkAtPath:withDestinationPath:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::destinationOfSymbolicLink(const std::string& path, std::string& target) {
    try {
        VTLogMsgInfo("Requesting resolution of symlink \"%@\"", path);
        VTLogMsgDebug("%@(path=%@)", "destinationOfSymbolicLinkAtPath", path);
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            VTLogMsgWarning("%@(%@): Warning, Object does not exist in our system", "destinationOfSymbolicLinkAtPath",
                            path);
            return ENOENT;
        }
        const std::string local = localPathFor(path);
        const bool localOnly = pCacheMgr->isFileLocalOnly(path);
        // A link made on the volume (or any local-only one) reads back its own text.
        if (localItem(local).isLink() && (localOnly || isLinkRecord(*record))) {
            std::error_code error;
            std::optional<std::string> text = fm.destinationOfSymbolicLink(local, &error);
            if (!text) return error.value() ? error.value() : EIO;
            target = *text;
            return 0;
        }
        if (!localOnly && record->strLinkDestPathAndName) {
            // A link that the server reports: read back only when its target stays inside
            // the site's remote folder, since the reader follows it on this computer.
            std::optional<std::string> safe = safeServerLinkTarget(path, *record->strLinkDestPathAndName);
            if (!safe) {
                VTLogMsgWarning("%@(%@): the server's link target \"%@\" lies outside the site's folder; not answered",
                                "destinationOfSymbolicLinkAtPath", path, *record->strLinkDestPathAndName);
                return EACCES;
            }
            target = *safe;
            return 0;
        }
        return EINVAL;  // not a link
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "destinationOfSymbolicLinkAtPath:error:", __LINE__, e);
        return EIO;
    }
}

// ---- Extended attributes ----

int VTVolume::extendedAttributesOfItem(const std::string& path, std::vector<std::string>& names) {
    try {
        VTLogMsgInfo("extendedAttributesOfItemAtPath(path=%@)", path);
        names.clear();
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) return ENOENT;
        for (const auto& [name, value] : record->attrExtended)
            if (!equalsIgnoringCase(name, kFinderInfo)) names.push_back(name);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "extendedAttributesOfItemAtPath:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::valueOfExtendedAttribute(const std::string& name, const std::string& path, platform::Data& value) {
    try {
        VTLogMsgInfo("valueOfExtendedAttribute(path=%@,name=[%@])", path, name);
        int error = 0;
        if (!preprocessXattrs(name, error)) return error;
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            VTLogMsgWarning("No object [%@]", path);
            return ENOENT;
        }
        auto found = record->attrExtended.find(name);
        if (found == record->attrExtended.end()) {
            VTLogMsgWarning("No value for attribute named [%@] in object [%@]", name, path);
            return ENODATA;
        }
        value = found->second;
        VTLogMsgInfo("Successfully retrieved extended attribute named [%@] for object [%@]", name, path);
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "valueOfExtendedAttribute:ofItemAtPath:position:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::setExtendedAttribute(const std::string& name, const std::string& path, const platform::Data& value,
                                   int options) {
    try {
        VTLogMsgSuccess("Setting extended attribute \"%@\" for \"%@\"", name, path);
        VTLogMsgInfo("%@(name=%@,path=%@)", kSetXattr, name, path);
        int error = 0;
        if (!preprocessXattrs(name, error)) return error;
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            VTLogMsgError("%@: Error - Object does not exist on our volume: '%@'", kSetXattr, path);
            return ENOENT;
        }
        const bool present = record->attrExtended.count(name) > 0;
        if ((options & XATTR_CREATE) && present) {
            VTLogMsgError("%@: Error - XATTR_CREATE flag supplied but attr already exists on object: '%@'", kSetXattr,
                          path);
            return EEXIST;
        }
        if ((options & XATTR_REPLACE) && !present) {
            VTLogMsgError("%@: XATTR_REPLACE flag supplied but attr does not exist on object: '%@'", kSetXattr, path);
            return ENODATA;
        }
        record->attrExtended[name] = value;
        // The record has decided create or replace; the copy and the server are told the
        // value plainly, so that an attribute they still hold from earlier cannot keep
        // its old value.
        const std::string local = localPathFor(path);
        if (localItem(local).exists &&
            ::lsetxattr(local.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
            VTLogMsgWarning("%@: Warning - unable to apply extended attribute [%@] to local cache file [%@], Error=%@",
                            kSetXattr, name, path, errorText(errno));
        VTLogMsgInfo("%@: Successfully applied extended attribute named [%@] to object=[%@]", kSetXattr, name, path);

        if (!pCacheMgr->isFileLocalOnly(path)) {
            VTLogMsgInfo("%@: Setting extended attribute '%@' on object '%@'", kSetXattr, name, path);
            VTEngineLease engine(*pCacheMgr);
            if (!engine) {
                VTLogMsgError("%@: Can't acquire Internet Engine ", kSetXattr);
            } else if (engine->inetSetExtendedAttribute(name, pCacheMgr->remotePathFor(path), value, 0, 0) < 2) {
                VTLogMsgSuccess("%@: Successfully set extended attribute [%@] on remote object [%@]", kSetXattr, name,
                                path);
            } else {
                VTLogMsgError("%@: Failed to set extended attribute [%@] on remote object [%@], VTError=%@", kSetXattr,
                              name, path, engine->GetLastErrorMessage());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "setExtendedAttribute:ofItemAtPath:value:position:options:error:", __LINE__, e);
        return EIO;
    }
}

int VTVolume::removeExtendedAttribute(const std::string& name, const std::string& path) {
    try {
        VTLogMsgSuccess("Removing extended attribute \"%@\" for \"%@\"", name, path);
        VTLogMsgInfo("%@(name=%@,path=%@)", kRemoveXattr, name, path);
        int error = 0;
        if (!preprocessXattrs(name, error)) return error;
        VTLockedRecord record = pCacheMgr->findObjectInCache(path);
        if (!record) {
            VTLogMsgWarning("%@: Warning - Object does not exist on our volume: '%@'", kRemoveXattr, path);
            return ENOENT;
        }
        if (!record->attrExtended.erase(name)) {
            VTLogMsgWarning("%@: Warning - Attribute '%@' does not exist for our object '%@'", kRemoveXattr, name, path);
            return ENODATA;
        }
        VTLogMsgSuccess("%@: Successfully removed extended attribute '%@' from object '%@'", kRemoveXattr, name, path);
        // The copy loses it too: a local-only item is read back from its copy, and an
        // upload carries the copy's attributes to the server.
        const std::string local = localPathFor(path);
        if (localItem(local).exists && ::lremovexattr(local.c_str(), name.c_str()) != 0 && errno != ENODATA)
            VTLogMsgWarning("%@: Warning - unable to remove extended attribute [%@] from local cache file [%@], "
                            "Error=%@",
                            kRemoveXattr, name, path, errorText(errno));

        if (!pCacheMgr->isFileLocalOnly(path)) {
            VTLogMsgSuccess("%@: Removing extended attribute '%@' on object '%@'", kRemoveXattr, name, path);
            VTEngineLease engine(*pCacheMgr);
            if (!engine) {
                VTLogMsgError("%@: Can't acquire Internet Engine ", kRemoveXattr);
            } else if (engine->inetRemoveExtendedAttribute(name, pCacheMgr->remotePathFor(path)) < 2) {
                VTLogMsgSuccess("%@: Successfully removed extended attribute [%@] from remote object [%@]",
                                kRemoveXattr, name, path);
            } else {
                VTLogMsgError("%@: Failed to remove extended attribute [%@] on remote object [%@], VTError=%@",
                              kRemoveXattr, name, path, engine->GetLastErrorMessage());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        VTLogException("VTVolume", "removeExtendedAttribute:ofItemAtPath:error:", __LINE__, e);
        return EIO;
    }
}
