/*
 * Runs remote file operations through one shared template and leaves the protocol work to hooks
 * that a back end overrides. An operation packs its path and callbacks into an Operation;
 * runOperation() connects, turns the volume path into remote and cache paths kept in member
 * fields, calls the hook and retries failures over a new connection. Hooks read their paths from
 * those fields, so bIAmBusy refuses nested operations. A cancel request is a flag that stops
 * retries and turns the result into VT_E_CANCELLED. Link targets found by a listing are recorded
 * in the site parameters and steer later uploads and property reads.
 */
#include "VTInet.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cxxabi.h>
#include <typeinfo>

#include "VTClock.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/Path.h"
#include "platform/netkit/NetkitError.h"

namespace {

using platform::path::componentsOf;
using platform::path::normalised;
using platform::path::parentOf;
using platform::path::sameOrBelow;

// Restores a field when the scope ends.
class KeepPrefix {
public:
    // Holds a reference to the field and a copy of its value, so the field must outlive the guard.
    // The value comes back on early returns and exceptions as well.
    explicit KeepPrefix(std::string& field) : field_(field), kept_(field) {}
    ~KeepPrefix() { field_ = kept_; }

private:
    std::string& field_;
    std::string kept_;
};

std::string demangledName(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // When demangling fails, the raw type name is used. The demangled buffer comes from malloc,
    // hence the free() below, which accepts null.
    std::string out = (status == 0 && name) ? name : type.name();
    std::free(name);
    return out;
}


// The extension of a path's last component: the text after its last ".", or "" when
// the name has none (or only a leading one).
std::string pathExtension(const std::string& path) {
    std::string name = VTUTIL_LastPathComponent(path);
    size_t dot = name.rfind('.');
    // For example, "a.tar.gz" gives "gz", while ".profile" and "README" give "".
    return (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot + 1);
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // An empty search text would match at every position and the loop would never end.
    if (what.empty()) return text;
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again.
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
    return text;
}

}  // namespace

std::string VTInet::siteCachePath() const { return siteParams->GetSiteCachePath(); }

bool VTInet::encodesPaths() const { return bFeatCanUTF8 && !siteParams->isServerFTPOrSFTP(); }

// ---- Creation and release ----

VTInet::VTInet(std::shared_ptr<VTSiteParams> params) : siteParams(std::move(params)), dtLastActivity(VTClock::now()) {}

VTInet::~VTInet() = default;

// Acts once; later calls return at once. It has to run while the object is still whole, because
// the disconnect goes through an overridable hook that the base destructor could no longer reach
// in a derived class.
void VTInet::shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    inetDisconnect();
}

std::string VTInet::description() const { return demangledName(typeid(*this)); }

// ---- The operation template ----

struct VTInet::Operation {
    Operation(const char* n, std::string p, bool link = false) : name(n), path(std::move(p)), linkFlag(link) {}

    const char* name;        // the log prefix while the operation runs
    std::string path;        // the caller's volume path
    bool linkFlag = false;   // whether the path rules follow a recorded link
    bool retryConnect = false;  // a failed connect counts as a failed command
    // Runs in each attempt after the connect and the path rules, just before the hook. It may
    // therefore replace a path the rules have set, and it must also undo what a failed attempt
    // left behind.
    std::function<void()> prepare;
    // Does the work and returns 0 for success; any other value counts as a failure that may be
    // retried.
    std::function<uint64_t()> hook;
    // Runs once, while the busy guard is still held. An exception thrown here turns the result
    // into VT_E_EXCEPTION although the hook succeeded.
    std::function<void()> succeeded;
    // Runs when the retries are used up or not allowed. It is skipped after an exception, and
    // after a failed connect unless retryConnect is set.
    std::function<void()> failed;
};

