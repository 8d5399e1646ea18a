// The SFTP component of the network kit, over libssh (SSH 2, SFTP version 3).
//
// A component has properties, blocking methods that throw NetkitError on failure, a
// config("Key=value") method, and events: virtual methods with empty bodies that a
// subclass overrides. Events are delivered on the thread that is inside the blocking
// call, while the call runs.
//
// Sign-in: the server's host key must be in the known-hosts file named by the
// knownHostsFile property (never the one libssh would pick from the passwd entry); a
// changed key, or a key of another type than the one known, is refused. An unknown
// host is refused unless onSSHServerAuthentication accepts it, and then its key is
// added to the file. Authentication is by password, then keyboard-interactive, each
// prompt answered by onSSHKeyboardInteractive; keys and agents are never offered, and
// ~/.ssh/config is not read.
//
// Deadline: every blocking call must make progress within timeout() seconds (a
// transfer within that time per chunk). When it does not, the socket is shut down, the
// call fails with kErrTimeout and the component is no longer connected. interrupt()
// works the same way, from any thread. Either way the next connect() starts afresh.
//
// Paths are server paths as given (absolute, or relative to the folder the server
// starts the session in). Under the ASCII code page (innerGetCodePage) a path with a
// byte outside ASCII is refused with kSftpErrNotAscii; names from the server arrive as
// the server sent them.
//
// One thread uses a component at a time; interrupt() alone may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/netkit/NetkitError.h"

namespace platform::netkit {

// Error numbers of the SFTP component (besides the kit's own, NetkitError.h).
enum SftpErrorCode : int {
    kSftpErrSsh = 181,        // the SSH layer failed (key exchange, channel, protocol)
    kSftpErrHostKey = 182,    // the server's host key was refused
    kSftpErrAuth = 183,       // the server did not accept the user's credentials
    kSftpErrStatus = 184,     // the server answered a request with a failure status
                              // (sftpStatus() holds it)
    kSftpErrNotAscii = 185,   // a path with non-ASCII bytes under the ASCII code page
    kSftpErrAlgorithms = 186, // a list of algorithms holds nothing this library speaks
};

// Status codes of SFTP replies (version 3 and the two of later versions that servers send).
enum SftpStatus : int {
    kSftpOk = 0,
    kSftpEof = 1,
    kSftpNoSuchFile = 2,
    kSftpPermissionDenied = 3,
    kSftpFailure = 4,
    kSftpBadMessage = 5,
    kSftpNoConnection = 6,
    kSftpConnectionLost = 7,
    kSftpOpUnsupported = 8,
    kSftpNoSuchPath = 10,
    kSftpFileAlreadyExists = 11,
};

// Code pages (innerGetCodePage): how names are passed to the server.
enum SftpCodePage : int {
    kSftpCodePageAscii = 1,
    kSftpCodePageUtf8 = 4,
};

// Attributes of one item. Times are milliseconds since 1970 (UTC); 0 when the server
// sent none (version 3 has no creation time).
struct SftpFileInfo {
    std::string name;      // last component as the server sent it (listings only)
    std::string longName;  // the server's "ls -l" line (listings only; may be empty)
    bool isDir = false;
    bool isLink = false;   // the item itself is a symbolic link (lstat, listings)
    uint64_t size = 0;
    uint32_t permissions = 0;
    int64_t mtimeMs = 0;
    int64_t atimeMs = 0;
    int64_t ctimeMs = 0;
};

class SftpEvents {
public:
    virtual ~SftpEvents() = default;

