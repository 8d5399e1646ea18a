/*
 * Talks WebDAV to a site by turning each inet...Ex hook into a request on one engine, plain or
 * TLS, chosen at construction. PROPFIND replies come back entry by entry through onDirList to
 * onResourceProperties, which adds names and records to the listing caches or keeps the record of
 * a single item. That callback depends on state the hook must set before the request: the engine's
 * depth, strInetCurrentRemotePath, bFoundResource and requestRoot_. inetConnectEx proves the
 * log-on with a PROPFIND whose entries are ignored while bIsConnecting is set. Failures pass
 * through inetHookFailed, which decides whether bConnected_ survives, so the next connect knows
 * whether to log on again.
 */
#include "backends/VTInetDAV.h"

#include <algorithm>
#include <mutex>

#include "VTSiteParams.h"
#include "VTUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/Text.h"
#include "platform/netkit/NetkitError.h"

namespace nk = platform::netkit;

namespace {

// The size test must come first: the subtraction is unsigned and would wrap for a text shorter
// than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using platform::path::collapsedSlashes;

// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string davDateText(platform::Date date) {
    // One formatter per thread, made on first use, so threads need no lock around it. The quoted
    // '+0000' is literal text and is true only because the zone is UTC; the POSIX locale keeps the
    // digits and calendar independent of the user's settings.
    thread_local platform::DateFormatter formatter("yyyy-MM-dd HH:mm:ss '+0000'", "UTC", "en_US_POSIX");
    return formatter.format(date);
}

// The host of an absolute address, without user information and port ("" when the text
// has no "://").
std::string hostOfUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    // When no "/", "?" or "#" follows, npos minus the offset is still at least the remaining
    // length, so substr takes the rest of the text.
    std::string authority = url.substr(scheme + 3, url.find_first_of("/?#", scheme + 3) - (scheme + 3));
    // Searches from the right because the user information may itself hold an "@": "a@b@box:8443"
    // leaves "box:8443".
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return {};
    // An IPv6 literal has colons of its own, so it is cut after the bracket and not at the first
    // ":". "[::1]:8080" gives "[::1]", and "box:8443" gives "box".
    return authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                               : authority.substr(0, authority.find(':'));
}

// An HTTP status that says the log-on is not (or no longer) valid.
bool isLogonStatus(int status) { return status == 401 || status == 407; }

// Holds the site's root server path for the entries of one PROPFIND, and drops it when
// the request ends, however it ends.
class RequestRoot {
public:
    RequestRoot(std::optional<std::string>& slot, std::string root) : slot_(slot) { slot_ = std::move(root); }
    // Runs also when propfind throws, so a root from an ended request is not applied to the
    // entries of a later one.
    ~RequestRoot() { slot_.reset(); }
    // A copy would empty the slot at its own end while the first holder's request was still
    // running.
    RequestRoot(const RequestRoot&) = delete;
    RequestRoot& operator=(const RequestRoot&) = delete;

private:
    // Refers to the owner's member, so the holder must not outlive the owner; the hooks keep it as
    // a local variable.
    std::optional<std::string>& slot_;
};

}  // namespace

// ---- Engine classes: every event goes to the owner ----

void VTInetEngineDAV::onRedirect(const std::string& location, bool& accept) {
    // The base class is called first, so the answer set afterwards is the one that stands.
    VTInetEngine::onRedirect(location, accept);
    accept = true;
}
// inetGetPropertiesEx reads bFoundResource as soon as propfind returns, so entries must have
// reached the owner by then.
void VTInetEngineDAV::onDirList(const nk::DavEntry& entry) { forward(&VTInetDAV::onResourceProperties, entry); }

VTInetEngineDAVS::VTInetEngineDAVS(VTInetDAV* parent) : VTInetEngineDAV(parent) { setUseTls(true); }

// ---- Making and releasing ----

VTInetDAV::VTInetDAV(std::shared_ptr<VTSiteParams> params) : VTInet(std::move(params)) {
    // The choice is made once: a later change of the profile's server type does not exchange the
    // engine of an existing object.
    if (siteParams->isServerDAVS()) engine = std::make_unique<VTInetEngineDAVS>(this);
    else engine = std::make_unique<VTInetEngineDAV>(this);
    bFeatCanUTF8 = true;
}

VTInetDAV::~VTInetDAV() {
    // Must run here, while this class is still whole: overrides such as inetDisconnectEx and
    // componentInterrupt use the engine, and from the base destructor they could no longer be
    // reached.
    shutdown();
    engine.reset();
}

