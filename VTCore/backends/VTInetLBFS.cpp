/*
 * Serves a folder below the user's home as if it were a server: the item hooks turn a volume path
 * into a local path, make file calls on it and answer 0 or an error result. mapCurrentItem
 * translates the path for the hooks that work on one item and leaves the result in
 * strInetRemotePathAndNameRAW, while rename and hard link translate two paths themselves.
 * inetConnectEx has to come first, since it creates the root folder. Uploads and downloads both go
 * through copyThenReplace, in opposite directions. A failed local call is kept in pLastError,
 * which the next failure overwrites.
 */
#include "backends/VTInetLBFS.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Uuid.h"

namespace {

// The size of the buffer that receives the names of an item's extended attributes.
constexpr size_t kExtendedAttributeNamesSize = 10240;
// Option bits of a set-extended-attribute request that the local call does not take.
constexpr uint32_t kXattrNoSecurity = 0x08, kXattrNoDefault = 0x10;

// The number is appended because the message alone may not identify the error: ENOENT on Linux
// gives "No such file or directory (POSIX error 2)". An empty error gives "(null)", so a log line
// still has text in that place.
std::string errorText(const std::error_code& error) {
    if (!error) return "(null)";
    return platform::format("%@ (POSIX error %d)", error.message(), error.value());
}

// The name of an upload's copy before it takes the item's place.
constexpr const char* kPartialPrefix = ".vantora-partial-";

// Removes, once per process and root folder, the copies that uploads left anywhere below
// the root when their process ended mid-way: they are never items. Connections that come
// meanwhile wait, so no copy of this process is taken for a leftover.
void removeLeftoverCopies(const std::string& root) {
    namespace fs = std::filesystem;
    static std::mutex lock;
    static std::set<std::string> done;
    std::lock_guard<std::mutex> guard(lock);
    // The root is entered before the sweep starts, so a sweep that ends early on an error is not
    // repeated by this process.
    if (!done.insert(root).second) return;
    std::error_code error;
    // Links to folders are not followed, which is the iterator's default, so the walk does not
    // wander out of the root through one. Folders that may not be read are skipped instead of
    // ending the walk.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
    for (; !error && it != end; it.increment(error)) {
        // Searching backwards from position 0 can only match at the start, so this is a "starts
        // with" test: a name that merely contains the prefix further on is kept.
        if (it->path().filename().string().rfind(kPartialPrefix, 0) != 0) continue;
        std::error_code typeError;
        // is_regular_file looks through a link at its target, so a link to a file would pass the
        // first test alone; the second keeps links out. Folders that carry the prefix stay as
        // well, though the walk still goes into them.
        if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError))
            VTLogMsgInfo("LBFS: removed a copy that an interrupted upload left: %@", it->path().string());
        else
            VTLogMsgError("LBFS: cannot remove the leftover copy %@: %@", it->path().string(),
                          removeError.message());
    }
}

// Copies an item to a new hidden name in the folder of `to`, lets `finish` adjust the
// complete copy, and renames the copy over `to`. `to` is replaced only by a complete copy;
// when any step fails, `to` is left as it was and no copy stays behind. Answers 0 or the
// errno value of the step that failed.
int copyThenReplace(const platform::FileManager& fm, const std::string& from, const std::string& to,
                    const std::function<void(const std::string& copy)>& finish) {
    // The copy has to lie in the target's own folder: rename replaces a file in one step only
    // within a file system, and across two of them it fails with EXDEV.
    const std::string folder = platform::path::parentOf(to);
    std::error_code error;
    std::string copy;
    for (int attempt = 0;; ++attempt) {
        copy = folder + "/" + kPartialPrefix + platform::newUuidString();
        error.clear();
        if (fm.copyItem(from, copy, &error)) break;
        // Only a name that is already taken is worth another try, with a fresh identifier; any
        // other error ends the loop at once. Attempts count from 0 to 8, so the ninth collision in
        // a row is answered as EEXIST. An error without a number becomes EIO, because 0 would read
        // as success to the caller.
        if (error.value() != EEXIST || attempt >= 8) return error.value() ? error.value() : EIO;
    }
    // This runs before the rename, so nobody sees the new content under the final name with the
    // wrong attributes. The callback returns nothing: a problem inside it does not stop the
    // replacement.
    if (finish) finish(copy);
    if (::rename(copy.c_str(), to.c_str()) != 0) {
        // errno is saved before the cleanup, whose own system calls may overwrite it.
        int code = errno;
        fm.removeItem(copy);  // only ever the copy made above
        return code;
    }
    return 0;
}

}  // namespace