    virtual void onConnected(int statusCode, const std::string& description) { (void)statusCode, (void)description; }
    virtual void onConnectionStatus(const std::string& connectionEvent, int statusCode, const std::string& description) {
        (void)connectionEvent, (void)statusCode, (void)description;
    }
    virtual void onDisconnected(int statusCode, const std::string& description) { (void)statusCode, (void)description; }
    // Informational SSH messages (algorithms agreed, authentication steps).
    virtual void onSSHStatus(const std::string& message) { (void)message; }
    // A failure, reported just before the blocking call throws NetkitError(code, description).
    virtual void onError(int code, const std::string& description) { (void)code, (void)description; }
    // Direction: 0 upload, 1 download (as the HTTP component's TransferDirection).
    virtual void onStartTransfer(int direction) { (void)direction; }
    // bytesTransferred counts this transfer's bytes so far; percentDone is 0 when the size
    // is unknown. Answer false to abort the transfer (kErrAborted).
    virtual bool onTransfer(int direction, int64_t bytesTransferred, int percentDone) {
        (void)direction, (void)bytesTransferred, (void)percentDone;
        return true;
    }
    virtual void onEndTransfer(int direction) { (void)direction; }
    // One entry of a listing ("." and ".." included, as the server sends them).
    virtual void onDirList(const SftpFileInfo& entry) { (void)entry; }
    // One prompt of a keyboard-interactive round; response starts empty. A round without
    // prompts raises no event.
    virtual void onSSHKeyboardInteractive(const std::string& name, const std::string& instructions,
                                          const std::string& prompt, std::string& response, bool echoResponse) {
        (void)name, (void)instructions, (void)prompt, (void)response, (void)echoResponse;
    }
    // The server's host key when it is not the one the known-hosts file holds for the
    // host. hostKey is the key in base64, fingerprint "SHA256:...". known tells why:
    // "unknown" (the host is not in the file), "changed" or "other" (the file holds
    // another key, or a key of another type, for the host). accept arrives false; only
    // for an unknown host does true accept the key (which is then added to the file).
    virtual void onSSHServerAuthentication(const std::string& hostKey, const std::string& fingerprint,
                                           const std::string& keyAlgorithm, const std::string& known,
                                           bool& accept) {
        (void)hostKey, (void)fingerprint, (void)keyAlgorithm, (void)known, (void)accept;
    }
    // The server asked for an authentication method this component does not offer.
    virtual void onSSHCustomAuth(const std::string& packet) { (void)packet; }
};

class SftpComponent : public SftpEvents {
public:
    // Most rounds of keyboard-interactive questions answered in one sign-in.
    static constexpr int kMaxKeyboardInteractiveRounds = 5;
    // Reads kept in flight by a download, and the size of each.
    static constexpr int kReadsInFlight = 16;
    static constexpr uint32_t kReadChunk = 64 * 1024;
    // Writes an upload keeps in flight, and the size of each request: 32 KiB, data and
    // header, which every server takes and which fits one SSH packet.
    static constexpr int kWritesInFlight = 64;
    static constexpr size_t kWritePacket = 32 * 1024;

    SftpComponent();
    ~SftpComponent() override;
    SftpComponent(const SftpComponent&) = delete;
    SftpComponent& operator=(const SftpComponent&) = delete;

    // ---- Properties ----
    std::string host;
    int port = 22;
    std::string user;
    std::string password;
    // Seconds a blocking call may go without progress; 0: no limit. Default 60.
    int timeout = 60;
    // The known-hosts file (required to connect).
    std::string knownHostsFile;
    // Compression: "zlib" offers zlib@openssh.com, zlib and none, in that order (the
    // server picks the first it speaks); "none" (default) offers none.
    std::string compression = "none";
    // Paths of the file transfers and the current folder (client side: SFTP keeps none).
    std::string localFile;
    std::string remoteFile;
    std::string remotePath;
    // Upload and download start at this byte (0: whole file, truncating the target).
    int64_t startByte = 0;
    // A transfer may replace an existing target.
    bool overwrite = true;
    // Renames go through the server's posix-rename@openssh.com when it offers it.
    bool posixRename = true;

