/*
 * Drives one SFTP component through the operations of a site. A connect configures it from the
 * profile, signs in and settles the remote folder; the other hooks set paths on it and make their
 * requests inside runHook. During a call the component reports back through the event methods, and
 * the listing event fills the name and record lists. The file hooks use the engine pointer without
 * a check of their own, and it is null after a disconnect or a failed sign-in until the next
 * inetConnectEx. Failure code and text are copied out of the exception, so the retry rule can read
 * them once the component is gone.
 */
#include "backends/VTInetSFTP.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include "VTInetMoveAside.h"
#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Alerts.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

const char* yesNo(bool b) { return b ? "YES" : "NO"; }

bool hasNonAscii(const std::string& text) {
    // The cast matters where char is signed: the byte 0xC3 would compare as -61 and pass for
    // ASCII.
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which bytes of 0x80 and up would be as signed char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Drops the milliseconds: 1700000000999 becomes 1700000000 seconds.
platform::Date dateOfMs(int64_t ms) { return platform::Date{std::chrono::seconds(ms / 1000)}; }

// Whole seconds since 1970 of a date, × 1000.
int64_t msOfDate(platform::Date date) {
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count() * 1000;
}

// Gives two lowercase digits for each byte, high half first: 0xAF becomes "af", and 6 bytes make
// 12 characters. It throws when the system yields no random bytes, so a caller never goes on with
// a predictable name.
std::string randomHex(size_t bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    std::optional<platform::crypto::Bytes> random = platform::crypto::randomBytes(bytes);
    if (!random) throw std::runtime_error("no random bytes");
    for (uint8_t b : *random) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace

// ---- Engine class ----

int VTInetEngineSFTP::innerGetCodePage() const {
    // Without a parent, version 3 falls back to ASCII. The answer can change during a connect,
    // since inetConnectEx sets both iProtoVersion and the parent's bFeatCanUTF8 before the sign-in
    // and again after it.
    if (iProtoVersion == 3) return pParent && pParent->bFeatCanUTF8 ? nk::kSftpCodePageUtf8 : nk::kSftpCodePageAscii;
    return nk::kSftpCodePageUtf8;
}

// ---- Making and releasing ----

VTInetSFTP::VTInetSFTP(std::shared_ptr<VTSiteParams> params) : VTInet(std::move(params)) {
    engine = std::make_unique<VTInetEngineSFTP>(this);
}

// shutdown has to run here and not be left to the base destructor: by then virtual calls no longer
// reach the overrides of this class. The engine goes after it, while the object its events point
// to still has all its members.
VTInetSFTP::~VTInetSFTP() {
    shutdown();
    setEngine(nullptr);
}

void VTInetSFTP::setEngine(std::unique_ptr<VTInetEngineSFTP> made) {
    // Declared outside the locked block so that it is destroyed after the guard. Closing a session
    // under the lock would hold up a cancel from another thread for as long as the close takes.
    std::unique_ptr<VTInetEngineSFTP> old;
    {
        std::lock_guard<std::mutex> g(engineLock_);
        old = std::move(engine);
        engine = std::move(made);
    }
    // Released outside the lock: its session closes.
}

void VTInetSFTP::componentInterrupt() {
    // The lock is held throughout the interrupt, so setEngine cannot take the component away and
    // destroy it in the middle of the call. With no component there is nothing to interrupt.
    std::lock_guard<std::mutex> g(engineLock_);
    if (engine) engine->interrupt();
}

std::string VTInetSFTP::knownHostsFile() { return VTUTIL_DelSlash(VTUTIL_HomeFolder()) + "/.ssh/known_hosts"; }

void VTInetSFTP::inetHookFailed(const std::exception& e) { noteFailure(e); }

// Copies what the retry rule needs out of the exception, because a failed connect drops the
// component right afterwards. An exception that is not a NetkitError has no code of its own and is
// kept as code 0 with its text; the code of an earlier failure does not linger.
void VTInetSFTP::noteFailure(const std::exception& e) {
    inetNoteFailure(e);
    setM_strQLLastSubErrorStr(e.what());
    lastErrorText_ = e.what();
    const auto* kit = dynamic_cast<const nk::NetkitError*>(&e);
    lastErrorCode_ = kit ? kit->code() : 0;
    setM_iQLLastSubError(lastErrorCode_);
}

// ---- Events ----

std::string VTInetSFTP::childVolumePath(const std::string& name) const {
    // An empty path stands for the volume's root, so its children are joined to "/".
    return nk::SftpComponent::joinPath(strInetVolumePathAndName.empty() ? "/" : strInetVolumePathAndName, name);
}

void VTInetSFTP::onDirList(const nk::SftpFileInfo& entry) {
    // No std::exception leaves this event, so one bad entry costs only its own record and does not
    // break off the component's listing. The lists are filled last, which means a failure further
    // up adds nothing to either.
    try {
        const std::string& name = entry.name;
        VTLogMsgDebug("%@ onDirList(dirEntry=%@, fileName=%@, isDir=%d, size=%qu, fileTime=%@)", strInetLogPrefix,
                      entry.longName, name, entry.isDir ? 1 : 0, entry.size, entry.mtimeMs / 1000);
        if (name == "." || name == "..") return;
        // The name becomes part of a volume path, a server path and a local cache path. A slash in
        // it would point to another folder, and a NUL would end the path early in calls that take
        // C strings.
        if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
            VTLogMsgWarning("%@ Skipping an entry whose name cannot be a file name: %@", strInetLogPrefix, name);
            return;
        }
        if (engine && engine->innerGetCodePage() == nk::kSftpCodePageAscii && hasNonAscii(name)) {
            VTLogMsgWarning("%@ Skipping an entry whose name is not ASCII (UTF-8 is off for this site): %@",
                            strInetLogPrefix, name);
            return;
        }

        // Version 3 sends no creation time: the dates stand in for each other.
        int64_t mtime = entry.mtimeMs, ctime = entry.ctimeMs;
        // The order lets the second line use a value the first has just filled in. With mtime 0
        // and ctime 5000 both become 5000; with both 0 the record is dated 1970.
        if (mtime == 0) mtime = ctime;
        if (ctime == 0) ctime = mtime;
        platform::Dict attributes;
        attributes[platform::NSFileModificationDate] = dateOfMs(mtime);
        attributes[platform::NSFileCreationDate] = dateOfMs(ctime);
        attributes[platform::NSFileSize] = static_cast<int64_t>(entry.size);
        attributes[platform::NSFileType] = entry.isDir ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular;

        const std::string volumePath = childVolumePath(name);
        const std::string serverPath = siteParams->GetResourceURI(volumePath, false);
        // The cached copy sits under the site's cache folder at the path the item has on the
        // server. Taking off the trailing slash avoids a double one where the two parts meet.
        const std::string localPath = VTUTIL_DelSlash(siteParams->GetSiteCachePath()) + platform::path::normalised(serverPath);
        // True only for a name that has two Unicode spellings and uses the composed one. "é" as
        // the single character U+00E9 gives true; "e" followed by U+0301 gives false, and so does
        // "abc", whose two forms are equal.
        const bool precomposed = platform::text::nfc(name) != platform::text::nfd(name) && name == platform::text::nfc(name);

        VTFileSystemObjectPtr record = VTFileSystemObject::create(attributes, volumePath, localPath, serverPath);
        if (entry.isLink) {
            // The link is addressed by the server folder being listed, which inetDirectoryEx put
            // into remotePath, and not by the volume path.
            const std::string linkPath = nk::SftpComponent::joinPath(engine ? engine->remotePath : "", name);
            try {
                const std::string target = engine->config("ReadLink=" + linkPath);
                // The record is still listed in this case and when the link cannot be read; only
                // its target stays unset.
                if (engine->innerGetCodePage() == nk::kSftpCodePageAscii && hasNonAscii(target))
                    VTLogMsgWarning("%@ Link target is not ASCII, ignored: %@", strInetLogPrefix, linkPath);
                else
                    record->strLinkDestPathAndName = target;
            } catch (const nk::NetkitError& e) {
                VTLogMsgWarning("%@ Cannot read the link %@: %@", strInetLogPrefix, linkPath, e.what());
            }
        }
        record->bPrecomposed = precomposed;
        // The key is the decomposed spelling and the value the server's own, so a path that
        // arrives decomposed can be led back to the name the server knows.
        if (precomposed) siteParams->setPrecomposeMapValue(platform::text::nfd(volumePath), volumePath);
        // Names and records are added in pairs, so the same index refers to the same entry in both
        // lists.
        filesysNamesCache.push_back(name);
        filesysObjectsCache.push_back(record);
    } catch (const std::exception& e) {
        VTLogException("VTInetSFTP", "onDirList:::::", __LINE__, e);
    }
}

void VTInetSFTP::onSSHKeyboardInteractive(const std::string& name, const std::string& instructions,
                                          const std::string& prompt, std::string& response, bool echoResponse) {
    VTLogMsgDebug("%@ onSSHKeyboardInteractive(name=%@, instructions=%@, prompt=%@, echoResponse=%d)",
                  strInetLogPrefix, name, instructions, prompt, echoResponse ? 1 : 0);
    // The prompt text and the echo flag have no influence on the answer; they only go to the log.
    response = siteParams->GetSitePassword();
}

void VTInetSFTP::onSSHServerAuthentication(const std::string& hostKey, const std::string& fingerprint,
                                           const std::string& keyAlgorithm, const std::string& known, bool& accept) {
    (void)hostKey;
    // Refusal is the starting point: the key is accepted only by a yes to the question below, and
    // an exception on the way leaves it refused.
    accept = false;
    // Only the exact word "unknown" leads to the question. Any other value that reaches this event
    // counts as a changed key and is refused without asking.
    if (known == "unknown") {
        const std::string host = siteParams->strSiteHostNameOrIP;
        const std::string text = platform::format(
            "The authenticity of the server %@ cannot be established. Its %@ key has the fingerprint %@.\n\n"
            "Do you want to trust this server and connect?",
            host, keyAlgorithm, fingerprint);
        // The sign-in waits here for the answer, as this event runs inside sshLogon.
        accept = platform::alertPresenter()->askQuestion("Unknown server", text, "Connect", "Cancel");
    } else {
        VTLogMsgError("%@ The host key of %@ has changed (%@ %@): refused", strInetLogPrefix,
                      siteParams->strSiteHostNameOrIP, keyAlgorithm, fingerprint);
    }
    VTLogMsgDebug("%@ onSSHServerAuthentication:(fingerprint=%@, keyAlgorithm=%@, accept=%d)", strInetLogPrefix,
                  fingerprint, keyAlgorithm, accept ? 1 : 0);
}

void VTInetSFTP::onSSHCustomAuth(const std::string& packet) {
    (void)packet;
    VTLogMsgDebug("%@ onSSHCustomAuth()", strInetLogPrefix);
}

// ---- Hooks ----

uint64_t VTInetSFTP::inetConnectEx() {
    // The pointer is null after a disconnect or a failed sign-in. It is set on a first connect,
    // and also after a folder that could not be entered, where the same component signs in again.
    if (!engine) setEngine(std::make_unique<VTInetEngineSFTP>(this));
    // A live session is kept as it is: profile changes made since the sign-in take effect only
    // after a disconnect.
    if (engine->connected()) {
        VTLogMsgDebug("%@ Already connected to %@ server!", strInetLogPrefix, siteParams->GetSiteProtocolName());
        return 0;
    }
    uint64_t result = 0;
    try {
        // Taken afresh from the profile at each connect, because the negotiation below may have
        // switched it on for an earlier session.
        bFeatCanUTF8 = siteParams->bFeatCanUTF8;
        engine->iProtoVersion = siteParams->iSiteSftpProtoVersion;
        VTLogMsgDebug("%@ Would like to use Protocal Version: %d, UTF-8: %@", strInetLogPrefix,
                      siteParams->iSiteSftpProtoVersion, yesNo(bFeatCanUTF8));
        engine->config(platform::format("ProtocolVersion=%d", siteParams->iSiteSftpProtoVersion));
        // Only the algorithms the profile lists: a list that leaves nothing fails the connect.
        const std::string ciphers = siteParams->activeCiphers(), macs = siteParams->activeMacs();
        // Thrown inside the try block so that it ends like a failed sign-in: noted with its code
        // and text, the component dropped, VT_E_INET_CONNECT returned.
        if (ciphers.empty())
            throw nk::NetkitError(nk::kSftpErrAlgorithms,
                                  "None of the encryption algorithms is enabled: " + siteParams->strSiteSftpCiphers);
        if (macs.empty())
            throw nk::NetkitError(nk::kSftpErrAlgorithms,
                                  "None of the MAC algorithms is enabled: " + siteParams->strSiteSftpMacs);
        engine->setSSHEncryptionAlgorithms(ciphers);
        engine->config("SSHMacAlgorithms=" + macs);
        VTLogMsgInfo("%@ SSH Available Ciphers: %@", strInetLogPrefix, engine->sshEncryptionAlgorithms());
        VTLogMsgInfo("%@ SSH Available MACs: %@", strInetLogPrefix, engine->config("SSHMacAlgorithms"));
        engine->compression = siteParams->bSiteSftpZlibEnabled ? "zlib" : "none";

        // Host, credentials, timeout and known-hosts file all have to be in place before sshLogon,
        // which uses them.
        engine->host = siteParams->strSiteHostNameOrIP;
        engine->port = std::atoi(siteParams->strSitePort.c_str());
        VTLogMsgDebug("%@ Using 'password' authentication", strInetLogPrefix);
        engine->user = siteParams->strSiteUsername();
        engine->password = siteParams->GetSitePassword();
        engine->timeout = siteParams->iInetCmdTimeout;
        engine->knownHostsFile = knownHostsFile();
        VTLogMsgDebug("%@ Connecting to SFTP Server on sftp://%@:%d", strInetLogPrefix, engine->host, engine->port);
        bIsConnecting = true;
        // The host key question and the keyboard prompts are answered during this call, through
        // onSSHServerAuthentication and onSSHKeyboardInteractive.
        engine->sshLogon();

        const int negotiated = std::atoi(engine->config("NegotiatedProtocolVersion").c_str());
        // A reply that is empty or no number gives 0 and leaves the requested version in force. If
        // 3 was requested and "4" comes back, iProtoVersion becomes 4 and the next step switches
        // UTF-8 on.
        if (negotiated != 0) engine->iProtoVersion = negotiated;
        VTLogMsgDebug("%@ Negotiated SFTP Protocol Version: %@", strInetLogPrefix, negotiated);
        if (engine->iProtoVersion >= 4) bFeatCanUTF8 = true;
        VTLogMsgDebug("%@ UTF-8 encoding is set to: %s", strInetLogPrefix, yesNo(bFeatCanUTF8));

        // Needs the session, since remotePath holds the server's default folder only after the
        // sign-in.
        result = enterRemoteFolder();
        bIsConnecting = false;
        // The result stays VT_E_INET_CWD, with the failure already noted by enterRemoteFolder. The
        // component is signed off but kept.
        if (result != 0) {
            // Nothing may run against another folder than the one configured.
            engine->sshLogoff();
        } else if (!engine->connected()) {
            // The session can be lost without an exception, so a zero result alone does not prove
            // a working connection.
            engine->sshLogoff();
            engine->user.clear();
            engine->password.clear();
            result = VT_E_INET_CONNECT;
        }
    } catch (const std::exception& e) {
        VTLogMsgError("%@ Connection Error: %@", strInetLogPrefix, e.what());
        noteFailure(e);
        try {
            // An error while signing off is swallowed: the one that made the connect fail is
            // already noted and is the one to report.
            engine->sshLogoff();
        } catch (const std::exception&) {
        }
        setEngine(nullptr);
        result = VT_E_INET_CONNECT;
    }
    bIsConnecting = false;
    return result;
}

uint64_t VTInetSFTP::enterRemoteFolder() {
    // Read before any folder change, while it still is the folder the server put us in.
    const std::string home = engine->remotePath;
    // Worked out in full before the profile, which every engine of the site reads, is
    // written once.
    std::string wanted = siteParams->strInitialRemoteDir();
    // An empty setting and "/" both mean the server's default folder. If that is /home/site, a
    // configured "/" gives /home/site, the comparison below finds nothing to change, and the
    // profile receives /home/site.
    if (wanted.empty() || wanted == "/") wanted = home;
    VTLogMsgDebug("%@ The Server has our default home directory set as (engine.remotePath): \"%@\"", strInetLogPrefix,
                  home);
    VTLogMsgDebug("%@ Our Site Profile wants our default home directory to be set as (strSiteRemoteDir): \"%@\"",
                  strInetLogPrefix, wanted);
    if (wanted != engine->remotePath) {
        try {
            engine->changeRemotePath(wanted);
        } catch (const nk::NetkitError& e) {
            VTLogMsgError("VT_TRY(e:%@)", e.what());
            noteFailure(e);
            // No other folder stands in for it: the profile is shared, and another folder
            // would take the uploads and deletes meant for this one.
            return VT_E_INET_CWD;
        }
    }
    // Records what the component reports after the change and not the configured text, so the
    // profile holds the path the session really uses.
    siteParams->setStrSiteRemoteDir(engine->remotePath);
    VTLogMsgInfo("%@ for this session, the default remote path will be: %@", strInetLogPrefix, engine->remotePath);
    return 0;
}

uint64_t VTInetSFTP::inetDisconnectEx() {
    const uint64_t result = runHook("inetDisconnectEx", VT_E_INET_DISCONNECT, hookLines("inetDisconnectEx", ""), [&] {
        if (engine) {
            // The credentials are cleared after the sign-off. Should the sign-off throw, they go
            // with the component, which is dropped after the hook in either case.
            engine->sshLogoff();
            engine->user.clear();
            engine->password.clear();
        }
        return 0;
    });
    // A new component for the next connect, whatever this one did.
    setEngine(nullptr);
    return result;
}

uint64_t VTInetSFTP::inetDirectoryEx() {
    return runHook("inetDirectoryEx", VT_E_INET_DIRECTORY, hookLines("inetDirectoryEx", strInetRemotePathAndNameRAW),
                   [&] {
                       // These settings stay on the component: the folder set here is also the one
                       // onDirList joins link names to.
                       engine->remoteFile = "*";
                       engine->remotePath = strInetRemotePathAndNameRAW;
                       VTLogMsgDebug("%@  remotePath: %@", strInetLogPrefix, engine->remotePath);
                       VTLogMsgDebug("%@  remoteFile: %@", strInetLogPrefix, engine->remoteFile);
                       // onDirList runs for the entries during this call, so the count logged next
                       // covers the accepted records and not what the server sent.
                       engine->listDirectory();
                       VTLogMsgDebug("%@ Retrieved %d entries", strInetLogPrefix, filesysObjectsCache.size());
                       return 0;
                   });
}

uint64_t VTInetSFTP::inetUploadEx() {
    return runHook("inetUploadEx", VT_E_INET_UPLOAD, hookLines("inetUploadEx", strInetRemotePathAndNameRAW), [&] {
        // The component keeps its settings between calls, so each transfer states them again:
        // replace what is there, and start at byte 0 instead of resuming.
        engine->overwrite = true;
        engine->startByte = 0;
        engine->localFile = strInetLocalCachePathAndName;
        engine->remoteFile = strInetRemotePathAndNameRAW;
        VTLogMsgDebug("%@   localFile=[%@]", strInetLogPrefix, engine->localFile);
        VTLogMsgDebug("%@   remoteFile=[%@]", strInetLogPrefix, engine->remoteFile);
        engine->upload();
        return 0;
    });
}

uint64_t VTInetSFTP::inetDownloadEx() {
    HookLines lines = hookLines("inetDownloadEx", strInetRemotePathAndNameRAW);
    // Leaves out the log line for the start of the hook; the lines for its end stay.
    lines.begin.clear();
    return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, lines, [&] {
        engine->overwrite = true;
        engine->startByte = 0;
        engine->localFile = strInetLocalCachePathAndName;
        engine->remoteFile = strInetRemotePathAndNameRAW;
        engine->download();
        return 0;
    });
}

