// The remote access engine: one connection to one remote site.
//
// Every public file operation is a template method: it refuses re-entry (a nested call
// on a busy engine answers VT_E_INET_BUSY), calls the back end's connect hook, maps the
// volume path to the server's raw and encoded paths and the local cache path, calls the
// back end's hook of the same name with the suffix "Ex", and retries a failed hook,
// disconnecting in between, as far as the retry rule and the profile's retry count
// allow. Back ends only fill the hooks.
//
// Adding a back end:
// - Subclass VTInet, register a creator for its server types in VTInetFactory, and call
//   shutdown() first in the destructor.
// - Implement the hooks (inetConnectEx to inetSetPropertiesEx; the extended-attribute
//   hooks where the protocol has them). Each hook body runs inside runHook, which writes
//   the hook's begin, success and failure lines and turns an exception into the hook's
//   own result code with the exception's text as sub-error; override inetHookFailed to
//   record more of a failure (the component's error number, a dropped connection).
// - Drive the component as VTInetEngine<Component, Backend> (VTInetEngine.h): its events
//   reach the handlers below. Override the component* functions so the base can see
//   the component (connected, interrupt, cookies, HTTP status line).
// - Keep protocol state (features the server announced, replies) in the back end, and
//   override what reads it: GetLastReplyCode and inetLastReply, which the retry rule
//   reads, and inetShouldRetryEx itself where the protocol has its own rule.
// The path rules and the HTTP trace follow the profile's server type; a back end
// changes nothing there.
//
// An engine has no lock of its own and is used by one thread at a time; the helper's
// pool marks an engine in use by holding the lock every VTErrorHandler carries.
// Release-time work (the disconnect) runs in the most-derived class: each back end's
// destructor calls shutdown().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "VTErrorHandler.h"
#include "VTFileSystemObject.h"
#include "platform/foundation/Value.h"

class VTSiteParams;
namespace platform::netkit {
class HttpComponent;
}

class VTInet : public VTErrorHandler {
public:
    explicit VTInet(std::shared_ptr<VTSiteParams> params);
    ~VTInet() override;

    // ---- Public operations: each answers a result code (0 success) and stores it in
    // the error record (but inetDisconnect). Volume paths begin with "/"; "" or "/" is
    // the root of the volume.
    uint64_t inetConnect();
    uint64_t inetDisconnect();
    uint64_t inetDirectory(const std::string& path, std::vector<std::string>* arrayOfEntries,
                           std::vector<VTFileSystemObjectPtr>* arrayOfObjects);
    uint64_t inetUpload(const std::string& path, const std::string& localFile);
    uint64_t inetDownload(const std::string& path, const std::string& localFile);
    uint64_t inetCreateDirectory(const std::string& path);
    uint64_t inetRemoveDirectory(const std::string& path);
    uint64_t inetDeleteFile(const std::string& path);
    uint64_t inetRename(const std::string& path, const std::string& toDestination);
    // Result 0 with no record means that the item does not exist.
    uint64_t inetGetProperties(const std::string& path, VTFileSystemObjectPtr* fileSystemObject);
    uint64_t inetSetProperties(const std::string& path, const platform::Dict& attributes);
    uint64_t inetRemoveExtendedAttribute(const std::string& name, const std::string& ofItemAtPath);
    uint64_t inetSetExtendedAttribute(const std::string& name, const std::string& ofItemAtPath,
                                      const platform::Data& value, int64_t position, uint32_t options);
    // Not a template operation: the base answers 65535 without a log line.
    virtual uint64_t inetLinkItem(const std::string& path, const std::string& otherPath);
    // Cancels the operation in progress (or the next one); always answers 1.
    uint64_t inetInterrupt();
    // Asks the operation that another thread runs on this engine to stop: it answers
    // VT_E_CANCELLED (at once where the back end's component can be interrupted, when its
    // hook returns otherwise). Safe from any thread; touches nothing the running
    // operation uses but the cancel request and the component's interrupt. Call it only
    // while that operation runs: a request left over cancels the engine's next one.
    void inetCancel();

    // Copies the other engine's cookies into this engine's component.
    virtual void inetCopyCookies(VTInet& other);
    // Hands back a copy of the sub-error text; answers 0.
    uint64_t inetGetLastErrorMsg(std::string* message);
    // The reply code of the last exchange; the base reads the component's HTTP status
    // line (0 without one). Back ends of other protocols answer their own.
    virtual int GetLastReplyCode();
    // The text of the last reply, which the retry rule reads; the base knows none ("").
    virtual std::string inetLastReply();
    // Whether a failed hook is tried again. Never after a time-out: a call that got no
    // answer ends after the profile's command time-out once, not once per attempt.
    virtual bool inetShouldRetryEx(uint64_t result);
    // Whether the last operation (or connect) failed because the server did not answer
    // within the command time-out.
    bool inetTimedOut() const { return timedOut_; }
    // The path rules: fills the raw and encoded server paths and the local cache path
    // for the volume path, and answers the volume path to work on.
    std::string inetPreprocessVolumePathAndNameEx(const std::string& path, bool resolveLink = false);
    uint64_t inetTransferStatus(int64_t* currentBytes, int64_t* totalBytes, int64_t* percentComplete);

