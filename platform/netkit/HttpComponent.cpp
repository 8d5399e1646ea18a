// HTTP component over libcurl.
//
// Each component owns one easy handle and one multi handle. Requests run through the
// multi handle so that interrupt() can wake a waiting transfer at once from any thread
// (curl_multi_wakeup); the multi handle's connection pool keeps the connection between
// requests. All events are raised from libcurl callbacks on the thread inside the
// blocking call; an exception thrown by an event handler is caught there, stops the
// transfer and is raised again by the blocking call once libcurl has returned.
#include "platform/netkit/HttpComponent.h"

#include "platform/foundation/LogMask.h"
#include "platform/foundation/Text.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace platform::netkit {

namespace {

// libcurl's global initialisation, once per process.
void globalInit() {
    // Both constructors come here before their first curl_easy_init(). A thread that arrives while
    // another is still inside the call waits for it to end, so no handle is created on a
    // half-initialised library.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Certificate authorities ----
//
// Every new TLS connection would otherwise read its authorities again: the system bundle
// holds some 150 certificates, which costs each connection tens of milliseconds of
// parsing (more when threads connect at once). The store made from a file (and folder)
// is shared by every connection of the process and made again when the file changes.

// The authorities libcurl reads when a request names none: its built-in file and folder.
const std::pair<std::string, std::string>& defaultAuthorities() {
    // The lambda runs on the first use only, and the language makes other threads wait for it. A
    // short-lived easy handle is created just to ask for the two paths. A path libcurl does not
    // have stays empty, and an empty file makes sharedAuthorities() answer null, which leaves the
    // reading to libcurl.
    static const std::pair<std::string, std::string> paths = [] {
        std::pair<std::string, std::string> out;
        if (CURL* h = curl_easy_init()) {
            char* file = nullptr;
            char* folder = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_CAINFO, &file) == CURLE_OK && file) out.first = file;
            if (curl_easy_getinfo(h, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) out.second = folder;
            curl_easy_cleanup(h);
        }
        return out;
    }();
    return paths;
}

// The shared store for the file and folder, or none when the file cannot be read (libcurl
// then reads it itself and reports the failure as it always does).
std::shared_ptr<X509_STORE> sharedAuthorities(const std::string& file, const std::string& folder) {
    // What identifies the file a store was made from. A file replaced by renaming another over it
    // gets a new inode, and one rewritten in place gets a new modification time or size; either
    // difference makes the next request load it again.
    struct Entry {
        std::shared_ptr<X509_STORE> store;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
    };
    static std::mutex lock;  // guards cache; held while a store is read
    static std::map<std::pair<std::string, std::string>, Entry> cache;
    if (file.empty()) return nullptr;
    struct stat st{};
    // The file is looked at before it is loaded, so the entry carries the state from before the
    // load. When the file changes during the load, the next request sees a difference and loads it
    // once more. Anything but a regular file answers null.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    Entry& entry = cache[{file, folder}];
    // All five values must match. The caller receives its own reference, so a later request that
    // replaces the entry does not free a store that a transfer under way still uses.
    if (entry.store && entry.device == st.st_dev && entry.inode == st.st_ino && entry.size == st.st_size &&
        entry.modified.tv_sec == st.st_mtim.tv_sec && entry.modified.tv_nsec == st.st_mtim.tv_nsec)
        return entry.store;
    // The entry is emptied before the load. A load that fails then leaves no store behind, and the
    // next request tries again instead of being given the authorities of the older file.
    entry = Entry{};
    std::shared_ptr<X509_STORE> store(X509_STORE_new(), &X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return nullptr;
    if (!folder.empty() && X509_STORE_load_path(store.get(), folder.c_str()) != 1) return nullptr;
    // As libcurl sets up the store it reads: the trusted certificates are tried first,
    // and an intermediate one in the store is an anchor of its own.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    entry = Entry{store, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return store;
}

using text::equalsIgnoringCase;

// The size test comes first, so a text shorter than the prefix answers false; the view compares
// the start of the text without copying it.
bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// A header block with the values of credential headers masked. An Authorization value
// keeps its scheme word ("Basic ********").
std::string maskHeaderBlock(const std::string& block) {
    std::string out;
    size_t pos = 0;
    while (pos < block.size()) {
        size_t eol = block.find('\n', pos);
        std::string line = block.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos + 1);
        pos = eol == std::string::npos ? block.size() : eol + 1;
        size_t colon = line.find(':');
        if (colon != std::string::npos && isSecretHeader(trim(line.substr(0, colon)))) {
            std::string field = line.substr(0, colon);
            std::string value = trim(line.substr(colon + 1));
            std::string masked(kSecretMask);
            if (equalsIgnoringCase(trim(field), "Authorization") || equalsIgnoringCase(trim(field), "Proxy-Authorization")) {
                // A value without a blank is masked whole, since there is no scheme word to keep
                // apart from the credentials.
                size_t blank = value.find(' ');
                if (blank != std::string::npos) masked = value.substr(0, blank) + " " + std::string(kSecretMask);
            }
            // Trimming the value took the line ending off, so it is worked out again from the line
            // as it came. "Authorization: Basic YWJj" with CR LF becomes "Authorization: Basic
            // ********" with CR LF, and the block still splits into the same lines.
            std::string ending = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 ? "\r\n"
                                 : (!line.empty() && line.back() == '\n' ? "\n" : "");
            line = field + ": " + masked + ending;
        }
        out += line;
    }
    return out;
}

// Scheme, host and port of an absolute http(s) address, lower-cased; "" when the
// address cannot be parsed or has another scheme.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

// Uses libcurl's own address parser, so the origin is judged by the same reading of the address as
// the transfer. For another scheme the fields are filled in and the answer is still false, so a
// caller must look at the answer before it relies on them.
bool parseOrigin(const std::string& url, Origin& origin) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        // CURLU_DEFAULT_PORT supplies 80 or 443 when the address names no port. Without it the
        // question would fail for such addresses and they would be refused.
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin.scheme = scheme;
            origin.host = host;
            origin.port = port;
            for (auto* s : {&origin.scheme, &origin.host})
                for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ok = origin.scheme == "http" || origin.scheme == "https";
        }
        // These strings were allocated by libcurl and must go back through curl_free(). The chain
        // of questions above may stop early; the pointers it did not reach are still null, which
        // curl_free() accepts.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return ok;
}

// Methods that change what the server holds: never sent on to another origin, where
// the change would land somewhere the caller did not ask for (and without credentials).
bool changesServer(const std::string& method) {
    // The comparison is exact, because HTTP method names are case-sensitive. A method outside the
    // list, such as POST, answers false.
    for (const char* m : {"PUT", "MOVE", "COPY", "DELETE", "MKCOL", "PROPPATCH"})
        if (method == m) return true;
    return false;
}

// The "Name: value" lines of a header text (CR LF or LF separated), empty lines left out.
std::vector<std::string> headerLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!trim(line).empty()) lines.push_back(line);
    }
    return lines;
}

std::string headerName(const std::string& line) {
    size_t colon = line.find(':');
    return trim(colon == std::string::npos ? line : line.substr(0, colon));
}

// Measures by seeking to the end and leaves the file at its beginning. A file that cannot be
// positioned, such as a pipe, answers -1, and perform() refuses it before anything is sent.
int64_t fileSize(FILE* f) {
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    off_t size = ftello(f);
    fseeko(f, 0, SEEK_SET);
    return size;
}

std::string base64(const unsigned char* data, int size) {
    // Base64 writes four characters for each group of three bytes begun, and EVP_EncodeBlock()
    // adds a NUL, hence the one extra. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9 places, of which
    // 8 remain after the resize.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string nameText(X509_NAME* name) {
    if (!name) return {};
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return {};
    // Without the ESC_MSB flag, characters beyond ASCII stay readable as UTF-8 instead of turning
    // into backslash escapes.
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied out before BIO_free().
    long size = BIO_get_mem_data(bio, &data);
    std::string text(data ? data : "", size > 0 ? static_cast<size_t>(size) : 0);
    BIO_free(bio);
    return text;
}