uint64_t VTInetSFTP::inetCreateDirectoryEx() {
    return runHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR,
                   hookLines("inetCreateDirectoryEx", strInetRemotePathAndNameRAW), [&] {
                       // Folder paths can come with a trailing slash, which is taken off before
                       // the request.
                       engine->makeDirectory(VTUTIL_DelSlash(strInetRemotePathAndNameRAW));
                       return 0;
                   });
}

uint64_t VTInetSFTP::inetRemoveDirectoryEx() {
    HookLines lines = hookLines("inetRemoveDirectoryEx", strInetRemotePathAndNameRAW);
    lines.begin = platform::format("removeDirectory(%@)", strInetRemotePathAndNameRAW);
    return runHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, lines, [&] {
        engine->removeDirectory(VTUTIL_DelSlash(strInetRemotePathAndNameRAW));
        return 0;
    });
}

uint64_t VTInetSFTP::inetDeleteFileEx() {
    return runHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, hookLines("inetDeleteFileEx", strInetRemotePathAndNameRAW),
                   [&] {
                       engine->deleteFile(strInetRemotePathAndNameRAW);
                       return 0;
                   });
}

bool VTInetSFTP::renameOver(const std::string& from, const std::string& to) {
    nk::SftpFileInfo source, target;
    // Both items must exist. If one is missing, nothing has been changed yet and the caller
    // reports the error of its first attempt.
    if (!engine->linkInfo(from, &source) || !engine->linkInfo(to, &target)) return false;
    // A file does not replace a folder, nor a folder a file.
    if (source.isDir != target.isDir) return false;
    // The aside name lies in the target's own folder, so moving there is a rename within one
    // folder. For /docs/a.txt it starts with /docs/.a.txt, hidden by the dot, and ends in twelve
    // random hex digits that keep it from meeting an existing item.
    const std::string aside =
        nk::SftpComponent::joinPath(platform::path::parentOf(to), "." + platform::path::lastComponentOf(to) + ".vantora-aside-" + randomHex(6));
    VTLogMsgDebug("%@ %@ exists: it goes aside to %@ while %@ takes its name", strInetLogPrefix, to, aside, from);
    // renameFile takes only the new name; the old one is read from remoteFile, which therefore has
    // to be set first each time.
    auto move = [&](const std::string& a, const std::string& b) {
        engine->remoteFile = a;
        engine->renameFile(b);
    };
    // What gets removed is the old target under its aside name, so the target's type decides which
    // request is sent.
    auto remove = [&](const std::string& path) {
        if (target.isDir) engine->removeDirectory(path);
        else engine->deleteFile(path);
    };
    VTInetMoveAside steps = VTInetMoveAside::byPath(from, to, aside, move, remove);
    // The old target then still exists under its aside name. This log line is what tells where to
    // find it.
    steps.moveBackFailed = [&](const std::exception& e) {
        VTLogMsgError("%@ %@ could not go back from %@: %@", strInetLogPrefix, to, aside, e.what());
    };
    // The return value decides the outcome: true accepts the rename and leaves the aside copy
    // behind, false has it undone. A file that cannot be deleted is only a leftover, but a folder
    // that cannot be removed may still hold content.
    steps.removalFailed = [&](const std::exception& e) {
        if (!target.isDir) {
            VTLogMsgWarning("%@ The replaced %@ stays as %@: %@", strInetLogPrefix, to, aside, e.what());
            return true;
        }
        // A folder with content is not replaced: everything goes back.
        VTLogMsgDebug("%@ %@ is not empty: the rename is undone", strInetLogPrefix, to);
        return false;
    };
    // An exception from here passes through inetRenameEx in place of the first error, so true is
    // returned only after a run without one.
    steps.run();
    return true;
}