VTInetLBFS::VTInetLBFS(std::shared_ptr<VTSiteParams> params)
    : VTInet(std::move(params)),
      fm(platform::FileManager::shared()),
      localRootPath_(VTUTIL_AddSlash(VTUTIL_HomeFolder()) + "vantora_test_folder/LBFS/") {}

// The shutdown belongs here and not in the base destructor, because virtual calls made from there
// would no longer reach this class's hooks.
VTInetLBFS::~VTInetLBFS() { shutdown(); }

std::string VTInetLBFS::hookPrefix(const char* hook) const { return platform::format("%@:%@:", description(), hook); }

void VTInetLBFS::setPosixSubError(int code) {
    setM_iQLLastSubError(code);
    setM_strQLLastSubErrorStr(platform::posixErrorDescription(code));
}

// The code is a parameter, not read from errno here, so that calls made between the failure and
// this point cannot change it. Callers therefore copy errno right after the failing call.
uint64_t VTInetLBFS::posixFailure(int code, uint64_t result) {
    pLastError = errorWithPOSIXCode(code);
    setPosixSubError(code);
    return result;
}

// For example, "/a/./b.txt" becomes the root followed by "/a/b.txt", and "/" becomes the root
// without its trailing slash. A ".." is refused even where the path would stay inside, as in
// "/a/../b", so no folding of components is needed. A NUL is refused because the POSIX calls take
// C strings and would act on the shortened path.
std::optional<std::string> VTInetLBFS::localPathForVolumePath(const std::string& volumePath) const {
    if (volumePath.find('\0') != std::string::npos) return std::nullopt;
    std::string path = VTUTIL_DelSlash(localRootPath_);
    for (const std::string& component : platform::path::componentsOf(volumePath)) {
        if (component == "..") return std::nullopt;
        if (component != ".") path += "/" + component;
    }
    return path;
}

void VTInetLBFS::refusePath(const std::string& volumePath) {
    pLastError = errorWithPOSIXCode(EINVAL);
    setPosixSubError(EINVAL);
    VTLogMsgError("LBFS: refused a path that would leave the root folder: %@", volumePath);
}

std::optional<std::string> VTInetLBFS::mapCurrentItem() {
    std::optional<std::string> local = localPathForVolumePath(strInetVolumePathAndName);
    if (!local) {
        refusePath(strInetVolumePathAndName);
        return std::nullopt;
    }
    // From here on the raw field holds a local path instead of a server path, for the rest of the
    // operation. On a refused path it keeps its former value.
    strInetRemotePathAndNameRAW = *local;
    return local;
}

std::string VTInetLBFS::destinationVolumePath() const {
    // The destination's raw path is the profile's remote folder joined with the
    // destination's volume path (runs of "/" collapsed); take the remote folder off again.
    const std::string prefix = platform::path::collapsedSlashes(VTUTIL_AddSlash(siteParams->GetRootURI(false)));
    const std::string& raw = strInetDestRemotePathAndNameRAW;
    // With no remote folder in the profile the raw path already is a volume path.
    if (prefix == "/") return raw;
    // The prefix ends in "/", so the remote folder itself, written without that slash, would not
    // match the comparison below; it stands for the volume's root.
    if (raw + "/" == prefix) return "/";
    // The slash at the end of the prefix is kept as the start of the result: with the prefix
    // "/data/", "/data/x/y.txt" gives "/x/y.txt". The same slash keeps "/database/x" from
    // matching; such a path is returned unchanged.
    if (raw.compare(0, prefix.size(), prefix) == 0) return raw.substr(prefix.size() - 1);
    return raw;
}

