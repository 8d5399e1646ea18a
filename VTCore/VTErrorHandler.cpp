/*
 * Keeps the last error of an object and writes the process's log. A logging call tests the shared
 * handler's switch and level, formats the text in vtlog_detail::write and hands it to VTLogMsg,
 * which masks it and passes an entry to the installed callback and the default one. Whichever
 * handler logs, the default callback writes to the file of the shared handler, which is made on
 * first use and never destroyed. Where both locks are needed, g_sharedLock is taken before
 * g_logLock; keep that order, or two threads can block each other.
 */
#include "VTErrorHandler.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cxxabi.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include "VTSystemParams.h"
#include "VTUtil.h"
#include "platform/foundation/DateFormat.h"
#include "platform/foundation/LogMask.h"
#include "platform/foundation/SystemLog.h"
#include "platform/netkit/NetkitError.h"

namespace {

// Guards the making of the shared handler.
std::mutex g_sharedLock;
// Set once, after construction, with release order; a reader that loads it with acquire order sees
// a complete handler without taking g_sharedLock.
std::atomic<VTErrorHandler*> g_shared{nullptr};
// Held around each whole line written and around a switch of the log file. Recursive:
// opening a log file writes its first line through the callbacks.
std::recursive_mutex g_logLock;
// Set while this thread makes the shared handler: a line logged meanwhile (reading the
// settings can fail) must not try to make it a second time.
thread_local bool t_makingShared = false;
// Set while this thread writes the device description that opens a log file: it goes to
// the file (and an installed callback), not to the system log and the terminal.
thread_local bool t_fileOnly = false;

}  // namespace

VTLogEntry::VTLogEntry() : VTLogEntry(VTLogStatusSuccess, std::string()) {}

// The time is taken here, before any wait for the log lock, so a delayed line still carries the
// moment it was logged.
VTLogEntry::VTLogEntry(int status, std::string message)
    : m_ts32(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                 .count()),
      m_bStatus(status),
      m_strMsg(std::move(message)) {}

// Switch and level are read once; later changes to the settings reach an existing handler only
// through its setters.
VTErrorHandler::VTErrorHandler() {
    m_bLoggingEnabled_ = VTSystemParams::GetLoggingEnabled();
    m_iLoggingLevel_ = VTSystemParams::GetLoggingLevel();
}

VTErrorHandler::~VTErrorHandler() { closeLogFile(); }

// Returns a copy made under the lock, since another thread may replace the text at any moment. The
// other text getters work the same way.
std::string VTErrorHandler::m_strQLLastError() const {
    std::lock_guard<std::mutex> g(textLock_);
    return m_strQLLastError_;
}
void VTErrorHandler::setM_strQLLastError(const std::string& v) {
    std::lock_guard<std::mutex> g(textLock_);
    m_strQLLastError_ = v;
}
std::string VTErrorHandler::m_strQLLastSubErrorStr() const {
    std::lock_guard<std::mutex> g(textLock_);
    return m_strQLLastSubErrorStr_;
}
void VTErrorHandler::setM_strQLLastSubErrorStr(const std::string& v) {
    std::lock_guard<std::mutex> g(textLock_);
    m_strQLLastSubErrorStr_ = v;
}
std::string VTErrorHandler::m_strQLDefErrMsg() const {
    std::lock_guard<std::mutex> g(textLock_);
    return m_strQLDefErrMsg_;
}
void VTErrorHandler::setM_strQLDefErrMsg(const std::string& v) {
    std::lock_guard<std::mutex> g(textLock_);
    m_strQLDefErrMsg_ = v;
}
std::string VTErrorHandler::strVTEHLogFileName() const {
    std::lock_guard<std::mutex> g(textLock_);
    return strVTEHLogFileName_;
}

// At level 0 fatal, error, warning and success lines pass; level 1 adds info and level 2 adds
// debug. With the switch off nothing passes, not even fatal lines.
bool VTErrorHandler::loggingPasses(int status) const {
    if (!m_bLoggingEnabled()) return false;
    if (status == VTLogStatusInfo) return m_iLoggingLevel() >= 1;
    if (status == VTLogStatusDebug) return m_iLoggingLevel() >= 2;
    return true;
}