uint64_t VTInetSFTP::inetRenameEx() {
    const std::string from = VTUTIL_DelSlash(strInetRemotePathAndNameRAW);
    const std::string to = VTUTIL_DelSlash(strInetDestRemotePathAndNameRAW);
    return runHook("inetRenameEx", VT_E_INET_RENAME, hookLines("inetRenameEx", from + "," + to), [&] {
        engine->remoteFile = from;
        try {
            // The plain rename is tried first; the longer way through renameOver is taken only
            // when the server refuses.
            engine->renameFile(to);
        } catch (const nk::NetkitError& e) {
            // Version 3 servers refuse to rename onto an existing item; the volume expects
            // the item to be replaced.
            if (e.code() != nk::kSftpErrStatus || engine->sftpStatus() != nk::kSftpFailure) throw;
            // Kept because renameOver may find that it does not apply, for instance with a file
            // and a folder; the server's original refusal is then the error to report.
            const nk::NetkitError first = e;
            if (!renameOver(from, to)) throw first;
        }
        return 0;
    });
}

uint64_t VTInetSFTP::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    // Only the server's "no such file" means absent; a check that fails is a failure.
    return runHook("inetGetPropertiesEx", VT_E_INET_GETPROP,
                   hookLines("inetGetPropertiesEx", strInetRemotePathAndNameRAW), [&] {
                       engine->remoteFile = strInetRemotePathAndNameRAW;
                       nk::SftpFileInfo info;
                       // For an absent item the hook succeeds and leaves *fileSystemObject
                       // untouched, which is how a caller can tell it from one that was found.
                       if (!engine->fileInfo(&info)) return 0;
                       int64_t mtime = info.mtimeMs, ctime = info.ctimeMs, atime = info.atimeMs;
                       // Missing times are filled in this order so that the access time can use
                       // the result: mtime 0, ctime 5000 and atime 0 end as 5000 three times.
                       if (mtime == 0 && ctime != 0) mtime = ctime;
                       if (ctime == 0 && mtime != 0) ctime = mtime;
                       if (atime == 0) atime = mtime;
                       platform::Dict attributes;
                       attributes[platform::NSFileModificationDate] = dateOfMs(mtime);
                       attributes[platform::NSFileCreationDate] = dateOfMs(ctime);
                       attributes[NSFileAccessDate] = dateOfMs(atime);
                       attributes[platform::NSFileType] =
                           info.isDir ? platform::NSFileTypeDirectory : platform::NSFileTypeRegular;
                       // A folder is given size 0, whatever size the server reports for its entry.
                       attributes[platform::NSFileSize] = info.isDir ? int64_t(0) : static_cast<int64_t>(info.size);
                       VTLogMsgDebug("%@ Attributes dict=%@", strInetLogPrefix, platform::Value(attributes));
                       // Null is allowed; the request is still made and a failure still reported.
                       if (fileSystemObject)
                           *fileSystemObject =
                               VTFileSystemObject::create(attributes, strInetVolumePathAndName,
                                                          strInetLocalCachePathAndName, strInetRemotePathAndNameRAW);
                       return 0;
                   });
}