int sslExIndex() {
    // The slot of an SSL_CTX in which onSslContext() leaves its Impl and onVerify() finds it
    // again. It is allocated once per process; a second number would make the two callbacks look
    // in different places.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

// Takes the first part as name and value and the later ones as attributes. "id=7; Path=/a; Secure"
// gives name id, value 7, path /a and secure, with defaultDomain as the domain because no Domain
// part replaced it. Attributes that the chain below does not list, such as HttpOnly, are passed
// over.
SetCookieHeader parseSetCookie(const std::string& header, const std::string& defaultDomain) {
    SetCookieHeader c;
    c.domain = defaultDomain;
    size_t pos = 0;
    bool first = true;
    while (pos <= header.size()) {
        size_t semi = header.find(';', pos);
        std::string part = header.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        // After the last part the position moves one beyond the size, which ends the loop. Its
        // test allows a position equal to the size, so an empty header still goes round once and
        // yields an empty name.
        pos = semi == std::string::npos ? header.size() + 1 : semi + 1;
        // Split at the first equals sign only: "t=a=b" has the value "a=b". A part without one,
        // such as "Secure", is all key.
        size_t eq = part.find('=');
        std::string key = trim(part.substr(0, eq));
        std::string val = eq == std::string::npos ? "" : trim(part.substr(eq + 1));
        if (first) {
            c.name = key;
            c.value = val;
            first = false;
        } else if (equalsIgnoringCase(key, "expires")) {
            c.expires = val;
        } else if (equalsIgnoringCase(key, "domain")) {
            c.domain = val;
        } else if (equalsIgnoringCase(key, "path")) {
            c.path = val;
        } else if (equalsIgnoringCase(key, "secure")) {
            c.secure = true;
        }
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// Cookie store

struct CookieStore::Impl {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // A private handle on the share, only for listing and adding cookies.
    mutable std::mutex handleMutex;
    // An easy handle may serve only one thread at a time, so each method that uses this one takes
    // handleMutex first. The shared cookies behind it are guarded separately, by locks.
    CURL* handle = nullptr;

    // libcurl calls this and unlock() around its use of the shared data, which lets components on
    // several threads use one store. There is one mutex for each kind of data, and the access kind
    // is ignored: readers exclude each other too.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->locks[data].unlock();
    }
};

CookieStore::CookieStore() : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->share = curl_share_init();
    impl_->handle = curl_easy_init();
    if (!impl_->share || !impl_->handle) throw NetkitError(kErrTransport, "Cannot create a cookie store");
    // The lock functions and their user data must be in place before the handle joins the share:
    // joining already takes a lock, and libcurl refuses to change a share that a handle is using.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_easy_setopt(impl_->handle, CURLOPT_SHARE, impl_->share);
    // This option switches the handle's cookie engine on, which the handle needs before it can
    // list or take cookies.
    curl_easy_setopt(impl_->handle, CURLOPT_COOKIEFILE, "");
}

CookieStore::~CookieStore() {
    // The handle leaves first, because libcurl does not free a share that is still attached to a
    // handle. For the same reason a component that uses this store must detach its own handle
    // before the store goes.
    curl_easy_cleanup(impl_->handle);
    curl_share_cleanup(impl_->share);
}

std::vector<Cookie> CookieStore::cookies() const {
    std::lock_guard<std::mutex> guard(impl_->handleMutex);
    std::vector<Cookie> result;
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(impl_->handle, CURLINFO_COOKIELIST, &list) != CURLE_OK) return result;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (curl_slist* item = list; item; item = item->next) {
        // Netscape format: domain, subdomains, path, secure, expires, name, value.
        std::vector<std::string> fields;
        std::string line = item->data;
        size_t pos = 0;
        // Only the first six tabs split the line; what follows the sixth is the value, which may
        // be empty. A line with fewer tabs is no cookie line and is skipped.
        while (fields.size() < 6) {
            size_t tab = line.find('\t', pos);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        if (fields.size() != 6) continue;
        Cookie c;
        c.domain = fields[0];
        // libcurl marks an HttpOnly cookie by putting these ten characters in front of its domain;
        // they are not part of the domain.
        if (c.domain.rfind("#HttpOnly_", 0) == 0) c.domain.erase(0, 10);
        c.includeSubdomains = fields[1] == "TRUE";
        c.path = fields[2];
        c.secure = fields[3] == "TRUE";
        c.expires = std::strtoll(fields[4].c_str(), nullptr, 10);
        c.name = fields[5];
        c.value = line.substr(pos);
        // An expiry of 0 means a session cookie and is kept. A cookie that expires in this very
        // second is still listed; one whose time lies earlier is left out.
        if (c.expires != 0 && c.expires < now) continue;
        result.push_back(std::move(c));
    }
    curl_slist_free_all(list);
    return result;
}

void CookieStore::add(const Cookie& cookie) {
    // Tabs separate the fields of the line built below and a line break ends it, so either one
    // inside a field would shift the later fields or cut the cookie short.
    auto bad = [](const std::string& s) { return s.find_first_of("\t\r\n") != std::string::npos; };
    if (cookie.name.empty() || cookie.domain.empty())
        throw NetkitError(kErrBadSetting, "A cookie needs a name and a domain");
    if (bad(cookie.name) || bad(cookie.value) || bad(cookie.domain) || bad(cookie.path))
        throw NetkitError(kErrBadSetting, "A cookie may not contain tabs or line breaks");
    // The same seven fields, in the same order, that cookies() takes apart. A cookie id=7 for
    // example.com with no path and expiry 0 becomes example.com, FALSE, /, FALSE, 0, id, 7, with
    // tabs between.
    std::string line = cookie.domain + "\t" + (cookie.includeSubdomains ? "TRUE" : "FALSE") + "\t" +
                       (cookie.path.empty() ? "/" : cookie.path) + "\t" + (cookie.secure ? "TRUE" : "FALSE") +
                       "\t" + std::to_string(cookie.expires) + "\t" + cookie.name + "\t" + cookie.value;
    std::lock_guard<std::mutex> guard(impl_->handleMutex);
    if (curl_easy_setopt(impl_->handle, CURLOPT_COOKIELIST, line.c_str()) != CURLE_OK)
        throw NetkitError(kErrTransport, "The cookie could not be added");
}

void CookieStore::clear() {
    std::lock_guard<std::mutex> guard(impl_->handleMutex);
    // "ALL" empties the shared store itself, so every component that uses this CookieStore loses
    // its cookies too.
    curl_easy_setopt(impl_->handle, CURLOPT_COOKIELIST, "ALL");
}

// ---------------------------------------------------------------------------------------
// Component state

struct HttpComponent::Impl {
    HttpComponent* self = nullptr;

    // Properties and settings.
    std::string user, password, userAgent, otherHeaders, caFile;
    int authScheme = kAuthBasic;
    int timeout = 60;
    int timeLimit = 0;
    int64_t floorRate = kDefaultFloorRate;
    bool useTls = false;
    bool keepTransferredRequest = false;
    bool keepAlive = true;
    // perform() uses these bits only to choose the lowest TLS version. With 3072 and 12288 both
    // set, as here, that is 1.2; 12288 without any bit of 192, 768 or 3072 raises it to 1.3.
    long sslProtocols = 3072 | 12288;
    // How many bytes of a successful reply that goes to a file are also kept in data; 0 keeps
    // none. maxReplyBody instead limits the replies that are held in memory.
    size_t maxReplyText = 0;
    size_t maxReplyBody = kDefaultMaxReplyBody;
    std::shared_ptr<CookieStore> store;
    // The authorities of the request under way, handed to its connections (null: libcurl
    // reads its file itself).
    std::shared_ptr<X509_STORE> authorities;

    // Handles. The multi handle is dropped by disconnect(), which closes its connections.
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Recursive because the lock is taken again by its own holder: perform()'s clean-up calls
    // disconnect() while it holds the lock, and disconnect() closes connections under it, which
    // raises onDisconnected, whose handler may call interrupt() or disconnect().
    std::recursive_mutex stateMutex;  // guards busy, multi's lifetime, pendingDisconnect
    bool busy = false;
    bool pendingDisconnect = false;
    // Set while disconnect() is closing the pool. A handler of onDisconnected that calls
    // disconnect() again then returns at once instead of cleaning up the same multi handle a
    // second time.
    bool inDisconnect = false;
    // Atomic because the callbacks and the transfer loop read it without taking stateMutex.
    std::atomic<bool> interruptRequested{false};
    bool deliverEvents = true;

    // State of the last request.
    int status = 0;
    std::string statusLine;
    std::vector<HttpHeader> headers;
    std::string sentHeaders, transferredRequest, data;
    bool connected = false;

    // Per transfer (one hop).
    enum class Stop { None, Aborted, Interrupted, LocalFile, Handler, Certificate, TooLarge, TimeLimit };
    // Why a transfer was stopped. A callback can tell libcurl only that it failed, so the reason
    // is kept here, and perform() looks at it before it looks at libcurl's result code.
    Stop stop = Stop::None;
    std::exception_ptr handlerError;
    std::string localError;
    // The handle of the current hop: easy for the origin first asked for, a separate one for other
    // origins. onBody() asks it for the announced length.
    CURL* active = nullptr;
    // The host of the current hop, set for plain http as well: it is checked against the
    // certificate, named in the connection events and used as the default domain of a cookie.
    std::string tlsHost;
    int replyStatus = 0;          // status of the reply whose headers/body are arriving
    std::string replyLine;
    std::vector<HttpHeader> replyHeaders;
    bool downloadStarted = false;
    int64_t downloaded = 0;
    // Request body.
    const std::string* bodyText = nullptr;
    FILE* bodyFile = nullptr;
    int64_t bodyBase = 0;  // offset in bodyFile of the body's first byte
    int64_t bodySize = 0;
    // How much of the body has been handed over. perform() sets it to 0 before each hop, onSeek()
    // moves it when libcurl sends the body again, and for a form onProgress() keeps it at
    // libcurl's own count.
    int64_t bodyOffset = 0;
    bool uploadStarted = false;
    bool formUpload = false;      // the body is a multipart form that libcurl reads itself
    // Response file.
    std::string responseFile;
    FILE* responseOut = nullptr;
    bool responseFileCreated = false;
    // responseOut's buffer, and the most bytes given to one write(). stdio takes the size
    // asked for only with a buffer given to it (its own holds a few kilobytes). Writes
    // much larger than this make the kernel look for large runs of free memory for the
    // page cache, which costs far more than the calls saved once memory is fragmented
    // (1 MiB writes ran at a sixth of the speed of 64 KiB ones on a busy machine).
    static constexpr size_t kResponseBufferSize = 64 * 1024;
    // stdio goes on using this memory until the file is closed, so it must outlive responseOut. It
    // is made for the first file and used again for later ones.
    std::unique_ptr<char[]> responseBuffer;
    // Sockets opened but not yet reported as connected, and those reported (for
    // onDisconnected). A connection is reported when its first request is about to go.
    std::set<curl_socket_t> pendingSockets;
    std::set<curl_socket_t> reportedSockets;
    // TLS verification of the handshake in progress.
    bool tlsChainError = false;
    // OpenSSL may call onVerify() more than once for the server's own certificate; this makes the
    // event come once, and later calls reuse the verdict in tlsAccepted.
    bool tlsEventDone = false;
    bool tlsAccepted = false;
    std::string tlsErrorText;

    // Restores the settings to the values their declarations give and forgets the last reply, but
    // keeps the handles and the cookie store. A new setting has to be added here as well as in its
    // declaration and in copySettingsTo().
    void reset() {
        user.clear();
        password.clear();
        userAgent.clear();
        otherHeaders.clear();
        caFile.clear();
        authScheme = kAuthBasic;
        timeout = 60;
        timeLimit = 0;
        floorRate = kDefaultFloorRate;
        useTls = false;
        keepTransferredRequest = false;
        keepAlive = true;
        sslProtocols = 3072 | 12288;
        maxReplyText = 0;
        maxReplyBody = kDefaultMaxReplyBody;
        status = 0;
        statusLine.clear();
        headers.clear();
        sentHeaders.clear();
        transferredRequest.clear();
        data.clear();
        connected = false;
    }

    // Runs an event handler; an exception stops the transfer and is kept for the caller.
    template <typename F>
    bool guarded(F&& f) {
        // With events off the handler is skipped and the answer is still true, so the transfer
        // carries on as if the handler had agreed.
        if (!deliverEvents) return true;
        try {
            f();
            return true;
        } catch (...) {
            // An exception must not travel through libcurl's C code, so it is held here until
            // perform() raises it. When a later handler throws too, for instance at the end of the
            // transfer, the first exception is the one kept.
            if (!handlerError) handlerError = std::current_exception();
            stop = Stop::Handler;
            return false;
        }
    }

    // Answers true for any reason to stop, not only an interruption: once one is set, the
    // callbacks that ask here refuse to go on. An interruption does not replace a reason that is
    // already there.
    bool checkInterrupt() {
        if (interruptRequested.load()) {
            if (stop == Stop::None) stop = Stop::Interrupted;
            return true;
        }
        return stop != Stop::None;
    }

    void endDownload() {
        if (downloadStarted) {
            // Cleared before the event, so each start gets one end, although both onHeaderLine()
            // and perform() call this.
            downloadStarted = false;
            guarded([&] { self->onEndTransfer(kDirectionDownload); });
        }
    }
    void endUpload() {
        if (uploadStarted) {
            uploadStarted = false;
            guarded([&] { self->onEndTransfer(kDirectionUpload); });
        }
    }

    // ---- libcurl callbacks -------------------------------------------------------------

    static size_t onHeaderLine(char* buffer, size_t size, size_t count, void* user) {
        // libcurl calls this once for each header line, status lines included. Any answer other
        // than the number of bytes given stops the transfer, which is what the zeros below are
        // for.
        auto* d = static_cast<Impl*>(user);
        size_t n = size * count;
        std::string line(buffer, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            // A new reply: 1xx, an intermediate 401 of an authentication round, or the final.
            d->endDownload();
            std::string version, reason;
            int code = 0;
            size_t sp = line.find(' ');
            // "HTTP/1.1 404 Not Found" gives version "1.1" (three characters from position 5),
            // code 404 and reason "Not Found". "HTTP/2 200" has no second blank, so its reason
            // stays empty.
            version = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
            if (sp != std::string::npos) {
                code = std::atoi(line.c_str() + sp + 1);
                size_t sp2 = line.find(' ', sp + 1);
                if (sp2 != std::string::npos) reason = trim(line.substr(sp2 + 1));
            }
            // A reply of 200 or above ends the upload. A 1xx reply does not: after "100 Continue"
            // the body is still to be sent.
            if (code >= 200) d->endUpload();
            d->replyStatus = code;
            d->replyLine = line;
            // Each reply starts afresh; otherwise the headers and the body of a 401 round would be
            // mixed with those of the final reply.
            d->replyHeaders.clear();
            d->data.clear();
            d->downloaded = 0;
            if (!d->guarded([&] { d->self->onStatus(version, code, reason); })) return 0;
        } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !d->replyHeaders.empty()) {
            // A line that begins with a blank continues the header before it, and is joined to
            // that value with one blank. onHeader has already been raised with the first part and
            // is not raised again.
            d->replyHeaders.back().value += " " + trim(line);
        } else if (!line.empty()) {
            size_t colon = line.find(':');
            HttpHeader h{trim(line.substr(0, colon)), colon == std::string::npos ? "" : trim(line.substr(colon + 1))};
            d->replyHeaders.push_back(h);
            if (!d->guarded([&] { d->self->onHeader(h.field, h.value); })) return 0;
            if (equalsIgnoringCase(h.field, "Set-Cookie") && !d->reportCookie(h.value)) return 0;
        }
        return d->checkInterrupt() ? 0 : n;
    }

    bool reportCookie(const std::string& header) {
        // A cookie that names no domain belongs to the host that sent it, so the current hop's
        // host is the default.
        const SetCookieHeader c = parseSetCookie(header, tlsHost);
        return guarded([&] { self->onSetCookie(c.name, c.value, c.expires, c.domain, c.path, c.secure); });
    }

    static size_t onBody(char* buffer, size_t size, size_t count, void* user) {
        auto* d = static_cast<Impl*>(user);
        size_t n = size * count;
        if (d->checkInterrupt()) return CURL_WRITEFUNC_ERROR;
        // The start is reported with the first bytes of a body, so a reply with an empty body
        // raises neither a start nor an end.
        if (!d->downloadStarted) {
            d->downloadStarted = true;
            if (!d->guarded([&] { d->self->onStartTransfer(kDirectionDownload); })) return CURL_WRITEFUNC_ERROR;
        }
        // Only the body of a 2xx reply goes to the file. The page that comes with an error stays
        // in memory, and a file that already exists under that name is not emptied before a
        // successful reply brings data.
        bool toFile = !d->responseFile.empty() && d->replyStatus >= 200 && d->replyStatus <= 299;
        if (toFile) {
            if (!d->responseOut && !d->openResponseFile()) return CURL_WRITEFUNC_ERROR;
            // In pieces of at most the buffer's size: stdio writes a larger piece at once.
            for (size_t done = 0; done < n;) {
                const size_t piece = std::min(n - done, kResponseBufferSize);
                if (fwrite(buffer + done, 1, piece, d->responseOut) != piece) {
                    d->localError = std::string("Cannot write ") + d->responseFile + ": " + std::strerror(errno);
                    d->stop = Stop::LocalFile;
                    return CURL_WRITEFUNC_ERROR;
                }
                done += piece;
            }
            if (d->data.size() < d->maxReplyText)
                d->data.append(buffer, std::min(n, d->maxReplyText - d->data.size()));
        } else if (d->data.size() + n <= d->maxReplyBody) {
            // The whole piece still fits. With a limit of 1000 bytes and 900 held, a further 200
            // do not: a 2xx reply is then refused below, while a 404 keeps the first 100 of them
            // and drops the rest.
            d->data.append(buffer, n);
        } else if (d->replyStatus >= 200 && d->replyStatus <= 299) {
            // A reply read into memory is the answer the caller works on: one beyond the
            // limit is refused whole rather than held in memory.
            d->localError = "The reply is larger than " + std::to_string(d->maxReplyBody) + " bytes";
            d->stop = Stop::TooLarge;
            return CURL_WRITEFUNC_ERROR;
        } else {
            // The body of a failure only explains it: its head is enough.
            d->data.append(buffer, d->maxReplyBody - std::min(d->maxReplyBody, d->data.size()));
        }
        d->downloaded += static_cast<int64_t>(n);
        // The total stays at -1 when the server announces no length, and the percentage is then 0.
        // With 512 of 2048 bytes received it is 25.
        curl_off_t total = -1;
        curl_easy_getinfo(d->active, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        int percent = total > 0 ? static_cast<int>(std::min<int64_t>(100, d->downloaded * 100 / total)) : 0;
        bool go = true;
        if (!d->guarded([&] { go = d->self->onTransfer(kDirectionDownload, d->downloaded, percent, buffer, n); }))
            return CURL_WRITEFUNC_ERROR;
        if (!go) {
            d->stop = Stop::Aborted;
            return CURL_WRITEFUNC_ERROR;
        }
        return n;
    }

    bool openResponseFile() {
        responseOut = std::fopen(responseFile.c_str(), "wb");
        if (!responseOut) {
            localError = std::string("Cannot create ") + responseFile + ": " + std::strerror(errno);
            stop = Stop::LocalFile;
            return false;
        }
        // Tells perform() that this file is its own work, so that a failure removes it instead of
        // leaving a partial file behind.
        responseFileCreated = true;
        if (!responseBuffer) responseBuffer = std::make_unique<char[]>(kResponseBufferSize);
        // The buffer has to be set before the first write to the stream; the C library does not
        // allow it later.
        std::setvbuf(responseOut, responseBuffer.get(), _IOFBF, kResponseBufferSize);
        return true;
    }

    static size_t onRead(char* buffer, size_t size, size_t count, void* user) {
        auto* d = static_cast<Impl*>(user);
        size_t room = size * count;
        if (d->checkInterrupt()) return CURL_READFUNC_ABORT;
        size_t n = 0;
        if (d->bodyText) {
            // bodySize is the length announced to the server, so no more than that is handed out.
            // With 10 bytes left and room for 64 the piece is 10 bytes, and the next call yields
            // 0, which ends the body.
            int64_t left = d->bodySize - d->bodyOffset;
            n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
            std::memcpy(buffer, d->bodyText->data() + d->bodyOffset, n);
        } else if (d->bodyFile) {
            // The same bound for a file: one that grows while it is sent, or of which only a part
            // was asked for, still yields exactly the bytes announced. Room becomes 0 at the end
            // of the part, which tells this case apart from a file that ended early.
            room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), d->bodySize - d->bodyOffset));
            n = room ? std::fread(buffer, 1, room, d->bodyFile) : 0;
            if (n == 0 && std::ferror(d->bodyFile)) {
                d->localError = "Cannot read the local file: " + std::string(std::strerror(errno));
                d->stop = Stop::LocalFile;
                return CURL_READFUNC_ABORT;
            }
            if (n == 0 && room > 0) {
                // The file became shorter while it was sent: the server waits for bytes
                // that will never come, so the request stops here instead.
                d->localError = "The local file became shorter while it was sent";
                d->stop = Stop::LocalFile;
                return CURL_READFUNC_ABORT;
            }
        }
        // The end of the body is answered before the start event below, so an empty body raises no
        // transfer events.
        if (n == 0) return 0;
        if (!d->uploadStarted) {
            d->uploadStarted = true;
            if (!d->guarded([&] { d->self->onStartTransfer(kDirectionUpload); })) return CURL_READFUNC_ABORT;
        }
        d->bodyOffset += static_cast<int64_t>(n);
        int percent = d->bodySize > 0 ? static_cast<int>(d->bodyOffset * 100 / d->bodySize) : 0;
        bool go = true;
        if (!d->guarded([&] { go = d->self->onTransfer(kDirectionUpload, d->bodyOffset, percent, buffer, n); }))
            return CURL_READFUNC_ABORT;
        if (!go) {
            d->stop = Stop::Aborted;
            return CURL_READFUNC_ABORT;
        }
        return n;
    }

    // libcurl goes back in the body when it has to send it again, as after an authentication round
    // or on a kept connection that turned out to be dead. The offset counts from the body's start:
    // for a part that begins at byte 1000 of the file, offset 0 seeks to 1000.
    static int onSeek(void* user, curl_off_t offset, int origin) {
        auto* d = static_cast<Impl*>(user);
        if (origin != SEEK_SET || offset < 0 || offset > d->bodySize) return CURL_SEEKFUNC_FAIL;
        if (d->bodyFile && fseeko(d->bodyFile, d->bodyBase + offset, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
        d->bodyOffset = offset;
        return CURL_SEEKFUNC_OK;
    }

    // libcurl calls this also while no data moves, so an interruption is noticed in a stalled
    // transfer. Any answer but 0 stops the transfer.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
        auto* d = static_cast<Impl*>(user);
        if (d->checkInterrupt()) return 1;
        // A form's body is read by libcurl itself: its progress is reported from here.
        if (d->formUpload && ulnow > d->bodyOffset) {
            if (!d->uploadStarted) {
                d->uploadStarted = true;
                if (!d->guarded([&] { d->self->onStartTransfer(kDirectionUpload); })) return 1;
            }
            // libcurl gives a running total, the event wants the step: from 1000 to 1500 the step
            // is 500. The total includes the part headers, which bodySize leaves out, so the
            // percentage below is held at 100. The bytes themselves are not at hand, hence the
            // null pointer.
            const size_t moved = static_cast<size_t>(ulnow - d->bodyOffset);
            d->bodyOffset = ulnow;
            int percent = d->bodySize > 0 ? static_cast<int>(std::min<int64_t>(d->bodyOffset * 100 / d->bodySize, 100)) : 0;
            bool go = true;
            if (!d->guarded([&] { go = d->self->onTransfer(kDirectionUpload, d->bodyOffset, percent, nullptr, moved); }))
                return 1;
            if (!go) {
                d->stop = Stop::Aborted;
                return 1;
            }
        }
        return 0;
    }

    static int onDebug(CURL*, curl_infotype type, char* text, size_t size, void* user) {
        auto* d = static_cast<Impl*>(user);
        if (type == CURLINFO_HEADER_OUT) {
            // Masked before it is stored, so sentHeaders() and transferredRequest() are given the
            // masked text. Each request sent replaces the one before it; after an authentication
            // round the last one remains.
            d->sentHeaders = maskHeaderBlock(std::string(text, size));
        } else if (type == CURLINFO_TEXT) {
            std::string line = trim(std::string(text, size));
            if (line.rfind("SSL ", 0) == 0 || line.rfind("ALPN", 0) == 0)
                d->guarded([&] { d->self->onSSLStatus(line); });
        }
        return 0;
    }

    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* d = static_cast<Impl*>(user);
        // SOCK_CLOEXEC keeps the connection from being inherited by programs that this process
        // starts.
        curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (s == CURL_SOCKET_BAD) return s;
        d->pendingSockets.insert(s);
        // A new socket can bring a new handshake, so the verdict on an earlier connection's
        // certificate is forgotten here. Without this, tlsEventDone would suppress the event and
        // the old verdict would be applied to the new certificate.
        d->tlsChainError = false;
        d->tlsEventDone = false;
        d->tlsAccepted = false;
        d->tlsErrorText.clear();
        // The result is not needed: when the handler throws, guarded() sets the stop reason, and a
        // later callback that checks it ends the transfer.
        d->guarded([&] { d->self->onConnectionStatus("Connecting", 0, "Connecting to " + d->tlsHost); });
        return s;
    }

    static int onCloseSocket(void* user, curl_socket_t s) {
        auto* d = static_cast<Impl*>(user);
        // The number has to leave both sets, because the system may give it to the next socket.
        // Only a connection that was reported as connected is reported as closed; a failed attempt
        // to connect raises no "Disconnected".
        d->pendingSockets.erase(s);
        bool reported = d->reportedSockets.erase(s) > 0;
        int rc = ::close(s);
        if (reported) {
            d->guarded([&] {
                d->self->onConnectionStatus("Disconnected", 0, "Connection closed");
                d->self->onDisconnected(0, "Connection closed");
            });
        }
        return rc;
    }

    static int onPrerequest(void* user, char* ip, char*, int port, int) {
        auto* d = static_cast<Impl*>(user);
        // libcurl calls this when the connection is ready, TLS included, and before the request is
        // sent. A kept connection opened no new socket, so the set is empty and no second
        // "Connected" is raised for it.
        if (!d->pendingSockets.empty()) {
            d->reportedSockets.insert(d->pendingSockets.begin(), d->pendingSockets.end());
            d->pendingSockets.clear();
            std::string where = std::string(ip ? ip : "") + ":" + std::to_string(port);
            if (!d->guarded([&] {
                    d->self->onConnectionStatus("Connected", 0, "Connected to " + where);
                    d->self->onConnected(0, "Connected to " + where);
                }))
                return CURL_PREREQFUNC_ABORT;
        }
        return d->checkInterrupt() ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
    }

    // OpenSSL's per-certificate verification step. The system's verdict (chain and host
    // name) presets the answer of onSSLServerAuthentication, which may only refuse.
    static int onVerify(int preverifyOk, X509_STORE_CTX* store) {
        // The way back from the certificate check to this object: the store context knows its SSL,
        // the SSL its SSL_CTX, and the slot there was filled by onSslContext().
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        Impl* d = ssl ? static_cast<Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslExIndex())) : nullptr;
        if (!d) return preverifyOk;
        int depth = X509_STORE_CTX_get_error_depth(store);
        // An error above the server's own certificate is noted and let pass for now, so that the
        // handshake reaches depth 0, where the event can show that certificate together with the
        // reason. It is not forgiven: systemOk below requires that no chain error was noted. The
        // first error's text is the one reported.
        if (!preverifyOk) {
            if (!d->tlsChainError) d->tlsErrorText = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
            d->tlsChainError = true;
        }
        if (depth > 0) return 1;  // decided at the server's own certificate
        if (!d->tlsEventDone) {
            d->tlsEventDone = true;
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            std::string host = d->tlsHost;
            // An IPv6 address stands in brackets in a URL, as in "[::1]", while the check
            // functions expect it without them.
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
            bool hostOk = cert && (X509_check_host(cert, host.c_str(), host.size(), 0, nullptr) == 1 ||
                                   X509_check_ip_asc(cert, host.c_str(), 0) == 1);
            bool systemOk = !d->tlsChainError && hostOk && cert;
            std::string status = d->tlsChainError ? d->tlsErrorText : (hostOk ? "OK" : "Host name mismatch");
            std::string encoded, subject, issuer;
            if (cert) {
                // A null pointer makes i2d_X509() allocate the buffer itself, which is why it is
                // released with OPENSSL_free() once its bytes have been encoded.
                unsigned char* der = nullptr;
                int len = i2d_X509(cert, &der);
                if (len > 0) encoded = base64(der, len);
                OPENSSL_free(der);
                subject = nameText(X509_get_subject_name(cert));
                issuer = nameText(X509_get_issuer_name(cert));
            }
            bool accept = systemOk;
            d->guarded([&] { d->self->onSSLServerAuthentication(encoded, subject, issuer, status, accept); });
            // Both must agree: a handler that sets accept to true cannot overrule a failed check,
            // and one that threw has set a stop reason, which refuses the certificate as well.
            d->tlsAccepted = systemOk && accept && d->stop == Stop::None;
            if (!d->tlsAccepted && d->stop == Stop::None) d->stop = Stop::Certificate;
            if (!d->tlsAccepted && d->tlsErrorText.empty()) d->tlsErrorText = status == "OK" ? "Refused" : status;
        } else if (!preverifyOk) {
            // OpenSSL may report a further error for the same certificate after the event; it
            // withdraws the acceptance already given.
            d->tlsAccepted = false;
        }
        return d->tlsAccepted ? 1 : 0;
    }

    static CURLcode onSslContext(CURL*, void* sslctx, void* user) {
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        auto* d = static_cast<Impl*>(user);
        // The set1 form takes a reference of its own, so the connection's context keeps the store
        // even after the shared entry has been replaced by a newer one.
        if (d->authorities) SSL_CTX_set1_cert_store(ctx, d->authorities.get());
        SSL_CTX_set_ex_data(ctx, sslExIndex(), user);
        // libcurl calls this after it has prepared the context and before the handshake, so the
        // callback set here is the one in force. The slot is filled first because onVerify()
        // without it would just pass OpenSSL's verdict on.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Impl::onVerify);
        return CURLE_OK;
    }
};