    // Encryption algorithms in order of preference, ","-separated (both directions).
    // Entries this library does not speak are dropped; a list left empty fails with
    // kSftpErrAlgorithms naming the list. "" uses the library's defaults.
    void setSSHEncryptionAlgorithms(const std::string& list);
    std::string sshEncryptionAlgorithms() const { return ciphers_; }

    // Settings by name: "Key=value" sets and answers ""; "Key" answers the value.
    //   ProtocolVersion=<n>       the SFTP version asked for (this library speaks 3)
    //   SSHMacAlgorithms=<list>   MACs in order of preference, filtered as the ciphers
    //   SSHKeyExchangeAlgorithms=<list>   likewise for the key exchange ("" default)
    //   NegotiatedProtocolVersion the version agreed with the server (read only)
    //   ReadLink=<path>           the target of a symbolic link (read only; a request)
    //   NegotiatedCipher, NegotiatedMac, NegotiatedCompression   (read only)
    // Unknown keys throw kErrBadSetting.
    std::string config(const std::string& setting);

    // The code page names are sent in (see the top of this file). Default UTF-8.
    virtual int innerGetCodePage() const { return kSftpCodePageUtf8; }

    // ---- State ----
    bool connected() const;
    // Number and text of the last failure (0 and "" after a call that succeeded).
    int lastErrorCode() const { return lastErrorCode_; }
    const std::string& lastErrorText() const { return lastErrorText_; }
    // The SFTP status of the last failed request (kSftpOk when the failure was another).
    int sftpStatus() const { return sftpStatus_; }

    // ---- Methods ----
    // Connects, checks the host key, signs in, starts SFTP and sets remotePath to the
    // folder the server started the session in. A connected component first disconnects.
    void sshLogon();
    // Closes the session (quietly when the connection is already gone).
    void sshLogoff();
    // Stops the blocking call in progress: it throws kErrInterrupted, and the connection
    // is closed. Without a call in progress the next one is not affected.
    void interrupt();

    // Makes path (absolute or relative to remotePath) the current folder; it must be a
    // folder. remotePath becomes its canonical form.
    void changeRemotePath(const std::string& path);
    // The entries of remotePath through onDirList. remoteFile "" or "*" lists all.
    void listDirectory();
    // Whether remoteFile exists: false only for the statuses "no such file" and "no such
    // path"; any other failure throws.
    bool fileExists();
    // Attributes of remoteFile (links followed), as fileExists throws and answers.
    bool fileInfo(SftpFileInfo* info);
    // Attributes of the item itself (links not followed).
    bool linkInfo(const std::string& path, SftpFileInfo* info);
    // Sets access and modification time of remoteFile (milliseconds since 1970, whole
    // seconds sent); values outside the 32-bit seconds of version 3 throw kErrBadSetting.
    void setFileTimes(int64_t atimeMs, int64_t mtimeMs);
    // Sends localFile to remoteFile (created, or truncated when overwrite).
    void upload();
    // Fetches remoteFile into localFile (created or truncated; removed again when the
    // call fails).
    void download();
    void makeDirectory(const std::string& path);
    void removeDirectory(const std::string& path);
    void deleteFile(const std::string& path);
    // Renames remoteFile to newName. Through posix-rename@openssh.com (posixRename, when
    // the server offers it) an existing file or empty folder at newName is replaced in one
    // step, as rename(2) replaces it; otherwise, as version 3 has it, an existing target
    // fails.
    void renameFile(const std::string& newName);
    std::string readLink(const std::string& path);
    // A path that names path's folder joined with name, without doubling "/".
    static std::string joinPath(const std::string& folder, const std::string& name);
    // The canonical text of a status ("No such file", ...).
    static std::string statusText(int status);

    struct Impl;

private:
    std::string ciphers_;
    std::string macs_;
    std::string kex_;
    int requestedVersion_ = 3;
    int lastErrorCode_ = 0;
    std::string lastErrorText_;
    int sftpStatus_ = 0;
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

}  // namespace platform::netkit