void VTInetDAV::setTrustedAuthoritiesFileForTesting(const std::string& pemFile) {
    nk::HttpComponent::setTrustedAuthoritiesFileForTesting(pemFile);
}

// ---- Addresses ----

std::string VTInetDAV::inetMakeResourceURI(const std::string& serverPath) const {
    // Joins the base address and a server path with exactly one "/" between them. A base ending in
    // "/dav/" and the path "//a//b" give an address ending in "/dav/a/b".
    std::string base = siteParams->GetBaseURI();
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string path = collapsedSlashes("/" + serverPath);
    // The join keeps the scheme's "//"; only the path's runs of "/" are folded.
    std::string url = base + path;
    if (url.find("://") == std::string::npos) {
        // Searching goes on three characters further, past the "://" just written, or the same
        // place would match for ever.
        for (size_t pos = url.find(":/"); pos != std::string::npos; pos = url.find(":/", pos + 3))
            url.replace(pos, 2, "://");
    }
    // A trailing "/" names a collection in WebDAV, so one that the caller gave must survive the
    // folding.
    if (endsWith(serverPath, "/") && !endsWith(url, "/")) url += "/";
    return url;
}

std::string VTInetDAV::rootServerPath() const {
    // Adding the slash to the base makes the comparison stop at a component border: "/dav" does
    // not count as the start of "/davother".
    const std::string base = VTUTIL_AddSlash(siteParams->GetBaseURI());
    std::string root = siteParams->GetRootURI(false);
    if (root.compare(0, base.size(), base) == 0) root = "/" + root.substr(base.size());
    // The result ends in "/", which volumePathUnderRoot needs to cut a prefix at a component
    // border.
    return VTUTIL_AddSlash(collapsedSlashes(root));
}

// Servers may write an href as a full address or as a path alone; both come out as a path. A full
// address with nothing after the host gives "/". The text stays percent-encoded, so callers can
// still split it at the real separators before they decode it.
std::string VTInetDAV::serverPathOfHref(const std::string& href) {
    std::string path = href;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos) {
        path = path.substr(scheme + 3);
        size_t slash = path.find('/');
        path = slash == std::string::npos ? std::string("/") : path.substr(slash);
    }
    return path;
}

std::string VTInetDAV::volumePathForServerPath(const std::string& serverPath) const {
    // Works the root out from the profile on each call; within a listing or a property request the
    // entries use the root held in requestRoot_ instead.
    return volumePathUnderRoot(serverPath, rootServerPath());
}

std::string VTInetDAV::volumePathUnderRoot(const std::string& serverPath, const std::string& root) {
    // With the prefix "/dav/", the path "/dav/a/b" becomes "/a/b". No match gives nullopt, so the
    // caller can try the next form.
    auto strip = [&](const std::string& path, const std::string& prefix) -> std::optional<std::string> {
        if (path.compare(0, prefix.size(), prefix) == 0) return "/" + path.substr(prefix.size());
        // The root folder itself may arrive as "/dav", without the slash the prefix ends in, and
        // so fail the test above; it is the volume's "/".
        if (VTUTIL_AddSlash(path) == prefix) return std::string("/");
        return std::nullopt;
    };
    // The text is tried as it stands first, so that a name keeps the Unicode form the server uses;
    // the fallback below returns the decomposed form.
    if (auto volume = strip(serverPath, root)) return *volume;
    // The entry may have been turned into its decomposed form while the root folder was
    // written precomposed (or the other way round).
    if (auto volume = strip(platform::text::nfd(serverPath), platform::text::nfd(root))) return *volume;
    // A path outside the root comes back unchanged, not empty, so a caller cannot tell from the
    // result alone that nothing was cut.
    return serverPath;
}

// ---- Reply entries ----