VTErrorHandler* VTErrorHandler::GetErrorHandler() {
    if (VTErrorHandler* h = g_shared.load(std::memory_order_acquire)) return h;
    return makeShared(true);
}

// With openDefaultFile false the handler is made without a file, for a caller that is about to
// open its own.
VTErrorHandler* VTErrorHandler::makeShared(bool openDefaultFile) {
    if (t_makingShared) {
        // Logging is off until the shared handler exists.
        static VTErrorHandler* silent = new VTErrorHandler(Silent{});
        return silent;
    }
    std::lock_guard<std::mutex> creating(g_sharedLock);
    // Another thread may have made the handler while this one waited for the lock.
    if (VTErrorHandler* h = g_shared.load(std::memory_order_acquire)) return h;
    t_makingShared = true;
    auto* handler = new VTErrorHandler();  // lives as long as the process
    t_makingShared = false;

    // Taken before the handler is published, so that lines from other threads wait until the log
    // file is open and follow its first line.
    std::lock_guard<std::recursive_mutex> writing(g_logLock);
    // Must precede openLogFile: the line written there calls GetErrorHandler, which would
    // otherwise come back here and block on g_sharedLock, already held by this thread.
    g_shared.store(handler, std::memory_order_release);
    if (!openDefaultFile) return handler;

    std::string logs = VTSystemParams::GetUserLogsPath();
    if (logs.empty() || VTUTIL_CreatePath(logs) != 0) return handler;  // system log only
    std::string folder = logs + "/" + VTSystemParams::GetCompanyNameShort();
    VTUTIL_CreatePath(folder);
    handler->openLogFile(folder + "/" + VTSystemParams::GetProductNameShort() + ".log");
    return handler;
}

void VTErrorHandler::SetLogFileName(const std::string& name, const std::string& folder) {
    VTErrorHandler* handler = g_shared.load(std::memory_order_acquire);
    // Opening the default file here would empty it only to close it again at once.
    if (!handler) handler = makeShared(false);

    std::lock_guard<std::recursive_mutex> writing(g_logLock);
    // openLogFile overwrites the stored descriptor, so the old one has to be closed first or it
    // would leak. If the new file cannot be opened, the descriptor stays -1 and lines go to the
    // system log only.
    handler->closeLogFile();
    std::string path;
    if (!folder.empty()) {
        path = folder + "/" + name;
        VTUTIL_CreatePath(folder);
    } else {
        std::string logs = VTSystemParams::GetUserLogsPath();
        if (VTUTIL_CreatePath(logs) != 0) {
            path = logs;
        } else {
            std::string company = logs + "/" + VTSystemParams::GetCompanyNameShort();
            VTUTIL_CreatePath(company);
            path = company + "/" + (name.empty() ? VTSystemParams::GetProductNameShort() : name);
        }
    }
    handler->openLogFile(path + ".log");
}

void VTErrorHandler::openLogFile(const std::string& path) {
    {
        // The name is recorded before the file is opened, so strVTEHLogFileName gives the path
        // tried even when opening fails.
        std::lock_guard<std::mutex> g(textLock_);
        strVTEHLogFileName_ = path;
    }
    // O_TRUNC drops the lines of an earlier run, and O_CLOEXEC keeps the descriptor out of
    // programs this process starts.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);  // a file left by an older run may be readable by others
    // Stored before the first line is logged, because the default callback fetches the descriptor
    // from the handler.
    m_fd_.store(fd);
    // The first line of every log file describes the machine, whatever the switch says.
    t_fileOnly = true;
    // The flag must be cleared on an exception too, or this thread's later lines would stay out of
    // the system log.
    try {
        // VTLogMsg tests neither switch nor level, and the default callback holds back only info
        // and debug, so a success line gets through.
        VTLogMsg(VTLogStatusSuccess, VTSystemParams::GetDeviceInfo());
    } catch (...) {
        t_fileOnly = false;
        throw;
    }
    t_fileOnly = false;
}