    // The class name; back ends answer a fixed text.
    virtual std::string description() const;

    // ---- Events of the network component. The engine classes (VTInetEngine...) pass
    // each event of their component to the handler of the same name on their owner; the
    // handlers run on the thread inside the component's blocking call. Each line begins
    // with the back end's class name; most are written only with the profile's protocol
    // trace on.
    virtual void onConnectionStatus(const std::string& connectionEvent, int statusCode,
                                    const std::string& description);
    virtual void onConnected(int statusCode, const std::string& description);
    virtual void onDisconnected(int statusCode, const std::string& description);
    // Resets the transfer counters.
    virtual void onStartTransfer(int direction);
    // The progress rule. cancel, when given, receives the cancel request (non-zero
    // cancels); the engine classes pass none and cancel through inetInterrupt.
    virtual void onTransfer(int direction, int64_t bytesTransferred, int percentDone, const char* data,
                            size_t size, int* cancel);
    virtual void onEndTransfer(int direction);
    // While connecting, the error becomes the sub-error.
    virtual void onError(int errorCode, const std::string& description);
    virtual void onStatus(const std::string& httpVersion, int statusCode, const std::string& description);
    virtual void onSSLStatus(const std::string& message);
    virtual void onSSHStatus(const std::string& message);
    // Leaves the component's answer from the system's trust settings as it is.
    virtual void onSSLServerAuthentication(const std::string& certEncoded, const std::string& certSubject,
                                           const std::string& certIssuer, const std::string& status,
                                           bool* accept);
    // The authentication-scheme rule: a "WWW-Authenticate" header (name in any case) whose
    // value begins with the profile's scheme sets bAuthSchemeSupported.
    virtual void onHeader(const std::string& field, const std::string& value);
    // Redirects are not followed: the answer becomes false.
    virtual void onRedirect(const std::string& location, bool* accept);
    // Logs the cookie with its value masked.
    virtual void onSetCookie(const std::string& name, const std::string& value, const std::string& expires,
                             const std::string& domain, const std::string& path, bool secure);

    // ---- HTTP settings ----
    // The profile's user agent, else "<product>/<major>.<minor>".
    std::string inetGetUserAgentString() const;
    // Applies the settings every HTTP-based component receives (trace of requests, TLS
    // switch, time-out and time limit, user agent, keep-alive, TLS protocols).
    void inetConfigHttp(platform::netkit::HttpComponent& component);

    // ---- WebDAV replies ----
    // Percent escapes decoded as UTF-8; a text whose escapes are malformed or do not form
    // UTF-8 comes back unchanged. XML entities are not touched: the XML reader decoded
    // them already, and decoding them twice would change names that contain "&".
    static std::string urlDECODE(const std::string& text);
    // A record made from one entry of a PROPFIND reply: its successful (2xx) properties as
    // (name, value) in the order of the reply, the entry's volume path, and whether the
    // request asked for the item alone (Depth 0) rather than a folder's members. Null
    // without properties.
    VTFileSystemObjectPtr objectFromProperties(const std::vector<std::pair<std::string, std::string>>& properties,
                                               const std::string& forName, bool depthZero);