bool VTInetDAV::hrefIsChildOfListedFolder(const std::string& href) const {
    // Host names are compared without regard to case. An href that is only a path names no host
    // and passes on to the path test.
    if (href.find("://") != std::string::npos &&
        !platform::text::equalsIgnoringCase(hostOfUrl(href), hostOfUrl(siteParams->GetBaseURI())))
        return false;
    const std::string path = serverPathOfHref(href);
    // A relative href gives no parent that could be compared, so it is refused.
    if (path.empty() || path[0] != '/') return false;
    // The parent as the server wrote it, decoded, against the listed folder in the same
    // form (no trailing "/", runs of "/" folded); either Unicode form matches.
    const std::string parent = urlDECODE(platform::path::parentOf(path));
    std::string folder = collapsedSlashes(strInetCurrentRemotePath);
    // The size test keeps the server root "/" from turning into an empty text, which no parent
    // would equal.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Equality, not a prefix test, admits direct children alone: in "/dav/a", the entry "/dav/a/b"
    // passes and "/dav/a/b/c" does not. Splitting came before decoding, so "/dav/a/x%2Fy" still
    // has the parent "/dav/a".
    return platform::text::nfd(parent) == platform::text::nfd(folder);
}

// Handles one entry of a PROPFIND reply in one of two modes. At depth 0 the first entry matching
// the item asked about becomes pFileSystemObject; at depth 1 each accepted child also goes into
// the caches. Exceptions are caught inside, so one bad entry is logged and dropped without
// unwinding through the engine in the middle of a reply.
void VTInetDAV::onResourceProperties(const nk::DavEntry& entry) {
    // The PROPFIND of the log-on only tests access; its entries must not reach the caches.
    if (bIsConnecting) return;
    try {
        // Read from the engine and not from the request, so a hook must call setDepth as well as
        // pass the depth to propfind.
        const bool depthZero = engine->depth() == 0;
        VTLogMsgDebug("%@ onResourceProperties(resourceURI=%@, resourceProperties=%@", strInetLogPrefix, entry.href,
                      entry.properties.size());
        VTLogMsgDebug("strInetCurrentRemotePath=%@", strInetCurrentRemotePath);
        VTLogMsgDebug("strInetRemotePathAndNameRAW=%@", strInetRemotePathAndNameRAW);
        VTLogMsgDebug("strInetLocalCachePathAndName=%@", strInetLocalCachePathAndName);
        VTLogMsgDebug("strInetVolumePathAndName=%@", strInetVolumePathAndName);

        const std::string encodedPath = serverPathOfHref(entry.href);
        const std::string path = urlDECODE(encodedPath);
        VTLogMsgDebug("%@ Decoded=%@", strInetLogPrefix, path);
        // The level is checked first so that a long listing does not encode each path for a line
        // nobody will see.
        if (VTErrorHandler::GetErrorHandler()->loggingPasses(VTLogStatusDebug))
            VTLogMsgDebug("%@ ReEncoded=VTUTIL_URLEncode(%@)", strInetLogPrefix, VTUTIL_URLEncode(path));
        // "%00" decodes to a NUL, which a std::string can hold but at which a C file call would
        // stop reading the name.
        if (path.find('\0') != std::string::npos) {
            VTLogMsgWarning("%@ Skipping an entry whose name cannot be a file name: %@", strInetLogPrefix, entry.href);
            return;
        }

        // The folder asked about, compared without regard to the Unicode form.
        const std::string folderNoSlash = platform::text::nfd(
            strInetCurrentRemotePath.size() > 1 ? VTUTIL_DelSlash(strInetCurrentRemotePath) : strInetCurrentRemotePath);
        const std::string folderSlash = platform::text::nfd(VTUTIL_AddSlash(strInetCurrentRemotePath));
        const std::string pathForm = platform::text::nfd(path);
        // Servers differ in whether they end a folder's path in "/", so for the folder "/dav/a"
        // both "/dav/a" and "/dav/a/" mean the folder itself.
        const bool isFolderItself = pathForm == folderNoSlash || pathForm == folderSlash;

        if (depthZero) {
            // The second comparison, with the encoded path, catches an item whose stored path
            // itself contains an escape: "/a%20b" decodes to "/a b" and would no longer match.
            // Once one entry has been taken, further ones are ignored.
            if (bFoundResource || !(isFolderItself || encodedPath == strInetCurrentRemotePath)) return;
            bFoundResource = true;
        } else {
            // A depth 1 reply contains the folder as well as its children. This test comes before
            // the child test because the folder is not its own child and would otherwise cause a
            // warning in each listing.
            if (isFolderItself) {
                VTLogMsgDebug("%@ Skipping current path entry: %@", strInetLogPrefix, path);
                return;
            }
            if (!hrefIsChildOfListedFolder(entry.href)) {
                VTLogMsgWarning("%@ Skipping an entry outside the listed folder: %@", strInetLogPrefix, entry.href);
                return;
            }
            // The name is the last component as the server wrote it, decoded on its own: a
            // name that decodes to "", ".", ".." or holds "/" or NUL is no file name.
            const std::string name = urlDECODE(VTUTIL_LastPathComponent(encodedPath));
            // For instance "a%2Fb" decodes to "a/b" and "%2E%2E" to "..": used as a local name,
            // either would point to a place other than an item of this folder.
            if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
                name.find('\0') != std::string::npos) {
                VTLogMsgWarning("%@ Skipping an entry whose name cannot be a file name: %@", strInetLogPrefix,
                                entry.href);
                return;
            }
            VTLogMsgDebug("%@ Processing Directory Entry: LocalResourceURI=%@", strInetLogPrefix, path);
            const std::string listedName = VTUTIL_LastPathComponent(path);
            // Added before the record is made, and a null record is not stored, so the two caches
            // may differ in length and must not be paired by index.
            filesysNamesCache.push_back(listedName);
        }

        std::vector<std::pair<std::string, std::string>> properties;
        properties.reserve(entry.properties.size());
        // A reply can list properties the server does not have, each with its own failure status;
        // those are left out, as are properties of foreign namespaces. An empty namespace is
        // accepted like "DAV:".
        for (const nk::DavProperty& p : entry.properties)
            if (p.ok() && (p.ns == "DAV:" || p.ns.empty())) properties.emplace_back(p.name, p.value);

        const std::string volumePath =
            requestRoot_ ? volumePathUnderRoot(path, *requestRoot_) : volumePathForServerPath(path);
        VTFileSystemObjectPtr record = objectFromProperties(properties, volumePath, depthZero);
        pFileSystemObject = record;
        // At depth 0 the record stays in pFileSystemObject alone, where inetGetPropertiesEx picks
        // it up.
        if (record && !depthZero) filesysObjectsCache.push_back(record);
    } catch (const std::exception& e) {
        VTLogException("VTInetDAV", "onResourceProperties::", __LINE__, e);
    }
}