uint64_t VTInetSFTP::inetSetPropertiesEx(const platform::Dict& attributes) {
    HookLines lines = hookLines("inetSetPropertiesEx", strInetRemotePathAndNameRAW);
    // The failure line goes out under the name without "Ex", unlike the other lines of this hook.
    lines.failed = hookLines("inetSetProperties", strInetRemotePathAndNameRAW).failed;
    return runHook("inetSetPropertiesEx", VT_E_INET_SETPROP, lines, [&] {
        engine->remoteFile = strInetRemotePathAndNameRAW;
        nk::SftpFileInfo info;
        // An absent item counts as success and nothing is sent. The times read here also fill in
        // for a date the caller leaves out.
        if (!engine->fileInfo(&info)) return 0;
        // A key that is missing and a value that is no date are treated alike: that time was not
        // given.
        auto dateOf = [&](const char* key) -> std::optional<platform::Date> {
            auto it = attributes.find(key);
            if (it == attributes.end() || !it->second.date()) return std::nullopt;
            return *it->second.date();
        };
        if (auto created = dateOf(platform::NSFileCreationDate)) {
            // Version 3 keeps no creation time.
            VTLogMsgDebug("%@ Setting Creation Date to: %@ (not kept by SFTP version 3)", strInetLogPrefix,
                          platform::Value(*created));
        }
        // Version 3 carries both times as unsigned 32-bit seconds: one given is sent, one
        // not given is sent as the item has it.
        constexpr int64_t kLast = static_cast<int64_t>(std::numeric_limits<uint32_t>::max()) * 1000;
        // A date that was not given passes. The limit is 4294967295000 ms: that value is still
        // sent, while 4294967296000 and -1000 are refused with a warning.
        auto sendable = [&](const std::optional<platform::Date>& date, const char* what) -> bool {
            if (!date) return true;
            const int64_t ms = msOfDate(*date);
            if (ms >= 0 && ms <= kLast) return true;
            VTLogMsgWarning("%@ %@ %@ cannot be sent (SFTP version 3 keeps 1970 to 2106)", strInetLogPrefix, what,
                            platform::Value(*date));
            return false;
        };
        const auto modified = dateOf(platform::NSFileModificationDate);
        const auto accessed = dateOf(NSFileAccessDate);
        // Both times travel in one request, so a single date out of range keeps the other from
        // being sent too. The hook still returns 0.
        if ((modified || accessed) && sendable(modified, "Modification date") && sendable(accessed, "Access date")) {
            if (modified)
                VTLogMsgDebug("%@ Setting Modification Date to: %@", strInetLogPrefix, platform::Value(*modified));
            if (accessed) VTLogMsgDebug("%@ Setting Access Date to: %@", strInetLogPrefix, platform::Value(*accessed));
            const int64_t mtime = modified ? msOfDate(*modified) : info.mtimeMs;
            // An access time that is neither given nor known to the server takes the modification
            // time. With modified at 5000 ms and info.atimeMs 0, both are sent as 5000.
            const int64_t atime = accessed ? msOfDate(*accessed) : (info.atimeMs != 0 ? info.atimeMs : mtime);
            // The access time comes first in this call.
            engine->setFileTimes(atime, mtime);
        }
        return 0;
    });
}