void VTErrorHandler::closeLogFile() {
    // The exchange hands the descriptor to one caller only; a second call gets -1 and closes
    // nothing.
    int fd = m_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

long VTErrorHandler::VTLogMsg(int status, const std::string& text) {
    // Masked before any callback sees the line: an installed callback shows lines to the user.
    VTLogEntry entry(status, VTLogMaskSecrets(text));
    VTLogCallback cb = m_pCB_.load();
    void* context = m_pContext_.load();
    long result = (cb ? cb : pfnDefaultLoggingCallback)(context, entry);
    // An installed callback adds to the default output and does not replace it, but its result is
    // the one returned. The comparison prevents a double line when the default callback itself was
    // installed.
    if (cb && cb != pfnDefaultLoggingCallback) pfnDefaultLoggingCallback(context, entry);
    return result;
}

void VTErrorHandler::VTLogSetCB(VTLogCallback callback, void* context) {
    m_pCB_.store(callback);
    m_pContext_.store(context);
    // The VTLogMsg... calls write through the shared handler, so a callback set only on this one
    // would miss their lines.
    VTErrorHandler* shared = GetErrorHandler();
    if (shared != this) {
        shared->m_pCB_.store(callback);
        shared->m_pContext_.store(context);
    }
}

std::string VTErrorHandler::GetLastErrorMessage() {
    const uint64_t code = m_qlQLLastError();
    const char* name = VTResultCodeName(code);
    std::string text = VTUTIL_LoadString(name ? name : "Success");
    // A failure without a name of its own (a local-folder hook answers 65535) is told by
    // the error it failed with, never as "Success".
    if (!name && code > 1 && m_iQLLastSubError() != 0 && !m_strQLLastSubErrorStr().empty())
        text = platform::format("%@ (error %d)", m_strQLLastSubErrorStr(), m_iQLLastSubError());
    setM_strQLLastError(text);
    return text;
}

std::string VTErrorHandler::GetLastFailureText() {
    namespace nk = platform::netkit;
    const uint64_t code = m_qlQLLastError();
    const char* name = VTResultCodeName(code);
    // A code without a name falls back to the general network sentence here, not to "Success".
    // Unlike GetLastErrorMessage, this method leaves the stored error text alone.
    std::string sentence = VTUTIL_LoadString(name ? name : "VT_E_INET_OTHER");
    // The network operations record the network kit's error number; the local-folder
    // back end's extended-attribute codes carry an errno instead.
    const bool network = code >= VT_E_INET_CONNECT && code < VT_E_INET_OAUTH1_FETCHREQUESTTOKEN &&
                         code != VT_E_INET_SETEXATTR && code != VT_E_INET_DELXATTR;
    // Outside the network range the same number could be an errno, so it must not be compared with
    // the network kit's constants.
    if (network) {
        switch (m_iQLLastSubError()) {
            case nk::kErrTimeout: sentence = VTUTIL_LoadString("VTSTR_MSG_TIMEDOUT"); break;
            case nk::kErrTls: sentence = VTUTIL_LoadString("VTSTR_MSG_TLSFAILED"); break;
            case nk::kErrCertificate: sentence = VTUTIL_LoadString("VTSTR_MSG_CERTREFUSED"); break;
            case nk::kErrConnect: sentence = VTUTIL_LoadString("VTSTR_MSG_CONNECTREFUSED"); break;
            case nk::kErrResolve: sentence = VTUTIL_LoadString("VTSTR_MSG_NOTRESOLVED"); break;
            default: break;
        }
    }
    const std::string detail = VTUTIL_Trim(m_strQLLastSubErrorStr(), " \t\r\n");
    // A detail equal to the sentence is dropped, so the user does not read the same words twice.
    return detail.empty() || detail == sentence ? sentence : sentence + "\n" + detail;
}

void VTErrorHandler::VTNotificationCallback(const platform::Notification& notification) {
    try {
        const platform::Value userInfo(notification.userInfo);
        std::fprintf(stderr, "Notification: %s %s\n", notification.name.c_str(), userInfo.description().c_str());
        VTLogMsgInfo("Vantora Notification Received: name=%@, userInfo=%@", notification.name, userInfo);
        auto mountPoint = notification.userInfo.find("kVTFileSystemMountPathKey");
        // A notification without a mount path is still posted, with an empty string in its place.
        platform::DistributedNotificationCenter::defaultCenter().post(
            notification.name, "vantorafs",
            mountPoint == notification.userInfo.end() ? std::string() : mountPoint->second.stringValue());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "VTErrorHandler.VTNotificationCallback: %s\n", e.what());
    }
}