// ---- Hooks ----

uint64_t VTInetLBFS::inetConnectEx() {
    return runHook("inetConnectEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetConnect");
        VTLogMsgDebug("%@ Verifying server connection: %@:%@", prefix, siteParams->strSiteHostNameOrIP,
                      siteParams->strSitePort);
        bFeatCanUTF8 = true;
        bool isFolder = false;
        // Existence alone is not enough: a plain file at the root path does not count as the root,
        // and control goes on to the attempt to create the folder.
        if (fm.fileExists(localRootPath_, &isFolder) && isFolder) {
            removeLeftoverCopies(VTUTIL_DelSlash(localRootPath_));
            return 0;
        }
        VTLogMsgDebug("%@ Creating LBFS path: %@", prefix, localRootPath_);
        std::error_code error;
        if (!fm.createDirectory(VTUTIL_DelSlash(localRootPath_), true, 0755, &error)) {
            pLastError = error;
            setPosixSubError(error.value());
            return VT_E_NOTIMPL;
        }
        VTLogMsgDebug("%@ Created LBFS path: %@", prefix, localRootPath_);
        return 0;
    });
}

// No connection exists, so the hook only logs, but it still has to answer 0 for a release to count
// as successful.
uint64_t VTInetLBFS::inetDisconnectEx() {
    return runHook("inetDisconnectEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetDisconnect");
        VTLogMsgDebug("%@ Disconnecting from server: %@", prefix, siteParams->strSiteHostNameOrIP);
        VTLogMsgDebug("%@ Successfully disconnected from server!", prefix);
        return 0;
    });
}

uint64_t VTInetLBFS::inetDirectoryEx() {
    return runHook("inetDirectoryEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        // A missing folder (or a file) lists nothing.
        if (auto names = fm.contentsOfDirectory(*local))
            for (const std::string& name : *names) filesysNamesCache.push_back(name);
        VTLogMsgDebug("%@ inetDirectoryEx(%@) success.", strInetLogPrefix, strInetRemotePathAndNameENC);
        return 0;
    });
}

uint64_t VTInetLBFS::inetUploadEx() {
    return runHook("inetUploadEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetUpload");
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Uploading file: \"%@\"", prefix, strInetVolumePathAndName);
        VTLogMsgDebug("VTInetLBFS:inetUpload: RemoteFile=%@", *local);

        // Both sets of attributes are read before the copy is made, because the rename destroys
        // the old item and its attributes with it.
        const std::optional<platform::Dict> source = fm.attributesOfItem(strInetLocalCachePathAndName);
        const std::optional<platform::Dict> existing = fm.attributesOfItem(*local);

        // The new copy is made beside the item and takes the item's place only when it is
        // complete; before that it gets the attributes that the item had (or the cache
        // file's), all but the dates: the item now holds the new content, and its
        // modification date stays that of the new content.
        int code = copyThenReplace(fm, strInetLocalCachePathAndName, *local, [&](const std::string& copy) {
            // No attributes at all means that the item is new, and the copy stays as copyItem made
            // it. An item that exists but reports an empty set falls back to the cache file's
            // attributes.
            if (!existing) return;
            platform::Dict keep = !existing->empty() ? *existing : (source ? *source : platform::Dict());
            if (keep.empty()) return;
            keep.erase(platform::NSFileModificationDate);
            keep.erase(platform::NSFileCreationDate);
            std::error_code error;
            // A failure here is only logged: the new content still takes the item's place, and the
            // upload can answer 0.
            if (!fm.setAttributes(keep, copy, &error))
                VTLogMsgError("Error during reapplication of attributes, error= %@", errorText(error));
        });
        if (code != 0) {
            return posixFailure(code);
        }
        return 0;
    });
}