// Runs one operation from guard to final result, blocking until it is done. That is why the
// callbacks may capture the caller's locals by reference.
uint64_t VTInet::runOperation(const Operation& op) {
    const std::string callerPrefix = strInetLogPrefix;
    strInetLogPrefix = op.name;
    if (bIAmBusy) {
        // A nested call (an event handler calling back during a blocking call) is refused
        // and leaves the running operation's prefix, cancel request and activity time alone.
        VTLogMsgWarning(op.name == std::string("inetDirectory:arrayOfEntries:arrayOfObjects:")
                            ? "%@ Reentrancy detected, returning VT_E_INE\xe2\x88\xabT_BUSY"
                            : "%@ Reentrancy detected, returning VT_E_INET_BUSY",
                        strInetLogPrefix);
        strInetLogPrefix = callerPrefix;
        setM_qlQLLastError(VT_E_INET_BUSY);
        return VT_E_INET_BUSY;
    }

    uint64_t result = 0;
    // Cleared once per operation, not per attempt, so a timeout in any attempt rules out further
    // retries.
    timedOut_ = false;
    try {
        bIAmBusy = true;
        // The first failure raises this to 0, so iInetCmdRetryCnt counts repeats, not tries. With
        // a count of 2 the failures give 0, 1 and 2, and the third one ends the loop; with 0 there
        // is a single try.
        int attempt = -1;
        while (true) {
            // Called in each attempt, since a failed one ends with a disconnect.
            result = inetConnectEx();
            if (result == 0) {
                VTLogMsgDebug("%@ strVolumePathAndName=[%@] (before preprocessing)", strInetLogPrefix, op.path);
                // Starts again from the caller's path in each attempt. Besides the returned volume
                // path, the call sets the raw and encoded remote paths and the cache path that the
                // hook will read.
                strInetVolumePathAndName = inetPreprocessVolumePathAndNameEx(op.path, op.linkFlag);
                VTLogMsgDebug("%@ strInetVolumePathAndName=[%@] (post preprocessing)", strInetLogPrefix,
                              strInetVolumePathAndName);
                if (op.prepare) op.prepare();
                result = op.hook();
                // Runs after failed hooks too, and before the retry decision drops the connection.
                inetDumpProtocolSpecifics();
                if (result == 0) {
                    if (op.succeeded) op.succeeded();
                    break;
                }
            } else if (!op.retryConnect) {
                // A connect failure normally ends the operation at once, without a retry and
                // without the failed callback.
                break;
            }
            ++attempt;
            if (attempt >= siteParams->iInetCmdRetryCnt || !inetShouldRetryEx(result)) {
                if (op.failed) op.failed();
                break;
            }
            // Drops the connection so that the next pass starts with a new one. The hook is called
            // directly, because inetDisconnect() would lift the busy guard and use up a cancel
            // request.
            inetDisconnectEx();
            VTLogMsgWarning("%@ Command failed (%@), retrying...", strInetLogPrefix, m_strQLLastSubErrorStr());
        }
    } catch (const std::exception& e) {
        // An exception that gets this far is final: it is neither retried nor reported through the
        // failed callback. Hooks that want a retry return a code instead, as runHook() arranges.
        VTLogException(description().c_str(), op.name, __LINE__, e);
        result = VT_E_EXCEPTION;
    } catch (...) {
        VTLogUnknownException(description().c_str(), op.name, __LINE__);
        result = VT_E_EXCEPTION;
    }
    return finishOperation(result);
}

// The common end of each operation that got past the busy check. A refused call must not come
// here, since it would lift the guard of the operation still running.
uint64_t VTInet::finishOperation(uint64_t result) {
    bIAmBusy = false;
    // Reads and clears the request in one step, so it does not carry over to the next operation. A
    // cancel wins even when the hook had already succeeded.
    if (bCancelOperation.exchange(false)) result = VT_E_CANCELLED;
    dtLastActivity = VTClock::now();
    setM_qlQLLastError(result);
    return result;
}

// ---- Public operations ----