long pfnDefaultLoggingCallback(void* /*context*/, const VTLogEntry& entry) {
    VTErrorHandler* shared = VTErrorHandler::GetErrorHandler();
    // The level tested is the shared handler's, even if another handler logged the entry. The
    // switch is not looked at here; the logging calls test it earlier.
    if (entry.m_bStatus == VTLogStatusInfo && shared->m_iLoggingLevel() < 1) return 0;
    if (entry.m_bStatus == VTLogStatusDebug && shared->m_iLoggingLevel() < 2) return 0;

    static const platform::DateFormatter timeFormat("YYYY-MM-dd HH:mm:ss.SSS");
    auto when = platform::Date(std::chrono::duration_cast<platform::Date::duration>(
        std::chrono::duration<double>(entry.m_ts32)));
    std::string line = timeFormat.format(when) + " " + VTUTIL_Trim(entry.m_strMsg, " \t\r\n\v\f");

    std::lock_guard<std::recursive_mutex> writing(g_logLock);
    // One lock covers both outputs, so lines appear in the same order in the system log and the
    // file.
    if (!t_fileOnly) platform::systemLog(VTSystemParams::GetProductNameShort(), line);
    // Read under the lock, so SetLogFileName cannot close the descriptor during the write.
    int fd = shared->m_fd();
    if (fd >= 0) {
        line += '\n';
        const char* p = line.data();
        size_t left = line.size();
        while (left > 0) {  // write errors are ignored
            // A write may take only part of the line: if 60 of 100 bytes go out, the next round
            // sends the other 40. An interrupted call is repeated from the same place.
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    return 0;
}

std::string VTLogMaskSecrets(std::string_view line) { return platform::maskSecrets(line); }

namespace {
// Kept per thread, so a quiet background task does not lower the lines of other threads.
thread_local bool t_quiet = false;
}  // namespace

// Remembering the earlier value lets scopes nest: when an inner one ends, the thread stays quiet
// until the outer one ends.
VTLogQuietScope::VTLogQuietScope() : wasQuiet_(t_quiet) { t_quiet = true; }
VTLogQuietScope::~VTLogQuietScope() { t_quiet = wasQuiet_; }

namespace vtlog_detail {
long write(int status, std::string_view fmt, std::initializer_list<platform::FormatArg> args) {
    VTErrorHandler* handler = VTErrorHandler::GetErrorHandler();
    if (t_quiet && status != VTLogStatusFatal && status != VTLogStatusDebug) {
        // The caller tested the original status, so the lowered one needs its own test: at level 0
        // an error line passes the first test but is dropped here.
        if (!handler->loggingPasses(VTLogStatusDebug)) return 0;
        status = VTLogStatusDebug;
    }
    handler->VTLogMsg(status, platform::formatArgs(fmt, args));
    return 0;
}
}  // namespace vtlog_detail

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
    // the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}

}  // namespace

// typeid on the reference gives the dynamic type, so a std::runtime_error caught as std::exception
// is logged under its own name.
void VTLogException(const char* className, const char* method, int line, const std::exception& e) {
    VTLogMsgFatal("<%@:%@:%d> Exception: caught %@ %@", className, method, line,
                  demangle(typeid(e).name()), e.what());
}

// For catch (...) blocks, which have no object to ask for a type or reason; fixed words keep the
// line in the same form.
void VTLogUnknownException(const char* className, const char* method, int line) {
    VTLogMsgFatal("<%@:%@:%d> Exception: caught %@ %@", className, method, line, "unknown",
                  "(no reason)");
}