uint64_t VTInetLBFS::inetDownloadEx() {
    return runHook("inetDownloadEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetDownload");
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Downloading file: \"%@\"", prefix, strInetVolumePathAndName);
        // The caller's file is replaced only by a complete copy of the item.
        int code = copyThenReplace(fm, *local, strInetLocalCachePathAndName, nullptr);
        if (code != 0) {
            return posixFailure(code);
        }
        return 0;
    });
}

uint64_t VTInetLBFS::inetCreateDirectoryEx() {
    return runHook("inetCreateDirectoryEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetCreateDirectory");
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Creating directory: \"%@\"", prefix, strInetVolumePathAndName);
        std::error_code error;
        if (!fm.createDirectory(*local, false, 0755, &error)) {
            pLastError = error;
            setM_iQLLastSubError(error.value());
            // This text includes the number, as errorText writes it, whereas setPosixSubError
            // stores the description that posixErrorDescription gives.
            setM_strQLLastSubErrorStr(errorText(error));
            return VT_E_NOTIMPL;
        }
        return 0;
    });
}

uint64_t VTInetLBFS::inetRemoveDirectoryEx() {
    return runHook("inetRemoveDirectoryEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetRemoveDirectory");
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Removing directory: \"%@\"", prefix, strInetVolumePathAndName);
        // rmdir takes only an empty folder, so one that still has contents fails and nothing in it
        // is lost. Whoever wants a whole tree gone has to empty it first.
        if (::rmdir(local->c_str()) != 0) {
            pLastError = errorWithPOSIXCode(errno);
            // The sub-error fields stay as they were.
            VTLogMsgError("Error: removeDirectoryAtPath(%@) failed, error: %@", strInetVolumePathAndName,
                          errorText(pLastError));
            return VT_E_NOTIMPL;
        }
        return 0;
    });
}

uint64_t VTInetLBFS::inetDeleteFileEx() {
    return runHook("inetDeleteFileEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetDeleteFile");
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Deleting file: \"%@\"", prefix, strInetVolumePathAndName);
        // Clearing the error first keeps an earlier operation's failure from showing after a
        // successful delete.
        pLastError.clear();
        // The item itself, not what a link points to: a link is removed as a link.
        struct stat st {};
        int code = 0;
        if (::lstat(local->c_str(), &st) != 0) {
            // A missing item counts as deleted, so repeating a delete succeeds. ENOTDIR means that
            // a part of the path above the item is a file, so the item cannot exist either.
            if (errno == ENOENT || errno == ENOTDIR) return 0;  // nothing there
            code = errno;
        } else if (S_ISDIR(st.st_mode)) {
            // Deleting a file never takes a folder or its contents with it.
            code = EISDIR;
        } else if (::unlink(local->c_str()) != 0) {
            code = errno;
        }
        if (code == 0) return 0;
        pLastError = errorWithPOSIXCode(code);
        VTLogMsgError("LBFS: deleteFile: %@", errorText(pLastError));
        setPosixSubError(code);
        return VT_E_NOTIMPL;
    });
}

uint64_t VTInetLBFS::inetRenameEx() {
    return runHook("inetRenameEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetRename");
        // The destination has to be worked out before its raw field is overwritten with a local
        // path further down; called after that, the function would try to strip the remote folder
        // from the wrong kind of path.
        const std::string destination = destinationVolumePath();
        VTLogMsgDebug("%@ Renaming object: \"%@\" to: \"%@\"", prefix, strInetVolumePathAndName, destination);
        std::optional<std::string> from = localPathForVolumePath(strInetVolumePathAndName);
        std::optional<std::string> to = localPathForVolumePath(destination);
        if (!from || !to) {
            // When both paths are refused, the source is the one recorded and logged.
            refusePath(from ? destination : strInetVolumePathAndName);
            return VT_E_NOTIMPL;
        }
        strInetRemotePathAndNameRAW = *from;
        strInetDestRemotePathAndNameRAW = *to;
        VTLogMsgDebug("%@ Renaming local path: \"%@\" to: \"%@\"", prefix, *from, *to);
        // An existing file at the destination is replaced in one step, without a warning. A folder
        // can replace only an empty folder; a filled one makes the call fail and leaves both in
        // place.
        if (::rename(from->c_str(), to->c_str()) != 0) {
            int code = errno;
            return posixFailure(code);
        }
        return 0;
    });
}