uint64_t VTInet::inetDirectory(const std::string& path, std::vector<std::string>* arrayOfEntries,
                               std::vector<VTFileSystemObjectPtr>* arrayOfObjects) {
    Operation op{"inetDirectory:arrayOfEntries:arrayOfObjects:", path};
    // Clearing in each attempt keeps entries of a failed, partial listing out of the next one. If
    // the connect fails this never runs and the caller's vectors keep their old content, so the
    // result must be checked first.
    op.prepare = [&] {
        filesysNamesCache.clear();
        filesysObjectsCache.clear();
        if (arrayOfEntries) arrayOfEntries->clear();
        if (arrayOfObjects) arrayOfObjects->clear();
        strInetCurrentRemotePath = VTUTIL_AddSlash(strInetRemotePathAndNameRAW);
        VTLogMsgDebug("%@ Generating directory listing: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@   RemotePathAndName=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    op.hook = [&] { return inetDirectoryEx(); };
    op.succeeded = [&] {
        // Links are resolved before the records are handed out, so the caller sees the attributes
        // of the targets.
        resolveListedLinks();
        if (arrayOfObjects && !filesysObjectsCache.empty()) *arrayOfObjects = filesysObjectsCache;
        if (!filesysNamesCache.empty()) {
            VTLogMsgDebug("%@ Retrieved %d folder entries.", strInetLogPrefix, filesysNamesCache.size());
            if (arrayOfEntries) *arrayOfEntries = filesysNamesCache;
        } else {
            VTLogMsgDebug("%@ The folder was empty.", strInetLogPrefix);
        }
        VTLogMsgDebug("%@ Successfully generated directory listing for: \"%@\"", strInetLogPrefix,
                      strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Failed Directory Listing for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    uint64_t result = runOperation(op);
    // After a busy refusal the caches belong to the operation still running and must stay. After
    // an exception they stay until the next listing clears them.
    if (result != VT_E_EXCEPTION && result != VT_E_INET_BUSY) {
        filesysNamesCache.clear();
        filesysObjectsCache.clear();
    }
    return result;
}

// Works through the records of the folder just listed: finds each link's target, records it for
// later operations and replaces the link's attributes with those of the target. It relies on the
// path fields still naming the listed folder.
void VTInet::resolveListedLinks() {
    for (const VTFileSystemObjectPtr& record : filesysObjectsCache) {
        if (!record->strLinkDestPathAndName) {
            // Listed again without a target: it is no longer a link.
            siteParams->removeSymlinkMapValueForKey(record->strVolumePathAndName);
            continue;
        }
        // The properties hook reads its paths from the member fields, so they are borrowed for
        // each link and put back afterwards. Otherwise the next relative link would be resolved
        // against this link's target instead of the listed folder.
        const std::string keptVolume = strInetVolumePathAndName, keptCache = strInetLocalCachePathAndName;
        const std::string keptRaw = strInetRemotePathAndNameRAW, keptEnc = strInetRemotePathAndNameENC;

        const std::string& link = *record->strLinkDestPathAndName;
        std::string target;
        if (!link.empty() && link.front() == '/') {
            target = link;
        } else {
            // A relative target starts at the listed folder. In "/srv/data/docs" the link
            // "../img/a.png" drops "docs" from the base and then appends "img" and "a.png", which
            // gives "/srv/data/img/a.png".
            std::vector<std::string> base = componentsOf(strInetRemotePathAndNameRAW);
            std::vector<std::string> parts = componentsOf(link);
            size_t i = 0;
            // Takes up only the leading "." and ".." parts and stops at the first ordinary name. A
            // later ".." is appended as it stands and left to normalised().
            for (; i < parts.size(); ++i) {
                if (parts[i] == "..") {
                    // A ".." with nothing left to drop stays at the root.
                    if (!base.empty()) base.pop_back();
                } else if (parts[i] != ".") {
                    break;
                }
            }
            for (; i < parts.size(); ++i) base.push_back(parts[i]);
            for (const std::string& c : base) target += "/" + c;
            // Reached when nothing is left, as for the link ".." in the folder "/docs".
            if (target.empty()) target = "/";
        }
        target = normalised(target);
        // A target above the site's remote folder is never used: the item is then
        // worked on under its own name.
        const std::string root = VTUTIL_AddSlash(normalised(siteParams->GetRootURI(false)));
        if (!sameOrBelow(target, root)) {
            VTLogMsgWarning("%@ Link target outside the site ignored: %@ -> %@", strInetLogPrefix,
                            record->strVolumePathAndName, target);
            // Also drops a target recorded by an earlier listing, which would otherwise still be
            // followed. The path fields are untouched so far, so nothing needs restoring before
            // the continue.
            siteParams->removeSymlinkMapValueForKey(record->strVolumePathAndName);
            continue;
        }
        // From here on, operations that ask for link resolution on this volume path work on the
        // target.
        siteParams->setSymlinkMapValue(record->strVolumePathAndName, target);
        record->strRemotePathAndName = target;

        strInetVolumePathAndName = record->strVolumePathAndName;
        strInetLocalCachePathAndName = record->strCachePathAndName;
        strInetRemotePathAndNameRAW = target;
        strInetRemotePathAndNameENC = target;
        VTFileSystemObjectPtr resolved;
        // The returned code is not used: if the target cannot be read, the record keeps the
        // attributes from the listing.
        inetGetPropertiesEx(&resolved);
        // Takes over only the attribute map, so the record keeps the link's own name and volume
        // path.
        if (resolved) record->dictAttributes = resolved->dictAttributes;

        strInetVolumePathAndName = keptVolume;
        strInetLocalCachePathAndName = keptCache;
        strInetRemotePathAndNameRAW = keptRaw;
        strInetRemotePathAndNameENC = keptEnc;
    }
}

uint64_t VTInet::inetUpload(const std::string& path, const std::string& localFile) {
    // The link flag is set, so uploading to a link writes to its recorded target and does not
    // replace the link.
    Operation op{"inetUpload:localFile:", path, true};
    op.prepare = [&] {
        // The path rules have just pointed this field into the site's cache folder. Setting it
        // here, after them, makes the hook read the caller's file instead.
        strInetLocalCachePathAndName = localFile;
        VTLogMsgDebug("%@ Uploading file: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@ upload(%@, to %@)", strInetLogPrefix, localFile, strInetRemotePathAndNameENC);
    };
    op.hook = [&] { return inetUploadEx(); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully uploaded file: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Failed file upload for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    return runOperation(op);
}

uint64_t VTInet::inetDownload(const std::string& path, const std::string& localFile) {
    // Recorded links are not followed here; the request goes out under the item's own name.
    Operation op{"inetDownload:localFile:", path};
    op.prepare = [&] {
        // Creates the folder of the local file first, so that the hook has somewhere to write.
        VTUTIL_CreatePath(parentOf(localFile));
        strInetLocalCachePathAndName = localFile;
        VTLogMsgDebug("%@ Downloading file: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@ download(\"%@\" to \"%@\")", strInetLogPrefix, strInetRemotePathAndNameENC, localFile);
    };
    op.hook = [&] { return inetDownloadEx(); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully downloaded file: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Failed file download for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    return runOperation(op);
}

uint64_t VTInet::inetCreateDirectory(const std::string& path) {
    Operation op{"inetCreateDirectory:", path};
    op.prepare = [&] {
        VTLogMsgDebug("%@ Creating directory: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@   RemotePathAndName(RAW)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
        VTLogMsgDebug("%@   RemotePathAndName(ENC)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameENC);
    };
    op.hook = [&] { return inetCreateDirectoryEx(); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully created directory: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Directory not created for: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    return runOperation(op);
}

// Link resolution is off, so the request names the item itself and not a recorded target.
uint64_t VTInet::inetRemoveDirectory(const std::string& path) {
    Operation op{"inetRemoveDirectory:", path};
    op.prepare = [&] {
        VTLogMsgDebug("%@ Removing directory: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.hook = [&] { return inetRemoveDirectoryEx(); };
    op.succeeded = [&] {
        // Links are recorded under record paths, which carry no trailing slash, so "/docs/" has to
        // be looked up as "/docs".
        siteParams->removeSymlinkMapValueForKey(VTUTIL_DelSlash(strInetVolumePathAndName));
        VTLogMsgDebug("%@ Successfully removed directory: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Failed delete directory for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    return runOperation(op);
}

uint64_t VTInet::inetDeleteFile(const std::string& path) {
    Operation op{"inetDeleteFile:", path};
    // A failed connect is retried here like a failed delete. The messages below use the caller's
    // path because the failure can come before the path rules have filled the fields.
    op.retryConnect = true;
    op.prepare = [&] { VTLogMsgDebug("%@ Deleting file: \"%@\"", strInetLogPrefix, path); };
    op.hook = [&] { return inetDeleteFileEx(); };
    op.succeeded = [&] {
        // The item is gone: a link recorded under its name must not send later uploads
        // to the old target.
        siteParams->removeSymlinkMapValueForKey(path);
        VTLogMsgDebug("%@ Successfully deleted file: \"%@\"", strInetLogPrefix, path);
    };
    op.failed = [&] { VTLogMsgError("%@ Failed File Delete for: \"%@\"", strInetLogPrefix, path); };
    return runOperation(op);
}

uint64_t VTInet::inetRename(const std::string& path, const std::string& toDestination) {
    const std::string sourceExt = pathExtension(path), destExt = pathExtension(toDestination);
    // A recorded link of the source is followed only when the extension changes and the new one is
    // longer than 14 characters. Renaming "/a.txt" to "/a.pdf" works on the link itself; renaming
    // it to "/a.0123456789abcdef", with 16 characters, works on the target.
    Operation op{"inetRename:toDestination:", path, destExt != sourceExt && destExt.size() > 14};
    op.prepare = [&] {
        // The path rules cover only the source. The destination gets its raw and encoded forms
        // here and never goes through a recorded link.
        strInetDestRemotePathAndNameRAW = siteParams->GetResourceURI(toDestination, false);
        strInetDestRemotePathAndNameENC = siteParams->GetResourceURI(toDestination, encodesPaths());
        VTLogMsgDebug("%@ Renaming object: \"%@\" to: \"%@\"", strInetLogPrefix, strInetVolumePathAndName,
                      toDestination);
    };
    op.hook = [&] { return inetRenameEx(); };
    op.succeeded = [&] {
        // Both names now stand for other items than any link recorded under them.
        siteParams->removeSymlinkMapValueForKey(path);
        siteParams->removeSymlinkMapValueForKey(toDestination);
        VTLogMsgDebug("%@ Successfully renamed object: \"%@\" to: \"%@\"", strInetLogPrefix,
                      strInetVolumePathAndName, toDestination);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Failed rename for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    return runOperation(op);
}

uint64_t VTInet::inetGetProperties(const std::string& path, VTFileSystemObjectPtr* fileSystemObject) {
    VTFileSystemObjectPtr found;
    Operation op{"inetGetProperties:fileSystemObject:", path, true};
    op.prepare = [&] {
        // Forgets what a failed attempt may have found, so that a result belongs to the attempt
        // that succeeded.
        found.reset();
        if (fileSystemObject) fileSystemObject->reset();
    };
    op.hook = [&] { return inetGetPropertiesEx(&found); };
    op.succeeded = [&] {
        if (found)
            VTLogMsgDebug("%@ Successfully retrieved properties for: \"%@\", *pNew=%@", strInetLogPrefix,
                          strInetVolumePathAndName, found.get());
        else
            VTLogMsgDebug("%@ No properties were found for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Unable to retrieve properties for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    uint64_t result = runOperation(op);
    // Success with a null object means that nothing was found. After any failure, a busy refusal
    // included, the caller's pointer is null as well.
    if (fileSystemObject) *fileSystemObject = result == 0 ? found : nullptr;
    return result;
}

uint64_t VTInet::inetSetProperties(const std::string& path, const platform::Dict& attributes) {
    Operation op{"inetSetProperties:attributes:", path};
    op.prepare = [&] {
        VTLogMsgDebug("%@ Updating properties for: \"%@\", attributes=%@", strInetLogPrefix,
                      strInetVolumePathAndName, platform::Value(attributes));
    };
    op.hook = [&] { return inetSetPropertiesEx(attributes); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully updated properties for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Unable to set properties for: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
    };
    return runOperation(op);
}

uint64_t VTInet::inetRemoveExtendedAttribute(const std::string& name, const std::string& ofItemAtPath) {
    Operation op{"inetRemoveExtendedAttribute:ofItemAtPath:", ofItemAtPath};
    op.prepare = [&] {
        VTLogMsgDebug("%@ Removing Extended Attribute: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@   RemotePathAndName(RAW)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
        VTLogMsgDebug("%@   RemotePathAndName(ENC)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameENC);
    };
    // The attribute's name goes to the hook as an argument; only the item's paths travel through
    // the fields.
    op.hook = [&] { return inetRemoveExtendedAttributeEx(name); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully removed attribute: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Attribute not removed for: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    return runOperation(op);
}

uint64_t VTInet::inetSetExtendedAttribute(const std::string& name, const std::string& ofItemAtPath,
                                          const platform::Data& value, int64_t position, uint32_t options) {
    Operation op{"inetSetExtendedAttribute:ofItemAtPath:value:position:options:", ofItemAtPath};
    op.prepare = [&] {
        VTLogMsgDebug("%@ Applying Extended Attribute: \"%@\"", strInetLogPrefix, strInetVolumePathAndName);
        VTLogMsgDebug("%@   RemotePathAndName(RAW)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
        VTLogMsgDebug("%@   RemotePathAndName(ENC)=\"%@\"", strInetLogPrefix, strInetRemotePathAndNameENC);
    };
    op.hook = [&] { return inetSetExtendedAttributeEx(name, value, position, options); };
    op.succeeded = [&] {
        VTLogMsgDebug("%@ Successfully applied attribute: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    op.failed = [&] {
        VTLogMsgError("%@ Attribute not applied for: \"%@\"", strInetLogPrefix, strInetRemotePathAndNameRAW);
    };
    return runOperation(op);
}

// Returns before any guard, connection or last-error handling, so the recorded error stays as it
// was.
uint64_t VTInet::inetLinkItem(const std::string&, const std::string&) { return VT_E_NOTIMPL; }

// ---- Connect, disconnect, interrupt ----

uint64_t VTInet::inetConnect() {
    uint64_t result = 0;
    {
        KeepPrefix keep(strInetLogPrefix);
        strInetLogPrefix = "inetConnect";
        if (bIAmBusy) {
            VTLogMsgWarning("%@ Reentrancy detected, returning VT_E_INET_BUSY", strInetLogPrefix);
            setM_qlQLLastError(VT_E_INET_BUSY);
            return VT_E_INET_BUSY;  // the running operation keeps its cancel request and time
        }
        timedOut_ = false;
        try {
            bIAmBusy = true;
            auto idle = std::chrono::duration_cast<std::chrono::seconds>(VTClock::now() - dtLastActivity).count();
            // A clock that was set back gives a negative span; its magnitude is used, so a large
            // jump also counts as idle.
            if (idle < 0) idle = -idle;
            if (idle > siteParams->iInetCmdTimeout) {
                VTLogMsgDebug("%@ Date of last activity = %d, iCmdTimeout = %d, closing idle connection",
                              strInetLogPrefix, idle, siteParams->iInetCmdTimeout);
                inetDisconnect();
                bIAmBusy = true;  // the disconnect ends with the guard lifted: this call still runs
                strInetLogPrefix = "inetConnect";
            }
            int attempt = -1;
            while (true) {
                VTLogMsgSuccess("%@ Connecting to %@ server %@ on port %@", strInetLogPrefix,
                                siteParams->GetSiteProtocolName(), siteParams->strSiteHostNameOrIP,
                                siteParams->strSitePort);
                result = inetConnectEx();
                if (result == 0) {
                    VTLogMsgSuccess("%@ Connection to server verified.", strInetLogPrefix);
                    break;
                }
                // Done before the retry decision, so that the last failure leaves no half-open
                // connection behind either. The count works as in runOperation(): one try plus
                // iInetCmdRetryCnt repeats.
                inetDisconnectEx();
                ++attempt;
                if (attempt >= siteParams->iInetCmdRetryCnt || !inetShouldRetryEx(result)) {
                    VTLogMsgError("%@ Failed to connect to server; error=%@", strInetLogPrefix, GetLastErrorMessage());
                    break;
                }
                VTLogMsgWarning("%@ Connect failed (%@), retrying...", strInetLogPrefix, GetLastErrorMessage());
            }
        } catch (const std::exception& e) {
            VTLogException(description().c_str(), "inetConnect", __LINE__, e);
            setM_strQLLastSubErrorStr(e.what());
            result = VT_E_EXCEPTION;
        } catch (...) {
            VTLogUnknownException(description().c_str(), "inetConnect", __LINE__);
            result = VT_E_EXCEPTION;
        }
        // Lifted on success, failure and exception alike; left set, it would have each later
        // operation refused as busy.
        bIAmBusy = false;
    }
    if (bCancelOperation.exchange(false)) result = VT_E_CANCELLED;
    dtLastActivity = VTClock::now();
    setM_qlQLLastError(result);
    return result;
}

// Does not check the busy guard, and leaves it lifted at the end, so code that calls this within a
// running operation must set the guard again. The last error code is not touched, which keeps the
// reason for an earlier failure.
uint64_t VTInet::inetDisconnect() {
    uint64_t result = 0;
    {
        KeepPrefix keep(strInetLogPrefix);
        strInetLogPrefix = "inetDisconnect";
        bIAmBusy = true;
        try {
            VTLogMsgDebug("%@ Disconnecting from %@ Server: %@://%@ on port %@", strInetLogPrefix,
                          siteParams->GetSiteProtocolName(), siteParams->GetProtocolName(true),
                          siteParams->strSiteHostNameOrIP, siteParams->strSitePort);
            result = inetDisconnectEx();
            // The message depends on the component's real state, not on the hook's result, which
            // is returned unchanged.
            if (componentConnected())
                VTLogMsgError("%@ Failed to disconnect from server.", strInetLogPrefix);
            else
                VTLogMsgDebug("%@ Disconnected from server.", strInetLogPrefix);
        } catch (const std::exception& e) {
            VTLogException(description().c_str(), "inetDisconnect", __LINE__, e);
            setM_strQLLastSubErrorStr(e.what());
            result = VT_E_EXCEPTION;
        } catch (...) {
            VTLogUnknownException(description().c_str(), "inetDisconnect", __LINE__);
            result = VT_E_EXCEPTION;
        }
        bIAmBusy = false;
    }
    if (bCancelOperation.exchange(false)) result = VT_E_CANCELLED;
    dtLastActivity = VTClock::now();
    return result;
}

// Stops a running operation and closes its connection. VT_E_CANCELLED is the normal return value
// here, not a sign that the interrupt failed.
uint64_t VTInet::inetInterrupt() {
    KeepPrefix keep(strInetLogPrefix);
    try {
        strInetLogPrefix = platform::format("%@:inetInterrupt:", description());
        // Set before the transfer is broken off, so that the running operation finds the request
        // when its hook fails and does not retry.
        bCancelOperation = true;
        componentInterrupt();
        // The hook is used instead of inetDisconnect(), which would clear the busy guard and the
        // cancel request of the operation being stopped.
        inetDisconnectEx();
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetInterrupt", __LINE__, e);
        setM_strQLLastSubErrorStr(e.what());
        return VT_E_EXCEPTION;
    } catch (...) {
        VTLogUnknownException(description().c_str(), "inetInterrupt", __LINE__);
        return VT_E_EXCEPTION;
    }
    return VT_E_CANCELLED;
}

// The lighter form of inetInterrupt(): it leaves the connection to the running operation and does
// not touch the log prefix or the error text.
void VTInet::inetCancel() {
    bCancelOperation = true;
    try {
        componentInterrupt();
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetCancel", __LINE__, e);
    } catch (...) {
        VTLogUnknownException(description().c_str(), "inetCancel", __LINE__);
    }
}

// ---- Supporting operations ----

void VTInet::inetCopyCookies(VTInet& other) {
    for (const auto& [name, value] : other.componentCookies()) componentAddCookie(name, value);
}

uint64_t VTInet::inetGetLastErrorMsg(std::string* message) {
    // A null pointer is accepted; the call reports success either way.
    if (message) *message = platform::format("%@", m_strQLLastSubErrorStr());
    return 0;
}

// Cuts the code out of the status line at a fixed place: in "HTTP/1.1 200 OK" the three characters
// from index 9 are "200". A line under 12 characters gives 0, as does text that does not start
// with a number.
int VTInet::GetLastReplyCode() {
    const std::string status = componentStatusLine();
    if (status.size() < 12) return 0;
    const std::string code = status.substr(9, 3);
    const int value = std::atoi(code.c_str());
    VTLogMsgDebug("%@ statusLine=%@,strLastReply=%@,iRetCode=%d", strInetLogPrefix, status, code, value);
    return value;
}

// With this empty default, the word check in inetShouldRetryEx() finds nothing; a back end has to
// supply its reply text for that check to matter.
std::string VTInet::inetLastReply() { return {}; }

// Decides only whether this kind of failure may be repeated; the callers keep the count.
bool VTInet::inetShouldRetryEx(uint64_t result) {
    try {
        // The cancel flag is read but not cleared, because the end of the operation still needs it
        // to report the cancel.
        if (result == VT_E_CANCELLED || (result >= 1300 && result <= 1399) || bCancelOperation) return false;
        if (timedOut_) return false;
        std::string reply = inetLastReply();
        // Lower-cased so that "Broken Pipe" matches too. The unsigned char parameter keeps bytes
        // above 127 within the range tolower() accepts.
        std::transform(reply.begin(), reply.end(), reply.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const char* word : {"timeout", "disconnected", "interrupted", "aborted", "broken pipe"})
            if (reply.find(word) != std::string::npos) return false;
        return true;
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetShouldRetryEx:", __LINE__, e);
        // A failure of the check itself permits a retry; the callers' count still ends the loop.
        return true;
    }
}

// Derives the fields the hooks work from: the raw and encoded remote paths, the cache path and the
// volume path. Exceptions are logged and not passed on.
std::string VTInet::inetPreprocessVolumePathAndNameEx(const std::string& path, bool resolveLink) {
    try {
        std::string raw, enc;
        if (siteParams->serverPathsAreAddresses()) {
            // Every site that the WebDAV back end serves, whatever its TLS mode.
            const std::string base = VTUTIL_AddSlash(siteParams->GetBaseURI());
            enc = replaceAll(siteParams->GetResourceURI(path, bFeatCanUTF8), base, "/");
            raw = replaceAll(siteParams->GetResourceURI(path, false), base, "/");
        } else {
            const bool encode = encodesPaths();
            std::optional<std::string> link = siteParams->symlinkMapValueForKey(path);
            VTLogMsgDebug("%@ LINKDEST = %@", strInetLogPrefix, link ? *link : std::string("(null)"));
            // A recorded target already is a server path, so it replaces the result of
            // GetResourceURI() and is not passed through it.
            if (resolveLink && link) {
                raw = *link;
                enc = encode ? VTUTIL_URLEncode(*link) : *link;
            } else {
                enc = siteParams->GetResourceURI(path, encode);
                raw = siteParams->GetResourceURI(path, false);
            }
        }
        strInetRemotePathAndNameRAW = raw;
        strInetRemotePathAndNameENC = enc;
        // The copy always lies inside the site's cache folder, whatever the server path holds.
        strInetLocalCachePathAndName = VTUTIL_DelSlash(siteCachePath()) + normalised(raw);
        if (raw.empty()) strInetLocalCachePathAndName = siteCachePath();

        strInetVolumePathAndName = path;
        if (siteParams->emptyVolumePathIsRoot() && strInetVolumePathAndName.empty()) strInetVolumePathAndName = "/";

        VTLogMsgDebug("%@ inetPreprocessVolumePathAndNameEx(%@)", strInetLogPrefix, path);
        VTLogMsgDebug("%@  ->strInetRemotePathAndNameRAW=[%@]", strInetLogPrefix, strInetRemotePathAndNameRAW);
        VTLogMsgDebug("%@  ->strInetRemotePathAndNameENC=[%@]", strInetLogPrefix, strInetRemotePathAndNameENC);
        VTLogMsgDebug("%@  ->strInetLocalCachePathAndName=[%@]", strInetLogPrefix, strInetLocalCachePathAndName);
        VTLogMsgDebug("%@ inetPreprocessVolumePathAndNameEx(%@)", strInetLogPrefix, path);
    } catch (const std::exception& e) {
        VTLogException(description().c_str(), "inetPreprocessVolumePathAndNameEx:resolveLink:", __LINE__, e);
    }
    return strInetVolumePathAndName;
}

// Does not check the busy guard, so it also answers during a transfer. Null pointers are skipped,
// so a caller may ask for just one value.
uint64_t VTInet::inetTransferStatus(int64_t* currentBytes, int64_t* totalBytes, int64_t* percentComplete) {
    if (currentBytes) *currentBytes = llCurrentBytes;
    if (totalBytes) *totalBytes = llTotalBytes;
    if (percentComplete) *percentComplete = iPercentComplete;
    return 0;
}

// ---- The frame of a hook ----

std::string VTInet::inetClassName() const { return demangledName(typeid(*this)); }

VTInet::HookLines VTInet::hookLines(const char* hook, const std::string& arguments) {
    const std::string call = platform::format("%@(%@)", hook, arguments);
    // The failure text ends in ": " because runHook() appends the error message to it.
    return {call + " begin...", call + " success.", call + " failed: "};
}

// Wraps the body of a hook and turns its exceptions into failureCode. This is what makes them
// retryable, since an exception that reached runOperation() would end the operation. Exceptions
// not derived from std::exception still pass through.
uint64_t VTInet::runHook(const char* hook, uint64_t failureCode, const HookLines& lines,
                         const std::function<uint64_t()>& body) {
    try {
        if (!lines.begin.empty()) VTLogMsgDebug("%@ %@", strInetLogPrefix, lines.begin);
        const uint64_t result = body();
        // A nonzero result without an exception is returned with no closing line, so the body has
        // to log the reason itself.
        if (result == 0 && !lines.success.empty()) VTLogMsgDebug("%@ %@", strInetLogPrefix, lines.success);
        return result;
    } catch (const std::exception& e) {
        // The text is stored first, so it is in place when the two overridable steps below run and
        // for the retry message afterwards.
        setM_strQLLastSubErrorStr(e.what());
        inetNoteFailure(e);
        inetHookFailed(e);
        // An empty failure line selects the general exception log instead; the error is logged
        // either way.
        if (!lines.failed.empty()) VTLogMsgError("%@ %@%@", strInetLogPrefix, lines.failed, e.what());
        else VTLogException(inetClassName().c_str(), hook, __LINE__, e);
        return failureCode;
    }
}

void VTInet::inetNoteFailure(const std::exception& e) {
    // The cast gives null for other exception types, which leave the flag as it is. Once set, it
    // makes inetShouldRetryEx() refuse a retry.
    const auto* kit = dynamic_cast<const platform::netkit::NetkitError*>(&e);
    if (kit && kit->code() == platform::netkit::kErrTimeout) timedOut_ = true;
}

// ---- Default hooks ----

#define VT_DEFAULT_HOOK(TEXT)                                   \
    VTLogMsgFatal(TEXT "(%@) not implemented", description()); \
    return VT_E_NOTIMPL;

// The defaults stand in for hooks a back end does not provide: each logs a fatal message with the
// class name and returns VT_E_NOTIMPL. Nothing is thrown, so runOperation() treats it as an
// ordinary failed command.
uint64_t VTInet::inetConnectEx() { VT_DEFAULT_HOOK("inetConnectEx") }
uint64_t VTInet::inetDisconnectEx() { VT_DEFAULT_HOOK("inetDisconnectEx") }
uint64_t VTInet::inetDirectoryEx() { VT_DEFAULT_HOOK("inetDirectoryEx") }
uint64_t VTInet::inetUploadEx() { VT_DEFAULT_HOOK("inetUploadEx") }
uint64_t VTInet::inetDownloadEx() { VT_DEFAULT_HOOK("inetDownloadEx") }
uint64_t VTInet::inetCreateDirectoryEx() { VT_DEFAULT_HOOK("inetCreateDirectoryEx") }
uint64_t VTInet::inetRemoveDirectoryEx() { VT_DEFAULT_HOOK("inetRemoveDirectoryEx") }
uint64_t VTInet::inetDeleteFileEx() { VT_DEFAULT_HOOK("inetDeleteFileEx") }
uint64_t VTInet::inetRenameEx() { VT_DEFAULT_HOOK("inetRenameEx") }
uint64_t VTInet::inetGetPropertiesEx(VTFileSystemObjectPtr*) { VT_DEFAULT_HOOK("inetGetPropertiesEx") }
uint64_t VTInet::inetSetPropertiesEx(const platform::Dict&) { VT_DEFAULT_HOOK("inetSetPropertiesEx") }
uint64_t VTInet::inetRemoveExtendedAttributeEx(const std::string&) {
    VT_DEFAULT_HOOK("inetRemoveExtendedAttributeEx")
}
uint64_t VTInet::inetSetExtendedAttributeEx(const std::string&, const platform::Data&, int64_t, uint32_t) {
    VT_DEFAULT_HOOK("inetSetExtendedAttributeEx")
}

#undef VT_DEFAULT_HOOK