// ---- Property sets ----

std::vector<nk::DavPropertyName> VTInetDAV::propertySet() const {
    // A request for all properties names none, so the list is empty. propertyKind tests the same
    // flag, and the two must keep agreeing.
    if (siteParams->bSiteDavUseALLPROP) return {};
    std::vector<nk::DavPropertyName> names;
    for (const char* name : {"getcontentlength", "resourcetype", "getlastmodified", "creationdate",
                             "qlt_creationtime", "qlt_modifieddate", "qlt_proptimestamp", "collection"})
        names.push_back({"DAV:", name});
    return names;
}

nk::PropfindKind VTInetDAV::propertyKind() const {
    return siteParams->bSiteDavUseALLPROP ? nk::PropfindKind::AllProperties : nk::PropfindKind::NamedProperties;
}

// Turns the dates among the attributes into property changes. A missing attribute, or one that
// holds no date, adds nothing, so the list may be empty. With both dates present there are three
// changes, or four when useGetLastModified is set.
std::vector<nk::DavPropertyChange> VTInetDAV::proppatchChanges(const platform::Dict& attributes,
                                                               bool useGetLastModified) {
    std::vector<nk::DavPropertyChange> changes;
    auto add = [&](const char* name, platform::Date date) {
        nk::DavPropertyChange change;
        change.op = nk::DavPropertyChange::Op::Set;
        change.property = {"DAV:", name};
        change.value = davDateText(date);
        changes.push_back(change);
    };
    auto created = attributes.find(platform::NSFileCreationDate);
    if (created != attributes.end() && created->second.date()) {
        add("creationdate", *created->second.date());
        // Each date is also written to a property of the qlt_ kind, because a server may refuse or
        // manage the standard ones itself.
        add("qlt_creationtime", *created->second.date());
    }
    auto modified = attributes.find(platform::NSFileModificationDate);
    if (modified != attributes.end() && modified->second.date()) {
        // The WebDAV standard lets servers protect getlastmodified, so it is sent only when the
        // profile asks for it.
        if (useGetLastModified) add("getlastmodified", *modified->second.date());
        add("qlt_modifiedtime", *modified->second.date());
    }
    return changes;
}

// ---- Component state ----

void VTInetDAV::componentInterrupt() { engine->interrupt(); }

std::string VTInetDAV::componentStatusLine() const { return engine->statusLine(); }