HttpComponent::HttpComponent() : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->self = this;
    // Each component begins with a store of its own; components share cookies only after
    // setCookieStore(). The multi handle is not made here but by the first request.
    impl_->store = std::make_shared<CookieStore>();
    impl_->easy = curl_easy_init();
    if (!impl_->easy) throw NetkitError(kErrTransport, "Cannot create the transfer handle");
}

HttpComponent::~HttpComponent() {
    // The derived part of the object is already gone when this runs, so its event handlers can no
    // longer be reached, yet closing the pool still calls onCloseSocket().
    impl_->deliverEvents = false;
    // The callbacks use the Impl while connections close, so it has to outlive this line. The easy
    // handle goes before the Impl as well, which takes it off the cookie store's share before this
    // component lets go of the store.
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    curl_easy_cleanup(impl_->easy);
}

// ---- Properties ------------------------------------------------------------------------

const std::string& HttpComponent::user() const { return impl_->user; }
void HttpComponent::setUser(const std::string& v) { impl_->user = v; }
const std::string& HttpComponent::password() const { return impl_->password; }
void HttpComponent::setPassword(const std::string& v) { impl_->password = v; }
int HttpComponent::authScheme() const { return impl_->authScheme; }
void HttpComponent::setAuthScheme(int v) { impl_->authScheme = v; }
bool HttpComponent::useTls() const { return impl_->useTls; }
void HttpComponent::setUseTls(bool v) { impl_->useTls = v; }
int HttpComponent::timeout() const { return impl_->timeout; }
void HttpComponent::setTimeout(int v) {
    if (v < 0) throw NetkitError(kErrBadSetting, "The time-out may not be negative");
    impl_->timeout = v;
}
int HttpComponent::timeLimit() const { return impl_->timeLimit; }
void HttpComponent::setTimeLimit(int v) {
    if (v < 0) throw NetkitError(kErrBadSetting, "The time limit may not be negative");
    impl_->timeLimit = v;
}
const std::string& HttpComponent::userAgent() const { return impl_->userAgent; }
void HttpComponent::setUserAgent(const std::string& v) { impl_->userAgent = v; }
const std::string& HttpComponent::otherHeaders() const { return impl_->otherHeaders; }
void HttpComponent::setOtherHeaders(const std::string& v) { impl_->otherHeaders = v; }