    // ---- Fields (one thread at a time, see above).
    std::shared_ptr<VTSiteParams> siteParams;
    std::vector<std::string> filesysNamesCache;
    std::vector<VTFileSystemObjectPtr> filesysObjectsCache;
    platform::Date dtLastActivity;
    VTFileSystemObjectPtr pFileSystemObject;
    std::atomic<bool> bCancelOperation{false};
    bool bIAmBusy = false;
    std::string strInetCurrentRemotePath;
    std::string strInetRemotePathAndNameENC;
    std::string strInetRemotePathAndNameRAW;
    std::string strInetDestRemotePathAndNameENC;
    std::string strInetDestRemotePathAndNameRAW;
    std::string strInetLocalCachePathAndName;
    std::string strInetVolumePathAndName;
    std::string strInetLogPrefix;
    bool bFeatCanUTF8 = false;
    bool bIsConnecting = false;
    std::string strInetAccountName;
    int64_t ullInetDiskQuota = 0;
    int64_t ullInetDiskQuotaUsed = 0;
    bool bAuthSchemeSupported = false;
    int64_t llCurrentBytes = 0;
    int64_t llTotalBytes = 0;
    int64_t iPercentComplete = 0;

protected:
    // ---- Hooks. The defaults write "<hook>(<description>) not implemented" at the fatal
    // level and answer 65535.
    virtual uint64_t inetConnectEx();
    virtual uint64_t inetDisconnectEx();
    virtual uint64_t inetDirectoryEx();
    virtual uint64_t inetUploadEx();
    virtual uint64_t inetDownloadEx();
    virtual uint64_t inetCreateDirectoryEx();
    virtual uint64_t inetRemoveDirectoryEx();
    virtual uint64_t inetDeleteFileEx();
    virtual uint64_t inetRenameEx();
    virtual uint64_t inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject);
    virtual uint64_t inetSetPropertiesEx(const platform::Dict& attributes);
    virtual uint64_t inetRemoveExtendedAttributeEx(const std::string& name);
    virtual uint64_t inetSetExtendedAttributeEx(const std::string& name, const platform::Data& value,
                                                int64_t position, uint32_t options);

    // ---- The network component, seen from the base. Back ends that drive one override
    // these; the defaults describe an engine without a component.
    // True while the component reports itself connected.
    virtual bool componentConnected() const { return false; }
    // Interrupts a blocking call of the component, when it can be interrupted.
    virtual void componentInterrupt() {}
    // The component's HTTP status line of the last exchange.
    virtual std::string componentStatusLine() const { return {}; }
    // The component's cookies (name, value), first to last, and adding one.
    virtual std::vector<std::pair<std::string, std::string>> componentCookies() const { return {}; }
    virtual void componentAddCookie(const std::string& name, const std::string& value) {
        (void)name;
        (void)value;
    }
    // Writes the protocol exchange of the last call to the trace (when the profile asks).
    virtual void inetDumpProtocolSpecifics() {}
    // The HTTP trace of a component's last exchange, credentials masked.
    void inetDumpProtocolSpecifics(const platform::netkit::HttpComponent& component);
    // Runs one exchange of the component and writes its trace, whether it succeeds or throws.
    template <class Exchange>
    void inetTracedExchange(const platform::netkit::HttpComponent& component, Exchange&& exchange) {
        try {
            exchange();
        } catch (...) {
            inetDumpProtocolSpecifics(component);
            throw;
        }
        inetDumpProtocolSpecifics(component);
    }
    // What the HTTP trace writes, taken from a component.
    struct HttpExchange {
        std::string sentHeaders;         // request header lines, CR LF separated
        std::string transferredRequest;  // the request as sent (headers and body)
        std::string statusLine;
        std::vector<std::pair<std::string, std::string>> responseHeaders;
        std::string transferredData;     // the reply body, or its head
        size_t transferredDataSize = 0;  // the whole body's size, when more than transferredData
    };
    // Writes the trace of one exchange when the profile's trace switch is on, logging is
    // enabled at level 2 or more, and the site speaks HTTP. Of a reply body it writes the
    // head (a few KB) and the size.
    void inetDumpHttpExchange(const HttpExchange& exchange);

    // ---- The frame of a hook ----
    // The log lines of one hook call, each written after the operation's prefix and a
    // blank; an empty text is not written. failed is followed by the exception's text.
    struct HookLines {
        std::string begin;    // debug, before the body
        std::string success;  // debug, after a body that answered 0
        std::string failed;   // error, after an exception; empty: the fatal exception line
    };
    // The usual lines of a hook: "<hook>(<arguments>) begin...", "... success." and
    // "... failed: ".
    static HookLines hookLines(const char* hook, const std::string& arguments);
    // Runs a hook's body and answers its result. An exception of the standard hierarchy
    // from the body is caught: the sub-error text becomes its description,
    // inetHookFailed records the rest, the failure line is written, and the hook answers
    // failureCode.
    uint64_t runHook(const char* hook, uint64_t failureCode, const HookLines& lines,
                     const std::function<uint64_t()>& body);
    // The class name in runHook's exception line: the most-derived class; a back end that
    // may be subclassed answers its own.
    virtual std::string inetClassName() const;
    // Called by runHook for an exception that ended a hook, after the sub-error text was
    // set; back ends note what else the failure says.
    virtual void inetHookFailed(const std::exception& e) { (void)e; }
    // Notes a failure of the network component that a hook caught itself (runHook notes
    // the ones it catches): a time-out marks the operation as unanswered.
    void inetNoteFailure(const std::exception& e);

    // Back-end destructors call this first: it runs the public disconnect while the
    // most-derived object still exists.
    void shutdown();

private:
    struct Operation;
    uint64_t runOperation(const Operation& op);
    uint64_t finishOperation(uint64_t result);
    // Records the server path of every listed link and gives the link its target's
    // attributes; forgets links whose items are no longer links.
    void resolveListedLinks();
    std::string siteCachePath() const;
    // Whether server paths are percent-encoded: names are UTF-8 and the protocol sends
    // encoded names (FTP and SFTP send them as they are).
    bool encodesPaths() const;

    bool shutDown_ = false;
    bool timedOut_ = false;
};