std::vector<std::pair<std::string, std::string>> VTInetDAV::componentCookies() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Only names and values are passed on; the domain is lost here, and componentAddCookie derives
    // it again from the site's base address.
    for (const nk::Cookie& c : engine->cookies()) out.emplace_back(c.name, c.value);
    return out;
}

void VTInetDAV::componentAddCookie(const std::string& name, const std::string& value) {
    nk::Cookie cookie;
    cookie.name = name;
    cookie.value = value;
    // The host of the site's base address, without port.
    std::string host = siteParams->GetBaseURI();
    if (size_t scheme = host.find("://"); scheme != std::string::npos) host = host.substr(scheme + 3);
    // Cuts at the port or the path, whichever comes first: "box:8443/dav" gives "box".
    cookie.domain = host.substr(0, host.find_first_of(":/"));
    engine->addCookie(cookie);
}

// Between two DAV back ends the store itself is handed over, not its contents, so cookies that one
// engine receives later are there for the other. Any other kind of back end takes the base class's
// way.
void VTInetDAV::inetCopyCookies(VTInet& other) {
    if (auto* dav = dynamic_cast<VTInetDAV*>(&other)) {
        // One store for the site, with its own lock: the first engine may be busy while
        // this one starts.
        engine->setCookieStore(dav->engine->cookieStore());
        return;
    }
    VTInet::inetCopyCookies(other);
}

std::string VTInetDAV::inetLastReply() { return engine->statusLine(); }

int VTInetDAV::GetLastReplyCode() {
    const int code = engine->statusCode();
    VTLogMsgDebug("%@ statusLine=%@,strLastReply=%@,iRetCode=%d", strInetLogPrefix, engine->statusLine(), code,
                  code);
    return code;
}

void VTInetDAV::inetDumpProtocolSpecifics() { inetDumpProtocolSpecifics(*engine); }

void VTInetDAV::inetHookFailed(const std::exception& e) {
    if (const auto* kit = dynamic_cast<const nk::NetkitError*>(&e)) {
        setM_iQLLastSubError(kit->code());
        // A server that answered keeps the engine connected, unless the answer says the
        // log-on is not valid.
        const bool answered = kit->code() == nk::kErrHttpStatus || kit->code() == nk::kErrDavStatus ||
                              kit->code() == nk::kErrBadReply || kit->code() == nk::kErrRedirect;
        // A 403 or 500 leaves the connection standing, while a 401, a 407 or a failure without an
        // answer makes the next inetConnectEx log on again.
        if (!answered || isLogonStatus(engine->statusCode())) bConnected_ = false;
    } else {
        bConnected_ = false;
    }
}

// Clears the credentials in the engine, not in the profile; inetConnectEx sets them again from the
// profile at the next attempt.
void VTInetDAV::dropLogon() {
    engine->setUser("");
    engine->setPassword("");
    engine->disconnect();
    bConnected_ = false;
}

// ---- Hooks ----