// Copies settings only: the cookie store, the connections and the last reply stay as they are in
// the other component. A setting missing from this list would keep its old value there without any
// sign of it.
void HttpComponent::copySettingsTo(HttpComponent& other) const {
    const Impl& from = *impl_;
    Impl& to = *other.impl_;
    to.user = from.user;
    to.password = from.password;
    to.userAgent = from.userAgent;
    to.otherHeaders = from.otherHeaders;
    to.caFile = from.caFile;
    to.authScheme = from.authScheme;
    to.timeout = from.timeout;
    to.timeLimit = from.timeLimit;
    to.floorRate = from.floorRate;
    to.useTls = from.useTls;
    to.keepTransferredRequest = from.keepTransferredRequest;
    to.keepAlive = from.keepAlive;
    to.sslProtocols = from.sslProtocols;
    to.maxReplyText = from.maxReplyText;
    to.maxReplyBody = from.maxReplyBody;
}

std::shared_ptr<CookieStore> HttpComponent::cookieStore() const { return impl_->store; }
void HttpComponent::setCookieStore(std::shared_ptr<CookieStore> store) {
    if (!store) throw NetkitError(kErrBadSetting, "A cookie store is required");
    std::lock_guard<std::recursive_mutex> guard(impl_->stateMutex);
    // During a request libcurl is working with the share of the current store, so it cannot be
    // exchanged then.
    if (impl_->busy) throw NetkitError(kErrBusy, "The component is busy");
    // Detach from the old share before it may go away.
    curl_easy_setopt(impl_->easy, CURLOPT_SHARE, nullptr);
    impl_->store = std::move(store);
}
std::vector<Cookie> HttpComponent::cookies() const { return impl_->store->cookies(); }
void HttpComponent::addCookie(const Cookie& cookie) { impl_->store->add(cookie); }