uint64_t VTInetLBFS::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    return runHook("inetGetPropertiesEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        const std::string prefix = hookPrefix("inetGetProperties");
        // The caller's pointer is emptied before anything can fail, so a stale record is never
        // mistaken for this item's. A result of 0 with a null pointer then means "no such item",
        // while a refused path gives an error result.
        if (fileSystemObject) fileSystemObject->reset();
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("%@ Retrieving properties for: \"%@\"", prefix, *local);

        std::optional<platform::Dict> attributes = fm.attributesOfItem(*local);
        if (!attributes) return 0;  // the item does not exist
        VTFileSystemObjectPtr record = VTFileSystemObject::create(*attributes, strInetVolumePathAndName,
                                                                  strInetLocalCachePathAndName, *local);

        // Extended attributes: the names go into a buffer of fixed size; an item whose
        // names need more reports none.
        std::vector<char> names(kExtendedAttributeNamesSize, '\0');
        // The names arrive back to back, each closed by a NUL. For "user.a" and "user.b" the call
        // answers 14, and the loop starts at 0, moves to 7 and ends at 14. If the buffer is too
        // small, the answer is -1 and the loop does not run.
        ssize_t listed = ::listxattr(local->c_str(), names.data(), names.size());
        for (ssize_t i = 0; listed > 0 && i < listed;) {
            const std::string name(names.data() + i);
            if (name.empty()) break;
            i += static_cast<ssize_t>(name.size()) + 1;
            // The first call, without a buffer, only asks for the size. An attribute with an empty
            // value, or one that cannot be read, is left out of the record and the others are
            // still collected.
            ssize_t size = ::getxattr(local->c_str(), name.c_str(), nullptr, 0);
            if (size <= 0) continue;
            platform::Data value(static_cast<size_t>(size));
            ssize_t read = ::getxattr(local->c_str(), name.c_str(), value.data(), value.size());
            if (read <= 0) continue;
            // The value may have shrunk between the two calls, so it is cut to what was really
            // read. If it grew, the second call fails and the attribute is skipped.
            value.resize(static_cast<size_t>(read));
            record->attrExtended[name] = std::move(value);
        }
        if (fileSystemObject) *fileSystemObject = record;
        return 0;
    });
}

uint64_t VTInetLBFS::inetSetPropertiesEx(const platform::Dict& attributes) {
    return runHook("inetSetPropertiesEx", VT_E_EXCEPTION, {}, [&]() -> uint64_t {
        int code = 0;
        const std::string prefix = hookPrefix("inetSetProperties");
        VTLogMsgDebug("%@ Updating properties for: \"%@\", attributes=%@", prefix, strInetVolumePathAndName,
                      platform::Value(attributes));
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_NOTIMPL;
        VTLogMsgDebug("VTInetLBFS.inetSetProperties: %@", *local);

        // The size is changed before the other attributes because truncate sets the modification
        // date to now; done afterwards, it would overwrite a date given in the same request.
        // Taking away write permission first could also make it fail. A size beyond the current
        // end extends the file with zero bytes.
        auto size = attributes.find(platform::NSFileSize);
        if (size != attributes.end()) {
            VTLogMsgDebug("%@ NSFileSize attribute found, calling truncate(\"%@\",offset=%@)", prefix, *local,
                          size->second);
            if (::truncate(local->c_str(), static_cast<off_t>(size->second.longLongValue())) != 0) {
                code = errno;
                pLastError = errorWithPOSIXCode(code);
                VTLogMsgError("%@, truncate() ERROR=%@", prefix, errorText(pLastError));
            }
        }
        // The BSD file flags have no counterpart here: that request changes nothing.
        if (code == 0) {
            std::error_code error;
            // This is reached only if no size was asked for or truncate succeeded, so a failed
            // size change leaves the other attributes alone. The reverse does not hold: when this
            // call fails, the new size stays.
            if (!fm.setAttributes(attributes, *local, &error)) {
                code = error.value();
                pLastError = error;
                VTLogMsgError("setAttributes(path=%@) ERROR=%@", *local, errorText(error));
            }
        }
        if (code == 0) return 0;
        setM_iQLLastSubError(code);
        setM_strQLLastSubErrorStr(errorText(pLastError));
        return VT_E_NOTIMPL;
    });
}