uint64_t VTInetDAV::inetConnectEx() {
    // No request is sent to confirm an existing connection, so whatever learns that the log-on is
    // no longer valid must clear bConnected_.
    if (bConnected_) {
        VTLogMsgDebug("%@ Already connected to %@ server!", strInetLogPrefix, siteParams->GetSiteProtocolName());
        return 0;
    }
    // Starts as a failure, so a path below that assigns nothing, such as a 500 reply, reports
    // VT_E_INET_CONNECT.
    uint64_t result = VT_E_INET_CONNECT;
    try {
        VTLogMsgInfo("%@ Connecting to %@ server", strInetLogPrefix, siteParams->GetSiteProtocolName());
        inetConfigHttp(*engine);
        // Cleared for each attempt because the 401 branch below reads it; a value left from an
        // earlier attempt would choose the wrong result.
        bAuthSchemeSupported = false;
        switch (siteParams->iHttpAuthScheme) {
            case 1:
                engine->setAuthScheme(nk::kAuthDigest);
                VTLogMsgInfo("%@ Using DIGEST authentication", strInetLogPrefix);
                break;
            case 2:
                engine->setAuthScheme(nk::kAuthNtlm);
                VTLogMsgInfo("%@ Using NTLM authentication", strInetLogPrefix);
                break;
            case 3:
                engine->setAuthScheme(nk::kAuthNegotiate);
                VTLogMsgInfo("%@ Using NEGOTIATE authentication", strInetLogPrefix);
                break;
            // Any value other than 1, 2 or 3 means Basic.
            default:
                engine->setAuthScheme(nk::kAuthBasic);
                VTLogMsgInfo("%@ Using BASIC authentication", strInetLogPrefix);
                break;
        }
        const std::string user = siteParams->strSiteUsername();
        engine->setUser(user);
        engine->setPassword(siteParams->GetSitePassword());
        engine->setDepth(0);
        strInetCurrentRemotePath = rootServerPath();
        // From here until it is cleared near the end, onResourceProperties ignores entries; an
        // early return in between would leave later listings empty.
        bIsConnecting = true;

        VTLogMsgInfo("%@ Connecting to: %@ with Username: %@", strInetLogPrefix, siteParams->GetRootURI(false), user);
        // Must be read before the request, since the reply may itself set cookies.
        const bool heldCookies = !engine->cookies().empty();

        setM_iQLLastSubError(0);
        setM_strQLLastSubErrorStr("");
        try {
            // Depth 0 and names without values keep the reply small; it is enough that the server
            // accepts the request.
            engine->propfind(siteParams->GetRootURI(true), 0, nk::PropfindKind::PropertyNames);
            result = 0;
        } catch (const nk::NetkitError& e) {
            inetDumpProtocolSpecifics(*engine);
            inetNoteFailure(e);
            setM_iQLLastSubError(e.code());
            setM_strQLLastSubErrorStr(e.what());
            const int status = engine->statusCode();
            // When the session came with cookies, a failure is reported as a plain connect error,
            // whatever its status, and the log-on branches below are passed over.
            if (heldCookies) {
                result = VT_E_INET_CONNECT;
            } else if (status == 401) {
                if (!bAuthSchemeSupported) {
                    result = VT_W_INET_LOGONFAILED_BADAUTHSCHEME;
                } else {
                    // The first error is wiped before the second try, so that a success leaves no
                    // trace of it.
                    setM_iQLLastSubError(0);
                    setM_strQLLastSubErrorStr("");
                    try {
                        engine->propfind(siteParams->GetRootURI(false), 0, nk::PropfindKind::PropertyNames);
                        result = 0;
                    } catch (const nk::NetkitError& again) {
                        setM_iQLLastSubError(again.code());
                        setM_strQLLastSubErrorStr(again.what());
                        result = VT_W_INET_LOGONFAILED;
                    }
                }
            } else if (status == 404) {
                std::string server;
                for (const nk::HttpHeader& h : engine->replyHeaders()) {
                    std::string field = h.field;
                    // The parameter is unsigned char because tolower is undefined for negative
                    // values, which a plain char may hold. HTTP field names ignore case, hence the
                    // lowering.
                    std::transform(field.begin(), field.end(), field.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (field == "server") {
                        server = h.value;
                        break;
                    }
                }
                bool known = false;
                // The header's value is searched for each known type as a part of the text, and
                // here case counts.
                for (const std::string& type : knownServerTypes) known |= server.find(type) != std::string::npos;
                if (known) {
                    setM_iQLLastSubError(0);
                    setM_strQLLastSubErrorStr("");
                    // A component of its own, so the engine's last status and settings stay those
                    // of the failed PROPFIND. A 404 from a server of no known type does not get
                    // here and stays VT_E_INET_CONNECT.
                    nk::HttpComponent probe;
                    probe.setUseTls(true);
                    try {
                        probe.request("OPTIONS", siteParams->GetRootURI(false));
                        result = 0;
                    } catch (const nk::NetkitError& failed) {
                        setM_iQLLastSubError(failed.code());
                        setM_strQLLastSubErrorStr(failed.what());
                        result = VT_W_INET_LOGONFAILED;
                    }
                }
            }
        }
        if (result >= 2) dropLogon();
    } catch (const std::exception& e) {
        VTLogMsgError("%@ Connection Error: %@", strInetLogPrefix, e.what());
        inetNoteFailure(e);
        const auto* kit = dynamic_cast<const nk::NetkitError*>(&e);
        setM_iQLLastSubError(kit ? kit->code() : 0);
        setM_strQLLastSubErrorStr(e.what());
        // A second failure while dropping the log-on is swallowed: it must neither hide the first
        // error nor leave the method with bIsConnecting still set.
        try {
            dropLogon();
        } catch (const std::exception&) {
        }
        result = VT_E_INET_CONNECT;
    }
    bIsConnecting = false;
    // Only 0 counts as connected; the VT_W_ results for a failed log-on do not.
    bConnected_ = result == 0;
    setM_qlQLLastError(result);
    return result;
}

uint64_t VTInetDAV::inetDisconnectEx() {
    // Cleared before the hook runs, so the object counts as disconnected even if resetting the
    // engine fails.
    bConnected_ = false;
    return runHook("inetDisconnectEx", VT_E_INET_DISCONNECT, hookLines("inetDisconnectEx", ""), [&] {
        // Every setting back to its default; the next connect applies them again. The
        // site's cookie store stays.
        engine->reset();
        engine->setUser("");
        engine->setPassword("");
        return 0;
    });
}

uint64_t VTInetDAV::inetDirectoryEx() {
    // Changes the member before hookLines reads it, so the logged path ends in "/" too. The
    // request adds its own slash whatever this setting says.
    if (siteParams->bSiteDavAddTrailingSlash && !endsWith(strInetRemotePathAndNameENC, "/"))
        strInetRemotePathAndNameENC += "/";
    return runHook("inetDirectoryEx", VT_E_INET_DIRECTORY, hookLines("inetDirectoryEx", strInetRemotePathAndNameENC),
                   [&] {
                       engine->setDepth(1);
                       // The raw path, not the encoded one, because onResourceProperties decodes
                       // each entry before comparing it.
                       strInetCurrentRemotePath = strInetRemotePathAndNameRAW;
                       bFoundResource = false;
                       // The profile may have changed since the last listing; it holds still during one.
                       RequestRoot root(requestRoot_, rootServerPath());
                       // The caches fill while this call runs. This hook only adds to them and
                       // does not empty them first.
                       engine->propfind(inetMakeResourceURI(VTUTIL_AddSlash(strInetRemotePathAndNameENC)), 1,
                                        propertyKind(), propertySet());
                       inetDumpProtocolSpecifics(*engine);
                       return 0;
                   });
}

uint64_t VTInetDAV::inetUploadEx() {
    return runHook("inetUploadEx", VT_E_INET_UPLOAD, hookLines("inetUploadEx", strInetRemotePathAndNameENC), [&] {
        const std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
        VTLogMsgDebug("putResource(%@,localFile=%@)", url, strInetLocalCachePathAndName);
        engine->putResource(url, strInetLocalCachePathAndName);
        return 0;
    });
}

uint64_t VTInetDAV::inetDownloadEx() {
    return runHook("inetDownloadEx", VT_E_INET_DOWNLOAD, hookLines("inetDownloadEx", strInetRemotePathAndNameENC), [&] {
        const std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
        VTLogMsgDebug("getResource(%@)", url);
        engine->getResource(url, strInetLocalCachePathAndName);
        return 0;
    });
}

uint64_t VTInetDAV::inetCreateDirectoryEx() {
    HookLines lines = hookLines("inetCreateDirectoryEx", strInetRemotePathAndNameENC);
    lines.success.pop_back();  // this one line ends without a full stop
    return runHook("inetCreateDirectoryEx", VT_E_INET_CREATEDIR, lines, [&] {
        const std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
        VTLogMsgDebug("makeDirectory(%@)", url);
        // MKCOL makes one level only: by the standard it fails when the parent folder does not
        // exist.
        engine->mkcol(url);
        return 0;
    });
}

uint64_t VTInetDAV::inetRemoveDirectoryEx() {
    HookLines lines = hookLines("inetRemoveDirectoryEx", strInetRemotePathAndNameENC);
    // Only the log text differs here: the opening line carries the name without "Ex".
    lines.begin = hookLines("inetRemoveDirectory", strInetRemotePathAndNameENC).begin;
    return runHook("inetRemoveDirectoryEx", VT_E_INET_RMDIR, lines, [&] {
        engine->setDepth(0);
        const std::string url = inetMakeResourceURI(VTUTIL_AddSlash(strInetRemotePathAndNameENC));
        VTLogMsgDebug("deleteResource(%@)", url);
        engine->deleteResource(url);
        return 0;
    });
}

uint64_t VTInetDAV::inetDeleteFileEx() {
    return runHook("inetDeleteFileEx", VT_E_INET_DELETEFILE, hookLines("inetDeleteFileEx", strInetRemotePathAndNameENC),
                   [&] {
                       engine->setDepth(0);
                       const std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
                       VTLogMsgDebug("deleteResource(%@)", url);
                       engine->deleteResource(url);
                       return 0;
                   });
}

uint64_t VTInetDAV::inetRenameEx() {
    // The destination arrives as a full address; it becomes a server path.
    const std::string base = siteParams->GetBaseURI();
    // inetMakeResourceURI puts the base in front again, so leaving it here would double it. The
    // prefix test also makes a repeated run harmless: once shortened, the path no longer begins
    // with the base.
    if (!base.empty() && strInetDestRemotePathAndNameENC.compare(0, base.size(), base) == 0)
        strInetDestRemotePathAndNameENC = strInetDestRemotePathAndNameENC.substr(base.size());
    const std::string paths = strInetRemotePathAndNameENC + "," + strInetDestRemotePathAndNameENC;
    return runHook("inetRenameEx", VT_E_INET_RENAME, hookLines("inetRenameEx", paths), [&] {
        engine->setDepth(0);
        const std::string from = inetMakeResourceURI(strInetRemotePathAndNameENC);
        const std::string to = inetMakeResourceURI(strInetDestRemotePathAndNameENC);
        VTLogMsgDebug("moveResource(%@,%@)", from, to);
        // "Overwrite: T" goes with this request alone.
        engine->moveResource(from, to, true);
        return 0;
    });
}

// A missing item is not an error: the result is 0 and *fileSystemObject is left untouched, so
// callers should set it to null beforehand. A null argument is accepted.
uint64_t VTInetDAV::inetGetPropertiesEx(VTFileSystemObjectPtr* fileSystemObject) {
    return runHook("inetGetPropertiesEx", VT_E_INET_GETPROP,
                   hookLines("inetGetPropertiesEx", strInetRemotePathAndNameENC), [&] {
                       strInetCurrentRemotePath = strInetRemotePathAndNameRAW;
                       bFoundResource = false;
                       // Forgets the previous record, so that an earlier request's item cannot be
                       // handed out as this one's.
                       pFileSystemObject.reset();
                       engine->setDepth(0);
                       std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
                       if (endsWith(url, "/webdav/adhoc")) url += "/";
                       VTLogMsgDebug("engine.findProperties(%@)", url);
                       RequestRoot root(requestRoot_, rootServerPath());
                       try {
                           engine->propfind(url, 0, propertyKind(), propertySet());
                           inetDumpProtocolSpecifics(*engine);
                       } catch (const nk::NetkitError& e) {
                           inetDumpProtocolSpecifics(*engine);
                           // Both conditions are needed: another kind of failure is passed on even
                           // if the engine's last status was 404.
                           if (e.code() != nk::kErrHttpStatus || engine->statusCode() != 404) throw;
                           bFoundResource = false;  // the item does not exist
                       }
                       if (bFoundResource && fileSystemObject) *fileSystemObject = pFileSystemObject;
                       return 0;
                   });
}

uint64_t VTInetDAV::inetSetPropertiesEx(const platform::Dict& attributes) {
    HookLines lines = hookLines("inetSetPropertiesEx", strInetRemotePathAndNameENC);
    lines.failed = hookLines("inetSetProperties", strInetRemotePathAndNameENC).failed;
    return runHook("inetSetPropertiesEx", VT_E_INET_SETPROP, lines, [&] {
        VTLogMsgDebug("%@   Properties: %@", strInetLogPrefix, platform::Value(attributes));
        std::vector<nk::DavPropertyChange> changes =
            proppatchChanges(attributes, siteParams->bSiteDavUseGETLASTMODIFIED);
        // Attributes without a usable date send nothing, and the hook still returns 0.
        if (!changes.empty()) {
            engine->setDepth(0);
            const std::string url = inetMakeResourceURI(strInetRemotePathAndNameENC);
            VTLogMsgDebug("patchProperties(%@)", url);
            engine->proppatch(url, changes);
        }
        return 0;
    });
}

// ---- Retry rule ----

bool VTInetDAV::inetShouldRetryEx(uint64_t result) {
    const bool base = VTInet::inetShouldRetryEx(result);
    const int status = engine->statusCode();
    VTLogMsgDebug("%@ inetShouldRetryEx(vtRetCode=%d), iLastReplyCode=%d, LastReply=%@", strInetLogPrefix, result,
                  status, engine->statusLine());
    // The status can only narrow the base rule: 0, 200 or 400 leaves its answer as it is, while
    // 401, 404 or 503 turns it into false.
    return base && status != 401 && status != 404 && status <= 400;
}