std::string HttpComponent::config(const std::string& setting) {
    size_t eq = setting.find('=');
    std::string key = trim(setting.substr(0, eq));
    // An equals sign makes the difference between asking and setting: "KeepAlive" answers the
    // value, while "KeepAlive=" sets an empty one, which is refused as no switch value.
    bool set = eq != std::string::npos;
    std::string value = set ? setting.substr(eq + 1) : "";
    auto boolValue = [&](bool& target) -> std::string {
        if (!set) return target ? "true" : "false";
        std::string v = trim(value);
        if (equalsIgnoringCase(v, "on") || equalsIgnoringCase(v, "true") || v == "1") target = true;
        else if (equalsIgnoringCase(v, "off") || equalsIgnoringCase(v, "false") || v == "0") target = false;
        else throw NetkitError(kErrBadSetting, "Not a switch value for " + key + ": " + v);
        return {};
    };
    auto numberValue = [&](const std::string& v) -> long long {
        char* end = nullptr;
        errno = 0;
        long long n = std::strtoll(v.c_str(), &end, 10);
        // Each test catches a different mistake: an empty text, leftovers as in "10k", a number
        // too large for long long (errno), and a negative one.
        if (v.empty() || *end != '\0' || errno != 0 || n < 0)
            throw NetkitError(kErrBadSetting, "Not a number for " + key + ": " + v);
        return n;
    };
    if (equalsIgnoringCase(key, "TransferredRequest")) return boolValue(impl_->keepTransferredRequest);
    if (equalsIgnoringCase(key, "KeepAlive")) return boolValue(impl_->keepAlive);
    if (equalsIgnoringCase(key, "UserAgent")) {
        if (!set) return impl_->userAgent;
        impl_->userAgent = value;
        return {};
    }
    if (equalsIgnoringCase(key, "SSLCAFile")) {
        if (!set) return impl_->caFile;
        impl_->caFile = trim(value);
        return {};
    }
    if (equalsIgnoringCase(key, "SSLEnabledProtocols")) {
        if (!set) return std::to_string(impl_->sslProtocols);
        impl_->sslProtocols = static_cast<long>(numberValue(trim(value)));
        return {};
    }
    if (equalsIgnoringCase(key, "MaxReplyBody")) {
        if (!set) return std::to_string(impl_->maxReplyBody);
        impl_->maxReplyBody = static_cast<size_t>(numberValue(trim(value)));
        return {};
    }
    if (equalsIgnoringCase(key, "FloorRate")) {
        if (!set) return std::to_string(impl_->floorRate);
        const long long rate = numberValue(trim(value));
        // perform() divides by this rate to work out the time a body may take, so 0 is not
        // accepted.
        if (rate < 1) throw NetkitError(kErrBadSetting, "The floor rate must be at least 1 byte per second");
        impl_->floorRate = rate;
        return {};
    }
    if (equalsIgnoringCase(key, "MaxReplyText")) {
        if (!set) return std::to_string(impl_->maxReplyText);
        impl_->maxReplyText = static_cast<size_t>(numberValue(trim(value)));
        return {};
    }
    throw NetkitError(kErrBadSetting, "Unknown setting: " + key);
}

// ---- State -----------------------------------------------------------------------------

int HttpComponent::statusCode() const { return impl_->status; }
const std::string& HttpComponent::statusLine() const { return impl_->statusLine; }
const std::vector<HttpHeader>& HttpComponent::replyHeaders() const { return impl_->headers; }
// Answers the first header of that name. A missing header and one with an empty value both give an
// empty text; replyHeaders() tells them apart and holds repeated headers.
std::string HttpComponent::replyHeader(const std::string& field) const {
    for (const auto& h : impl_->headers)
        if (equalsIgnoringCase(h.field, field)) return h.value;
    return {};
}
const std::string& HttpComponent::sentHeaders() const { return impl_->sentHeaders; }
const std::string& HttpComponent::transferredRequest() const { return impl_->transferredRequest; }
const std::string& HttpComponent::transferredData() const { return impl_->data; }
bool HttpComponent::connected() const { return impl_->connected; }