uint64_t VTInetLBFS::inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value,
                                                int64_t position, uint32_t options) {
    return runHook("inetSetExtendedAttributeEx", VT_E_INET_SETEXATTR, {}, [&]() -> uint64_t {
        VTLogMsgDebug("inetSetExtendedAttributeEx(name=%@,path=%@)", name, strInetVolumePathAndName);
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_INET_SETEXATTR;
        int code = 0;
        if (name.find('\0') != std::string::npos || position != 0) {
            // A name cut short at a NUL would name another attribute, and the local call
            // cannot write a value at an offset.
            code = EINVAL;
        } else if (::setxattr(local->c_str(), name.c_str(), value.data(), value.size(),
                              static_cast<int>(options & ~(kXattrNoSecurity | kXattrNoDefault))) != 0) {
            code = errno;
        }
        if (code == 0) return 0;
        pLastError = errorWithPOSIXCode(code);
        VTLogMsgError("setExtendedAttribute(name=%@,path=%@) ERROR=%@", name, strInetVolumePathAndName,
                      errorText(pLastError));
        setPosixSubError(code);
        return VT_E_INET_SETEXATTR;
    });
}

uint64_t VTInetLBFS::inetRemoveExtendedAttributeEx(const std::string& name) {
    return runHook("inetRemoveExtendedAttributeEx", VT_E_INET_DELXATTR, {}, [&]() -> uint64_t {
        VTLogMsgDebug("Removing extended attribute \"%@\" for \"%@\"", name, strInetVolumePathAndName);
        std::optional<std::string> local = mapCurrentItem();
        if (!local) return VT_E_INET_DELXATTR;
        int code = 0;
        // As in the set hook, a NUL would shorten the name and the call would remove a different
        // attribute. Removing an attribute that the item lacks is a failure, unlike deleting a
        // file that is not there.
        if (name.find('\0') != std::string::npos) code = EINVAL;
        else if (::removexattr(local->c_str(), name.c_str()) != 0) code = errno;
        if (code == 0) return 0;
        pLastError = errorWithPOSIXCode(code);
        VTLogMsgError("removeExtendedAttribute(%@) error=%@", *local, errorText(pLastError));
        setPosixSubError(code);
        return VT_E_INET_DELXATTR;
    });
}

uint64_t VTInetLBFS::inetLinkItem(const std::string& path, const std::string& otherPath) {
    return runHook("inetLinkItem", VT_E_NOTIMPL, {}, [&]() -> uint64_t {
        // Both paths come as arguments, so the current item's fields are neither read nor changed
        // here.
        std::optional<std::string> existing = localPathForVolumePath(path);
        std::optional<std::string> link = localPathForVolumePath(otherPath);
        if (!existing || !link) {
            refusePath(existing ? otherPath : path);
            return VT_E_NOTIMPL;
        }
        VTLogMsgDebug("linkItemAtPath(path=%@)", *existing);
        // Unlike rename, link never replaces: an existing item under the new name gives EEXIST.
        // Both names then share one content, and a later upload to either breaks the tie, because
        // it puts a new file in that name's place.
        if (::link(existing->c_str(), link->c_str()) != 0) {
            int code = errno;
            pLastError = errorWithPOSIXCode(code);
            VTLogMsgError("Error: linkItemAtPath(%@) failed, error: %@", path, errorText(pLastError));
            setPosixSubError(code);
            return VT_E_NOTIMPL;
        }
        return 0;
    });
}