// Neither extended-attribute hook stores anything on the server: each checks that the
// item exists, and a check that fails is a failure.
uint64_t VTInetSFTP::inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value,
                                                int64_t position, uint32_t options) {
    (void)value, (void)position, (void)options;
    HookLines lines = hookLines("", strInetRemotePathAndNameRAW);
    lines.begin = platform::format("(%@,attrName=%@) begin...", strInetRemotePathAndNameRAW, name);
    // The general success line is cleared because the body writes its own, and only when the item
    // exists. For an absent item the hook returns 0 without that line.
    lines.success.clear();
    return runHook("inetSetExtendedAttributeEx", VT_E_INET_SETEXATTR, lines, [&] {
        engine->remoteFile = strInetRemotePathAndNameRAW;
        if (engine->fileExists()) VTLogMsgDebug("%@(%@) success.", strInetLogPrefix, strInetRemotePathAndNameRAW);
        return 0;
    });
}

uint64_t VTInetSFTP::inetRemoveExtendedAttributeEx(const std::string& name) {
    HookLines lines = hookLines("", strInetRemotePathAndNameRAW);
    lines.begin = platform::format("(%@,attrName=%@) begin...", strInetRemotePathAndNameRAW, name);
    // Same arrangement as in inetSetExtendedAttributeEx: success is logged by the body, and only
    // for an item that exists.
    lines.success.clear();
    return runHook("inetRemoveExtendedAttributeEx", VT_E_INET_DELXATTR, lines, [&] {
        engine->remoteFile = strInetRemotePathAndNameRAW;
        if (engine->fileExists()) VTLogMsgDebug("%@(%@) success.", strInetLogPrefix, strInetRemotePathAndNameRAW);
        return 0;
    });
}

// ---- Retry rule ----

bool VTInetSFTP::inetShouldRetryEx(uint64_t result) {
    // The base rule decides first. What follows can only turn its yes into a no, never the
    // reverse.
    if (!VTInet::inetShouldRetryEx(result)) return false;
    // Comes from the copy noteFailure made, so it is available even when the component has been
    // dropped.
    const std::string text = inetLastReply();
    VTLogMsgDebug("%@ inetShouldRetryEx(vtRetCode=%d), iLastReplyCode=%d, lastError=%@", strInetLogPrefix, result,
                  GetLastReplyCode(), text);
    const std::string lower = lowered(text);
    // The comparison ignores case: "No such file" ends the retries, as asking again would not make
    // the item appear. A text that also contains "non-socket" keeps the base rule's yes.
    if (lower.find("no such file") != std::string::npos && lower.find("non-socket") == std::string::npos) return false;
    return true;
}