// ---- Control ---------------------------------------------------------------------------

void HttpComponent::interrupt() {
    std::lock_guard<std::recursive_mutex> guard(impl_->stateMutex);
    // Between requests there is nothing to stop, and the call leaves no mark: a request that
    // starts later is not affected by it.
    if (!impl_->busy) return;
    impl_->interruptRequested = true;
    // Ends the wait in curl_multi_poll() at once; without it the loop might see the flag only when
    // its wait of up to a second is over. The lock held here keeps the multi handle from being
    // cleaned up in the meantime.
    if (impl_->multi) curl_multi_wakeup(impl_->multi);
}

void HttpComponent::disconnect() {
    std::lock_guard<std::recursive_mutex> guard(impl_->stateMutex);
    if (impl_->busy) {
        // From a handler or another thread: stop the call; it drops the connection on return.
        impl_->pendingDisconnect = true;
        impl_->interruptRequested = true;
        if (impl_->multi) curl_multi_wakeup(impl_->multi);
        return;
    }
    impl_->connected = false;
    if (impl_->inDisconnect) return;
    impl_->inDisconnect = true;
    if (impl_->multi) {
        // Closing the pool closes every kept connection (onDisconnected for each).
        curl_multi_cleanup(impl_->multi);
        // A null handle makes the next request create a new pool.
        impl_->multi = nullptr;
    }
    impl_->inDisconnect = false;
}

void HttpComponent::reset() {
    {
        std::lock_guard<std::recursive_mutex> guard(impl_->stateMutex);
        // Refused during a request, because disconnect() would then only mark the connection for
        // closing while the settings were cleared under the running transfer.
        if (impl_->busy) throw NetkitError(kErrBusy, "The component is busy");
    }
    disconnect();
    impl_->reset();
}

// ---- Requests --------------------------------------------------------------------------

namespace {
// A PEM file for the whole process, used by requests of components that have no "SSLCAFile" of
// their own. Readers get a copy made under the lock, so it may be changed while other threads send
// requests.
std::mutex g_testAuthoritiesLock;
std::string g_testAuthoritiesFile;
}  // namespace

void HttpComponent::setTrustedAuthoritiesFileForTesting(const std::string& pemFile) {
    std::lock_guard<std::mutex> g(g_testAuthoritiesLock);
    g_testAuthoritiesFile = pemFile;
}

std::string HttpComponent::trustedAuthoritiesFileForTesting() {
    std::lock_guard<std::mutex> g(g_testAuthoritiesLock);
    return g_testAuthoritiesFile;
}

void HttpComponent::get(const std::string& url, const std::string& localFile) {
    Request r;
    r.method = "GET";
    r.url = url;
    r.responseFile = localFile;
    perform(r);
}

void HttpComponent::put(const std::string& url, const std::string& localFile) {
    Request r;
    r.method = "PUT";
    r.url = url;
    r.bodyFile = localFile;
    r.hasBody = true;
    perform(r);
}

void HttpComponent::post(const std::string& url, const std::string& body, const std::string& contentType) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    r.hasBody = true;
    if (!contentType.empty()) r.headers.push_back("Content-Type: " + contentType);
    perform(r);
}

void HttpComponent::request(const std::string& method, const std::string& url, const std::string& body,
                            const std::string& contentType) {
    Request r;
    r.method = method;
    r.url = url;
    r.body = body;
    // PUT and POST send a body even when it is empty, so the server sees a length of 0. Another
    // method with an empty body is sent without one.
    r.hasBody = !body.empty() || method == "PUT" || method == "POST";
    if (!contentType.empty()) r.headers.push_back("Content-Type: " + contentType);
    perform(r);
}

// Does not return: it raises onError and then throws. The function of the same name inside
// perform() cleans up first and ends here.
void HttpComponent::fail(int code, const std::string& text) {
    if (impl_->deliverEvents) onError(code, text);
    throw NetkitError(code, text);
}

namespace {

struct Failure {
    int code;
    std::string text;
};

// Appends the detail libcurl wrote into the error buffer when there is one, and groups libcurl's
// codes into the kit's. A code not listed becomes kErrTransport.
Failure mapCurlError(CURLcode rc, const char* detail) {
    std::string text = curl_easy_strerror(rc);
    if (detail && *detail) text += ": " + std::string(detail);
    switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return {kErrBadUrl, text};
    case CURLE_COULDNT_RESOLVE_HOST: return {kErrResolve, text};
    case CURLE_COULDNT_CONNECT: return {kErrConnect, text};
    case CURLE_OPERATION_TIMEDOUT: return {kErrTimeout, text};
    case CURLE_SSL_CONNECT_ERROR: return {kErrTls, text};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return {kErrCertificate, text};
    case CURLE_SEND_ERROR: return {kErrSend, text};
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY: return {kErrReceive, text};
    default: return {kErrTransport, text};
    }
}

}  // namespace

// Every request ends up here. It claims the component, checks the input, then runs one transfer
// for each hop until a reply is no redirect, and finally completes the response file. The
// callbacks of Impl collect the reply meanwhile; each failure after the claim leaves through the
// local fail(), and Finally releases the component.
void HttpComponent::perform(const Request& request) {
    Impl& d = *impl_;
    {
        std::lock_guard<std::recursive_mutex> guard(d.stateMutex);
        if (d.busy) throw NetkitError(kErrBusy, "The component is busy with another request");
        // Claimed in the same locked section as the test, so two threads cannot both find the
        // component free. The interrupt flag is cleared with it, and counts from here on for this
        // request.
        d.busy = true;
        d.interruptRequested = false;
        if (!d.multi) d.multi = curl_multi_init();
    }

    // Per-call resources, released on every way out.
    FILE* bodyFile = nullptr;
    CURL* foreign = nullptr;  // handle for hops to another origin: no credentials, no cookies
    curl_slist* headerList = nullptr;
    curl_mime* mime = nullptr;
    // Runs on every way out, also while an exception unwinds.
    struct Finally {
        std::function<void()> run;
        ~Finally() { run(); }
    };
    // Declared after the resources it releases, so it runs before those variables go. On a failure
    // it runs while the exception unwinds.
    Finally finish{[&] {
        if (bodyFile) std::fclose(bodyFile);
        if (d.responseOut) std::fclose(d.responseOut);
        d.responseOut = nullptr;
        d.bodyFile = nullptr;
        d.bodyText = nullptr;
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
        if (mime) curl_mime_free(mime);
        mime = nullptr;
        d.formUpload = false;
        if (foreign) curl_easy_cleanup(foreign);
        foreign = nullptr;
        d.active = nullptr;
        std::lock_guard<std::recursive_mutex> guard(d.stateMutex);
        // Busy has to be false before disconnect() is called below; otherwise that call would only
        // mark the connection for closing once more and the pool would stay open.
        d.busy = false;
        d.interruptRequested = false;
        if (d.pendingDisconnect) {
            d.pendingDisconnect = false;
            disconnect();
        }
    }};
    auto fail = [&](int code, const std::string& text) {
        // Only a file this request created is removed. It is closed first, and the pointer is
        // cleared so that Finally does not close it again.
        if (d.responseFileCreated) {
            std::error_code ec;
            if (d.responseOut) std::fclose(d.responseOut);
            d.responseOut = nullptr;
            std::filesystem::remove(d.responseFile, ec);
        }
        // These three errors mean that the server did answer, so the connection still counts as
        // usable; any other failure sets connected() to false.
        if (code != kErrHttpStatus && code != kErrRedirect && code != kErrDavStatus) d.connected = false;
        // An exception from an event handler takes the place of the error: it is raised again as
        // it was, and onError is not called for it.
        std::exception_ptr handlerError = d.handlerError;
        d.handlerError = nullptr;
        if (handlerError) std::rethrow_exception(handlerError);
        HttpComponent::fail(code, text);
    };

    // The old results go before the first check, so a request that fails early does not show the
    // reply of the one before it.
    d.status = 0;
    d.statusLine.clear();
    d.headers.clear();
    d.sentHeaders.clear();
    d.transferredRequest.clear();
    d.data.clear();
    d.stop = Impl::Stop::None;
    d.handlerError = nullptr;
    d.responseFile = request.responseFile;
    d.responseFileCreated = false;

    if (!d.multi) fail(kErrTransport, "Cannot create the transfer pool");
    // The method is written into the request line as it stands; a blank or a line break would end
    // it there and turn the rest into something else.
    if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos)
        fail(kErrBadSetting, "Bad request method");

    std::string url = request.url;
    if (d.useTls && startsWithNoCase(url, "http://")) url = "https://" + url.substr(7);
    Origin home;
    // The origin the user name, password and cookies are meant for. Each hop is compared with this
    // one, not with the hop before it.
    if (!parseOrigin(url, home)) fail(kErrBadUrl, "Not an http or https address: " + url);

    const std::string caFile = d.caFile.empty() ? trustedAuthoritiesFileForTesting() : d.caFile;
    const bool withForm = !request.form.empty();
    if (withForm) {
        // The form's size for the time limit: its values and files (the part headers are
        // left out).
        d.bodySize = 0;
        for (const auto& part : request.form) {
            if (part.localFile.empty()) {
                d.bodySize += static_cast<int64_t>(part.value.size());
                continue;
            }
            std::error_code ec;
            auto size = std::filesystem::file_size(part.localFile, ec);
            // The files are tried before anything is sent, so a missing one fails at once instead
            // of in the middle of the request.
            if (ec || ::access(part.localFile.c_str(), R_OK) != 0)
                fail(kErrLocalFile, "Cannot open " + part.localFile + ": " + (ec ? ec.message() : std::strerror(errno)));
            d.bodySize += static_cast<int64_t>(size);
        }
    } else if (request.hasBody && !request.bodyFile.empty()) {
        bodyFile = std::fopen(request.bodyFile.c_str(), "rb");
        if (!bodyFile) fail(kErrLocalFile, "Cannot open " + request.bodyFile + ": " + std::strerror(errno));
        const int64_t size = fileSize(bodyFile);
        if (size < 0) fail(kErrLocalFile, "Cannot read " + request.bodyFile);
        // The length is compared with what remains after the offset, which avoids a sum that could
        // overflow. In a file of 100 bytes, offset 40 leaves 60: a length of 70 is refused, and a
        // negative length means all 60.
        if (request.bodyFileOffset < 0 || request.bodyFileOffset > size ||
            (request.bodyFileLength >= 0 && request.bodyFileLength > size - request.bodyFileOffset))
            fail(kErrLocalFile, "The part to send lies outside " + request.bodyFile);
        d.bodyBase = request.bodyFileOffset;
        d.bodySize = request.bodyFileLength >= 0 ? request.bodyFileLength : size - request.bodyFileOffset;
    } else {
        d.bodyBase = 0;
        d.bodySize = static_cast<int64_t>(request.body.size());
    }

    // Extra headers: the component's, replaced by the request's of the same name.
    std::vector<std::string> extra;
    // With "Accept: a" among the component's headers and "Accept: b" in the request, only "Accept:
    // b" is sent. Names are compared without regard to case.
    for (const auto& line : headerLines(d.otherHeaders)) {
        bool replaced = false;
        for (const auto& own : request.headers) replaced = replaced || equalsIgnoringCase(headerName(own), headerName(line));
        if (!replaced) extra.push_back(line);
    }
    for (const auto& line : request.headers) extra.push_back(line);

    std::string method = request.method;
    bool withBody = request.hasBody || withForm;
    int hops = 0;
    // The time limit: from now, plus the bodies' time at the floor rate (earlier hops' bytes
    // included).
    const auto begun = std::chrono::steady_clock::now();
    int64_t bytesOfEarlierHops = 0;
    // The bytes of a hop's bodies: each with its announced size, or with what has moved of
    // it when that is more.
    auto hopBytes = [&](CURL* h) -> int64_t {
        // After a redirect that drops the body, withBody is false and the body no longer adds time
        // to the hops that follow.
        const int64_t sent = withBody ? std::max(d.bodySize, d.bodyOffset) : 0;
        curl_off_t announced = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // The announced length is -1 when the server gives none; the bytes received so far then
        // count instead, so the time allowed grows as they arrive.
        return sent + std::max<int64_t>(announced, d.downloaded);
    };
    auto timeAllowed = [&](CURL* h, int64_t earlier) {
        // With a limit of 10 s, a floor rate of 1000 bytes/s and 50000 bytes to move, the request
        // may take 10 + 50 = 60 s. Multiplying by 1000 before the division keeps the milliseconds.
        return std::chrono::seconds(d.timeLimit) +
               std::chrono::milliseconds((earlier + hopBytes(h)) * 1000 / std::max<int64_t>(d.floorRate, 1));
    };
    char errorText[CURL_ERROR_SIZE];

    for (;;) {
        Origin here;
        // The answer needs no test: the first address was parsed above, and a redirect's address
        // is parsed before the loop comes back here.
        parseOrigin(url, here);
        bool sameOrigin = here == home;
        CURL* h = d.easy;
        if (!sameOrigin) {
            // Made for the first hop that leaves the origin and used again by later ones. A hop
            // that comes back to the first origin uses the component's own handle, with
            // credentials and cookies.
            if (!foreign) foreign = curl_easy_init();
            if (!foreign) fail(kErrTransport, "Cannot create the transfer handle");
            h = foreign;
        }
        // The cookie file list is not freed by curl_easy_reset: drop it first (a shared
        // cookie store keeps its cookies), or every request loses a few bytes.
        curl_easy_setopt(h, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
        // Returns every option to its default, so nothing of the last request or hop leaks into
        // this one. Whatever a transfer needs must therefore be set below, each time round. Kept
        // connections are not affected.
        curl_easy_reset(h);
        d.active = h;
        d.tlsHost = here.host;
        // libcurl writes here only when something fails; an old text would otherwise be added to a
        // new error.
        errorText[0] = '\0';

        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // Stops libcurl from using signals for its time-outs, which act on the whole process and
        // do not suit a program with several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
        // Redirects are followed by this loop instead, so that onRedirect and the rules about
        // origins apply to each of them.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        if (request.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        // libcurl calls the debug function only in verbose mode; without this line sentHeaders()
        // would stay empty and onSSLStatus would not be raised.
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Impl::onDebug);
        curl_easy_setopt(h, CURLOPT_DEBUGDATA, &d);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Impl::onHeaderLine);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        // A large receive buffer: fewer calls per byte on big downloads.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
        // The progress function is called only when progress is switched on, and stalled transfers
        // rely on it to notice a stop.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &d);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Impl::onOpenSocket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &d);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onCloseSocket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &d);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::onPrerequest);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &d);
        // TLS: at least 1.2 whatever the protocol bits ask; verification always on.
        long minTls = (d.sslProtocols & (192 | 768 | 3072)) == 0 && (d.sslProtocols & 12288) ? CURL_SSLVERSION_TLSv1_3
                                                                                            : CURL_SSLVERSION_TLSv1_2;
        curl_easy_setopt(h, CURLOPT_SSLVERSION, minTls);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &d);
        // Chosen again for each hop, so a changed file takes effect with the next connection.
        // onSslContext() picks the store up from here.
        d.authorities = caFile.empty()
                            ? sharedAuthorities(defaultAuthorities().first, defaultAuthorities().second)
                            : sharedAuthorities(caFile, "");
        if (d.authorities) {
            // The store is handed over in onSslContext(), so libcurl is told not to read a file or
            // folder of its own for it.
            curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
            // libcurl's own cache of a store (one per pool, keyed by file name) would hand
            // a connection the store of an earlier request in place of this one's.
            curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        } else if (!caFile.empty()) {
            // The shared store could not be made, so libcurl gets the file name itself. The folder
            // is cleared so that the system's authorities are not accepted beside the file that
            // was asked for.
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
            curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        }
        // Inactivity limits only.
        if (d.timeout > 0) {
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(d.timeout));
            // Fewer than 1 byte per second for the whole time-out ends the transfer with
            // CURLE_OPERATION_TIMEDOUT. A long transfer that keeps moving is not cut off by this;
            // only timeLimit bounds its total time.
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.timeout));
        }
        if (!d.keepAlive) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        if (!d.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, d.userAgent.c_str());

        // Only the first origin gets the cookie store and the credentials. The handle for other
        // origins has neither, so a redirect cannot carry them away.
        if (sameOrigin) {
            curl_easy_setopt(h, CURLOPT_SHARE, d.store->impl().share);
            curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
            if (!d.user.empty() || !d.password.empty()) {
                // A scheme value that matches none of the three below stays with Basic.
                long scheme = CURLAUTH_BASIC;
                if (d.authScheme == kAuthDigest) scheme = CURLAUTH_DIGEST;
                else if (d.authScheme == kAuthNtlm) scheme = CURLAUTH_NTLM;
                else if (d.authScheme == kAuthNegotiate) scheme = CURLAUTH_NEGOTIATE;
                curl_easy_setopt(h, CURLOPT_HTTPAUTH, scheme);
                // The challenge-response schemes stay on HTTP/1.1: NTLM and Negotiate are
                // bound to the connection, and libcurl 7.88 can lose the body-less first
                // request of a Digest exchange on an HTTP/2 stream.
                if (scheme != CURLAUTH_BASIC) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
                curl_easy_setopt(h, CURLOPT_USERNAME, d.user.c_str());
                curl_easy_setopt(h, CURLOPT_PASSWORD, d.password.c_str());
            }
        }

        // Built again for each hop, because the headers that carry secrets are left out when the
        // hop goes to another origin.
        if (headerList) curl_slist_free_all(headerList);
        headerList = nullptr;
        for (const auto& line : extra) {
            if (!sameOrigin && isSecretHeader(headerName(line))) continue;
            headerList = curl_slist_append(headerList, line.c_str());
        }
        // "Expect: 100-continue" only pays off for large bodies; small ones go at once (a
        // server that ignores the expectation would cost a second per request).
        bool expectGiven = false;
        for (const auto& line : extra) expectGiven = expectGiven || equalsIgnoringCase(headerName(line), "Expect");
        // A name with nothing after the colon tells libcurl to leave its own header of that name
        // out. A body of 1048575 bytes goes without the expectation, one of 1048576 keeps it, and
        // a caller's own "Expect" header is respected.
        if (withBody && !expectGiven && d.bodySize < 1024 * 1024) headerList = curl_slist_append(headerList, "Expect:");
        if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList);

        d.bodyText = nullptr;
        d.bodyFile = nullptr;
        // Each hop sends the body from its beginning again.
        d.bodyOffset = 0;
        if (mime) curl_mime_free(mime);
        mime = nullptr;
        d.formUpload = false;
        if (withBody && withForm) {
            // Each file part is read from disk while the request goes out.
            mime = curl_mime_init(h);
            if (!mime) fail(kErrTransport, "Cannot create the form");
            for (const auto& part : request.form) {
                curl_mimepart* p = curl_mime_addpart(mime);
                if (!p || curl_mime_name(p, part.name.c_str()) != CURLE_OK) fail(kErrTransport, "Cannot build the form");
                if (part.localFile.empty()) {
                    curl_mime_data(p, part.value.data(), part.value.size());
                } else {
                    if (curl_mime_filedata(p, part.localFile.c_str()) != CURLE_OK)
                        fail(kErrLocalFile, "Cannot open " + part.localFile);
                    // curl_mime_filedata() has already set the file name to that of the local
                    // file; a name given by the caller replaces it.
                    if (!part.fileName.empty()) curl_mime_filename(p, part.fileName.c_str());
                }
                if (!part.contentType.empty()) curl_mime_type(p, part.contentType.c_str());
            }
            curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
            // A form makes the request a POST; CUSTOMREQUEST changes only the word that is sent.
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            d.formUpload = true;
        } else if (withBody) {
            if (bodyFile) {
                d.bodyFile = bodyFile;
                // An earlier hop may have read the file to its end, so it is set back to the first
                // byte of the part to send.
                fseeko(bodyFile, d.bodyBase, SEEK_SET);
            } else {
                d.bodyText = &request.body;
            }
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::onRead);
            curl_easy_setopt(h, CURLOPT_READDATA, &d);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::onSeek);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &d);
            if (method == "POST") {
                curl_easy_setopt(h, CURLOPT_POST, 1L);
                // With the size known, libcurl announces it as Content-Length, which is what
                // onRead() is bound by. The upload branch below does the same with
                // INFILESIZE_LARGE.
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.bodySize));
            } else {
                curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(d.bodySize));
                if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        } else if (method == "HEAD") {
            // Tells libcurl that no body follows. With just the word HEAD in a GET it would wait
            // for the announced bytes, which do not come.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // Run the transfer.
        d.replyStatus = 0;
        d.replyLine.clear();
        d.replyHeaders.clear();
        d.downloadStarted = false;
        d.uploadStarted = false;
        d.downloaded = 0;
        CURLcode rc = CURLE_OK;
        if (curl_multi_add_handle(d.multi, h) != CURLM_OK) fail(kErrTransport, "Cannot start the transfer");
        for (;;) {
            int running = 0;
            // All callbacks, and with them the events, run inside this call on this thread.
            CURLMcode mc = curl_multi_perform(d.multi, &running);
            if (mc != CURLM_OK) {
                rc = CURLE_FAILED_INIT;
                break;
            }
            if (!running) {
                int left = 0;
                rc = CURLE_OK;
                // The transfer's own result comes as a message; the queue is read until it is
                // empty, and only the message of this hop's handle counts.
                while (CURLMsg* msg = curl_multi_info_read(d.multi, &left))
                    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
                break;
            }
            // An interruption may arrive while no callback is due, so the loop looks at the flag
            // itself as well.
            if (d.interruptRequested.load()) {
                if (d.stop == Impl::Stop::None) d.stop = Impl::Stop::Interrupted;
                rc = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int waitMs = 1000;
            if (d.timeLimit > 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    begun + timeAllowed(h, bytesOfEarlierHops) - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    if (d.stop == Impl::Stop::None) d.stop = Impl::Stop::TimeLimit;
                    rc = CURLE_OPERATION_TIMEDOUT;
                    break;
                }
                // The remaining time is rounded down to whole milliseconds; one more makes the
                // wait end after the limit instead of just before it. With 250 ms left the wait is
                // 251 ms, and with more than a second left it stays at 1000.
                waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count() + 1));
            }
            curl_multi_poll(d.multi, nullptr, 0, waitMs, nullptr);
        }
        // Counted while the handle still knows this hop's announced length; the next hop resets
        // it. The time these bytes earned stays available to later hops.
        bytesOfEarlierHops += hopBytes(h);
        // The handle must leave the pool before it is reset or freed. Its connection stays in the
        // pool for the next request, if it may be kept.
        curl_multi_remove_handle(d.multi, h);
        d.endUpload();
        d.endDownload();

        if (d.keepTransferredRequest) {
            d.transferredRequest = d.sentHeaders;
            // Only a body given as text is added; for files and forms the text ends with the
            // headers.
            if (d.bodyText) d.transferredRequest += *d.bodyText;
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        // Copied before the failures below are raised, so the caller can still read the status and
        // headers of a reply that led to an error.
        d.status = static_cast<int>(code);
        d.statusLine = d.replyLine;
        d.headers = d.replyHeaders;

        // The stop reasons come before libcurl's result, which for a stopped callback says only
        // that writing, reading or a callback failed.
        if (d.stop == Impl::Stop::Handler) fail(kErrTransport, "Stopped by an event handler");
        if (d.stop == Impl::Stop::Interrupted) fail(kErrInterrupted, "The request was interrupted");
        if (d.stop == Impl::Stop::TimeLimit)
            fail(kErrTimeout, "The request did not end within its time limit of " + std::to_string(d.timeLimit) +
                                  " s and its size at " + std::to_string(d.floorRate) + " bytes/s");
        if (d.stop == Impl::Stop::Aborted) fail(kErrAborted, "The transfer was aborted");
        if (d.stop == Impl::Stop::LocalFile) fail(kErrLocalFile, d.localError);
        if (d.stop == Impl::Stop::TooLarge) fail(kErrBadReply, d.localError);
        if (d.stop == Impl::Stop::Certificate)
            fail(kErrCertificate, "The server certificate was not accepted: " + d.tlsErrorText);
        if (rc != CURLE_OK) {
            Failure f = mapCurlError(rc, errorText);
            fail(f.code, f.text);
        }
        if (d.status == 401 || d.status == 407) d.connected = false;
        else d.connected = true;

        if (d.status >= 300 && d.status <= 399) {
            char* location = nullptr;
            // libcurl answers the full address here, with a relative Location already resolved.
            // Without a Location, as in a 304 reply, it answers null, and the reply then counts as
            // the final one and not as an error.
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            if (location && *location) {
                std::string next = location;
                // Refused unless a handler of onRedirect says otherwise, and with events off there
                // is no one to ask.
                bool accept = false;
                if (d.deliverEvents) {
                    try {
                        // This handler is called from the loop and not from a libcurl callback, so
                        // its exception is caught here and sent through fail(), which also removes
                        // a created file.
                        onRedirect(next, accept);
                    } catch (...) {
                        d.handlerError = std::current_exception();
                        fail(kErrTransport, "Stopped by an event handler");
                    }
                }
                if (!accept) fail(kErrRedirect, "Redirect not followed: " + d.statusLine + " to " + next);
                Origin target;
                if (!parseOrigin(next, target)) fail(kErrRedirect, "Redirect to an unsupported address: " + next);
                // Compared with the current hop: once a request has reached https, no later hop
                // may leave it, even when the first address was http.
                if (here.scheme == "https" && target.scheme == "http")
                    fail(kErrRedirect, "Redirect from https to http refused: " + next);
                if (changesServer(method) && !(target == home))
                    fail(kErrRedirect, "Redirect of " + method + " to another origin refused: " + next);
                // Counted before the test, so exactly kMaxRedirects redirects are followed and the
                // next one fails.
                if (++hops > kMaxRedirects) fail(kErrRedirect, "Too many redirects");
                // A 303 asks for the result with GET, so the body is dropped; HEAD stays HEAD.
                // With any other redirect code the method and the body are sent again as they
                // were, a POST after a 302 included.
                if (d.status == 303 && method != "HEAD") {
                    method = "GET";
                    withBody = false;
                }
                url = next;
                continue;
            }
        }
        if (d.status >= 400) {
            // The protocol version is cut off: "HTTP/1.1 404 Not Found" is reported as "HTTP error
            // 404 Not Found". Without a status line the bare number is used.
            std::string reason = d.statusLine;
            size_t sp = reason.find(' ');
            reason = sp == std::string::npos ? std::to_string(d.status) : trim(reason.substr(sp + 1));
            fail(kErrHttpStatus, "HTTP error " + reason);
        }
        break;
    }

    // A successful reply with an empty body does not reach onBody(), which opens the file
    // otherwise. The empty file is made here, so that a successful download leaves a file in each
    // case.
    if (!d.responseFile.empty() && !d.responseOut && d.status >= 200 && d.status <= 299) {
        if (!d.openResponseFile()) fail(kErrLocalFile, d.localError);
    }
    // Closing writes out what is still in the buffer, so a full disk may show up only here. The
    // stream is gone even when closing fails, so the pointer is cleared before fail(), which would
    // otherwise close it a second time.
    if (d.responseOut && std::fclose(d.responseOut) != 0) {
        d.responseOut = nullptr;
        fail(kErrLocalFile, "Cannot write " + d.responseFile);
    }
    d.responseOut = nullptr;
}

}  // namespace platform::netkit
